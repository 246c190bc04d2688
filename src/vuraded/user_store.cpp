// The user-store library on SQLite.
//
// The store is one database file with two tables: `users`, one row per
// UserRecord with a real column per field and the two reserved areas as
// blobs, and `aliases`, which links each alias to its owner's phone number.
// Both keys compare ASCII case-insensitively (NOCASE). The file carries an
// application id and a schema version; a file with any other id or version
// is never written.
//
// The database runs in WAL mode with synchronous=FULL, so a commit that
// returned is durable and readers see consistent snapshots while the server
// writes; a busy timeout makes a writer wait for another writer.
//
// Every statement is prepared once with bound parameters. SQLite result
// codes become the library's nonzero/zero results here and nowhere else.
#include "vuraded/vuraded.h"

#include <sqlite3.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/environment.h"
#include "platform/file.h"

static_assert(std::endian::native == std::endian::little,
              "UserRecord numbers are little-endian; this host is not");

namespace {

constexpr char kStoreFileName[] = "QIRAUSERS.DB";
constexpr int kApplicationId = 0x51495241;  // "QIRA"
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMilliseconds = 30000;
constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;
constexpr std::size_t kPathCapacity = 4096;
constexpr std::uint32_t kContextMagic = 0x51555345;  // marks an open context

constexpr char kSchema[] =
    "CREATE TABLE users("
    " phone TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " alias TEXT NOT NULL,"
    " attr1 TEXT NOT NULL,"
    " attr2 TEXT NOT NULL,"
    " value1 INTEGER NOT NULL,"
    " value2 INTEGER NOT NULL,"
    " reserved1 BLOB NOT NULL,"
    " reserved2 BLOB NOT NULL"
    ") WITHOUT ROWID;"
    "CREATE TABLE aliases("
    " alias TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " phone TEXT NOT NULL"
    ") WITHOUT ROWID;";

constexpr char kSelectUserSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2 "
    "FROM users WHERE phone = ?1";
constexpr char kSelectAllUsersSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2 "
    "FROM users ORDER BY phone";
constexpr char kStoreUserSql[] =
    "INSERT OR REPLACE INTO users("
    "phone, alias, attr1, attr2, value1, value2, reserved1, reserved2) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr char kDeleteUserSql[] = "DELETE FROM users WHERE phone = ?1";
constexpr char kSelectAliasSql[] = "SELECT phone FROM aliases WHERE alias = ?1";
constexpr char kStoreAliasSql[] =
    "INSERT OR REPLACE INTO aliases(alias, phone) VALUES(?1, ?2)";
constexpr char kDeleteAliasSql[] = "DELETE FROM aliases WHERE alias = ?1";

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
  }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a cached statement when a call is done with it, on every path.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

// True when `text` ends within a field of QIRA_TEXT_SIZE bytes.
bool IsTerminatedField(const char* text) {
  return std::memchr(text, '\0', QIRA_TEXT_SIZE) != nullptr;
}

bool FitsTextField(const char* text) {
  return text != nullptr && std::strlen(text) <= kTextMax;
}

void CopyColumnText(sqlite3_stmt* row, int column, char* out,
                    std::size_t capacity) {
  const auto* text =
      reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(row, column));
  if (text == nullptr) length = 0;
  if (length >= capacity) length = capacity - 1;
  if (length > 0) std::memcpy(out, text, length);
  out[length] = '\0';
}

void CopyColumnBlob(sqlite3_stmt* row, int column, unsigned char* out,
                    std::size_t size) {
  const void* blob = sqlite3_column_blob(row, column);
  std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(row, column));
  if (blob == nullptr) length = 0;
  if (length > size) length = size;
  if (length > 0) std::memcpy(out, blob, length);
}

// Fills `record` from a row of the user columns, in table order.
void ReadUserRow(sqlite3_stmt* row, UserRecord* record) {
  std::memset(record, 0, sizeof(*record));
  CopyColumnText(row, 0, record->phone, sizeof(record->phone));
  CopyColumnText(row, 1, record->alias, sizeof(record->alias));
  CopyColumnText(row, 2, record->attr1, sizeof(record->attr1));
  CopyColumnText(row, 3, record->attr2, sizeof(record->attr2));
  record->value1 = static_cast<std::uint32_t>(sqlite3_column_int64(row, 4));
  record->value2 = static_cast<std::uint32_t>(sqlite3_column_int64(row, 5));
  CopyColumnBlob(row, 6, record->reserved1, sizeof(record->reserved1));
  CopyColumnBlob(row, 7, record->reserved2, sizeof(record->reserved2));
}

bool BindText(sqlite3_stmt* statement, int index, const char* text) {
  return sqlite3_bind_text(statement, index, text,
                           static_cast<int>(std::strlen(text)),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

// Writes one line on standard error saying why the store failed; the same
// line is not repeated for consecutive failures with the same cause.
void ReportFailure(const std::string& path, const char* what,
                   const char* reason) {
  static std::string last_line;
  std::string line = "user store " + path + ": " + what + ": " + reason + "\r\n";
  if (line == last_line) return;
  last_line = line;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

enum class FileState { kMissing, kUnset, kReady, kFailed };

// Opens the database file at `path` and checks that it is a user store of
// this version, or a file with no content yet (kUnset). With `create`, a
// missing file is created empty. On kFailed the reason has been reported.
FileState OpenDatabase(const std::string& path, bool create, Database* out) {
  out->reset();
  if (!create && !qira::platform::PathExists(path.c_str())) {
    return FileState::kMissing;
  }
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    ReportFailure(path, "cannot open",
                  db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    return FileState::kFailed;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMilliseconds);

  // Reading the header also tells a file that is not a database at all.
  sqlite3_stmt* raw_check = nullptr;
  rc = sqlite3_prepare_v2(
      db.get(),
      "SELECT (SELECT application_id FROM pragma_application_id),"
      " (SELECT user_version FROM pragma_user_version),"
      " (SELECT count(*) FROM sqlite_schema)",
      -1, &raw_check, nullptr);
  Statement check(raw_check);
  if (rc == SQLITE_OK) rc = sqlite3_step(check.get());
  if (rc != SQLITE_ROW) {
    ReportFailure(path, "cannot read", sqlite3_errmsg(db.get()));
    return FileState::kFailed;
  }
  int application_id = sqlite3_column_int(check.get(), 0);
  int version = sqlite3_column_int(check.get(), 1);
  int objects = sqlite3_column_int(check.get(), 2);
  check.reset();

  FileState state;
  if (application_id == kApplicationId && version == kSchemaVersion) {
    state = FileState::kReady;
  } else if (application_id == 0 && version == 0 && objects == 0) {
    state = FileState::kUnset;
  } else if (application_id == kApplicationId) {
    ReportFailure(path, "cannot use",
                  ("unknown schema version " + std::to_string(version)).c_str());
    return FileState::kFailed;
  } else {
    ReportFailure(path, "cannot use", "the file is not a user store");
    return FileState::kFailed;
  }
  if (sqlite3_exec(db.get(), "PRAGMA synchronous=FULL", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    ReportFailure(path, "cannot open", sqlite3_errmsg(db.get()));
    return FileState::kFailed;
  }
  *out = std::move(db);
  return state;
}

// The store file in use and the connection to it, for lookups and updates.
class Store {
 public:
  ~Store() { Disconnect(); }

  const std::string& path() {
    if (path_.empty()) path_ = DefaultPath();
    return path_;
  }

  int UseFile(const char* path) {
    if (in_transaction_) return 0;
    Disconnect();
    path_ = path == nullptr ? std::string() : std::string(path);
    return 1;
  }

  // Makes the store ready for a lookup. kMissing (and kUnset): the store
  // has no users yet; nothing is created.
  FileState ForLookup() { return Prepare(false); }

  // Makes the store ready for a write, creating the file when needed.
  FileState ForWrite() { return Prepare(true); }

  sqlite3_stmt* Cached(Statement& slot, const char* sql) {
    if (!slot) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT,
                             &raw, nullptr) != SQLITE_OK) {
        Fail("cannot prepare");
        sqlite3_finalize(raw);
        return nullptr;
      }
      slot.reset(raw);
    }
    return slot.get();
  }

  // Reports the connection's last error and marks an open transaction as
  // failed, so that its commit stores nothing.
  void Fail(const char* what) {
    ReportFailure(path(), what, db_ ? sqlite3_errmsg(db_.get()) : "not open");
    if (in_transaction_) transaction_failed_ = true;
  }

  // Runs a statement that returns no row. True when it ran to completion.
  bool Run(Statement& slot, const char* sql, const char* what) {
    sqlite3_stmt* statement = Cached(slot, sql);
    if (statement == nullptr) return false;
    StatementUse use(statement);
    if (sqlite3_step(statement) != SQLITE_DONE) {
      Fail(what);
      return false;
    }
    return true;
  }

  int Begin() {
    if (in_transaction_) return 0;
    in_transaction_ = true;
    transaction_failed_ = false;
    transaction_open_ = false;
    FileState state = Prepare(false);
    if (state == FileState::kFailed) {
      in_transaction_ = false;
      return 0;
    }
    return 1;  // a missing or unset store starts it at the first write
  }

  int Commit() {
    if (!in_transaction_) return 0;
    bool failed = transaction_failed_;
    bool open = transaction_open_;
    in_transaction_ = false;
    transaction_open_ = false;
    transaction_failed_ = false;
    if (!open) return failed ? 0 : 1;
    if (failed) {
      RollbackOpen();
      return 0;
    }
    if (!Run(commit_, "COMMIT", "cannot commit")) {
      RollbackOpen();
      return 0;
    }
    return 1;
  }

  void Rollback() {
    bool open = transaction_open_;
    in_transaction_ = false;
    transaction_open_ = false;
    transaction_failed_ = false;
    if (open) RollbackOpen();
  }

  Statement select_user_;
  Statement store_user_;
  Statement delete_user_;
  Statement select_alias_;
  Statement store_alias_;
  Statement delete_alias_;

 private:
  static std::string DefaultPath() {
    char directory[kPathCapacity];
    if (!qira::platform::ProgramDirectory(qira::platform::SystemEnvironment(),
                                          directory, sizeof(directory))) {
      directory[0] = '\0';
    }
    return std::string(directory) + kStoreFileName;
  }

  FileState Prepare(bool for_write) {
    if (!db_ || state_ != FileState::kReady) {
      FileState state = Connect(for_write);
      if (state == FileState::kFailed || state == FileState::kMissing) {
        if (state == FileState::kFailed && in_transaction_) {
          transaction_failed_ = true;
        }
        return state;
      }
    }
    // A transaction takes the write lock before its first lookup or write.
    if (in_transaction_ && !transaction_open_ && state_ == FileState::kReady) {
      if (!Run(begin_, "BEGIN IMMEDIATE", "cannot lock")) {
        transaction_failed_ = true;
        return FileState::kFailed;
      }
      transaction_open_ = true;
    }
    return state_;
  }

  FileState Connect(bool create) {
    // An empty file may have been made a store by another process since.
    if (db_ && state_ == FileState::kUnset) Disconnect();
    if (!db_) {
      FileState state = OpenDatabase(path(), create, &db_);
      if (state == FileState::kMissing || state == FileState::kFailed) {
        return state;
      }
      state_ = state;
    }
    if (create && state_ == FileState::kUnset && !Initialize()) {
      Disconnect();
      return FileState::kFailed;
    }
    return state_;
  }

  // Turns an empty database file into a user store. Another process may be
  // doing the same; the write lock makes one of them win.
  bool Initialize() {
    if (sqlite3_exec(db_.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr,
                     nullptr) != SQLITE_OK ||
        sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      Fail("cannot create");
      return false;
    }
    sqlite3_stmt* raw = nullptr;
    int application_id = -1;
    if (sqlite3_prepare_v2(db_.get(),
                           "SELECT application_id FROM pragma_application_id",
                           -1, &raw, nullptr) == SQLITE_OK &&
        sqlite3_step(raw) == SQLITE_ROW) {
      application_id = sqlite3_column_int(raw, 0);
    }
    sqlite3_finalize(raw);
    std::string setup;
    if (application_id == 0) {
      setup = std::string(kSchema) +
              "PRAGMA application_id=" + std::to_string(kApplicationId) +
              ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    } else if (application_id != kApplicationId) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      ReportFailure(path(), "cannot use", "the file is not a user store");
      return false;
    }
    setup += "COMMIT";
    if (sqlite3_exec(db_.get(), setup.c_str(), nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      Fail("cannot create");
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    state_ = FileState::kReady;
    return true;
  }

  void RollbackOpen() {
    if (db_ && !sqlite3_get_autocommit(db_.get())) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  void Disconnect() {
    select_user_.reset();
    store_user_.reset();
    delete_user_.reset();
    select_alias_.reset();
    store_alias_.reset();
    delete_alias_.reset();
    begin_.reset();
    commit_.reset();
    db_.reset();
    state_ = FileState::kMissing;
  }

  std::string path_;
  Database db_;
  FileState state_ = FileState::kMissing;
  bool in_transaction_ = false;
  bool transaction_open_ = false;
  bool transaction_failed_ = false;
  Statement begin_;
  Statement commit_;
};

Store& TheStore() {
  static Store store;
  return store;
}

// One enumeration: its own connection holding one read transaction, so it
// sees a single snapshot, and a cursor over the users in phone order.
struct Enumeration {
  Database db;
  Statement rows;
  std::uint32_t magic = kContextMagic;
  std::int64_t position = -1;  // index of the row the cursor stands on
  bool at_end = false;
};

Enumeration* ContextEnumeration(UserFileContext* context) {
  if (context == nullptr) return nullptr;
  Enumeration* enumeration = nullptr;
  std::uint32_t magic = 0;
  std::memcpy(&enumeration, context->opaque, sizeof(enumeration));
  std::memcpy(&magic, context->opaque + 8, sizeof(magic));
  if (magic != kContextMagic || enumeration == nullptr ||
      enumeration->magic != kContextMagic) {
    return nullptr;
  }
  return enumeration;
}

static_assert(sizeof(Enumeration*) <= 8, "a pointer fits the context");

// Moves the cursor to the next row. False at the end or on an error.
bool StepEnumeration(Enumeration& enumeration, const std::string& path) {
  if (enumeration.at_end || !enumeration.rows) return false;
  int rc = sqlite3_step(enumeration.rows.get());
  if (rc == SQLITE_ROW) {
    ++enumeration.position;
    return true;
  }
  if (rc != SQLITE_DONE) {
    ReportFailure(path, "cannot read", sqlite3_errmsg(enumeration.db.get()));
  }
  enumeration.at_end = true;
  return false;
}

}  // namespace

extern "C" {

int QIRAOpenUserFile(UserFileContext* context, uint32_t access) {
  if (context == nullptr || (access & QIRA_GENERIC_READ) == 0) return 0;
  std::memset(context->opaque, 0, sizeof(context->opaque));
  const std::string& path = TheStore().path();
  auto* enumeration = new (std::nothrow) Enumeration();
  if (enumeration == nullptr) return 0;
  std::unique_ptr<Enumeration> owner(enumeration);

  FileState state = OpenDatabase(path, false, &enumeration->db);
  if (state == FileState::kFailed) return 0;
  if (state == FileState::kReady) {
    sqlite3* db = enumeration->db.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, kSelectAllUsersSql, -1, &raw, nullptr) !=
            SQLITE_OK) {
      ReportFailure(path, "cannot read", sqlite3_errmsg(db));
      return 0;
    }
    enumeration->rows.reset(raw);
    // The first step starts the read transaction: the snapshot is taken
    // now, not at the first QIRAGetUserRecord.
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
      enumeration->position = 0;
    } else if (rc == SQLITE_DONE) {
      enumeration->at_end = true;
    } else {
      ReportFailure(path, "cannot read", sqlite3_errmsg(db));
      return 0;
    }
  } else {
    enumeration->at_end = true;  // no store yet: no users
  }
  owner.release();
  std::memcpy(context->opaque, &enumeration, sizeof(enumeration));
  std::uint32_t magic = kContextMagic;
  std::memcpy(context->opaque + 8, &magic, sizeof(magic));
  return 1;
}

int QIRAGetUserRecord(UserFileContext* context, uint32_t index,
                      UserRecord* record) {
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr || record == nullptr) return 0;
  const std::string& path = TheStore().path();
  std::int64_t wanted = index;
  if (wanted < enumeration->position ||
      (enumeration->at_end && wanted <= enumeration->position)) {
    // Going back: start over inside the same read transaction.
    sqlite3_reset(enumeration->rows.get());
    enumeration->position = -1;
    enumeration->at_end = false;
  }
  while (enumeration->position < wanted) {
    if (!StepEnumeration(*enumeration, path)) return 0;
  }
  if (enumeration->at_end || enumeration->position != wanted) return 0;
  ReadUserRow(enumeration->rows.get(), record);
  return 1;
}

void QIRACloseUserFile(UserFileContext* context) {
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr) return;
  enumeration->magic = 0;
  delete enumeration;  // finalizes the rows, ends the read, closes the file
  std::memset(context->opaque, 0, sizeof(context->opaque));
}

int QIRAFindUserRecord(const char* phone, UserRecord* record) {
  if (!FitsTextField(phone) || record == nullptr) return 0;
  Store& store = TheStore();
  if (store.ForLookup() != FileState::kReady) return 0;
  sqlite3_stmt* statement = store.Cached(store.select_user_, kSelectUserSql);
  if (statement == nullptr) return 0;
  StatementUse use(statement);
  if (!BindText(statement, 1, phone)) {
    store.Fail("cannot look up");
    return 0;
  }
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    ReadUserRow(statement, record);
    return 1;
  }
  if (rc != SQLITE_DONE) store.Fail("cannot look up");
  return 0;
}

int QIRAFindAlias(const char* alias, char* owner) {
  if (!FitsTextField(alias) || alias[0] == '\0' || owner == nullptr) return 0;
  Store& store = TheStore();
  if (store.ForLookup() != FileState::kReady) return 0;
  sqlite3_stmt* statement = store.Cached(store.select_alias_, kSelectAliasSql);
  if (statement == nullptr) return 0;
  StatementUse use(statement);
  if (!BindText(statement, 1, alias)) {
    store.Fail("cannot look up");
    return 0;
  }
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    CopyColumnText(statement, 0, owner, QIRA_OWNER_SIZE);
    return 1;
  }
  if (rc != SQLITE_DONE) store.Fail("cannot look up");
  return 0;
}

int QIRAAddUser(const UserRecord* record) {
  if (record == nullptr || !IsTerminatedField(record->phone) ||
      !IsTerminatedField(record->alias) || !IsTerminatedField(record->attr1) ||
      !IsTerminatedField(record->attr2)) {
    return 0;
  }
  Store& store = TheStore();
  if (store.ForWrite() != FileState::kReady) return 0;
  sqlite3_stmt* statement = store.Cached(store.store_user_, kStoreUserSql);
  if (statement == nullptr) return 0;
  StatementUse use(statement);
  bool bound =
      BindText(statement, 1, record->phone) &&
      BindText(statement, 2, record->alias) &&
      BindText(statement, 3, record->attr1) &&
      BindText(statement, 4, record->attr2) &&
      sqlite3_bind_int64(statement, 5, record->value1) == SQLITE_OK &&
      sqlite3_bind_int64(statement, 6, record->value2) == SQLITE_OK &&
      sqlite3_bind_blob(statement, 7, record->reserved1,
                        sizeof(record->reserved1), SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_blob(statement, 8, record->reserved2,
                        sizeof(record->reserved2), SQLITE_TRANSIENT) == SQLITE_OK;
  if (!bound || sqlite3_step(statement) != SQLITE_DONE) {
    store.Fail("cannot store user");
    return 0;
  }
  return 1;
}

void QIRAAddAlias(const char* alias, const char* phone) {
  if (!FitsTextField(alias) || alias[0] == '\0' || !FitsTextField(phone)) {
    return;
  }
  Store& store = TheStore();
  if (store.ForWrite() != FileState::kReady) return;
  sqlite3_stmt* statement = store.Cached(store.store_alias_, kStoreAliasSql);
  if (statement == nullptr) return;
  StatementUse use(statement);
  if (!BindText(statement, 1, alias) || !BindText(statement, 2, phone) ||
      sqlite3_step(statement) != SQLITE_DONE) {
    store.Fail("cannot store alias");
  }
}

int QIRADeleteUser(const UserRecord* record) {
  if (record == nullptr || !IsTerminatedField(record->phone)) return 0;
  Store& store = TheStore();
  if (store.ForLookup() != FileState::kReady) return 0;
  sqlite3_stmt* statement = store.Cached(store.delete_user_, kDeleteUserSql);
  if (statement == nullptr) return 0;
  StatementUse use(statement);
  if (!BindText(statement, 1, record->phone) ||
      sqlite3_step(statement) != SQLITE_DONE) {
    store.Fail("cannot delete user");
    return 0;
  }
  return sqlite3_changes(sqlite3_db_handle(statement)) > 0 ? 1 : 0;
}

void QIRADeleteAlias(const char* alias) {
  if (!FitsTextField(alias) || alias[0] == '\0') return;
  Store& store = TheStore();
  if (store.ForLookup() != FileState::kReady) return;
  sqlite3_stmt* statement = store.Cached(store.delete_alias_, kDeleteAliasSql);
  if (statement == nullptr) return;
  StatementUse use(statement);
  if (!BindText(statement, 1, alias) || sqlite3_step(statement) != SQLITE_DONE) {
    store.Fail("cannot delete alias");
  }
}

int QIRABeginTransaction(void) { return TheStore().Begin(); }

int QIRACommitTransaction(void) { return TheStore().Commit(); }

void QIRARollbackTransaction(void) { TheStore().Rollback(); }

int QIRAUseStoreFile(const char* path) { return TheStore().UseFile(path); }

int QIRALastStatus(void) { return QIRA_OK; }

const char* QIRALastError(void) { return ""; }

int QIRAUserFileStatus(UserFileContext* context) {
  (void)context;
  return QIRA_OK;
}

const char* QIRAStoreFilePath(void) { return TheStore().path().c_str(); }

void QIRASetBusyTimeout(int milliseconds) { (void)milliseconds; }

}  // extern "C"
