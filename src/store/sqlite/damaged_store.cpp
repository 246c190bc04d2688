// Setting a damaged store file aside.
#include "store/sqlite/damaged_store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "platform/error.h"
#include "platform/file_lock.h"
#include "store/permission_reason.h"
#include "store/sqlite/errors.h"
#include "store/sqlite/open.h"
#include "store/store_files.h"

namespace qira::store::sqlite {
namespace {

// The engine's lock bytes in the store file: the pending byte, the
// reserved byte and the range of shared locks (510 bytes), at 1 GiB.
constexpr std::uint64_t kStoreLockOffset = 0x40000000;
constexpr std::uint64_t kStoreLockLength = 512;
// The engine's locks in the shared-memory file: eight lock bytes, then the
// byte that every connection with the file open holds a shared lock on.
constexpr std::uint64_t kSharedMemoryLockOffset = 120;
constexpr std::uint64_t kSharedMemoryLockLength = 9;
// How many numbered names are tried for one time stamp.
constexpr int kMostNumbers = 1000;

constexpr char kCannotSetAside[] = "cannot set the damaged store aside";
constexpr char kNoFreeName[] = "no free name for it";

std::string Filled(const char* format, const std::string& a) {
  const int length = std::snprintf(nullptr, 0, format, a.c_str());
  std::string line(static_cast<std::size_t>(length), '\0');
  std::snprintf(line.data(), line.size() + 1, format, a.c_str());
  return line;
}

std::string Filled(const char* format, const std::string& a, const std::string& b,
                   const std::string& c) {
  const int length = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str());
  std::string line(static_cast<std::size_t>(length), '\0');
  std::snprintf(line.data(), line.size() + 1, format, a.c_str(), b.c_str(), c.c_str());
  return line;
}

Status InUse(const std::string& path) {
  return Status(StatusCode::kBusy, Filled(kDamagedAndOpen, path));
}

// The failure of a platform call on `file` (the store's, or one of its
// companions).
Status Failed(const std::string& path, const std::string& file) {
  if (IsPermissionError(platform::LastError())) {
    return Status(StatusCode::kUnusable, PermissionDeniedReason(file));
  }
  return Status(StatusCode::kUnusable,
                StoreReason(path, kCannotSetAside,
                            FileNameOf(file) + ": " + platform::LastErrorText()));
}

// Locks `length` bytes of `file` from `offset` exclusively, keeping the
// open file in `locks`.
Status LockFile(const std::string& path, const std::string& file, std::uint64_t offset,
                std::uint64_t length, std::vector<platform::File>* locks) {
  platform::File opened = platform::OpenFileForLocking(file.c_str());
  if (!opened.IsOpen()) return Failed(path, file);
  switch (platform::LockRangeExclusively(opened, offset, length)) {
    case platform::RangeLock::kLocked:
      locks->push_back(std::move(opened));
      return Status::Ok();
    case platform::RangeLock::kHeld:
      return InUse(path);
    case platform::RangeLock::kFailed:
      break;
  }
  return Failed(path, file);
}

bool Exists(const std::string& file) {
  return platform::QueryPathKind(file.c_str(), false) != platform::PathKind::kMissing;
}

}  // namespace

bool IsDamageCode(int rc) {
  return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
}

std::string DamagedStamp(std::time_t when) {
  using namespace std::chrono;
  const sys_seconds time = time_point_cast<seconds>(system_clock::from_time_t(when));
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(time - day);
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), kDamagedStampFormat, static_cast<int>(date.year()),
                static_cast<int>(static_cast<unsigned>(date.month())),
                static_cast<int>(static_cast<unsigned>(date.day())),
                static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return stamp;
}

Status SetDamagedStoreAside(const std::string& path, const std::string& damage,
                            std::vector<platform::File>* locks, std::string* note) {
  note->clear();
  Status status = LockFile(path, path, kStoreLockOffset, kStoreLockLength, locks);
  if (!status.ok()) return status;
  const std::string shared_memory = path + kSharedMemorySuffix;
  if (Exists(shared_memory)) {
    status = LockFile(path, shared_memory, kSharedMemoryLockOffset, kSharedMemoryLockLength,
                      locks);
    if (!status.ok()) return status;
  }
  std::vector<const char*> companions;
  for (const char* suffix : DatabaseCompanionSuffixes()) {
    if (Exists(path + suffix)) companions.push_back(suffix);
  }
  const std::string stamped = path + kDamagedInfix + DamagedStamp(std::time(nullptr));
  std::string kept;
  for (int number = 1; number <= kMostNumbers && kept.empty(); ++number) {
    std::string name = stamped;
    if (number > 1) {
      name += kDamagedNumberJoint;
      name += std::to_string(number);
    }
    bool free = true;
    for (const char* suffix : companions) free = free && !Exists(name + suffix);
    if (!free) continue;
    switch (platform::MoveToFreeName(path.c_str(), name.c_str())) {
      case platform::MoveResult::kMoved:
        kept = name;
        break;
      case platform::MoveResult::kNameTaken:
        break;
      case platform::MoveResult::kInUse:
        return InUse(path);
      case platform::MoveResult::kFailed:
        return Failed(path, path);
    }
  }
  if (kept.empty()) {
    return Status(StatusCode::kUnusable, StoreReason(path, kCannotSetAside, kNoFreeName));
  }
  std::vector<const char*> moved;
  for (const char* suffix : companions) {
    const std::string from = path + suffix;
    if (platform::MoveToFreeName(from.c_str(), (kept + suffix).c_str()) ==
        platform::MoveResult::kMoved) {
      moved.push_back(suffix);
      continue;
    }
    status = Failed(path, from);
    // A store file without its log beside it, or a log beside a new store,
    // would be worse than the damage: everything goes back.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      platform::MoveToFreeName((kept + *it).c_str(), (path + *it).c_str());
    }
    platform::MoveToFreeName(kept.c_str(), path.c_str());
    return status;
  }
  *note = Filled(kDamagedKeptAs, path, damage, FileNameOf(kept));
  return Status::Ok();
}

}  // namespace qira::store::sqlite
