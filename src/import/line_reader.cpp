// The import line reader.
#include "import/line_reader.h"

#include <cstring>

namespace qira {
namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kBlank = ' ';
constexpr char kEndOfFileMark = '\x1a';
// Bytes read past the window to decide a CR at its end (CR CR LF).
constexpr std::size_t kLookAhead = 2;

}  // namespace

LineRead ReadImportLine(platform::File& file, char* out, std::size_t capacity) {
  if (capacity == 0) return LineRead::kEndOfFile;  // no room even for the NUL
  out[0] = '\0';
  if (capacity > kLineCapacity) capacity = kLineCapacity;
  const std::size_t window = capacity - 1;
  if (window == 0) return LineRead::kEndOfFile;

  std::int64_t start = platform::SetFilePosition(file, 0, platform::SeekOrigin::kCurrent);
  if (start < 0) return LineRead::kReadError;
  char buffer[kLineCapacity + kLookAhead + 1];
  std::int64_t got = file.Read(buffer, window + kLookAhead);
  if (got < 0) return LineRead::kReadError;
  if (got == 0) return LineRead::kEndOfFile;
  const std::size_t available = static_cast<std::size_t>(got);
  const std::size_t in_window = available < window ? available : window;

  std::size_t consumed = in_window;
  bool terminated = false;
  for (std::size_t k = 0; k < in_window; ++k) {
    if (buffer[k] != kCarriageReturn && buffer[k] != kLineFeed) continue;
    if (buffer[k] == kCarriageReturn && k + 1 < available &&
        buffer[k + 1] == kCarriageReturn) {
      buffer[k] = kBlank;  // CR CR: the first CR stays as a blank
      ++k;
    }
    if (buffer[k] == kCarriageReturn && k + 1 < available &&
        buffer[k + 1] == kLineFeed) {
      buffer[k] = '\0';
      ++k;
    }
    buffer[k] = '\0';
    consumed = k + 1;
    terminated = true;
    break;
  }
  buffer[consumed] = '\0';

  bool cut = !terminated && available >= window;
  if (cut) {
    consumed = window;
    for (std::size_t j = window; j-- > 0;) {
      if (buffer[j] == kBlank) {
        consumed = j + 1;
        break;
      }
    }
    buffer[consumed] = '\0';
  }

  const char* line = buffer;
  while (*line == kEndOfFileMark) ++line;
  std::size_t length = std::strlen(line);
  std::memcpy(out, line, length + 1);

  if (platform::SetFilePosition(file, start + static_cast<std::int64_t>(consumed),
                                platform::SeekOrigin::kBegin) < 0) {
    out[0] = '\0';
    return LineRead::kReadError;
  }
  return cut ? LineRead::kCutLine : LineRead::kLine;
}

ImportLineReader::ImportLineReader(platform::File& file, std::uint64_t start_offset,
                                   std::size_t block_size)
    : file_(file),
      block_size_(block_size == 0 ? 1 : block_size),
      // Room for the unconsumed bytes a line can still need (a window and
      // its look-ahead) and one block after them.
      buffer_(std::make_unique_for_overwrite<char[]>(kLineCapacity + kLookAhead +
                                                        block_size_)),
      next_offset_(start_offset),
      offset_(start_offset) {}

LineRead ImportLineReader::ReadLine(char* out, std::size_t capacity) {
  raw_ = {};
  offset_ = next_offset_;
  if (capacity == 0) return LineRead::kEndOfFile;  // no room even for the NUL
  out[0] = '\0';
  if (failed_) return LineRead::kReadError;
  if (capacity > kLineCapacity) capacity = kLineCapacity;
  const std::size_t window = capacity - 1;
  if (window == 0) return LineRead::kEndOfFile;

  LineExtent extent;
  while (!FindLine(window, &extent)) {
    if (!ReadBlock()) {
      failed_ = true;
      return LineRead::kReadError;
    }
  }
  if (extent.consumed == 0) return LineRead::kEndOfFile;

  const char* line = buffer_.get() + begin_;
  std::size_t first = 0;
  while (first < extent.text_size && line[first] == kEndOfFileMark) ++first;
  std::size_t length = extent.text_size - first;
  const void* nul = std::memchr(line + first, '\0', length);
  if (nul != nullptr) {
    length = static_cast<std::size_t>(static_cast<const char*>(nul) - (line + first));
  }
  std::memcpy(out, line + first, length);
  // The blank left by CR CR follows the text unless a NUL ended it.
  if (extent.blank_at_end && nul == nullptr) out[length++] = kBlank;
  out[length] = '\0';

  raw_ = std::string_view(line, extent.consumed);
  begin_ += extent.consumed;
  scanned_ = 0;
  next_offset_ += extent.consumed;
  return extent.cut ? LineRead::kCutLine : LineRead::kLine;
}

bool ImportLineReader::FindLine(std::size_t window, LineExtent* extent) {
  const char* bytes = buffer_.get() + begin_;
  const std::size_t available = end_ - begin_;
  const std::size_t limit = available < window ? available : window;
  // A line that waited for more bytes is not scanned again from its start.
  for (std::size_t k = scanned_; k < limit; ++k) {
    if (bytes[k] != kCarriageReturn && bytes[k] != kLineFeed) continue;
    scanned_ = k;
    *extent = {k, false, k + 1, false};
    if (bytes[k] == kLineFeed) return true;
    // A CR: the one or two bytes after it decide the line end.
    if (k + 1 == available) return at_end_;  // a lone CR at the end of the file
    if (bytes[k + 1] == kLineFeed) {
      extent->consumed = k + 2;
      return true;
    }
    if (bytes[k + 1] != kCarriageReturn) return true;
    extent->blank_at_end = true;  // CR CR: the first CR stays as a blank
    extent->consumed = k + 2;
    if (k + 2 == available) return at_end_;
    if (bytes[k + 2] == kLineFeed) extent->consumed = k + 3;
    return true;
  }
  scanned_ = limit;
  if (available >= window) {
    // No line end in a full window: cut after the last blank, if any.
    std::size_t consumed = window;
    for (std::size_t j = window; j-- > 0;) {
      if (bytes[j] == kBlank) {
        consumed = j + 1;
        break;
      }
    }
    *extent = {consumed, false, consumed, true};
    return true;
  }
  // The last line of the file, without a line end (or nothing at all).
  *extent = {available, false, available, false};
  return at_end_;
}

bool ImportLineReader::ReadBlock() {
  // A line still undecided holds at most a window and one byte of its
  // look-ahead, so the unconsumed bytes are few and cheap to move.
  const std::size_t pending = end_ - begin_;
  std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
  begin_ = 0;
  end_ = pending;
  std::int64_t got = file_.Read(buffer_.get() + end_, block_size_);
  if (got < 0) return false;
  end_ += static_cast<std::size_t>(got);
  // Read fills the whole block unless the file ends first.
  if (static_cast<std::size_t>(got) < block_size_) at_end_ = true;
  return true;
}

}  // namespace qira
