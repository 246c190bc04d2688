// Copies of the whole store.
#include "store/sqlite/backup.h"

#include "store/sqlite/errors.h"
#include "store/sqlite/fault_vfs.h"

namespace qira::store::sqlite {
namespace {

constexpr char kCannotRead[] = "cannot read";
constexpr char kCannotWriteCopy[] = "cannot write the copy ";
constexpr char kNoFileName[] = "no file name";
// No journal beside the copy: a copy that fails part-way is discarded.
constexpr char kCopySetupSql[] = "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF";

struct BackupFinisher {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};
using Backup = std::unique_ptr<sqlite3_backup, BackupFinisher>;

// True when `rc` can only come from writing the copy: the store is opened
// read-only, so it is never written.
bool IsCopyWriteFailure(int rc) {
  switch (rc) {
    case SQLITE_IOERR_WRITE:
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
    case SQLITE_IOERR_TRUNCATE:
      return true;
    default:
      return (rc & 0xFF) == SQLITE_FULL || (rc & 0xFF) == SQLITE_READONLY;
  }
}

Status Refused(const std::string& path, const std::string& what, const std::string& why) {
  return Status(StatusCode::kRefused, StoreReason(path, what, why));
}

}  // namespace

Status CopyStore(const std::string& path, const OpenOptions& options,
                 const char* destination, bool* exists) {
  *exists = false;
  if (destination == nullptr || destination[0] == '\0') {
    return Refused(path, kCannotWriteCopy, kNoFileName);
  }
  Database source;
  Status status;
  switch (OpenForReading(path, options, &source, &status)) {
    case FileState::kReady:
      break;
    case FileState::kMissing:
      return Status::Ok();
    default:
      *exists = true;
      return status;
  }
  *exists = true;
  std::string what = std::string(kCannotWriteCopy) + destination;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(destination, &raw, SQLITE_OPEN_READWRITE, FaultAwareVfsName());
  Database copy(raw);
  if (rc == SQLITE_OK && sqlite3_db_readonly(copy.get(), "main") == 1) rc = SQLITE_READONLY;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(copy.get(), 1);
    rc = sqlite3_exec(copy.get(), kCopySetupSql, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    rc = copy ? sqlite3_extended_errcode(copy.get()) : rc;
    return Refused(path, what, ReasonOf(copy.get(), rc));
  }
  Backup backup(sqlite3_backup_init(copy.get(), "main", source.get(), "main"));
  if (!backup) {
    rc = sqlite3_extended_errcode(copy.get());
    return Refused(path, what, ReasonOf(copy.get(), rc));
  }
  // Every page in one step: one read transaction, one snapshot.
  rc = sqlite3_backup_step(backup.get(), -1);
  if (rc == SQLITE_DONE) return Status::Ok();
  backup.reset();
  if (IsCopyWriteFailure(rc)) return Refused(path, what, ReasonOf(nullptr, rc));
  return Failure(nullptr, rc, path, kCannotRead);
}

}  // namespace qira::store::sqlite
