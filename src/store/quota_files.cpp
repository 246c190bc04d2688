// Quota file paths, reading and deletion.
#include "store/quota_files.h"

#include <cstdio>
#include <cstring>

#include "platform/file.h"

namespace qira {

// Forwards to the platform lookup unchanged; its result and `out` are exactly what that call
// gives.
bool GetProgramDirectory(const platform::Environment& environment, char* out,
                         std::size_t capacity) {
  return platform::ProgramDirectory(environment, out, capacity);
}

// A null phone is refused too. strpbrk is null only when none of '/', '\' or ':' occurs, so "5551"
// passes and "a/b" fails.
bool PhoneNamesQuotaFiles(const char* phone) {
  return phone != nullptr && std::strpbrk(phone, "/\\:") == nullptr;
}

QuotaFiles::QuotaFiles(const platform::Environment& environment)
    : environment_(environment) {
  char program_directory[kPathCapacity];
  if (!GetProgramDirectory(environment, program_directory,
                           sizeof(program_directory))) {
    return;
  }
  // Built once: program directory, then REDIZOVOD, then the separator. A failed or truncated
  // snprintf leaves located_ false and directory_ empty, so every later QuotaPath fails.
  int length = std::snprintf(directory_, sizeof(directory_), "%s%s%c",
                             program_directory, kQuotaDirectoryName,
                             platform::kPathSeparator);
  located_ = length > 0 && static_cast<std::size_t>(length) < sizeof(directory_);
  if (!located_) directory_[0] = '\0';
}

void QuotaFiles::EnsureQuotaDirectory() const {
  if (!located_) return;
  char directory[kPathCapacity];
  std::memcpy(directory, directory_, sizeof(directory));
  // located_ means directory_ is non-empty and ends in the separator, so the index is in range and
  // drops just that character. A failure of MakeDirectory is not checked.
  directory[std::strlen(directory) - 1] = '\0';  // without the separator
  if (!platform::PathExists(directory)) platform::MakeDirectory(directory);
}

bool QuotaFiles::QuotaPath(char* out, const char* name_format,
                           const char* phone, int year) const {
  if (!located_ || !PhoneNamesQuotaFiles(phone)) return false;
  char name[kPathCapacity];
  // The format takes the phone, then the year; the error-file format has no %d, so its year 0 goes
  // unused. For example, "5551" and 2024 give "5551-2024.QTA".
  int name_length = std::snprintf(name, sizeof(name), name_format, phone, year);
  if (name_length < 0 || static_cast<std::size_t>(name_length) >= sizeof(name)) {
    return false;
  }
  // `out` must hold kPathCapacity bytes; a path that would be truncated is refused.
  int length = std::snprintf(out, kPathCapacity, "%s%s", directory_, name);
  return length > 0 && static_cast<std::size_t>(length) < kPathCapacity;
}

void DecodeQuotaCounters(const unsigned char* bytes, std::size_t size,
                         QuotaCounters* counters) {
  // Zero padding makes a short file read as zeros past its end. For example, a 10-byte file gives
  // counter 2 from bytes 8 and 9 plus two zero bytes.
  unsigned char padded[kQuotaFileSize] = {};
  std::memcpy(padded, bytes, size < kQuotaFileSize ? size : kQuotaFileSize);
  for (std::size_t i = 0; i < kQuotaCounterCount; ++i) {
    // Counters are little-endian whatever the host: bytes 01 02 00 00 give 0x0201, that is 513.
    const unsigned char* counter = padded + 4 * i;
    (*counters)[i] = static_cast<std::uint32_t>(counter[0]) |
                     static_cast<std::uint32_t>(counter[1]) << 8 |
                     static_cast<std::uint32_t>(counter[2]) << 16 |
                     static_cast<std::uint32_t>(counter[3]) << 24;
  }
}

bool QuotaFiles::ReadQuotaFile(const char* phone, int year,
                               QuotaCounters* counters) const {
  char path[kPathCapacity];
  if (!QuotaPath(path, kQuotaFileNameFormat, phone, year)) return false;
  platform::File file = platform::OpenExistingFile(path);
  if (!file.IsOpen()) return false;
  unsigned char bytes[kQuotaFileSize] = {};
  // A single read of at most 1464 bytes; any count it returns, zero included, is decoded, so an
  // empty file yields all zeros.
  std::int64_t got = file.Read(bytes, sizeof(bytes));
  if (got < 0) return false;
  DecodeQuotaCounters(bytes, static_cast<std::size_t>(got), counters);
  return true;
}

void QuotaFiles::DeleteQuotaFiles(const char* phone) const {
  char path[kPathCapacity];
  // Only years 2000 through the current local year are tried. A path that cannot be built is
  // skipped, and RemoveFile's result is ignored.
  int current_year = LocalYear();
  for (int year = kFirstQuotaYear; year <= current_year; ++year) {
    if (QuotaPath(path, kQuotaFileNameFormat, phone, year)) {
      platform::RemoveFile(path);
    }
  }
  if (QuotaPath(path, kQuotaErrorFileNameFormat, phone, 0)) {
    platform::RemoveFile(path);
  }
}

}  // namespace qira
