// Copies of the whole store, and the steps around every copy.
#include "store/sqlite/backup.h"

#include <utility>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/temporary_file.h"
#include "store/sqlite/engine_file.h"
#include "store/sqlite/errors.h"
#include "store/sqlite/handles.h"
#include "store/sqlite/schema.h"

namespace qira::store::sqlite {
namespace {

constexpr char kCannotRead[] = "cannot read";
constexpr char kCannotWriteTheCopy[] = "cannot write the copy";
constexpr char kCannotCreateTheCopy[] = "cannot create the copy";
constexpr char kNoFileName[] = "no file name";
// No journal beside the copy: a copy that fails part-way is discarded.
constexpr char kCopySetupSql[] = "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF";
constexpr char kBeginSql[] = "BEGIN";
constexpr char kCommitSql[] = "COMMIT";
// Why a row was not copied.
constexpr char kSameKeyTwice[] = "a key comes twice, letters folded";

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

// Opens a connection on the new file of `copy` through `layer`, a file
// layer that writes that very file and nothing else (HandedFileVfs):
// neither the name nor anything beside it is opened. The copy is neither
// journaled nor synced. kRefused, naming the copy, for the store at `path`,
// when it cannot be written.
Status OpenCopy(const HandedFileVfs& layer, const NewCopy& copy, const std::string& path,
                Database* out) {
  sqlite3* raw = nullptr;
  // Without defensive mode: in it the engine ignores journal_mode=OFF.
  // Named as the layer, never as the copy: an engine built to read names
  // as URIs would take a copy named "file:…?vfs=…" to another layer, and
  // another file.
  int rc = layer.name() == nullptr ? SQLITE_CANTOPEN
                                   : sqlite3_open_v2(layer.name(), &raw,
                                                     SQLITE_OPEN_READWRITE, layer.name());
  Database db(raw);
  if (rc == SQLITE_OK && sqlite3_db_readonly(db.get(), "main") == 1) rc = SQLITE_READONLY;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db.get(), 1);
    rc = sqlite3_exec(db.get(), kCopySetupSql, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    rc = db ? sqlite3_extended_errcode(db.get()) : rc;
    return Refused(path, copy.what, ReasonOf(db.get(), rc, path));
  }
  *out = std::move(db);
  return Status::Ok();
}

// Copies the store opened on `source`, page for page, into the new file of
// `copy` (OpenCopy) for the store at `path`.
Status WriteCopy(sqlite3* source, const NewCopy& copy, const std::string& path) {
  HandedFileVfs layer(copy.file);
  Database db;
  Status status = OpenCopy(layer, copy, path, &db);
  if (!status.ok()) return status;
  const std::string& what = copy.what;
  EngineBackup backup(sqlite3_backup_init(db.get(), "main", source, "main"));
  if (!backup) {
    const int rc = sqlite3_extended_errcode(db.get());
    return Refused(path, what, ReasonOf(db.get(), rc, path));
  }
  // Every page in one step: one read transaction, one snapshot.
  const int rc = sqlite3_backup_step(backup.get(), -1);
  if (rc == SQLITE_DONE) return Status::Ok();
  backup.reset();
  if (IsCopyWriteFailure(rc)) return Refused(path, what, ReasonOf(nullptr, rc, path));
  return Failure(nullptr, rc, path, kCannotRead);
}

}  // namespace

Status PrepareCopy(const std::string& label, const char* destination) {
  if (destination == nullptr || destination[0] == '\0') {
    return Status(StatusCode::kNotCreated, StoreReason(label, kCannotCreateTheCopy, kNoFileName));
  }
  platform::RemoveStaleTemporaryFiles(destination);
  return Status::Ok();
}

Status PutCopyInPlace(const std::string& label, const char* destination, bool (*stop)(),
                      const std::function<Status(const NewCopy&)>& write,
                      const std::function<void()>& release) {
  const std::string what = std::string(kCannotWriteTheCopy) + " " + destination;
  std::string name;
  platform::File file = platform::CreateTemporaryFileBeside(destination, &name);
  if (!file.IsOpen()) {
    // The OS's reason stays the last error for the caller: letting the
    // source go first must not replace it.
    const int error = platform::LastError();
    release();
    Status failure(StatusCode::kNotCreated,
                   StoreReason(label, std::string(kCannotCreateTheCopy) + " " + destination,
                               platform::ErrorText(error)));
    platform::SetLastError(error);
    return failure;
  }
  TemporaryCopy temporary(name);
  Status status = write(NewCopy{&file, name, what});
  release();
  if (!status.ok()) return status;
  if (!platform::SyncFile(file) || !file.Close()) {
    return Refused(label, what, platform::LastErrorText());
  }
  // The last moment a stop can leave `destination` as it was.
  if (stop != nullptr && stop()) return Refused(label, what, kStopSignalArrived);
  if (!platform::PutFileInPlace(name.c_str(), destination)) {
    return Refused(label, what, platform::LastErrorText());
  }
  temporary.Keep();
  if (!platform::SyncDirectoryOf(destination)) {
    // The copy is in place, but may not be after a crash.
    return Status(StatusCode::kUnknown, StoreReason(label, what, platform::LastErrorText()));
  }
  return Status::Ok();
}

Status CopyStore(const std::string& path, const OpenOptions& options,
                 const char* destination, bool (*stop)(), bool* exists) {
  *exists = false;
  Status status = PrepareCopy(path, destination);
  if (!status.ok()) return status;
  LockWait wait{options.busy_wait_ms};
  Database source;
  if (!OpenExistingForReading(path, &wait, &source, &status, exists)) return status;
  return PutCopyInPlace(
      path, destination, stop,
      [&](const NewCopy& copy) { return WriteCopy(source.get(), copy, path); },
      [&] { source.reset(); });
}

RowCopy::RowCopy(const NewCopy& copy, std::string label)
    : file_(copy.file), name_(copy.name), what_(copy.what), label_(std::move(label)),
      layer_(copy.file) {}

Status RowCopy::WriteFailure(int rc) const {
  return Refused(label_, what_, ReasonOf(db_.get(), rc, label_));
}

Status RowCopy::Start() {
  Status status = OpenCopy(layer_, NewCopy{file_, name_, what_}, label_, &db_);
  if (!status.ok()) return status;
  const std::string sql = std::string(kBeginSql) + ";" + StoreSql();
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return WriteFailure(sqlite3_extended_errcode(db_.get()));
  }
  for (auto [sql_text, out] : {std::pair{kInsertUserSql, &add_user_},
                               std::pair{kInsertAliasSql, &add_alias_}}) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql_text, -1, &raw, nullptr);
    out->reset(raw);
    if (rc != SQLITE_OK) return WriteFailure(sqlite3_extended_errcode(db_.get()));
  }
  return Status::Ok();
}

// The statement's insert, stepped once its values are bound: the plain
// inserts that leave a taken key alone (INSERT OR IGNORE) must each add a
// row here.
Status RowCopy::Added(sqlite3_stmt* statement) {
  StatementUse use(statement);
  if (sqlite3_step(statement) != SQLITE_DONE) {
    return WriteFailure(sqlite3_extended_errcode(db_.get()));
  }
  if (sqlite3_changes(db_.get()) != 1) {
    return Status(StatusCode::kCorrupt, StoreReason(label_, kCannotRead, kSameKeyTwice));
  }
  return Status::Ok();
}

Status RowCopy::AddUser(const UserRecord& record) {
  if (!BindUserRecord(add_user_.get(), record)) {
    sqlite3_reset(add_user_.get());
    return WriteFailure(sqlite3_extended_errcode(db_.get()));
  }
  return Added(add_user_.get());
}

Status RowCopy::AddAlias(const char* alias, const char* phone) {
  if (!BindText(add_alias_.get(), 1, alias) || !BindText(add_alias_.get(), 2, phone)) {
    sqlite3_reset(add_alias_.get());
    return WriteFailure(sqlite3_extended_errcode(db_.get()));
  }
  return Added(add_alias_.get());
}

Status RowCopy::Stopped() const { return Refused(label_, what_, kStopSignalArrived); }

Status RowCopy::Finish() {
  add_user_.reset();
  add_alias_.reset();
  if (sqlite3_exec(db_.get(), kCommitSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return WriteFailure(sqlite3_extended_errcode(db_.get()));
  }
  // Closed first: the engine writes the header no more.
  db_.reset();
  if (!MarkAsLogged(file_)) return Refused(label_, what_, platform::LastErrorText());
  return Status::Ok();
}

}  // namespace qira::store::sqlite
