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

}  // namespace qira
