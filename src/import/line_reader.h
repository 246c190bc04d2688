// Reads an import file one line at a time. Line ends are CR LF, LF, CR and
// CR CR LF; end-of-file marks (0x1A) at the start of a line are dropped; a
// line that does not end within one read window is cut at its last blank.
// The file position is the only state: each call reads afresh from it.
#ifndef QIRA_IMPORT_LINE_READER_H_
#define QIRA_IMPORT_LINE_READER_H_

#include <cstddef>

#include "platform/file.h"

namespace qira {

inline constexpr std::size_t kLineCapacity = 4096;

enum class LineRead {
  kLine,       // a whole line, possibly empty
  kCutLine,    // the first piece of a line longer than one read window
  kEndOfFile,  // nothing left
  kReadError,  // the file could not be read or positioned
};

// Reads the next line into `out` as NUL-terminated text. A window of at most
// capacity - 1 bytes (capacity above 4096 counts as 4096) is read; a CR at the
// window's end is decided by the one or two bytes after it, so a CR LF that
// straddles two windows is one line end. When no line end is in a full
// window, the line is cut after its last blank (or, without a blank, after
// the whole window) and kCutLine is returned; the next call reads on from the
// cut. Text after an embedded NUL, up to the line end, is consumed but not
// returned. On kEndOfFile and kReadError `out` is the empty text.
// A capacity of 0 or 1 reads nothing and gives kEndOfFile.
// REQUIRES: `out` has room for `capacity` bytes.
LineRead ReadImportLine(platform::File& file, char* out, std::size_t capacity);

}  // namespace qira

#endif  // QIRA_IMPORT_LINE_READER_H_
