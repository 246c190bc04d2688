// The fatal lines.
#include "run/fatal_line.h"

#include <cerrno>

#include "platform/error.h"

namespace qira {
namespace {

constexpr char kFileReasonSeparator[] = ": ";

}  // namespace

std::string FileReasonLine(const char* file_name, const char* reason) {
  return std::string(file_name) + kFileReasonSeparator + reason;
}

std::string FileFatalLine(const char* format, const char* file_name) {
  // With a null buffer, snprintf returns the length of the filled line without its terminator. A
  // negative result gives an empty line.
  int length = std::snprintf(nullptr, 0, format, file_name);
  if (length < 0) return std::string();
  std::string line(static_cast<std::size_t>(length), '\0');
  // The size of size()+1 lets snprintf write its terminator into the slot std::string keeps past
  // size().
  std::snprintf(line.data(), line.size() + 1, format, file_name);
  return line;
}

int WriteFatalLine(std::FILE* out, Diagnostics& diagnostics, const char* line) {
  // Progress is erased first, so the fatal line is not mixed with it.
  diagnostics.EndProgress();
  errno = 0;
  int error = 0;
  if (std::fputs(line, out) < 0 || std::fflush(out) != 0) {
    error = platform::StreamError();
  }
  // Diagnostics gets the line even when writing it to `out` failed.
  diagnostics.Fatal(line);
  return error;
}

int WriteFileFatalLine(std::FILE* out, Diagnostics& diagnostics, const char* format,
                       const char* file_name, const char* reason) {
  int error = WriteFatalLine(out, diagnostics, FileFatalLine(format, file_name).c_str());
  // The reason follows the fatal line, e.g. "out.txt: is the store".
  diagnostics.Report(FileReasonLine(file_name, reason).c_str());
  return error;
}

}  // namespace qira
