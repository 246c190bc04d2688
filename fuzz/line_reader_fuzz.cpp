// Fuzzes the import line reader. The first input byte picks the capacity of
// the caller's buffer; the rest is the import file. The file is read to its
// end, and every read is checked against what the reader promises: the text
// ends within the buffer, holds no line end, and the reader moves on and
// stops. Files without NUL bytes and end-of-file marks are also checked
// against a plain model of the line end rules: lines shorter than the window
// come out exactly as the rules make them, and, without CR, the whole lines
// and cut pieces together give the file's bytes back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "import/line_reader.h"
#include "platform/file.h"

namespace {

using qira::LineRead;
using qira::fuzz::Require;

// Buffer sizes to read with: none, the smallest windows, a few ordinary
// ones, the full line capacity, and more than the reader ever uses.
constexpr std::size_t kCapacities[] = {0,  1,  2,   3,    4,    5,    8,
                                       16, 64, 256, 4095, 4096, 4097, 6000};
constexpr std::size_t kCapacityChoices = sizeof(kCapacities) / sizeof(kCapacities[0]);

// Files hold at most this many windows, so small windows on long files do
// not spend the run on one input.
constexpr std::size_t kWindowsPerFile = 64;

constexpr char kInputFileName[] = "import.csv";
constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
constexpr char kBlank = ' ';
constexpr char kEndOfFileMark = '\x1a';
// Fills the buffer before each read, so that a read that leaves it alone
// shows.
constexpr char kUntouched = '\x7f';

// The scratch file every input is written to, in one directory for the run.
const std::string& InputPath() {
  static const qira::fuzz::ScratchDir dir;
  static const std::string path = dir.File(kInputFileName);
  return path;
}

// The lines of a file without NUL bytes and end-of-file marks, by the line
// end rules alone: CR LF, LF and CR end a line, and in CR CR the first CR
// stays as a blank. Also gives the longest run of bytes before a line end.
std::vector<std::string> SplitLines(const std::string& bytes, std::size_t* longest) {
  std::vector<std::string> lines;
  *longest = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    *longest = std::max(*longest, end - start);
    std::string line = bytes.substr(start, end - start);
    std::size_t next = end + 1;
    if (end < bytes.size() && bytes[end] == kCarriageReturn) {
      if (next < bytes.size() && bytes[next] == kCarriageReturn) {
        line += kBlank;
        ++next;
      }
      if (next < bytes.size() && bytes[next] == kLineFeed) ++next;
    }
    lines.push_back(line);
    start = next;
  }
  return lines;
}

bool HasAny(const std::string& text, const char* bytes, std::size_t count) {
  return text.find_first_of(bytes, 0, count) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t capacity = kCapacities[data[0] % kCapacityChoices];
  const std::size_t used =
      capacity < qira::kLineCapacity ? capacity : qira::kLineCapacity;
  const std::size_t window = used == 0 ? 0 : used - 1;
  const std::size_t file_size =
      std::min(size - 1, std::max<std::size_t>(window, 1) * kWindowsPerFile);
  const std::string file_bytes(reinterpret_cast<const char*>(data) + 1, file_size);
  qira::fuzz::WriteWholeFile(InputPath(), file_bytes.data(), file_bytes.size());
  qira::platform::File file = qira::platform::OpenExistingFile(InputPath().c_str());
  Require(file.IsOpen(), "the scratch file opens");

  // Exactly `capacity` bytes, so the sanitizers catch a write past them.
  std::unique_ptr<char[]> out(new char[capacity]);

  std::string joined;              // the pieces, a LF after each whole line
  std::vector<std::string> texts;  // every piece, in order
  bool all_whole = true;
  std::string first_text;  // the first piece read
  std::size_t pieces = 0;
  LineRead last = LineRead::kEndOfFile;
  for (;;) {
    std::memset(out.get(), kUntouched, capacity);
    LineRead read = qira::ReadImportLine(file, out.get(), capacity);
    Require(read != LineRead::kReadError, "a regular file reads without error");
    if (capacity == 0) {
      Require(read == LineRead::kEndOfFile, "a zero capacity reads nothing");
      break;
    }
    const void* end = std::memchr(out.get(), '\0', used);
    Require(end != nullptr, "the text is NUL-terminated within the capacity");
    const std::size_t length =
        static_cast<std::size_t>(static_cast<const char*>(end) - out.get());
    const std::string text(out.get(), length);
    if (read == LineRead::kEndOfFile) {
      Require(length == 0, "the end of the file gives the empty text");
      break;
    }
    Require(window > 0, "a capacity of 1 reads nothing");
    Require(!HasAny(text, "\r\n", 2), "no line holds a CR or a LF");
    // Each read consumes at least one byte, so there are never more pieces
    // than bytes: a reader that stands still fails here instead of hanging.
    ++pieces;
    Require(pieces <= file_bytes.size(), "the reader makes progress");
    if (pieces == 1) first_text = text;
    joined += text;
    if (read == LineRead::kLine) joined += kLineFeed;
    all_whole = all_whole && read == LineRead::kLine;
    texts.push_back(text);
    last = read;
  }
  Require(joined.size() <= file_bytes.size() + 1, "no more text than the file holds");
  if (window == 0) return 0;

  // Without NUL bytes and end-of-file marks, and with every line shorter
  // than the window, the reader gives exactly the lines that the line end
  // rules make, wherever the windows fall.
  const char kDropping[] = {'\0', kEndOfFileMark};
  if (!HasAny(file_bytes, kDropping, sizeof(kDropping))) {
    std::size_t longest = 0;
    std::vector<std::string> expected = SplitLines(file_bytes, &longest);
    if (longest < window) {
      Require(all_whole && texts == expected,
              "lines shorter than the window are read whole, as the line ends make them");
    }
  }

  // Without CR, NUL and end-of-file marks, LF is the only line end and
  // nothing is dropped or changed: whole lines and cut pieces, in order,
  // are the file. The last whole line may lack its LF in the file.
  const char kChanging[] = {kCarriageReturn, '\0', kEndOfFileMark};
  if (!HasAny(file_bytes, kChanging, sizeof(kChanging))) {
    std::string expected = file_bytes;
    if (last == LineRead::kLine && !expected.empty() && expected.back() != kLineFeed) {
      expected += kLineFeed;
    }
    Require(joined == expected, "LF-only lines and cut pieces give the file back");
    // A short single line is read whole, in one piece.
    if (!HasAny(file_bytes, "\n", 1) && !file_bytes.empty() &&
        file_bytes.size() < window) {
      Require(pieces == 1 && last == LineRead::kLine && first_text == file_bytes,
              "a short file without line ends is one whole line");
    }
  }
  return 0;
}
