// Reads an import file one line at a time. Line ends are CR LF, LF, CR and
// CR CR LF; end-of-file marks (0x1A) at the start of a line are dropped; a
// line that does not end within one read window is cut at its last blank.
// ImportLineReader reads the file in large blocks and finds the lines in
// memory; ReadImportLine gives the same lines with the file position as its
// only state, reading afresh at each call.
#ifndef QIRA_IMPORT_LINE_READER_H_
#define QIRA_IMPORT_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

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

// Bytes asked for by each read of an ImportLineReader.
inline constexpr std::size_t kImportBlockSize = 64 * 1024;

// Reads the lines of an open file, from its current position on, exactly as
// successive ReadImportLine calls would, but with one read per block and no
// change of the file position in between: the file is only read forward.
// Besides the text, each line's raw bytes and file offset are kept until the
// next call. Owns its block buffer, allocated once by the constructor; no
// per-line allocation.
// REQUIRES: `file` outlives the reader and nothing else reads or moves it
// while the reader is in use.
class ImportLineReader {
 public:
  // `start_offset` is the file position the reader starts at (0 for a file
  // just opened): offset() counts from it. `block_size` is the size of each
  // read; 0 counts as 1. Small blocks are for tests.
  explicit ImportLineReader(platform::File& file, std::uint64_t start_offset = 0,
                            std::size_t block_size = kImportBlockSize);
  ImportLineReader(const ImportLineReader&) = delete;
  ImportLineReader& operator=(const ImportLineReader&) = delete;

  // Reads the next line into `out` with the contract of ReadImportLine:
  // the same text and the same result for the same capacity. A line that
  // the bytes already read decide is returned without reading. After a read
  // error the file position is unknown, so kReadError is final: every later
  // call returns it too.
  // REQUIRES: `out` has room for `capacity` bytes.
  LineRead ReadLine(char* out, std::size_t capacity);

  // The bytes that the last ReadLine consumed, exactly as in the file: the
  // line with its line end, or for kCutLine the piece up to the cut. Empty
  // after kEndOfFile and kReadError. Valid until the next ReadLine.
  std::string_view raw() const { return raw_; }

  // The file offset of the first byte of raw(); after kEndOfFile and
  // kReadError, the offset of the first byte not yet consumed.
  std::uint64_t offset() const { return offset_; }

 private:
  // How the line at the front of the unconsumed bytes ends.
  struct LineExtent {
    std::size_t text_size;  // bytes before the line end (or the cut)
    bool blank_at_end;      // CR CR: the first CR is kept as a blank
    std::size_t consumed;   // bytes taken, line end included
    bool cut;               // the line goes on after `consumed`
  };

  // Decides the extent of the line at the front of the unconsumed bytes for
  // a read window of `window` bytes. Returns false when the bytes after the
  // ones buffered are needed to decide and the end of the file is not
  // reached yet.
  bool FindLine(std::size_t window, LineExtent* extent);

  // Reads one block after the unconsumed bytes, first moving them to the
  // front of the buffer. Returns false on a read error.
  bool ReadBlock();

  platform::File& file_;
  std::size_t block_size_;
  std::unique_ptr<char[]> buffer_;  // unconsumed bytes, then room for a block
  std::size_t begin_ = 0;           // first unconsumed byte in buffer_
  std::size_t end_ = 0;             // one past the last byte read
  std::size_t scanned_ = 0;         // bytes from begin_ known to hold no line end
  bool at_end_ = false;             // a read came back short: no bytes follow
  bool failed_ = false;             // a read failed: nothing more is read
  std::uint64_t next_offset_;       // file offset of buffer_[begin_]
  std::string_view raw_;
  std::uint64_t offset_;
};

}  // namespace qira

#endif  // QIRA_IMPORT_LINE_READER_H_
