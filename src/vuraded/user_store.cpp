// The user-store library on SQLite.
//
// The store is one database file with two tables: `users`, one row per
// UserRecord with a real column per field and the two reserved areas as
// blobs, and `aliases`, which links each alias to its owner's phone number.
// Both keys compare ASCII case-insensitively (NOCASE). The file carries an
// application id and a schema version; a file with any other id or version
// is never written. A store is used only when its schema is exactly the one
// this version writes: a trigger, view, index or table of anyone else's
// would run, or be read, with the rights of whoever runs the tool. Every
// connection also runs in the engine's defensive mode, trusts nothing in
// the schema, and refuses any statement that a trigger or view would add to
// its own (one created by another process while the connection is open).
//
// The database runs in WAL mode with synchronous=FULL, so a commit that
// returned is durable and readers see consistent snapshots while the server
// writes; a connection waits for another process's lock, and once a wait
// has run out, the log's cut-back (the one call a stopped run still makes)
// does not ask for the store again.
//
// Every statement is prepared once with bound parameters. SQLite result
// codes become the library's nonzero/zero results here and nowhere else.
#include "vuraded/vuraded.h"

#include <sqlite3.h>

#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/directory_handle.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "platform/temporary_file.h"
#include "vuraded/engine_file.h"
#include "vuraded/fault_vfs.h"

static_assert(std::endian::native == std::endian::little,
              "UserRecord numbers are little-endian; this host is not");

namespace {

constexpr char kStoreFileName[] = QIRA_STORE_FILE_NAME;
constexpr int kApplicationId = 0x51495241;  // "QIRA"
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMilliseconds = 30000;
constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;
constexpr std::size_t kPathCapacity = 4096;
constexpr std::uint32_t kContextMagic = 0x51555345;  // marks an open context

// The schema, each statement as the engine keeps its text in the store.
constexpr char kUsersTable[] = "users";
constexpr char kUsersTableSql[] =
    "CREATE TABLE users("
    " phone TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " alias TEXT NOT NULL,"
    " attr1 TEXT NOT NULL,"
    " attr2 TEXT NOT NULL,"
    " value1 INTEGER NOT NULL,"
    " value2 INTEGER NOT NULL,"
    " reserved1 BLOB NOT NULL,"
    " reserved2 BLOB NOT NULL"
    ") WITHOUT ROWID";
constexpr char kAliasesTable[] = "aliases";
constexpr char kAliasesTableSql[] =
    "CREATE TABLE aliases("
    " alias TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " phone TEXT NOT NULL"
    ") WITHOUT ROWID";
constexpr char kTableType[] = "table";

// One object of the schema, as the engine lists it.
struct SchemaObject {
  const char* type;
  const char* name;  // also the table it belongs to
  const char* sql;
};
constexpr SchemaObject kSchemaObjects[] = {
    {kTableType, kUsersTable, kUsersTableSql},
    {kTableType, kAliasesTable, kAliasesTableSql},
};
constexpr char kSelectSchemaSql[] = "SELECT type, name, tbl_name, sql FROM sqlite_schema";
constexpr char kSelectHeaderSql[] =
    "SELECT (SELECT application_id FROM pragma_application_id),"
    " (SELECT user_version FROM pragma_user_version),"
    " (SELECT count(*) FROM sqlite_schema)";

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

// Binds a text without copying it: every call resets its statement (and
// clears the bindings) before the caller's text can change.
bool BindText(sqlite3_stmt* statement, int index, const char* text) {
  return sqlite3_bind_text(statement, index, text,
                           static_cast<int>(std::strlen(text)),
                           SQLITE_STATIC) == SQLITE_OK;
}

// ---------------------------------------------------------------------------
// The outcome of the most recent call, handed back through QIRALastStatus
// and QIRALastError; the library writes nothing itself.

struct LastCall {
  int status = QIRA_OK;
  std::string error;
};

LastCall& Last() {
  static LastCall last;
  return last;
}

// Starts a public call: its outcome replaces the previous call's.
void BeginCall() {
  Last().status = QIRA_OK;
  Last().error.clear();
}

void SetFailure(int status, const std::string& line) {
  Last().status = status;
  Last().error = line;
}

// What a failed call could not do: the middle of its line,
// "user store <path>: <what>: <reason>".
constexpr char kCannotCommit[] = "cannot commit";
constexpr char kCannotCreate[] = "cannot create";
constexpr char kCannotCreateTheCopy[] = "cannot create the copy";
constexpr char kCannotDeleteAlias[] = "cannot delete alias";
constexpr char kCannotDeleteUser[] = "cannot delete user";
constexpr char kCannotLock[] = "cannot lock";
constexpr char kCannotLookUp[] = "cannot look up";
constexpr char kCannotMark[] = "cannot mark";
constexpr char kCannotOpen[] = "cannot open";
constexpr char kCannotPrepare[] = "cannot prepare";
constexpr char kCannotRead[] = "cannot read";
constexpr char kCannotRollBack[] = "cannot roll back";
constexpr char kCannotStoreAlias[] = "cannot store alias";
constexpr char kCannotStoreUser[] = "cannot store user";
constexpr char kCannotUse[] = "cannot use";
constexpr char kCannotWrite[] = "cannot write";
constexpr char kCannotWriteTheCopy[] = "cannot write the copy";
// Why a backup's copy was not put in place.
constexpr char kStopSignalArrived[] = "a stop signal arrived";

void ReportFailure(int status, const std::string& path, const char* what,
                   const std::string& reason) {
  SetFailure(status, "user store " + path + ": " + what + ": " + reason);
}

// The status class of an SQLite result code.
int StatusOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return QIRA_BUSY;
    case SQLITE_FULL:
      return QIRA_FULL;
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
      return QIRA_IOERR;
    case SQLITE_CORRUPT:
      return QIRA_CORRUPT;
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return QIRA_REFUSED;
    default:
      return QIRA_UNUSABLE;  // CANTOPEN, PERM, READONLY, NOTADB, AUTH, ...
  }
}

constexpr char kWalSuffix[] = "-wal";
constexpr char kSharedMemorySuffix[] = "-shm";
constexpr char kJournalSuffix[] = "-journal";
// Reasons, after "user store <path>: <what>: ".
constexpr char kInputOutputError[] = "input/output error";
constexpr char kNeedsRollbackByWriter[] = " must be rolled back by a writer first";
constexpr char kForeignObject[] = "foreign ";
constexpr char kMissingObject[] = "missing ";
// The longest object name shown, and what stands for the rest.
constexpr std::size_t kShownNameMax = 64;
constexpr char kNameCut[] = "...";

// The last part of `path`: the file's own name.
std::string FileNameOf(const std::string& path) {
  std::string::size_type at = path.find_last_of(qira::platform::kPathSeparators);
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Words for the causes whose engine text would mislead the operator.
// `path` is the store's.
std::string ReasonOf(sqlite3* db, int rc, const std::string& path) {
  switch (rc) {
    case SQLITE_READONLY_CANTINIT:
    case SQLITE_READONLY_CANTLOCK:
      return "the shared-memory file (-shm) beside the store cannot be "
             "created or written by this user";
    case SQLITE_READONLY_DIRECTORY:
      return "the store's directory is not writable by this user";
    case SQLITE_READONLY_RECOVERY:
      return "the store's log needs recovery by a user who may write it";
    case SQLITE_READONLY_ROLLBACK:
      // A transaction of a writer that ended without finishing it: only a
      // connection that may write the store can take it back.
      return FileNameOf(path) + kJournalSuffix + kNeedsRollbackByWriter;
    case SQLITE_NOTADB:
      return "the file is not a user store";
    default:
      break;
  }
  if ((rc & 0xFF) == SQLITE_IOERR) return kInputOutputError;
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

// `name` as a message may show it: control characters replaced, cut when
// long (the name comes from the file).
std::string ShownName(const char* name) {
  std::string shown;
  for (const char* c = name; *c != '\0'; ++c) {
    if (shown.size() == kShownNameMax) return shown + kNameCut;
    unsigned char byte = static_cast<unsigned char>(*c);
    shown += byte < 0x20 || byte == 0x7F ? '?' : *c;
  }
  return shown;
}

// How long a write waits for another process's lock, and how long the
// log checkpoints wait for readers (they hold up the server's writes).
int busy_timeout_milliseconds = kBusyTimeoutMilliseconds;
constexpr int kCheckpointWaitMilliseconds = 100;
// The log is cut back to this size after a checkpoint empties it.
constexpr char kLogSizeLimitPragma[] = "PRAGMA journal_size_limit=1048576";
// The page cache of a writing connection, sized for bulk imports (KiB).
constexpr char kWriterCachePragma[] = "PRAGMA cache_size=-8192";
// Pages in the log before a commit checkpoints it into the store.
constexpr char kCheckpointPagesPragma[] = "PRAGMA wal_autocheckpoint=10000";

enum class FileState { kMissing, kUnset, kReady, kFailed };

// ---------------------------------------------------------------------------
// Waits for a lock that another process holds.

// How long a connection waits, and whether a wait has run out.
struct LockWait {
  int milliseconds = busy_timeout_milliseconds;
  // Set when a wait ran out: the store counts as locked from then on (the
  // run stops), and nothing that can be left undone asks for it again.
  bool ran_out = false;
};

// The pauses of a wait, growing; the last one repeats.
constexpr int kWaitSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kWaitStepCount = static_cast<int>(std::size(kWaitSteps));

// The engine's busy handler for a connection whose LockWait is `argument`:
// pauses until the lock is free or the wait has lasted its time. `count` is
// the number of pauses this wait has made. Each new wait is a call at the
// fault seam's kStoreWait, so tests can count the waits, or end one at once.
int WaitForLock(void* argument, int count) {
  auto* wait = static_cast<LockWait*>(argument);
  if (count == 0 && qira::platform::FaultDue(qira::platform::FaultPoint::kStoreWait) != 0) {
    wait->ran_out = true;
    return 0;
  }
  int waited = 0;
  for (int step = 0; step < count; ++step) {
    waited += kWaitSteps[step < kWaitStepCount ? step : kWaitStepCount - 1];
  }
  int pause = kWaitSteps[count < kWaitStepCount ? count : kWaitStepCount - 1];
  if (waited + pause > wait->milliseconds) pause = wait->milliseconds - waited;
  if (pause <= 0) {
    wait->ran_out = true;
    return 0;
  }
  sqlite3_sleep(pause);
  return 1;
}

// ---------------------------------------------------------------------------
// Opening and checking the store.

// Refuses every statement that a trigger or a view would add to one of ours:
// only the SQL of this library runs, whatever another process put into the
// schema after the connection checked it. The sixth argument names the
// trigger or view responsible, and is null for the statement itself.
int AllowOwnStatementsOnly(void*, int, const char*, const char*, const char*,
                           const char* trigger_or_view) {
  return trigger_or_view == nullptr ? SQLITE_OK : SQLITE_DENY;
}

// Checks that the schema holds exactly the objects of kSchemaObjects, with
// their text: kReady, or kFailed with the first object that is not ours (or
// the first of ours that is missing) reported.
FileState CheckSchema(sqlite3* db, const std::string& path) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, kSelectSchemaSql, -1, &raw, nullptr);
  Statement objects(raw);
  bool found[std::size(kSchemaObjects)] = {};
  while (rc == SQLITE_OK && (rc = sqlite3_step(objects.get())) == SQLITE_ROW) {
    auto text = [&](int column) {
      const unsigned char* value = sqlite3_column_text(objects.get(), column);
      return value == nullptr ? "" : reinterpret_cast<const char*>(value);
    };
    const char* type = text(0);
    const char* name = text(1);
    bool ours = false;
    for (std::size_t i = 0; i < std::size(kSchemaObjects); ++i) {
      const SchemaObject& object = kSchemaObjects[i];
      if (std::strcmp(type, object.type) == 0 && std::strcmp(name, object.name) == 0 &&
          std::strcmp(text(2), object.name) == 0 && std::strcmp(text(3), object.sql) == 0) {
        ours = found[i] = true;
      }
    }
    if (!ours) {
      ReportFailure(QIRA_UNUSABLE, path, kCannotUse,
                    std::string(kForeignObject) + ShownName(type) + " " + ShownName(name));
      return FileState::kFailed;
    }
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE) {
    rc = sqlite3_extended_errcode(db);
    ReportFailure(StatusOf(rc), path, kCannotRead, ReasonOf(db, rc, path));
    return FileState::kFailed;
  }
  for (std::size_t i = 0; i < std::size(kSchemaObjects); ++i) {
    if (!found[i]) {
      ReportFailure(QIRA_UNUSABLE, path, kCannotUse,
                    std::string(kMissingObject) + kSchemaObjects[i].type + " " +
                        kSchemaObjects[i].name);
      return FileState::kFailed;
    }
  }
  return FileState::kReady;
}

// Reads the header and the schema, before any other statement of a new
// connection: a user store of this version (kReady), a file with no content
// yet (kUnset), or something else (kFailed, reported).
FileState CheckDatabase(sqlite3* db, const std::string& path) {
  sqlite3_stmt* raw_check = nullptr;
  int rc = sqlite3_prepare_v2(db, kSelectHeaderSql, -1, &raw_check, nullptr);
  Statement check(raw_check);
  if (rc == SQLITE_OK) rc = sqlite3_step(check.get());
  if (rc != SQLITE_ROW) {
    rc = sqlite3_extended_errcode(db);
    ReportFailure(StatusOf(rc), path, kCannotRead, ReasonOf(db, rc, path));
    return FileState::kFailed;
  }
  int application_id = sqlite3_column_int(check.get(), 0);
  int version = sqlite3_column_int(check.get(), 1);
  int objects = sqlite3_column_int(check.get(), 2);
  if (application_id == kApplicationId && version == kSchemaVersion) {
    return CheckSchema(db, path);
  }
  if (application_id == 0 && version == 0 && objects == 0) {
    return FileState::kUnset;
  }
  if (application_id == kApplicationId) {
    ReportFailure(QIRA_UNUSABLE, path, kCannotUse,
                  "unknown schema version " + std::to_string(version));
  } else {
    ReportFailure(QIRA_UNUSABLE, path, kCannotUse, "the file is not a user store");
  }
  return FileState::kFailed;
}

// Opens `name` (a path, or a URI with SQLITE_OPEN_URI) of the store at
// `path` with `flags`, waiting for locks with `wait` (which must outlive the
// connection). A read-only connection, and one that `only_looks` (a probe
// that never writes), reads the store's log and journal without changing
// them (ReadingVfsName). The connection trusts nothing the file holds:
// defensive mode, no function or virtual table used from the schema, and no
// statement of a trigger or view.
bool OpenConnection(const std::string& name, const std::string& path, int flags,
                    LockWait* wait, Database* out, bool only_looks = false) {
  sqlite3* raw = nullptr;
  const char* layer = (flags & SQLITE_OPEN_READONLY) != 0 || only_looks
                          ? qira::vuraded::ReadingVfsName()
                          : qira::vuraded::FaultAwareVfsName();
  // Each connection is used by one thread at a time: no locking of its own.
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, layer);
  Database db(raw);
  if (rc == SQLITE_OK &&
      (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
       sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK ||
       sqlite3_set_authorizer(db.get(), AllowOwnStatementsOnly, nullptr) != SQLITE_OK)) {
    rc = SQLITE_ERROR;
  }
  if (rc != SQLITE_OK) {
    rc = db ? sqlite3_extended_errcode(db.get()) : rc;
    ReportFailure(StatusOf(rc), path, kCannotOpen, ReasonOf(db.get(), rc, path));
    return false;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_handler(db.get(), WaitForLock, wait);
  *out = std::move(db);
  return true;
}

// A URI that opens `path` as a file nothing can change meanwhile.
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?immutable=1";
}

// Looks the store file up. kMissing: no store yet; kFailed: reported.
FileState LookUpStoreFile(const std::string& path) {
  if (std::string refusal; !qira::platform::MayFollowLink(path.c_str(), &refusal)) {
    SetFailure(QIRA_UNUSABLE, refusal);
    return FileState::kFailed;
  }
  switch (qira::platform::QueryPathKind(path.c_str(), true)) {
    case qira::platform::PathKind::kMissing:
      return FileState::kMissing;
    case qira::platform::PathKind::kRegular:
      return FileState::kReady;
    case qira::platform::PathKind::kFailed:
      ReportFailure(QIRA_UNUSABLE, path, kCannotOpen,
                    qira::platform::LastErrorText());
      return FileState::kFailed;
    default:
      ReportFailure(QIRA_UNUSABLE, path, kCannotOpen, "not a regular file");
      return FileState::kFailed;
  }
}

// Opens the store for reading only: nothing is created, not even the log's
// companion files, unless this user may own them (the store's owner, or
// root, whose files the engine gives the store's owner); those that exist
// are only read. On a read-only file system the store cannot change, and is
// opened as such. `wait` must outlive the connection.
FileState OpenForReading(const std::string& path, LockWait* wait, Database* out) {
  out->reset();
  FileState state = LookUpStoreFile(path);
  if (state != FileState::kReady) return state;
  Database db;
  // The store's owner and root may have the engine make the log's files.
  bool may_create = qira::platform::IsOwnerOrAdministrator(path.c_str());
  if (!may_create && !(qira::platform::PathExists((path + kWalSuffix).c_str()) &&
                       qira::platform::PathExists((path + kSharedMemorySuffix).c_str()))) {
    if (!qira::platform::IsOnReadOnlyFileSystem(path.c_str())) {
      ReportFailure(QIRA_UNUSABLE, path, kCannotRead,
                    "its log files (-wal, -shm) are missing, and only the "
                    "store's owner may create them");
      return FileState::kFailed;
    }
  }
  state = OpenConnection(path, path, SQLITE_OPEN_READONLY, wait, &db)
              ? CheckDatabase(db.get(), path)
              : FileState::kFailed;
  if (state == FileState::kFailed && qira::platform::IsOnReadOnlyFileSystem(path.c_str())) {
    // Nothing can change the store there: it is read as it stands, without
    // the log's files.
    db.reset();
    state = OpenConnection(ImmutableUri(path), path,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, wait, &db)
                ? CheckDatabase(db.get(), path)
                : FileState::kFailed;
  }
  if (state == FileState::kFailed) return state;
  if (state == FileState::kUnset) return FileState::kMissing;  // no users yet
  *out = std::move(db);
  return FileState::kReady;
}

// Makes a writing connection keep the log's companion files when it closes
// (a reader that may not create them can still read), keep the log small,
// and make every commit durable.
bool SetUpWriter(sqlite3* db, const std::string& path) {
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, kLogSizeLimitPragma, nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, kWriterCachePragma, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kCheckpointPagesPragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
    int rc = sqlite3_extended_errcode(db);
    ReportFailure(StatusOf(rc), path, kCannotOpen, ReasonOf(db, rc, path));
    return false;
  }
  return true;
}

// The statements that turn an empty database into a user store.
std::string SetupSql() {
  return std::string("BEGIN IMMEDIATE;") + kUsersTableSql + ";" + kAliasesTableSql +
         ";PRAGMA application_id=" + std::to_string(kApplicationId) +
         ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT";
}

// Builds a new store under a temporary name beside `path` and links it into
// place, so that writers starting together on a missing store all end up
// using the same complete store: the loser of the race uses the winner's.
bool CreateStoreFile(const std::string& path) {
  std::string temporary;
  {
    qira::platform::File file =
        qira::platform::CreateTemporaryFileBeside(path.c_str(), &temporary);
    if (!file.IsOpen()) {
      ReportFailure(QIRA_UNUSABLE, path, kCannotCreate,
                    qira::platform::LastErrorText());
      return false;
    }
    // Made by root in the server's directory, the store is the server's.
    std::string::size_type separator = path.rfind(qira::platform::kPathSeparator);
    std::string directory =
        separator == std::string::npos ? "." : path.substr(0, separator + 1);
    qira::platform::GiveToDirectoryOwner(file, directory.c_str());
    file.Close();
  }
  bool built = false;
  {
    LockWait wait;
    Database db;
    if (OpenConnection(temporary, path, SQLITE_OPEN_READWRITE, &wait, &db)) {
      std::string setup = std::string("PRAGMA journal_mode=WAL;") + SetupSql();
      if (sqlite3_exec(db.get(), setup.c_str(), nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
        built = true;
      } else {
        int rc = sqlite3_extended_errcode(db.get());
        ReportFailure(StatusOf(rc), path, kCannotCreate, ReasonOf(db.get(), rc, path));
      }
    }
  }  // closing checkpoints the new store into its file
  if (built) {
    switch (qira::platform::LinkNewName(temporary.c_str(), path.c_str())) {
      case qira::platform::LinkResult::kLinked:
      case qira::platform::LinkResult::kNameTaken:
        break;
      case qira::platform::LinkResult::kFailed:
        ReportFailure(QIRA_UNUSABLE, path, kCannotCreate,
                      qira::platform::LastErrorText());
        built = false;
        break;
    }
  }
  qira::platform::RemoveFile(temporary.c_str());
  return built;
}

// True when this user may write the log files that exist beside the store
// at `path`; otherwise reports the first that it may not write. The engine
// would fall back to reading such a file and fail later for a reason that
// names none.
bool MayWriteCompanionFiles(const std::string& path) {
  for (const char* suffix : {kWalSuffix, kSharedMemorySuffix}) {
    const std::string companion = path + suffix;
    if (qira::platform::QueryPathKind(companion.c_str(), false) ==
        qira::platform::PathKind::kMissing) {
      continue;
    }
    if (!qira::platform::MayWriteFile(companion.c_str())) {
      ReportFailure(QIRA_UNUSABLE, path, kCannotWrite,
                    FileNameOf(companion) + ": " + qira::platform::LastErrorText());
      return false;
    }
  }
  return true;
}

// Opens the store for writing; with `create`, a missing store is created.
// An empty database file is made a store in place. Temporary files that a
// writer killed while it created the store left behind are removed first.
// `wait` must outlive the connection. A `probe` connection only looks: it
// removes no file, changes no log file's mode or owner, and never
// checkpoints the log when it closes.
FileState OpenForWriting(const std::string& path, bool create, LockWait* wait,
                         Database* out, bool probe = false) {
  out->reset();
  FileState state = LookUpStoreFile(path);
  if (state == FileState::kFailed) return state;
  if (state == FileState::kMissing && !create) return state;
  if (!probe) qira::platform::RemoveStaleTemporaryFiles(path.c_str());
  if (state == FileState::kMissing && !CreateStoreFile(path)) return FileState::kFailed;
  Database db;
  if (!OpenConnection(path, path, SQLITE_OPEN_READWRITE, wait, &db, probe)) {
    return FileState::kFailed;
  }
  if (probe) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // The engine falls back to reading a file it may not write.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    ReportFailure(QIRA_UNUSABLE, path, kCannotWrite,
                  "the store file is read-only for this user");
    return FileState::kFailed;
  }
  if (!MayWriteCompanionFiles(path)) return FileState::kFailed;
  state = CheckDatabase(db.get(), path);
  if (state == FileState::kFailed) return state;
  if (!SetUpWriter(db.get(), path)) return FileState::kFailed;
  if (state == FileState::kUnset) {
    if (!create) return FileState::kMissing;
    std::string setup = std::string("PRAGMA journal_mode=WAL;") + SetupSql();
    if (sqlite3_exec(db.get(), setup.c_str(), nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      int rc = sqlite3_extended_errcode(db.get());
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      // Another writer may have made it a store meanwhile.
      state = CheckDatabase(db.get(), path);
      if (state != FileState::kReady) {
        ReportFailure(StatusOf(rc), path, kCannotCreate, ReasonOf(db.get(), rc, path));
        return FileState::kFailed;
      }
    }
  }
  *out = std::move(db);
  return FileState::kReady;
}

// Whether this user may create files in the directory of the file `path`;
// LastError() says why not.
bool MayCreateBeside(const std::string& path) {
  std::string::size_type separator = path.rfind(qira::platform::kPathSeparator);
  std::string directory =
      separator == std::string::npos ? "." : path.substr(0, separator + 1);
  return qira::platform::MayCreateFileIn(directory.c_str());
}

// Whether a store could be made at `path` (CreateStoreFile's first step,
// the one that meets the directory's access rules), without making it.
bool MayCreateStoreFile(const std::string& path) {
  if (MayCreateBeside(path)) return true;
  ReportFailure(QIRA_UNUSABLE, path, kCannotCreate, qira::platform::LastErrorText());
  return false;
}

// What a call needs of the connection.
enum class Need {
  kRead,           // lookups: a missing store has no users
  kWriteExisting,  // deletes: a missing store has nothing to delete
  kWrite,          // stores: a missing store is created
};

// The store file in use and the connection to it, for lookups and updates.
class Store {
 public:
  ~Store() { Disconnect(); }

  // The store's path; empty when the program's directory is unknown.
  const std::string& path() {
    if (!path_known_) {
      path_ = DefaultPath();
      path_known_ = true;
    }
    return path_;
  }

  int UseFile(const char* path) {
    if (in_transaction_) return 0;
    Disconnect();
    wait_.ran_out = false;
    path_known_ = path != nullptr;
    path_ = path == nullptr ? std::string() : std::string(path);
    return 1;
  }

  // Makes the connection ready for a call. kReady: go on; kMissing: no
  // store (for kRead and kWriteExisting); kFailed: reported.
  FileState Prepare(Need need) {
    if (in_transaction_ && transaction_failed_) {
      // A transaction whose change failed takes no more changes: the engine
      // may already have rolled it back.
      SetFailure(failure_status_, failure_line_);
      return FileState::kFailed;
    }
    if (path().empty()) {
      SetFailure(QIRA_UNUSABLE, program_path_error_);
      return MarkFailed();
    }
    bool writing = need != Need::kRead || in_transaction_;
    if (db_ && writing && read_only_) Disconnect();
    if (!db_) {
      FileState state = writing
          ? OpenForWriting(path(), need == Need::kWrite, &wait_, &db_)
          : OpenForReading(path(), &wait_, &db_);
      if (state == FileState::kFailed) return MarkFailed();
      if (state == FileState::kMissing) return state;
      read_only_ = !writing;
    }
    // A transaction takes the write lock before its first lookup or write.
    if (in_transaction_ && !transaction_open_) {
      if (!Run(begin_, "BEGIN IMMEDIATE", kCannotLock)) return MarkFailed();
      transaction_open_ = true;
    }
    return FileState::kReady;
  }

  sqlite3_stmt* Cached(Statement& slot, const char* sql) {
    if (!slot) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT,
                             &raw, nullptr) != SQLITE_OK) {
        Fail(kCannotPrepare);
        sqlite3_finalize(raw);
        return nullptr;
      }
      slot.reset(raw);
    }
    return slot.get();
  }

  // Reports the connection's last error and marks an open transaction as
  // failed, so that its commit stores nothing. A statement refused because
  // a trigger or view would have run in it is reported by that object.
  void Fail(const char* what) {
    int rc = db_ ? sqlite3_extended_errcode(db_.get()) : SQLITE_CANTOPEN;
    if (rc != SQLITE_AUTH || CheckSchema(db_.get(), path()) == FileState::kReady) {
      ReportFailure(StatusOf(rc), path(), what, ReasonOf(db_.get(), rc, path()));
    }
    MarkFailed();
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

  // Refuses a call's input; an open transaction then stores nothing.
  void Refuse(const char* line) {
    SetFailure(QIRA_REFUSED, line);
    MarkFailed();
  }

  int Begin() {
    if (in_transaction_) {
      SetFailure(QIRA_REFUSED, "user store: a transaction is already open");
      return 0;
    }
    in_transaction_ = true;
    transaction_failed_ = false;
    transaction_open_ = false;
    // A missing store starts the transaction at its first write.
    if (Prepare(Need::kWriteExisting) == FileState::kFailed) {
      EndTransaction();
      return 0;
    }
    return 1;
  }

  // As Begin (without `create`) or a first write (with it) would find the
  // store, on a connection of its own that only looks.
  int CheckWriteAccess(bool create) {
    if (path().empty()) {
      SetFailure(QIRA_UNUSABLE, program_path_error_);
      return 0;
    }
    switch (LookUpStoreFile(path())) {
      case FileState::kFailed:
        return 0;
      case FileState::kMissing:
        return !create || MayCreateStoreFile(path()) ? 1 : 0;
      default:
        break;
    }
    const std::string& store = path();
    // Opening reads the store, and reading makes its missing log files:
    // only the store's owner (or root) has a look make them, as readers do.
    // Another user who may write the store and create files beside it
    // would get through. A journal that a writer left is rolled back by any
    // connection that may write the store: a look opens none then, and
    // leaves the journal to the reads that follow, which name it. Without
    // a connection, a log file that exists and that this user may not write
    // stops the look as it stops the import (OpenForWriting asks the same).
    if ((qira::platform::PathExists((store + kJournalSuffix).c_str()) ||
         (!qira::platform::IsOwnerOrAdministrator(store.c_str()) &&
          !(qira::platform::PathExists((store + kWalSuffix).c_str()) &&
            qira::platform::PathExists((store + kSharedMemorySuffix).c_str())))) &&
        qira::platform::MayWriteFile(store.c_str()) && MayCreateBeside(store)) {
      return MayWriteCompanionFiles(store) ? 1 : 0;
    }
    // An empty database file (kMissing here) is made a store in place. The
    // probe opens the store as the import does, its log files' write access
    // included, and removes nothing.
    LockWait wait;
    Database probe;
    return OpenForWriting(store, false, &wait, &probe, true) == FileState::kFailed ? 0 : 1;
  }

  int Commit() {
    if (!in_transaction_) {
      SetFailure(QIRA_REFUSED, "user store: no transaction is open");
      return 0;
    }
    bool failed = transaction_failed_;
    bool open = transaction_open_;
    int status = failure_status_;
    std::string line = failure_line_;
    EndTransaction();
    if (failed) {
      RollbackOpen();
      SetFailure(status, line);  // nothing of it was stored
      return 0;
    }
    if (!open) return 1;
    sqlite3_stmt* statement = Cached(commit_, "COMMIT");
    if (statement == nullptr) {
      RollbackOpen();
      return 0;
    }
    int rc;
    {
      StatementUse use(statement);
      rc = sqlite3_step(statement);
    }
    if (rc == SQLITE_DONE) return 1;
    rc = sqlite3_extended_errcode(db_.get());
    int commit_status = StatusOf(rc);
    // A refused lock or a full disk leaves the log without this commit; an
    // I/O error while writing or syncing it may have stored it anyway.
    if (commit_status != QIRA_BUSY && commit_status != QIRA_FULL) {
      commit_status = QIRA_UNKNOWN;
    }
    ReportFailure(commit_status, path(), kCannotCommit, ReasonOf(db_.get(), rc, path()));
    RollbackOpen();
    return 0;
  }

  void Rollback() {
    bool open = transaction_open_;
    EndTransaction();
    if (open) RollbackOpen();
  }

  int Savepoint() {
    if (!in_transaction_ || in_savepoint_) {
      SetFailure(QIRA_REFUSED, "user store: no transaction, or a savepoint is open");
      return 0;
    }
    if (transaction_failed_) {
      SetFailure(failure_status_, failure_line_);
      return 0;
    }
    // A transaction on a missing store starts at its first write.
    if (transaction_open_ && !Run(savepoint_, "SAVEPOINT line", kCannotMark)) {
      return 0;
    }
    in_savepoint_ = true;
    savepoint_in_open_transaction_ = transaction_open_;
    return 1;
  }

  int ReleaseSavepoint() {
    if (!in_savepoint_) return 0;
    in_savepoint_ = false;
    if (transaction_failed_) {
      SetFailure(failure_status_, failure_line_);
      return 0;
    }
    if (savepoint_in_open_transaction_ &&
        !Run(release_, "RELEASE line", kCannotMark)) {
      return 0;
    }
    return 1;
  }

  int RollbackToSavepoint() {
    if (!in_savepoint_) return 0;
    in_savepoint_ = false;
    bool refused_only = !transaction_failed_ || failure_status_ == QIRA_REFUSED;
    if (!refused_only || (transaction_open_ && sqlite3_get_autocommit(db_.get()))) {
      // The engine rolled the whole transaction back.
      if (!transaction_failed_) MarkLost();
      SetFailure(failure_status_, failure_line_);
      return 0;
    }
    if (transaction_open_) {
      if (savepoint_in_open_transaction_) {
        if (!Run(rollback_to_, "ROLLBACK TO line", kCannotRollBack) ||
            !Run(release_, "RELEASE line", kCannotRollBack)) {
          return 0;
        }
      } else {
        // The transaction started inside the savepoint: drop all of it.
        RollbackOpen();
        transaction_open_ = false;
      }
    }
    transaction_failed_ = false;
    failure_status_ = QIRA_OK;
    failure_line_.clear();
    return 1;
  }

  int TransactionIsOpen() {
    if (!in_transaction_ || transaction_failed_) return 0;
    return !transaction_open_ || (db_ && !sqlite3_get_autocommit(db_.get())) ? 1 : 0;
  }

  // Checkpoints the log and cuts it back, waiting only a moment for
  // readers, and the same moment for the store when it must be opened. A
  // store that stayed locked past a wait is not asked at all. True when the
  // log was emptied.
  int ShrinkLog() {
    if (in_transaction_ || path().empty() || wait_.ran_out) return 0;
    // A moment's wait running out says nothing of the store's lock.
    const LockWait saved = wait_;
    wait_ = LockWait{kCheckpointWaitMilliseconds};
    int shrunk = Checkpoint();
    wait_ = saved;
    return shrunk;
  }

  void SetBusyTimeout(int milliseconds) {
    busy_timeout_milliseconds = milliseconds;
    wait_.milliseconds = milliseconds;
  }

  Statement select_user_;
  Statement store_user_;
  Statement delete_user_;
  Statement select_alias_;
  Statement store_alias_;
  Statement delete_alias_;

 private:
  std::string DefaultPath() {
    char directory[kPathCapacity];
    if (!qira::platform::ProgramDirectory(qira::platform::SystemEnvironment(),
                                          directory, sizeof(directory))) {
      program_path_error_ = std::string("program path: cannot find: ") +
                            qira::platform::LastErrorText();
      return std::string();
    }
    return std::string(directory) + kStoreFileName;
  }

  // ShrinkLog's work, with the waits it set.
  int Checkpoint() {
    if (!db_ || read_only_) {
      FileState state = Prepare(Need::kWriteExisting);
      if (state != FileState::kReady) return state == FileState::kMissing ? 1 : 0;
    }
    return sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                     nullptr, nullptr) == SQLITE_OK
               ? 1
               : 0;
  }

  // Remembers the current failure for the open transaction, if any.
  FileState MarkFailed() {
    if (in_transaction_ && !transaction_failed_) {
      transaction_failed_ = true;
      failure_status_ = Last().status;
      failure_line_ = Last().error;
    }
    return FileState::kFailed;
  }

  // Marks the transaction lost although no call reported it.
  void MarkLost() {
    transaction_failed_ = true;
    failure_status_ = QIRA_IOERR;
    failure_line_ = "user store " + path() + ": the transaction was rolled back";
  }

  void EndTransaction() {
    in_savepoint_ = false;
    in_transaction_ = false;
    transaction_open_ = false;
    transaction_failed_ = false;
    failure_status_ = QIRA_OK;
    failure_line_.clear();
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
    savepoint_.reset();
    release_.reset();
    rollback_to_.reset();
    db_.reset();
    read_only_ = false;
  }

  std::string path_;
  bool path_known_ = false;
  std::string program_path_error_;
  LockWait wait_;  // the connection's waits; outlives db_
  Database db_;
  bool read_only_ = false;
  bool in_transaction_ = false;
  bool in_savepoint_ = false;
  bool savepoint_in_open_transaction_ = false;
  bool transaction_open_ = false;
  bool transaction_failed_ = false;
  int failure_status_ = QIRA_OK;
  std::string failure_line_;
  Statement begin_;
  Statement commit_;
  Statement savepoint_;
  Statement release_;
  Statement rollback_to_;
};

Store& TheStore() {
  static Store store;
  return store;
}

// One enumeration: its own connection holding one read transaction, so it
// sees a single snapshot, and a cursor over the users in phone order.
struct Enumeration {
  LockWait wait;  // outlives db
  Database db;
  Statement rows;
  std::uint32_t magic = kContextMagic;
  std::int64_t position = -1;  // index of the row the cursor stands on
  bool at_end = false;
  int status = QIRA_OK;        // a failure that ended the walk early
  std::string error;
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

// Records why a walk failed; it stays failed.
void FailEnumeration(Enumeration& enumeration, const std::string& path) {
  int rc = sqlite3_extended_errcode(enumeration.db.get());
  ReportFailure(StatusOf(rc), path, kCannotRead,
                ReasonOf(enumeration.db.get(), rc, path));
  enumeration.status = Last().status;
  enumeration.error = Last().error;
  enumeration.at_end = true;
}

// Moves the cursor to the next row. False at the end or on an error.
bool StepEnumeration(Enumeration& enumeration, const std::string& path) {
  if (enumeration.at_end || !enumeration.rows) return false;
  int rc = sqlite3_step(enumeration.rows.get());
  if (rc == SQLITE_ROW) {
    ++enumeration.position;
    return true;
  }
  if (rc != SQLITE_DONE) {
    FailEnumeration(enumeration, path);
    return false;
  }
  enumeration.at_end = true;
  return false;
}

// The owner of one copy from one connection to another.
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

// Removes a temporary file when the scope ends, unless it was kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string name) : name_(std::move(name)) {}
  ~TemporaryFile() {
    if (!kept_) qira::platform::RemoveFile(name_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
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
bool WriteCopy(sqlite3* source, qira::platform::File* copy, const std::string& name,
               const std::string& path, const std::string& what) {
  qira::vuraded::HandedFileVfs layer(copy);
  sqlite3* raw = nullptr;
  // Without defensive mode: in it the engine ignores journal_mode=OFF.
  int rc = layer.name() == nullptr
               ? SQLITE_CANTOPEN
               : sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE, layer.name());
  Database db(raw);
  if (rc == SQLITE_OK && sqlite3_db_readonly(db.get(), "main") == 1) {
    rc = SQLITE_READONLY;
  }
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db.get(), 1);
    // No journal beside the copy: a copy that fails part-way is discarded.
    rc = sqlite3_exec(db.get(), "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF",
                      nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    rc = db ? sqlite3_extended_errcode(db.get()) : rc;
    ReportFailure(QIRA_REFUSED, path, what.c_str(), ReasonOf(db.get(), rc, path));
    return false;
  }
  Backup backup(sqlite3_backup_init(db.get(), "main", source, "main"));
  if (!backup) {
    rc = sqlite3_extended_errcode(db.get());
    ReportFailure(QIRA_REFUSED, path, what.c_str(), ReasonOf(db.get(), rc, path));
    return false;
  }
  // Every page in one step: one read transaction, one snapshot.
  rc = sqlite3_backup_step(backup.get(), -1);
  if (rc == SQLITE_DONE) return true;
  backup.reset();
  if (IsCopyWriteFailure(rc)) {
    ReportFailure(QIRA_REFUSED, path, what.c_str(), ReasonOf(nullptr, rc, path));
  } else {
    ReportFailure(StatusOf(rc), path, kCannotRead, ReasonOf(nullptr, rc, path));
  }
  return false;
}

// Copies the store at `path` into a new file beside `destination` that this
// call creates (exclusively, never through a link), syncs it, puts it in
// the place of `destination` in one step and syncs the directory. The store
// is read through a read-only connection (OpenForReading) inside one read
// transaction, which in WAL mode never holds up a writer; the copy keeps
// the store's header, its WAL mode included. Until the copy is in place,
// `destination` is left as it was, and a failure removes the new file;
// temporary files of earlier copies to `destination` whose process has
// ended (killed during a copy) are removed first.
int CopyStore(const std::string& path, const char* destination) {
  qira::platform::RemoveStaleTemporaryFiles(destination);
  LockWait wait;
  Database source;
  if (OpenForReading(path, &wait, &source) != FileState::kReady) return 0;
  const std::string what = std::string(kCannotWriteTheCopy) + " " + destination;
  std::string name;
  qira::platform::File copy = qira::platform::CreateTemporaryFileBeside(destination, &name);
  if (!copy.IsOpen()) {
    // The OS's reason stays the last error for the caller: closing the
    // store first must not replace it.
    const int error = qira::platform::LastError();
    source.reset();
    ReportFailure(QIRA_NOT_CREATED, path,
                  (std::string(kCannotCreateTheCopy) + " " + destination).c_str(),
                  qira::platform::ErrorText(error));
    qira::platform::SetLastError(error);
    return 0;
  }
  TemporaryFile temporary(name);
  if (!WriteCopy(source.get(), &copy, name, path, what)) return 0;
  source.reset();
  if (!qira::platform::SyncFile(copy) || !copy.Close()) {
    ReportFailure(QIRA_REFUSED, path, what.c_str(), qira::platform::LastErrorText());
    return 0;
  }
  // The last moment a stop can leave `destination` as it was.
  if (qira::platform::StopRequested()) {
    ReportFailure(QIRA_REFUSED, path, what.c_str(), kStopSignalArrived);
    return 0;
  }
  if (!qira::platform::PutFileInPlace(name.c_str(), destination)) {
    ReportFailure(QIRA_REFUSED, path, what.c_str(), qira::platform::LastErrorText());
    return 0;
  }
  temporary.Keep();
  if (!qira::platform::SyncDirectoryOf(destination)) {
    // The copy is in place, but may not be after a crash.
    ReportFailure(QIRA_UNKNOWN, path, what.c_str(), qira::platform::LastErrorText());
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

int QIRAOpenUserFile(UserFileContext* context, uint32_t access) {
  BeginCall();
  if (context == nullptr || (access & QIRA_GENERIC_READ) == 0) return 0;
  std::memset(context->opaque, 0, sizeof(context->opaque));
  const std::string& path = TheStore().path();
  if (path.empty()) {
    TheStore().Prepare(Need::kRead);  // reports the unknown program path
    return 0;
  }
  auto* enumeration = new (std::nothrow) Enumeration();
  if (enumeration == nullptr) return 0;
  std::unique_ptr<Enumeration> owner(enumeration);

  FileState state = OpenForReading(path, &enumeration->wait, &enumeration->db);
  if (state == FileState::kFailed) return 0;
  if (state == FileState::kReady) {
    sqlite3* db = enumeration->db.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, kSelectAllUsersSql, -1, &raw, nullptr) !=
            SQLITE_OK) {
      int rc = sqlite3_extended_errcode(db);
      ReportFailure(StatusOf(rc), path, kCannotRead, ReasonOf(db, rc, path));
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
      rc = sqlite3_extended_errcode(db);
      ReportFailure(StatusOf(rc), path, kCannotRead, ReasonOf(db, rc, path));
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
  BeginCall();
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr || record == nullptr) return 0;
  if (enumeration->status != QIRA_OK) {
    SetFailure(enumeration->status, enumeration->error);
    return 0;
  }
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

int QIRACountUsers(UserFileContext* context, uint32_t* count) {
  BeginCall();
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr || count == nullptr) return 0;
  *count = 0;
  if (!enumeration->db) return 1;  // no store yet: no users
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(enumeration->db.get(), "SELECT count(*) FROM users",
                              -1, &raw, nullptr);
  Statement counting(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return 0;
  *count = static_cast<uint32_t>(sqlite3_column_int64(raw, 0));
  return 1;
}

void QIRACloseUserFile(UserFileContext* context) {
  BeginCall();
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr) return;
  enumeration->magic = 0;
  delete enumeration;  // finalizes the rows, ends the read, closes the file
  std::memset(context->opaque, 0, sizeof(context->opaque));
}

int QIRAUserFileStatus(UserFileContext* context) {
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr) return QIRA_OK;
  if (enumeration->status != QIRA_OK) {
    SetFailure(enumeration->status, enumeration->error);
  }
  return enumeration->status;
}

int QIRAFindUserRecord(const char* phone, UserRecord* record) {
  BeginCall();
  if (!FitsTextField(phone) || record == nullptr) return 0;
  Store& store = TheStore();
  if (store.Prepare(Need::kRead) != FileState::kReady) return 0;
  sqlite3_stmt* statement = store.Cached(store.select_user_, kSelectUserSql);
  if (statement == nullptr) return 0;
  StatementUse use(statement);
  if (!BindText(statement, 1, phone)) {
    store.Fail(kCannotLookUp);
    return 0;
  }
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    ReadUserRow(statement, record);
    return 1;
  }
  if (rc != SQLITE_DONE) store.Fail(kCannotLookUp);
  return 0;
}

int QIRAFindAlias(const char* alias, char* owner) {
  BeginCall();
  if (!FitsTextField(alias) || alias[0] == '\0' || owner == nullptr) return 0;
  Store& store = TheStore();
  if (store.Prepare(Need::kRead) != FileState::kReady) return 0;
  sqlite3_stmt* statement = store.Cached(store.select_alias_, kSelectAliasSql);
  if (statement == nullptr) return 0;
  StatementUse use(statement);
  if (!BindText(statement, 1, alias)) {
    store.Fail(kCannotLookUp);
    return 0;
  }
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    CopyColumnText(statement, 0, owner, QIRA_OWNER_SIZE);
    return 1;
  }
  if (rc != SQLITE_DONE) store.Fail(kCannotLookUp);
  return 0;
}

int QIRAAddUser(const UserRecord* record) {
  BeginCall();
  if (record == nullptr || !IsTerminatedField(record->phone) ||
      !IsTerminatedField(record->alias) || !IsTerminatedField(record->attr1) ||
      !IsTerminatedField(record->attr2)) {
    TheStore().Refuse("user store: a text of the record is not terminated");
    return 0;
  }
  Store& store = TheStore();
  if (store.Prepare(Need::kWrite) != FileState::kReady) return 0;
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
                        sizeof(record->reserved1), SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_blob(statement, 8, record->reserved2,
                        sizeof(record->reserved2), SQLITE_STATIC) == SQLITE_OK;
  if (!bound || sqlite3_step(statement) != SQLITE_DONE) {
    store.Fail(kCannotStoreUser);
    return 0;
  }
  return 1;
}

void QIRAAddAlias(const char* alias, const char* phone) {
  BeginCall();
  if (!FitsTextField(alias) || alias[0] == '\0' || !FitsTextField(phone)) {
    return;
  }
  Store& store = TheStore();
  if (store.Prepare(Need::kWrite) != FileState::kReady) return;
  sqlite3_stmt* statement = store.Cached(store.store_alias_, kStoreAliasSql);
  if (statement == nullptr) return;
  StatementUse use(statement);
  if (!BindText(statement, 1, alias) || !BindText(statement, 2, phone) ||
      sqlite3_step(statement) != SQLITE_DONE) {
    store.Fail(kCannotStoreAlias);
  }
}

int QIRADeleteUser(const UserRecord* record) {
  BeginCall();
  if (record == nullptr || !IsTerminatedField(record->phone)) return 0;
  Store& store = TheStore();
  if (store.Prepare(Need::kWriteExisting) != FileState::kReady) return 0;
  sqlite3_stmt* statement = store.Cached(store.delete_user_, kDeleteUserSql);
  if (statement == nullptr) return 0;
  StatementUse use(statement);
  if (!BindText(statement, 1, record->phone) ||
      sqlite3_step(statement) != SQLITE_DONE) {
    store.Fail(kCannotDeleteUser);
    return 0;
  }
  return sqlite3_changes(sqlite3_db_handle(statement)) > 0 ? 1 : 0;
}

void QIRADeleteAlias(const char* alias) {
  BeginCall();
  if (!FitsTextField(alias) || alias[0] == '\0') return;
  Store& store = TheStore();
  if (store.Prepare(Need::kWriteExisting) != FileState::kReady) return;
  sqlite3_stmt* statement = store.Cached(store.delete_alias_, kDeleteAliasSql);
  if (statement == nullptr) return;
  StatementUse use(statement);
  if (!BindText(statement, 1, alias) || sqlite3_step(statement) != SQLITE_DONE) {
    store.Fail(kCannotDeleteAlias);
  }
}

int QIRABeginTransaction(void) {
  BeginCall();
  return TheStore().Begin();
}

int QIRACheckWriteAccess(int create) {
  BeginCall();
  return TheStore().CheckWriteAccess(create != 0);
}

int QIRACommitTransaction(void) {
  BeginCall();
  return TheStore().Commit();
}

void QIRARollbackTransaction(void) {
  BeginCall();
  TheStore().Rollback();
}

int QIRASavepoint(void) {
  BeginCall();
  return TheStore().Savepoint();
}

int QIRAReleaseSavepoint(void) {
  BeginCall();
  return TheStore().ReleaseSavepoint();
}

int QIRARollbackToSavepoint(void) {
  BeginCall();
  return TheStore().RollbackToSavepoint();
}

int QIRATransactionIsOpen(void) { return TheStore().TransactionIsOpen(); }

int QIRAShrinkLog(void) {
  BeginCall();
  return TheStore().ShrinkLog();
}

int QIRABackupStore(const char* destination) {
  BeginCall();
  const std::string& path = TheStore().path();
  if (path.empty()) {
    TheStore().Prepare(Need::kRead);  // reports the unknown program path
    return 0;
  }
  if (destination == nullptr || destination[0] == '\0') {
    ReportFailure(QIRA_NOT_CREATED, path, kCannotCreateTheCopy, "no file name");
    return 0;
  }
  return CopyStore(path, destination);
}

int QIRAUseStoreFile(const char* path) {
  BeginCall();
  return TheStore().UseFile(path);
}

int QIRALastStatus(void) { return Last().status; }

const char* QIRALastError(void) { return Last().error.c_str(); }

const char* QIRAStoreFilePath(void) { return TheStore().path().c_str(); }

void QIRASetBusyTimeout(int milliseconds) {
  TheStore().SetBusyTimeout(milliseconds);
}

}  // extern "C"
