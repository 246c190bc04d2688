// The quota files that the messaging server keeps beside this program: one
// file per user and calendar year with 366 daily message counters, and one
// quota error file per user. The tool reads the counters for the quota report
// and deletes a user's files when the import deletes the user.
//
// Files live in the quota directory "REDIZOVOD" in the program's directory:
// "<phone>-<year>.QTA" and "<phone>-QUOTA.ERR". A phone number that holds a
// directory separator or a drive mark ("/", "\", ":") names no quota file, so
// no file operation ever leaves the quota directory.
#ifndef QIRA_STORE_QUOTA_FILES_H_
#define QIRA_STORE_QUOTA_FILES_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/environment.h"

namespace qira {

inline constexpr char kQuotaDirectoryName[] = "REDIZOVOD";
inline constexpr char kQuotaFileNameFormat[] = "%s-%d.QTA";
inline constexpr char kQuotaErrorFileNameFormat[] = "%s-QUOTA.ERR";
inline constexpr int kFirstQuotaYear = 2000;
inline constexpr std::size_t kQuotaCounterCount = 366;
inline constexpr std::size_t kQuotaFileSize = kQuotaCounterCount * 4;  // 1464
inline constexpr std::size_t kPathCapacity = 4096;

// Counter i holds the messages of day i + 1 of the year (0 is 1 January).
using QuotaCounters = std::array<std::uint32_t, kQuotaCounterCount>;

// A year divisible by 4 is a leap year: all 366 counters are used.
constexpr bool IsLeapYear(int year) { return year % 4 == 0; }

// Decodes the bytes of a quota file into its counters: `size` bytes, of
// which a shorter file is filled up with zeros and bytes after the 1464th
// are ignored. REQUIRES: bytes has `size` readable bytes.
void DecodeQuotaCounters(const unsigned char* bytes, std::size_t size,
                         QuotaCounters* counters);

// Fills `out` with the program's directory (ending in the separator). False,
// with `out` empty, when it is unknown or does not fit.
bool GetProgramDirectory(const platform::Environment& environment, char* out,
                         std::size_t capacity);

// True when `phone` may name quota files: it holds no "/", "\" or ":".
bool PhoneNamesQuotaFiles(const char* phone);

// The quota directory of one run, found once when the run starts.
class QuotaFiles {
 public:
  // Finds the quota directory beside the program of `environment`, whose
  // clock also gives the years. The environment must outlive this object.
  explicit QuotaFiles(const platform::Environment& environment);

  // The current year of the local clock.
  int LocalYear() const { return environment_.LocalYear(); }

  // Creates the quota directory when it does not exist; a failure to create
  // it is not reported.
  void EnsureQuotaDirectory() const;

  // Reads the user's quota file of `year` into `counters`: a shorter file is
  // filled up with zeros, bytes after the 1464th are ignored. False when the
  // file cannot be opened or read, is not a regular file, or the phone number
  // names no quota file.
  bool ReadQuotaFile(const char* phone, int year, QuotaCounters* counters) const;

  // Deletes the user's quota file of every year from 2000 through the local
  // year, then the quota error file. Missing files are passed over.
  void DeleteQuotaFiles(const char* phone) const;

 private:
  // Builds the path of a file in the quota directory; false when the
  // directory is unknown, the phone names no quota file, or it does not fit.
  bool QuotaPath(char* out, const char* name_format, const char* phone,
                 int year) const;

  const platform::Environment& environment_;
  bool located_ = false;
  char directory_[kPathCapacity] = {};  // ends in the separator
};

}  // namespace qira

#endif  // QIRA_STORE_QUOTA_FILES_H_
