// The restore on SQLite.
//
// The engine's backup writes every page of the backup into the store as one
// write transaction of the store's connection: in WAL mode a reader keeps
// the snapshot it holds and sees the new store at its next one. It refuses
// (SQLITE_READONLY) a WAL store whose page size differs from the backup's;
// the rows are then copied instead, deleted and inserted in one transaction.
#include "store/sqlite/restore.h"

#include <memory>
#include <vector>

#include "platform/file.h"

#include "store/backup_file.h"
#include "store/sqlite/damaged_store.h"
#include "store/sqlite/errors.h"
#include "store/sqlite/handles.h"
#include "store/sqlite/private_copy.h"
#include "store/sqlite/schema.h"

namespace qira::store::sqlite {
namespace {

constexpr char kIntegrityCheckSql[] = "PRAGMA integrity_check";
constexpr char kIntegrityOk[] = "ok";
// What joins the lines of one message of the engine, and stands for a
// control character in it.
constexpr char kMessageJoint[] = "; ";
constexpr char kControlShown = '?';
constexpr char kPageSizeSql[] = "PRAGMA page_size";

constexpr char kBeginSql[] = "BEGIN IMMEDIATE";
constexpr char kCommitSql[] = "COMMIT";
constexpr char kRollbackSql[] = "ROLLBACK";
constexpr char kDeleteRowsSql[] = "DELETE FROM aliases; DELETE FROM users";

// One table's rows: read from the backup, written to the store, every
// column's value as it is stored.
struct TableCopy {
  const char* select_sql;
  const char* insert_sql;
  int columns;
};
constexpr TableCopy kTableCopies[] = {
    {"SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2 FROM users",
     "INSERT INTO users(phone, alias, attr1, attr2, value1, value2, reserved1, reserved2) "
     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
     8},
    {"SELECT alias, phone FROM aliases", "INSERT INTO aliases(alias, phone) VALUES(?1, ?2)",
     2},
};

Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return Statement();
  }
  return Statement(raw);
}

// An outcome that failed on `fault`'s side, from `db`'s last error.
RestoreOutcome Failed(RestoreFault fault, sqlite3* db) {
  RestoreOutcome outcome;
  outcome.fault = fault;
  outcome.rc = sqlite3_extended_errcode(db);
  outcome.reason = sqlite3_errmsg(db);
  return outcome;
}

// One integer that `sql` gives on `db`; false when it gives none.
bool QueryInteger(sqlite3* db, const char* sql, sqlite3_int64* value) {
  Statement statement = Prepare(db, sql);
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return false;
  *value = sqlite3_column_int64(statement.get(), 0);
  return true;
}

// Page for page: SQLITE_DONE when the store is the backup's copy.
int CopyPages(sqlite3* backup, sqlite3* store) {
  EngineBackup copy(sqlite3_backup_init(store, "main", backup, "main"));
  if (!copy) return sqlite3_extended_errcode(store);
  // Every page in one step: one transaction, one snapshot of the backup.
  int rc = sqlite3_backup_step(copy.get(), -1);
  copy.reset();
  return rc;
}

// Copies one table's rows from `backup` into `store`, whose transaction is
// open.
RestoreOutcome CopyTable(sqlite3* backup, sqlite3* store, const TableCopy& table) {
  Statement rows = Prepare(backup, table.select_sql);
  if (!rows) return Failed(RestoreFault::kBackup, backup);
  Statement insert = Prepare(store, table.insert_sql);
  if (!insert) return Failed(RestoreFault::kStore, store);
  int rc;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    for (int column = 0; column < table.columns; ++column) {
      if (sqlite3_bind_value(insert.get(), column + 1,
                             sqlite3_column_value(rows.get(), column)) != SQLITE_OK) {
        return Failed(RestoreFault::kStore, store);
      }
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return Failed(RestoreFault::kStore, store);
    sqlite3_reset(insert.get());
  }
  if (rc != SQLITE_DONE) return Failed(RestoreFault::kBackup, backup);
  return RestoreOutcome();
}

// Row for row, in one transaction of `store`.
RestoreOutcome CopyRows(sqlite3* backup, sqlite3* store) {
  if (sqlite3_exec(store, kBeginSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Failed(RestoreFault::kStore, store);
  }
  RestoreOutcome outcome;
  if (sqlite3_exec(store, kDeleteRowsSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    outcome = Failed(RestoreFault::kStore, store);
  }
  for (const TableCopy& table : kTableCopies) {
    if (outcome.fault == RestoreFault::kNone) outcome = CopyTable(backup, store, table);
  }
  if (outcome.fault == RestoreFault::kNone &&
      sqlite3_exec(store, kCommitSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    outcome = Failed(RestoreFault::kStore, store);
  }
  if (outcome.fault != RestoreFault::kNone && !sqlite3_get_autocommit(store)) {
    sqlite3_exec(store, kRollbackSql, nullptr, nullptr, nullptr);
  }
  return outcome;
}

constexpr char kNoFileName[] = "no file name";
constexpr char kNotAUserStore[] = "the file is not a user store";
// What a failure line about a backup file starts with, before its path.
constexpr char kBackupReasonPrefix[] = "backup ";
// How long folding the log after a restore waits for readers: the
// server's writes wait meanwhile.
constexpr int kCheckpointWaitMilliseconds = 100;

// `status` made a refusal that names the file it is about as the backup
// it is, not as the store.
Status RefuseBackup(const Status& status) {
  std::string line = status.reason();
  const std::string prefix = kStoreReasonPrefix;
  if (line.compare(0, prefix.size(), prefix) == 0) {
    line = kBackupReasonPrefix + line.substr(prefix.size());
  }
  return Status(StatusCode::kRefused, line);
}

// A refusal of the backup open on `backup` when it keeps its texts in
// another encoding than the store's single bytes: the engine would hand
// them over converted.
Status RefuseOtherEncoding(sqlite3* backup, const std::string& backup_file) {
  const std::string encoding = TextEncoding(backup);
  if (encoding == kBytesEncoding) return Status::Ok();
  if (encoding.empty()) {
    return sqlite::RefuseBackup(backup_file, kCannotReadBackup, sqlite3_errmsg(backup));
  }
  return sqlite::RefuseBackup(backup_file, kCannotRestoreFrom,
                              kTextsKeptAs + encoding + kNotAsSingleBytes);
}

}  // namespace

Status RefuseBackup(const std::string& backup_file, const char* what, const std::string& why) {
  return RefuseBackup(Status(StatusCode::kRefused, StoreReason(backup_file, what, why)));
}

Status OpenCheckedBackup(const std::string& backup_file, int busy_wait_ms, CheckedBackup* out) {
  return OpenCheckedBackup(backup_file, backup_file, busy_wait_ms, out);
}

Status OpenCheckedBackup(const std::string& backup_file, const std::string& read_from,
                         int busy_wait_ms, CheckedBackup* out) {
  out->db.reset();
  out->users = 0;
  if (backup_file.empty()) return RefuseBackup(backup_file, kCannotRestoreFrom, kNoFileName);
  out->wait = LockWait{busy_wait_ms};
  Status status;
  switch (OpenCopyForReading(read_from, backup_file, &out->wait, &out->db, &status)) {
    case FileState::kReady:
      break;
    case FileState::kFailed:
      return RefuseBackup(status);
    default:
      return RefuseBackup(backup_file, kCannotRestoreFrom, kNotAUserStore);
  }
  if (Status refused = RefuseOtherEncoding(out->db.get(), backup_file); !refused.ok()) {
    out->db.reset();
    return refused;
  }
  std::string reason;
  if (!BackupIsIntact(out->db.get(), &reason) ||
      !CountBackupUsers(out->db.get(), &out->users, &reason)) {
    out->db.reset();
    return RefuseBackup(backup_file, kCannotRestoreFrom, reason);
  }
  return Status::Ok();
}

bool BackupIsIntact(sqlite3* backup, std::string* reason) {
  Statement check = Prepare(backup, kIntegrityCheckSql);
  if (!check) {
    *reason = sqlite3_errmsg(backup);
    return false;
  }
  int rc = sqlite3_step(check.get());
  if (rc != SQLITE_ROW) {
    *reason = sqlite3_errmsg(backup);
    return false;
  }
  const auto* message = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  if (message != nullptr && std::string(message) == kIntegrityOk) return true;
  // One line: the engine's message may hold several.
  reason->clear();
  for (const char* c = message == nullptr ? "" : message; *c != '\0'; ++c) {
    if (*c == '\n') {
      *reason += kMessageJoint;
    } else {
      *reason += static_cast<unsigned char>(*c) < 0x20 ? kControlShown : *c;
    }
  }
  return false;
}

bool CountBackupUsers(sqlite3* backup, std::uint32_t* users, std::string* reason) {
  sqlite3_int64 count = 0;
  if (!QueryInteger(backup, kCountUsersSql, &count)) {
    *reason = sqlite3_errmsg(backup);
    return false;
  }
  *users = static_cast<std::uint32_t>(count);
  return true;
}

RestoreOutcome ReplaceStoreContent(sqlite3* backup, sqlite3* store) {
  sqlite3_int64 backup_page_size = 0;
  sqlite3_int64 store_page_size = 0;
  if (!QueryInteger(backup, kPageSizeSql, &backup_page_size)) {
    return Failed(RestoreFault::kBackup, backup);
  }
  if (!QueryInteger(store, kPageSizeSql, &store_page_size)) {
    return Failed(RestoreFault::kStore, store);
  }
  if (backup_page_size == store_page_size) {
    int rc = CopyPages(backup, store);
    if (rc == SQLITE_DONE) return RestoreOutcome();
    if (rc != SQLITE_READONLY) {
      RestoreOutcome outcome;
      outcome.fault = RestoreFault::kStore;
      outcome.rc = rc;
      outcome.reason = sqlite3_errstr(rc);
      return outcome;
    }
  }
  return CopyRows(backup, store);
}

Status RestoreStore(const std::string& path, const OpenOptions& options,
                    const char* backup_file, bool (*stop)(), std::uint64_t* users,
                    std::string* note) {
  if (users != nullptr) *users = 0;
  if (note != nullptr) note->clear();
  if (backup_file == nullptr || backup_file[0] == '\0') {
    return Status(StatusCode::kRefused, StoreReason(path, kCannotRestoreFrom, kNoFileName));
  }
  const std::string source = backup_file;
  // Declared first: removed after the connections on it are closed.
  PrivateCopy copy;
  Status status = copy.Make(path, source);
  if (!status.ok()) return status;
  CheckedBackup backup;
  status = OpenCheckedBackup(source, copy.name(), options.busy_wait_ms, &backup);
  if (!status.ok()) return status;
  if (stop != nullptr && stop()) return RestoreStopped(path);
  // The damaged store's files, locked once set aside, until the store is
  // made anew; declared before the store's connection, which is closed
  // first.
  std::vector<platform::File> set_aside_locks;
  bool set_aside = false;
  // Sets the damaged store aside, once: false with `status` when it is not.
  auto set_damaged_store_aside = [&](const std::string& damage) {
    if (set_aside || damage.empty()) return false;
    set_aside = true;
    std::string line;
    status = SetDamagedStoreAside(path, damage, &set_aside_locks, &line);
    if (note != nullptr) *note = line;
    return status.ok();
  };
  LockWait store_wait = WriterWait(options);  // outlives `store`
  Database store;
  RestoreOutcome outcome;
  while (true) {
    std::string damage;
    if (OpenForWriting(path, true, &store_wait, &store, &status, false, &damage) !=
        FileState::kReady) {
      if (set_damaged_store_aside(damage)) continue;
      return status;
    }
    outcome = ReplaceStoreContent(backup.db.get(), store.get());
    if (outcome.fault != RestoreFault::kStore || !IsDamageCode(outcome.rc)) break;
    // The store's connection is closed before its files are looked at,
    // without a checkpoint that would write into them.
    sqlite3_db_config(store.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    store.reset();
    if (!set_damaged_store_aside(outcome.reason)) {
      if (status.ok()) break;
      return status;
    }
  }
  switch (outcome.fault) {
    case RestoreFault::kNone:
      break;
    case RestoreFault::kBackup:
      return RefuseBackup(source, kCannotReadBackup, outcome.reason);
    case RestoreFault::kStore: {
      // Nothing of it was stored, whatever the engine's code says.
      StatusCode code = CodeOf(outcome.rc);
      if (code == StatusCode::kRefused) code = StatusCode::kUnusable;
      return Status(code, StoreReason(path, kCannotRestore, ReasonOf(nullptr, outcome.rc, path)));
    }
  }
  // The restored store then stands in its file alone, when no reader
  // holds the log.
  store_wait = LockWait{kCheckpointWaitMilliseconds};
  sqlite3_wal_checkpoint_v2(store.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (users != nullptr) *users = backup.users;
  return Status::Ok();
}

}  // namespace qira::store::sqlite
