// Copies of the whole store.
#include "store/sqlite/backup.h"

#include <utility>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "platform/temporary_file.h"
#include "store/sqlite/engine_file.h"
#include "store/sqlite/errors.h"
#include "store/sqlite/handles.h"

namespace qira::store::sqlite {
namespace {

constexpr char kCannotRead[] = "cannot read";
constexpr char kCannotWriteTheCopy[] = "cannot write the copy";
constexpr char kCannotCreateTheCopy[] = "cannot create the copy";
constexpr char kNoFileName[] = "no file name";
// Why a copy was not put in place.
constexpr char kStopSignalArrived[] = "a stop signal arrived";
// No journal beside the copy: a copy that fails part-way is discarded.
constexpr char kCopySetupSql[] = "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF";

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

// Removes a temporary file when the scope ends, unless it was kept.
class TemporaryCopy {
 public:
  explicit TemporaryCopy(std::string name) : name_(std::move(name)) {}
  ~TemporaryCopy() {
    if (!kept_) platform::RemoveFile(name_.c_str());
  }
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::string name_;
  bool kept_ = false;
};

// Copies the store opened on `source`, page for page, into the open, empty
// `copy`, through a file layer that writes that very file and nothing else
// (HandedFileVfs): neither the name nor anything beside it is opened. The
// copy is neither journaled nor synced here. `what` names the copy in
// reports for the store at `path`.
Status WriteCopy(sqlite3* source, platform::File* copy, const std::string& name,
                 const std::string& path, const std::string& what) {
  HandedFileVfs layer(copy);
  sqlite3* raw = nullptr;
  // Without defensive mode: in it the engine ignores journal_mode=OFF.
  int rc = layer.name() == nullptr
               ? SQLITE_CANTOPEN
               : sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE, layer.name());
  Database db(raw);
  if (rc == SQLITE_OK && sqlite3_db_readonly(db.get(), "main") == 1) rc = SQLITE_READONLY;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db.get(), 1);
    rc = sqlite3_exec(db.get(), kCopySetupSql, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    rc = db ? sqlite3_extended_errcode(db.get()) : rc;
    return Refused(path, what, ReasonOf(db.get(), rc, path));
  }
  EngineBackup backup(sqlite3_backup_init(db.get(), "main", source, "main"));
  if (!backup) {
    rc = sqlite3_extended_errcode(db.get());
    return Refused(path, what, ReasonOf(db.get(), rc, path));
  }
  // Every page in one step: one read transaction, one snapshot.
  rc = sqlite3_backup_step(backup.get(), -1);
  if (rc == SQLITE_DONE) return Status::Ok();
  backup.reset();
  if (IsCopyWriteFailure(rc)) return Refused(path, what, ReasonOf(nullptr, rc, path));
  return Failure(nullptr, rc, path, kCannotRead);
}

}  // namespace

Status CopyStore(const std::string& path, const OpenOptions& options,
                 const char* destination, bool* exists) {
  *exists = false;
  if (destination == nullptr || destination[0] == '\0') {
    return Status(StatusCode::kNotCreated, StoreReason(path, kCannotCreateTheCopy, kNoFileName));
  }
  platform::RemoveStaleTemporaryFiles(destination);
  LockWait wait{options.busy_wait_ms};
  Database source;
  Status status;
  if (!OpenExistingForReading(path, &wait, &source, &status, exists)) return status;
  const std::string what = std::string(kCannotWriteTheCopy) + " " + destination;
  std::string name;
  platform::File copy = platform::CreateTemporaryFileBeside(destination, &name);
  if (!copy.IsOpen()) {
    // The OS's reason stays the last error for the caller: closing the
    // store first must not replace it.
    const int error = platform::LastError();
    source.reset();
    Status failure(StatusCode::kNotCreated,
                   StoreReason(path, std::string(kCannotCreateTheCopy) + " " + destination,
                               platform::ErrorText(error)));
    platform::SetLastError(error);
    return failure;
  }
  TemporaryCopy temporary(name);
  status = WriteCopy(source.get(), &copy, name, path, what);
  if (!status.ok()) return status;
  source.reset();
  if (!platform::SyncFile(copy) || !copy.Close()) {
    return Refused(path, what, platform::LastErrorText());
  }
  // The last moment a stop can leave `destination` as it was.
  if (platform::StopRequested()) return Refused(path, what, kStopSignalArrived);
  if (!platform::PutFileInPlace(name.c_str(), destination)) {
    return Refused(path, what, platform::LastErrorText());
  }
  temporary.Keep();
  if (!platform::SyncDirectoryOf(destination)) {
    // The copy is in place, but may not be after a crash.
    return Status(StatusCode::kUnknown, StoreReason(path, what, platform::LastErrorText()));
  }
  return Status::Ok();
}

}  // namespace qira::store::sqlite
