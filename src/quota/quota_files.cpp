// Quota file paths, reading and deletion.
#include "quota/quota_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/directory.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_safety.h"

namespace qira {
namespace {

// Room for a path and the OS's text of an error.
constexpr std::size_t kReportCapacity = kPathCapacity + 256;

// The end of every counter file's name: what follows the year in
// kQuotaFileNameFormat (".QTA").
const char* CounterFileSuffix() {
  return std::strrchr(kQuotaFileNameFormat, 'd') + 1;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

bool GetProgramDirectory(const platform::Environment& environment, char* out,
                         std::size_t capacity) {
  return platform::ProgramDirectory(environment, out, capacity);
}

bool PhoneNamesQuotaFiles(const char* phone) {
  // Where the file system would give two users of the store one name (on
  // Windows, phones that differ only in letters outside ASCII), neither has
  // quota files: no user ever reads or deletes another's counters.
  return phone != nullptr && std::strpbrk(phone, "/\\:") == nullptr &&
         platform::NameIsDistinctBeyondAsciiCase(phone);
}

bool QuotaFileNames::Contains(const char* name) const {
  const std::string key = platform::FileNameKey(name);
  auto found = std::lower_bound(
      starts_.begin(), starts_.end(), std::string_view(key),
      [this](std::uint32_t start, std::string_view wanted) { return Key(start) < wanted; });
  return found != starts_.end() && Key(*found) == key;
}

void QuotaFileNames::Clear() {
  keys_.clear();
  starts_.clear();
}

void QuotaFileNames::Add(const std::string& key) {
  starts_.push_back(static_cast<std::uint32_t>(keys_.size()));
  keys_.append(key).push_back('\0');
}

void QuotaFileNames::Sort() {
  std::sort(starts_.begin(), starts_.end(),
            [this](std::uint32_t a, std::uint32_t b) { return Key(a) < Key(b); });
  keys_.shrink_to_fit();
  starts_.shrink_to_fit();
}

std::string_view QuotaFileNames::Key(std::uint32_t start) const {
  return std::string_view(keys_.c_str() + start);
}

QuotaFiles::QuotaFiles(const platform::Environment& environment,
                       Diagnostics& diagnostics)
    : environment_(environment), diagnostics_(diagnostics) {
  char program_directory[kPathCapacity];
  if (!GetProgramDirectory(environment, program_directory,
                           sizeof(program_directory))) {
    return;
  }
  int length = std::snprintf(directory_, sizeof(directory_), "%s%s%c",
                             program_directory, kQuotaDirectoryName,
                             platform::kPathSeparator);
  located_ = length > 0 && static_cast<std::size_t>(length) < sizeof(directory_);
  if (!located_) directory_[0] = '\0';
}

void QuotaFiles::DirectoryPath(char* out) const {
  std::memcpy(out, directory_, kPathCapacity);
  std::size_t length = std::strlen(out);
  if (length > 0) out[length - 1] = '\0';  // without the separator
}

void QuotaFiles::ReportFailure(const char* format, const char* path) const {
  char line[kReportCapacity];
  std::snprintf(line, sizeof(line), format, path, platform::LastErrorText());
  diagnostics_.Report(line);
}

void QuotaFiles::ReportSize(const char* name, std::uint64_t size) const {
  char line[kReportCapacity];
  if (size < kQuotaFileSize) {
    std::snprintf(line, sizeof(line), kQuotaFileShort, kQuotaDirectoryName,
                  platform::kPathSeparator, name, static_cast<unsigned long long>(size),
                  kQuotaFileSize);
  } else {
    std::snprintf(line, sizeof(line), kQuotaFileLong, kQuotaDirectoryName,
                  platform::kPathSeparator, name, static_cast<unsigned long long>(size),
                  kQuotaFileSize, kQuotaFileSize);
  }
  diagnostics_.Report(line);
}

void QuotaFiles::EnsureQuotaDirectory() const {
  if (!located_) return;
  char directory[kPathCapacity];
  DirectoryPath(directory);
  // Fails, as it should, when the directory is there already.
  if (!platform::MakeDirectory(directory)) return;
  // The program's directory: the quota directory's path up to its name.
  char parent[kPathCapacity];
  std::memcpy(parent, directory, sizeof(parent));
  parent[std::strlen(parent) - std::strlen(kQuotaDirectoryName)] = '\0';
  if (parent[0] == '\0') std::strcpy(parent, ".");
  // Given away through its own descriptor: a link put in its place after
  // the creation is never followed.
  platform::File made = platform::OpenDirectoryNoFollow(directory);
  if (made.IsOpen()) platform::GiveToDirectoryOwner(made, parent);
}

bool QuotaFiles::QuotaName(char* out, const char* name_format,
                           const char* phone, int year) const {
  if (!PhoneNamesQuotaFiles(phone)) return false;
  int length = std::snprintf(out, kPathCapacity, name_format, phone, year);
  return length >= 0 && static_cast<std::size_t>(length) < kPathCapacity;
}

bool QuotaFiles::QuotaPath(char* out, const char* name_format,
                           const char* phone, int year) const {
  if (!located_) return false;
  char name[kPathCapacity];
  if (!QuotaName(name, name_format, phone, year)) return false;
  int length = std::snprintf(out, kPathCapacity, "%s%s", directory_, name);
  return length > 0 && static_cast<std::size_t>(length) < kPathCapacity;
}

void DecodeQuotaCounters(const unsigned char* bytes, std::size_t size,
                         QuotaCounters* counters) {
  unsigned char padded[kQuotaFileSize] = {};
  std::memcpy(padded, bytes, size < kQuotaFileSize ? size : kQuotaFileSize);
  for (std::size_t i = 0; i < kQuotaCounterCount; ++i) {
    const unsigned char* counter = padded + 4 * i;
    (*counters)[i] = static_cast<std::uint32_t>(counter[0]) |
                     static_cast<std::uint32_t>(counter[1]) << 8 |
                     static_cast<std::uint32_t>(counter[2]) << 16 |
                     static_cast<std::uint32_t>(counter[3]) << 24;
  }
}

const platform::DirectoryHandle* QuotaFiles::Directory(bool* unusable) const {
  *unusable = state_ == DirectoryState::kUnusable;
  if (state_ == DirectoryState::kOpen) return &handle_;
  if (state_ == DirectoryState::kUnusable || !located_) return nullptr;
  char directory[kPathCapacity];
  DirectoryPath(directory);
  std::string refusal;
  switch (platform::DirectoryHandle::Open(directory, &handle_, &refusal)) {
    case platform::DirectoryOpen::kOpened:
      state_ = DirectoryState::kOpen;
      return &handle_;
    case platform::DirectoryOpen::kMissing:
      return nullptr;  // looked for again at the next use
    case platform::DirectoryOpen::kRefused:
      diagnostics_.Report(refusal.c_str());
      break;
    case platform::DirectoryOpen::kFailed:
      ReportFailure(kQuotaCannotRead, directory);
      break;
  }
  state_ = DirectoryState::kUnusable;
  *unusable = true;
  return nullptr;
}

bool QuotaFiles::ListCounterFiles(QuotaFileNames* names) const {
  names->Clear();
  bool unusable = false;
  const platform::DirectoryHandle* handle = Directory(&unusable);
  if (handle == nullptr) return !unusable;
  const std::string suffix = platform::FileNameKey(CounterFileSuffix());
  platform::ListResult listed = handle->List([&](const char* name) {
    std::string key = platform::FileNameKey(name);
    if (EndsWith(key, suffix)) names->Add(key);
  });
  if (listed == platform::ListResult::kFailed) {
    names->Clear();
    char directory[kPathCapacity];
    DirectoryPath(directory);
    ReportFailure(kQuotaCannotRead, directory);
    return false;
  }
  names->Sort();
  return true;
}

QuotaFileRead QuotaFiles::ReadQuotaFile(const char* phone, int year,
                                        QuotaCounters* counters) const {
  char name[kPathCapacity];
  char path[kPathCapacity];  // for the report
  if (!QuotaName(name, kQuotaFileNameFormat, phone, year) ||
      !QuotaPath(path, kQuotaFileNameFormat, phone, year)) {
    return QuotaFileRead::kMissing;
  }
  bool unusable = false;
  const platform::DirectoryHandle* handle = Directory(&unusable);
  if (handle == nullptr) {
    return unusable ? QuotaFileRead::kFailed : QuotaFileRead::kMissing;
  }
  platform::File file;
  switch (handle->OpenRegularFile(name, &file)) {
    case platform::PathResult::kDone:
      break;
    case platform::PathResult::kMissing:
      return QuotaFileRead::kMissing;
    case platform::PathResult::kFailed:
      ReportFailure(kQuotaCannotRead, path);
      return QuotaFileRead::kFailed;
  }
  // One byte more than a year's tells a longer file.
  unsigned char bytes[kQuotaFileSize + 1] = {};
  std::int64_t got = file.Read(bytes, sizeof(bytes));
  if (got < 0) {
    ReportFailure(kQuotaCannotRead, path);
    return QuotaFileRead::kFailed;
  }
  const auto size = static_cast<std::uint64_t>(got);
  if (size < kQuotaFileSize) ReportSize(name, size);
  if (size > kQuotaFileSize) ReportSize(name, std::max(size, platform::FileSize(file)));
  DecodeQuotaCounters(bytes, static_cast<std::size_t>(got), counters);
  return QuotaFileRead::kRead;
}

QuotaFileRead QuotaFiles::ReadQuotaFile(const QuotaFileNames& names,
                                        const char* phone, int year,
                                        QuotaCounters* counters) const {
  char name[kPathCapacity];
  if (!QuotaName(name, kQuotaFileNameFormat, phone, year) ||
      !names.Contains(name)) {
    return QuotaFileRead::kMissing;
  }
  return ReadQuotaFile(phone, year, counters);
}

bool QuotaFiles::DeleteQuotaFiles(const char* phone) const {
  // A phone number that names no quota file needs no quota directory.
  if (!PhoneNamesQuotaFiles(phone)) return true;
  bool unusable = false;
  const platform::DirectoryHandle* handle = Directory(&unusable);
  if (handle == nullptr) return !unusable;
  bool all_deleted = true;
  char name[kPathCapacity];
  char path[kPathCapacity];  // for the report
  auto delete_file = [&](const char* name_format, int year) {
    if (!QuotaName(name, name_format, phone, year) ||
        !QuotaPath(path, name_format, phone, year)) {
      return;
    }
    if (handle->DeleteEntry(name) == platform::PathResult::kFailed) {
      ReportFailure(kQuotaCannotDelete, path);
      all_deleted = false;
    }
  };
  int current_year = LocalYear();
  for (int year = kFirstQuotaYear; year <= current_year; ++year) {
    delete_file(kQuotaFileNameFormat, year);
  }
  delete_file(kQuotaErrorFileNameFormat, 0);
  return all_deleted;
}

}  // namespace qira
