// Quota file paths, reading and deletion.
#include "quota/quota_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/directory.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/text.h"

namespace qira {
namespace {

// Room for a path and the OS's text of an error.
constexpr std::size_t kReportCapacity = kPathCapacity + 256;

// The end of every counter file's name: what follows the year in
// kQuotaFileNameFormat (".QTA").
const char* CounterFileSuffix() {
  return std::strrchr(kQuotaFileNameFormat, 'd') + 1;
}

// The end of every error file's name: what follows the phone in
// kQuotaErrorFileNameFormat ("-QUOTA.ERR").
const char* ErrorFileSuffix() {
  return std::strstr(kQuotaErrorFileNameFormat, "%s") + 2;
}

// What stands between the phone and the year in a counter file's name ("-").
char YearSeparator() { return *(std::strstr(kQuotaFileNameFormat, "%d") - 1); }

// The most digits a year's spelling is read with.
constexpr std::size_t kYearDigitsMax = 9;

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Reads the key of a counter file's name from the right: `suffix` is the
// key of CounterFileSuffix(). The year is what follows the last separator,
// spelled as "%d" writes a year from 2000 on; the phone, all before it.
bool ParseCounterFileKey(std::string_view key, std::string_view suffix,
                         std::string_view* phone, int* year) {
  if (!EndsWith(key, suffix)) return false;
  key.remove_suffix(suffix.size());
  const std::size_t separator = key.rfind(YearSeparator());
  if (separator == std::string_view::npos) return false;
  const std::string_view digits = key.substr(separator + 1);
  if (digits.empty() || digits.size() > kYearDigitsMax || digits[0] == '0') return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < kFirstQuotaYear) return false;
  *phone = key.substr(0, separator);
  *year = value;
  return true;
}

// Compares two phone numbers as the store orders its keys: ASCII letters
// folded, bytes unsigned, a prefix first.
int CompareFolded(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    auto x = static_cast<unsigned char>(platform::FoldAscii(a[i]));
    auto y = static_cast<unsigned char>(platform::FoldAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The order of the counter file index: the store's order of the phones,
// then their bytes (two spellings of one key), then the year.
int CompareCounterFiles(std::string_view phone_a, int year_a, std::string_view phone_b,
                        int year_b) {
  int order = CompareFolded(phone_a, phone_b);
  if (order != 0) return order;
  order = phone_a.compare(phone_b);
  if (order != 0) return order < 0 ? -1 : 1;
  if (year_a == year_b) return 0;
  return year_a < year_b ? -1 : 1;
}

// The deletes' listing holds each file as 32 bits: a 24-bit hash of its
// phone's key (FNV-1a, folded) above an 8-bit tag, 0 for the error file or
// the year's distance from 1999 (2000 to 2254). Two phones with one hash
// cost a delete that finds nothing, never a wrong one: the name deleted is
// always built from the user's own phone.
constexpr int kTagBits = 8;
constexpr std::uint32_t kErrorFileTag = 0;
constexpr int kLastTaggedYear = kFirstQuotaYear - 1 + (1 << kTagBits) - 1;

std::uint32_t PhoneHash(std::string_view key) {
  std::uint32_t hash = 2166136261u;
  for (char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return (hash >> (32 - kTagBits)) ^ (hash & ((1u << (32 - kTagBits)) - 1));
}

std::uint32_t YearTag(int year) {
  return static_cast<std::uint32_t>(year - (kFirstQuotaYear - 1));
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

bool QuotaFiles::ListQuotaDirectory(
    const std::function<void(const char* name)>& visit) const {
  bool unusable = false;
  const platform::DirectoryHandle* handle = Directory(&unusable);
  if (handle == nullptr) return !unusable;
  if (handle->List(visit) == platform::ListResult::kFailed) {
    char directory[kPathCapacity];
    DirectoryPath(directory);
    ReportFailure(kQuotaCannotRead, directory);
    return false;
  }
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

bool QuotaFiles::DeleteOne(const platform::DirectoryHandle& handle,
                           const char* name_format, const char* phone, int year) const {
  char name[kPathCapacity];
  char path[kPathCapacity];  // for the report
  if (!QuotaName(name, name_format, phone, year) ||
      !QuotaPath(path, name_format, phone, year)) {
    return true;
  }
  if (handle.DeleteEntry(name) == platform::PathResult::kFailed) {
    ReportFailure(kQuotaCannotDelete, path);
    return false;
  }
  return true;
}

void QuotaFiles::ListForDeletes(const platform::DirectoryHandle& handle) const {
  listed_for_deletes_ = true;
  const std::string counter_suffix = platform::FileNameKey(CounterFileSuffix());
  const std::string error_suffix = platform::FileNameKey(ErrorFileSuffix());
  bool too_many = false;
  // Not reported when it fails: a directory that may be written but not
  // read is one where every name is asked for, as before.
  platform::ListResult listed = handle.List([&](const char* name) {
    if (too_many) return;
    const std::string key = platform::FileNameKey(name);
    std::string_view phone;
    std::uint32_t tag = kErrorFileTag;
    if (EndsWith(key, error_suffix)) {
      phone = std::string_view(key).substr(0, key.size() - error_suffix.size());
    } else {
      int year = 0;
      if (!ParseCounterFileKey(key, counter_suffix, &phone, &year)) return;
      // A year past the tags' (2254) leaves the deletes by name.
      if (year > kLastTaggedYear) too_many = true;
      tag = YearTag(year);
    }
    if (listed_files_.size() == kMaxListedForDeletes) too_many = true;
    if (too_many) return;
    listed_files_.push_back(PhoneHash(phone) << kTagBits | tag);
  });
  if (listed != platform::ListResult::kListed || too_many) {
    std::vector<std::uint32_t>().swap(listed_files_);
    listed_for_deletes_ = false;
    deletes_asked_ = std::numeric_limits<int>::min();  // never listed again
    return;
  }
  std::sort(listed_files_.begin(), listed_files_.end());
  listed_files_.shrink_to_fit();
}

bool QuotaFiles::DeleteQuotaFiles(const char* phone) const {
  // A phone number that names no quota file needs no quota directory.
  if (!PhoneNamesQuotaFiles(phone)) return true;
  bool unusable = false;
  const platform::DirectoryHandle* handle = Directory(&unusable);
  if (handle == nullptr) return !unusable;
  if (!listed_for_deletes_ && ++deletes_asked_ > kDeletesBeforeListing) {
    ListForDeletes(*handle);
  }
  const int current_year = LocalYear();
  bool all_deleted = true;
  if (listed_for_deletes_) {
    // Only the listed files of this phone (and of any phone of the same
    // hash), in the order of the loop below: years, then the error file.
    const std::uint32_t hash = PhoneHash(platform::FileNameKey(phone));
    bool error_file = false;
    for (auto it = std::lower_bound(listed_files_.begin(), listed_files_.end(),
                                    hash << kTagBits);
         it != listed_files_.end() && *it >> kTagBits == hash; ++it) {
      const std::uint32_t tag = *it & ((1u << kTagBits) - 1);
      const int year = static_cast<int>(tag) + (kFirstQuotaYear - 1);
      if (tag == kErrorFileTag) {
        error_file = true;
      } else if (year <= current_year) {
        all_deleted &= DeleteOne(*handle, kQuotaFileNameFormat, phone, year);
      }
    }
    if (error_file) all_deleted &= DeleteOne(*handle, kQuotaErrorFileNameFormat, phone, 0);
    return all_deleted;
  }
  for (int year = kFirstQuotaYear; year <= current_year; ++year) {
    all_deleted &= DeleteOne(*handle, kQuotaFileNameFormat, phone, year);
  }
  all_deleted &= DeleteOne(*handle, kQuotaErrorFileNameFormat, phone, 0);
  return all_deleted;
}

// An entry of the counter file index: the phone's length and the year, two
// little-endian bytes each, then the phone's bytes.
namespace {
constexpr std::size_t kEntryHead = 4;
constexpr std::size_t kEntryPhoneMax = 0xFFFF;
constexpr int kEntryYearMax = 0xFFFF;

std::string_view EntryPhone(const char* entry) {
  const std::size_t size =
      static_cast<std::size_t>(static_cast<unsigned char>(entry[0])) |
      static_cast<std::size_t>(static_cast<unsigned char>(entry[1])) << 8;
  return std::string_view(entry + kEntryHead, size);
}

int EntryYear(const char* entry) {
  return static_cast<unsigned char>(entry[2]) | static_cast<unsigned char>(entry[3]) << 8;
}
}  // namespace

CounterFileIndex::CounterFileIndex(const QuotaFiles& quota_files, int last_year,
                                   std::size_t window_bytes)
    : quota_files_(quota_files), last_year_(last_year), window_bytes_(window_bytes) {}

std::string_view CounterFileIndex::PhoneAt(std::size_t index) const {
  return EntryPhone(records_.data() + starts_[index]);
}

int CounterFileIndex::YearAt(std::size_t index) const {
  return EntryYear(records_.data() + starts_[index]);
}

std::size_t CounterFileIndex::Bytes() const {
  return records_.size() + starts_.size() * sizeof(std::uint32_t);
}

void CounterFileIndex::Append(std::string_view phone_key, int year) {
  starts_.push_back(static_cast<std::uint32_t>(records_.size()));
  const char head[kEntryHead] = {
      static_cast<char>(phone_key.size() & 0xFF), static_cast<char>(phone_key.size() >> 8),
      static_cast<char>(year & 0xFF), static_cast<char>(year >> 8)};
  records_.append(head, kEntryHead).append(phone_key);
}

void CounterFileIndex::Trim() {
  auto less = [this](std::uint32_t a, std::uint32_t b) {
    return CompareCounterFiles(EntryPhone(records_.data() + a), EntryYear(records_.data() + a),
                               EntryPhone(records_.data() + b),
                               EntryYear(records_.data() + b)) < 0;
  };
  std::sort(starts_.begin(), starts_.end(), less);
  // A name listed twice (two spellings of one key where the file system
  // shows both): its file is read once.
  starts_.erase(std::unique(starts_.begin(), starts_.end(),
                            [&less](std::uint32_t a, std::uint32_t b) {
                              return !less(a, b) && !less(b, a);
                            }),
                starts_.end());
  std::size_t kept = 0;
  std::size_t bytes = 0;
  for (; kept < starts_.size(); ++kept) {
    const std::size_t entry = kEntryHead + PhoneAt(kept).size() + sizeof(std::uint32_t);
    if (kept > 0 && bytes + entry > window_bytes_) break;
    bytes += entry;
  }
  if (kept == starts_.size()) return;
  more_ = true;
  has_cap_ = true;
  cap_phone_.assign(PhoneAt(kept - 1));
  cap_year_ = YearAt(kept - 1);
  // The kept entries, packed anew; what was left out is freed.
  std::string records;
  records.reserve(2 * window_bytes_ + kEntryHead + kEntryPhoneMax);
  std::vector<std::uint32_t> starts;
  starts.reserve(2 * window_bytes_ / (kEntryHead + sizeof(std::uint32_t)) + 1);
  for (std::size_t i = 0; i < kept; ++i) {
    starts.push_back(static_cast<std::uint32_t>(records.size()));
    const std::string_view phone = PhoneAt(i);
    records.append(records_, starts_[i], kEntryHead + phone.size());
  }
  records_.swap(records);
  starts_.swap(starts);
}

bool CounterFileIndex::LoadWindow() {
  std::string().swap(records_);
  std::vector<std::uint32_t>().swap(starts_);
  records_.reserve(2 * window_bytes_ + kEntryHead + kEntryPhoneMax);
  starts_.reserve(2 * window_bytes_ / (kEntryHead + sizeof(std::uint32_t)) + 1);
  cursor_ = 0;
  more_ = false;
  has_cap_ = false;
  const std::string suffix = platform::FileNameKey(CounterFileSuffix());
  const bool listed = quota_files_.ListQuotaDirectory([&](const char* name) {
    const std::string key = platform::FileNameKey(name);
    std::string_view phone;
    int year = 0;
    if (!ParseCounterFileKey(key, suffix, &phone, &year) || year > last_year_ ||
        year > kEntryYearMax ||
        phone.size() > kEntryPhoneMax) {
      return;
    }
    if (has_after_ && CompareCounterFiles(phone, year, after_phone_, after_year_) <= 0) return;
    if (has_cap_ && CompareCounterFiles(phone, year, cap_phone_, cap_year_) > 0) return;
    Append(phone, year);
    if (Bytes() > 2 * window_bytes_) Trim();
  });
  if (!listed) {
    std::string().swap(records_);
    std::vector<std::uint32_t>().swap(starts_);
    more_ = false;
    return false;
  }
  Trim();
  return true;
}

bool CounterFileIndex::YearsOf(const char* phone, std::vector<int>* years) {
  years->clear();
  if (failed_) return false;
  const std::string folded = platform::FoldedKey(phone);
  const bool out_of_order = started_ && CompareFolded(folded, last_user_) < 0;
  if (!started_ || (out_of_order && windows_moved_)) {
    has_after_ = false;
    windows_moved_ = false;
    started_ = true;
    if (!LoadWindow()) {
      failed_ = true;
      return false;
    }
  } else if (out_of_order) {
    cursor_ = 0;  // the first window is still the one held
  }
  last_user_ = folded;
  const bool named = PhoneNamesQuotaFiles(phone);
  const std::string key = named ? platform::FileNameKey(phone) : std::string();
  for (;;) {
    while (cursor_ < starts_.size() && CompareFolded(PhoneAt(cursor_), folded) < 0) {
      ++cursor_;
    }
    while (cursor_ < starts_.size() && CompareFolded(PhoneAt(cursor_), folded) == 0) {
      if (named && PhoneAt(cursor_) == key) years->push_back(YearAt(cursor_));
      ++cursor_;
    }
    if (cursor_ < starts_.size() || !more_) return true;
    // The window is used up, and this user's files may go on in the next.
    has_after_ = true;
    after_phone_.assign(PhoneAt(starts_.size() - 1));
    after_year_ = YearAt(starts_.size() - 1);
    windows_moved_ = true;
    if (!LoadWindow()) {
      failed_ = true;
      years->clear();
      return false;
    }
  }
}

}  // namespace qira
