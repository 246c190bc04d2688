// The quota files that the messaging server keeps beside this program: one
// file per user and calendar year with 366 daily message counters, and one
// quota error file per user. The tool reads the counters for the quota report
// and deletes a user's files when the import deletes the user.
//
// Files live in the quota directory "REDIZOVOD" in the program's directory:
// "<phone>-<year>.QTA" and "<phone>-QUOTA.ERR". A phone number that holds a
// directory separator or a drive mark ("/", "\", ":") names no quota file, so
// no file operation ever leaves the quota directory. Inside it, only regular
// files are read: an entry that is a link, a directory, a device or a FIFO is
// treated as a missing file, and a link is deleted itself, never what it
// points to. Files that exist but cannot be read or deleted are reported, one
// line each, through the Diagnostics the run gives.
//
// The quota directory is opened once, at its first use in the run, and every
// file is listed, read and deleted through that open directory: renaming it
// or putting a link in its place while the run goes on changes nothing the
// run does. The quota directory may be a link; run by root, the tool follows
// it only when root owns it (the program's directory may belong to the
// server's account, and a link of that account would aim root's deletions
// anywhere). A refused link makes the directory one that cannot be read.
#ifndef QIRA_QUOTA_QUOTA_FILES_H_
#define QIRA_QUOTA_QUOTA_FILES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/environment.h"
#include "run/diagnostics.h"

namespace qira {

inline constexpr char kQuotaDirectoryName[] = "REDIZOVOD";
inline constexpr char kQuotaFileNameFormat[] = "%s-%d.QTA";
inline constexpr char kQuotaErrorFileNameFormat[] = "%s-QUOTA.ERR";
inline constexpr int kFirstQuotaYear = 2000;
inline constexpr std::size_t kQuotaCounterCount = 366;
inline constexpr std::size_t kQuotaFileSize = kQuotaCounterCount * 4;  // 1464
inline constexpr std::size_t kPathCapacity = 4096;
inline constexpr char kQuotaCannotRead[] = "quota file %s: cannot read: %s";
inline constexpr char kQuotaCannotDelete[] = "quota file %s: cannot delete: %s";
// A counter file of another size than the full year's, named in the quota
// directory ("REDIZOVOD/<name>"): its size, and the full year's.
inline constexpr char kQuotaFileShort[] =
    "%s%c%s: %llu bytes, not %zu; the missing days count as 0";
inline constexpr char kQuotaFileLong[] =
    "%s%c%s: %llu bytes, not %zu; the bytes past %zu are ignored";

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

// True when `phone` may name quota files: it holds no "/", "\" or ":", and
// the file system tells its files from those of every other user (on
// Windows: no byte outside printable ASCII, none of the characters Windows
// refuses in names).
bool PhoneNamesQuotaFiles(const char* phone);

// How a quota file read went.
enum class QuotaFileRead {
  kRead,     // the counters are filled
  kMissing,  // no such regular file: normal, nothing reported
  kFailed,   // the file is there but cannot be read; one line was reported
};

class QuotaFiles;

// The counter files of the quota directory, matched to the users of a walk
// over the store in its key order: the tool's fold (ASCII letters folded,
// other bytes as they are, in byte order), which is how both engines order
// phone numbers. Each file's name is read from the right: "<phone>-<year>.QTA"
// as the file system finds it (case folded on Windows), the year spelled as
// "%d" writes it and within [2000, last_year]; the phone is all that comes
// before the last "-", so it may hold "-" itself. Names that fit no user of
// the store are passed over.
//
// The names are held a window at a time: the listing keeps the smallest
// names (in that order) that fit `window_bytes`, and the next window lists
// the directory again for the names that follow. However many files there
// are, the memory stays near three windows; a directory that fits one window
// is listed once.
class CounterFileIndex {
 public:
  static constexpr std::size_t kDefaultWindowBytes = std::size_t{4} << 20;

  CounterFileIndex(const QuotaFiles& quota_files, int last_year,
                   std::size_t window_bytes = kDefaultWindowBytes);

  // Fills `years` with the years, in order, of the counter files of the
  // user `phone`: those whose name the file system finds under the name
  // ReadQuotaFile opens for the phone and year. Users are asked in the
  // store's key order; one asked out of that order costs a listing from the
  // start. The first call lists the quota directory. False, with `years`
  // empty, when the directory exists but cannot be listed (reported once,
  // as QuotaFiles::Directory does; a missing directory holds no files).
  bool YearsOf(const char* phone, std::vector<int>* years);

 private:
  // Lists the directory for the names past `after_` (all of them when
  // `has_after_` is false) into the window. False when the listing failed.
  bool LoadWindow();
  void Append(std::string_view phone_key, int year);
  // Sorts the window, drops names listed twice and keeps the smallest that
  // fit window_bytes_.
  void Trim();
  std::string_view PhoneAt(std::size_t index) const;
  int YearAt(std::size_t index) const;
  std::size_t Bytes() const;

  const QuotaFiles& quota_files_;
  const int last_year_;
  const std::size_t window_bytes_;
  bool started_ = false;
  bool failed_ = false;
  // Each entry in records_: its phone's length (2 bytes), its year (2
  // bytes), then the phone's bytes; starts_ holds where each begins.
  std::string records_;
  std::vector<std::uint32_t> starts_;
  std::size_t cursor_ = 0;      // the first entry not passed yet
  bool more_ = false;           // names past the window were left out
  bool has_cap_ = false;        // names past cap_ are left out
  std::string cap_phone_;
  int cap_year_ = 0;
  bool has_after_ = false;      // this window holds the names past after_
  std::string after_phone_;
  int after_year_ = 0;
  bool windows_moved_ = false;  // a window after the first has been loaded
  std::string last_user_;       // the folded phone of the last user asked
};

// The quota directory of one run: its path found when the run starts, the
// directory itself opened at its first use and kept open to the end.
class QuotaFiles {
 public:
  // Finds the quota directory beside the program of `environment`, whose
  // clock also gives the years; failures to read or delete are reported to
  // `diagnostics`. Both must outlive this object.
  QuotaFiles(const platform::Environment& environment, Diagnostics& diagnostics);

  // The current year of the local clock.
  int LocalYear() const { return environment_.LocalYear(); }

  // Creates the quota directory when it does not exist; a failure to create
  // it is not reported. When the tool runs as the administrator and the
  // program's directory belongs to another user, the new directory is given
  // to that user and the directory's group.
  void EnsureQuotaDirectory() const;

  // Calls `visit` with the name of every entry of the quota directory. A
  // missing quota directory holds no files. False when the directory exists
  // but cannot be used: a listing that fails reports `quota file <dir>:
  // cannot read: <reason>`; a directory that cannot be opened reports that
  // line (or, for a link root may not follow, `<dir>: cannot use: a link
  // owned by <user>`) once in the run.
  bool ListQuotaDirectory(const std::function<void(const char* name)>& visit) const;

  // Reads the user's quota file of `year` into `counters`: a shorter file is
  // filled up with zeros, bytes after the 1464th are ignored, and either
  // gets one line "REDIZOVOD/<name>: <n> bytes, not 1464; the missing days
  // count as 0" (or "; the bytes past 1464 are ignored"). kMissing when
  // there is no such regular file (see above), no quota directory, or the
  // phone number names no quota file; kFailed, after one line `quota file
  // <path>: cannot read: <reason>`, when it exists but cannot be opened or
  // read, and when the quota directory cannot be used (its line is reported
  // once in the run, as ListQuotaDirectory says).
  QuotaFileRead ReadQuotaFile(const char* phone, int year,
                              QuotaCounters* counters) const;

  // Deletes the user's quota file of every year from 2000 through the local
  // year, then the quota error file. Missing files are passed over, and so
  // is a missing quota directory. A file that exists but cannot be deleted
  // gets one line `quota file <path>: cannot delete: <reason>`, and the
  // others are still deleted. Returns false when any file could not be
  // deleted, or the quota directory cannot be used (reported once in the
  // run, as ListQuotaDirectory says).
  //
  // After the first kDeletesBeforeListing calls, the quota directory is
  // listed once, and later calls delete only the files of that listing:
  // a user without files costs no call to the file system. A file the
  // server makes after that listing is left, as one it makes after a
  // delete always is. A directory that cannot be listed (no read
  // permission), holds more than kMaxListedForDeletes of these files, or a
  // counter file of a year past 2254, goes on being asked for every name.
  bool DeleteQuotaFiles(const char* phone) const;

  static constexpr int kDeletesBeforeListing = 256;
  static constexpr std::size_t kMaxListedForDeletes = std::size_t{4} << 20;

 private:
  // Builds the name of a file in the quota directory; false when the phone
  // names no quota file or the name does not fit. REQUIRES: `out` has
  // kPathCapacity bytes.
  bool QuotaName(char* out, const char* name_format, const char* phone,
                 int year) const;
  // Builds the path of a file in the quota directory; false when the
  // directory is unknown, the phone names no quota file, or it does not fit.
  bool QuotaPath(char* out, const char* name_format, const char* phone,
                 int year) const;
  // How the quota directory of the run stands.
  enum class DirectoryState {
    kNotFound,  // not opened yet, or missing when last looked for
    kOpen,      // held open for the rest of the run
    kUnusable,  // cannot be opened or may not be followed: reported once
  };
  // The open quota directory: opened at the first call that finds it, then
  // the same directory for the rest of the run. nullptr when it is missing
  // (*unusable false) or cannot be used (*unusable true).
  const platform::DirectoryHandle* Directory(bool* unusable) const;
  // Reports one line of `format` ("quota file %s: ...: %s") for `path` with
  // the text of the platform's last error.
  void ReportFailure(const char* format, const char* path) const;
  // Reports a counter file `name` of `size` bytes, not the full year's.
  void ReportSize(const char* name, std::uint64_t size) const;
  // Copies the quota directory's path without its final separator.
  void DirectoryPath(char* out) const;

  // Deletes the one file `name_format` names for `phone` and `year`; false
  // after reporting it when it exists but cannot be deleted.
  bool DeleteOne(const platform::DirectoryHandle& handle, const char* name_format,
                 const char* phone, int year) const;
  // Lists the quota directory into listed_for_deletes_.
  void ListForDeletes(const platform::DirectoryHandle& handle) const;

  const platform::Environment& environment_;
  Diagnostics& diagnostics_;
  bool located_ = false;
  char directory_[kPathCapacity] = {};  // ends in the separator
  // Opened on first use by the const calls that read and delete.
  mutable platform::DirectoryHandle handle_;
  mutable DirectoryState state_ = DirectoryState::kNotFound;
  // The deletes: how many were asked, whether the directory was listed for
  // them, and the files it held: one value per file, its phone's hash
  // above its year (or the error file), sorted.
  mutable int deletes_asked_ = 0;
  mutable bool listed_for_deletes_ = false;
  mutable std::vector<std::uint32_t> listed_files_;
};

}  // namespace qira

#endif  // QIRA_QUOTA_QUOTA_FILES_H_
