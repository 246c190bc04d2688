// Temporary files: their names, and the removal of those left behind.
#include "platform/temporary_file.h"

#include <cerrno>
#include <string>

#include "platform/directory.h"
#include "platform/error.h"
#include "platform/file_safety.h"

namespace qira::platform {
namespace {

// Numbers tried for a name before giving up: others of this process id
// (left by an ended process that had it before) take the lower ones.
constexpr int kNameAttempts = 100;
// What separates the process id from the number.
constexpr char kNumberSeparator = '-';

// The directory part of `path` with its separator ("" for a bare name), and
// its last part.
void SplitAtLastSeparator(const std::string& path, std::string* directory,
                          std::string* name) {
  std::string::size_type at = path.find_last_of(kPathSeparators);
  if (at == std::string::npos) {
    directory->clear();
    *name = path;
    return;
  }
  *directory = path.substr(0, at + 1);
  *name = path.substr(at + 1);
}

// Reads the digits of `text` from `at` into `value`; false when there are
// none or too many. `at` ends after them.
bool ReadNumber(const std::string& text, std::string::size_type* at,
                std::uint64_t* value) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0} / 10 - 1;
  std::string::size_type start = *at;
  *value = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    if (*value > kMax) return false;
    *value = *value * 10 + static_cast<std::uint64_t>(text[*at] - '0');
    ++*at;
  }
  return *at > start;
}

// True when `entry` is a temporary file name of the file `name`; `process`
// receives the process id in it.
bool ParseTemporaryName(const std::string& entry, const std::string& name,
                        std::uint64_t* process) {
  const std::string prefix = name + kTemporaryInfix;
  if (entry.compare(0, prefix.size(), prefix) != 0) return false;
  std::string::size_type at = prefix.size();
  std::uint64_t number = 0;
  if (!ReadNumber(entry, &at, process)) return false;
  if (at >= entry.size() || entry[at] != kNumberSeparator) return false;
  ++at;
  return ReadNumber(entry, &at, &number) && at == entry.size();
}

}  // namespace

File CreateTemporaryFileBeside(const char* path, std::string* name) {
  const std::string stem = std::string(path) + kTemporaryInfix +
                           std::to_string(CurrentProcessId()) + kNumberSeparator;
  for (int number = 1; number <= kNameAttempts; ++number) {
    *name = stem + std::to_string(number);
    File file = CreateNewFile(name->c_str());
    if (file.IsOpen() || LastError() != EEXIST) return file;
  }
  return File();
}

void RemoveStaleTemporaryFiles(const char* path) {
  std::string directory;
  std::string name;
  SplitAtLastSeparator(path, &directory, &name);
  if (name.empty()) return;
  std::string listed = directory.empty() ? std::string(".") : directory;
  ListDirectory(listed.c_str(), [&](const char* entry) {
    std::uint64_t process = 0;
    if (!ParseTemporaryName(entry, name, &process) || !ProcessHasEnded(process)) {
      return;
    }
    // Removed only where it is: a link is removed, not followed.
    DeleteEntry((directory + entry).c_str());
  });
}

}  // namespace qira::platform
