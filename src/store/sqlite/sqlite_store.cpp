// The SQLite engine's store object: connections, lookups and batches.
#include "store/sqlite/sqlite_store.h"

#include "store/store_files.h"
#include "store/sqlite/backup.h"
#include "store/sqlite/check.h"
#include "store/sqlite/errors.h"
#include "store/sqlite/restore.h"
#include "store/sqlite/schema.h"
#include "store/sqlite/sqlite_engine.h"
#include "store/sqlite/transaction.h"
#include "store/sqlite/walk.h"

namespace qira::store::sqlite {
namespace {

constexpr char kCannotPrepare[] = "cannot prepare";
constexpr char kCannotLookUp[] = "cannot look up";
// Returned when a second transaction, batch or restore is asked for while one is open.
constexpr char kTransactionOpen[] = "user store: a transaction is already open";
// How long the log checkpoint after an import waits for readers: the
// server's writes wait meanwhile.
constexpr int kCheckpointWaitMilliseconds = 100;

}  // namespace

// Opens nothing: the first lookup or write connects.
std::unique_ptr<UserStore> NewSqliteStore(std::string path, int busy_wait_ms,
                                          std::function<void()> long_wait, int long_wait_ms) {
  OpenOptions options;
  options.busy_wait_ms = busy_wait_ms;
  options.long_wait = std::move(long_wait);
  options.long_wait_ms = long_wait_ms;
  return std::make_unique<SqliteStore>(std::move(path), std::move(options));
}

// This form has no long-wait callback.
SqliteStore::SqliteStore(std::string path, int busy_wait_ms)
    : path_(std::move(path)), options_{busy_wait_ms}, wait_{busy_wait_ms} {}

// wait_ is built from options_, which requires options_ to be declared before wait_ in the class.
SqliteStore::SqliteStore(std::string path, OpenOptions options)
    : path_(std::move(path)), options_(std::move(options)), wait_(WriterWait(options_)) {}

SqliteStore::~SqliteStore() { Disconnect(); }

// One connection serves both uses: a writing one also answers reads, and a read-only one is
// dropped and reopened when a write is asked for. On failure read_only_ is left as it was.
FileState SqliteStore::Connect(bool writing, bool create, Status* status) {
  if (db_ && writing && read_only_) Disconnect();
  if (!db_) {
    FileState state = writing ? OpenForWriting(path_, create, &wait_, &db_, status)
                              : OpenForReading(path_, &wait_, &db_, status);
    if (state != FileState::kReady) return state;
    read_only_ = !writing;
  }
  return FileState::kReady;
}

void SqliteStore::Disconnect() {
  // The cached statements are released before db_ so that no prepared statement outlives its
  // connection.
  statements_ = Statements();
  db_.reset();
  read_only_ = false;
}

// Prepares each slot once per connection and keeps it. On failure the slot stays empty, so the
// next call prepares again.
sqlite3_stmt* SqliteStore::Cached(Statement& slot, const char* sql, Status* status) {
  if (!slot) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
      *status = LastFailure(db_.get(), path_, kCannotPrepare);
      sqlite3_finalize(raw);
      return nullptr;
    }
    slot.reset(raw);
  }
  return slot.get();
}

Status SqliteStore::Run(Statement& slot, const char* sql, const char* what) {
  Status status;
  sqlite3_stmt* statement = Cached(slot, sql, &status);
  if (statement == nullptr) return status;
  StatementUse use(statement);
  // Any result other than SQLITE_DONE, a returned row included, is reported as a failure of
  // `what`.
  if (sqlite3_step(statement) != SQLITE_DONE) return LastFailure(db_.get(), path_, what);
  return status;
}

// Only the first row is read. `owner` takes column 0, which for kSelectAliasSql is the owner's
// phone.
Status SqliteStore::Find(Statement& slot, const char* sql, std::string_view key,
                         bool* found, UserRecord* record, std::string* owner) {
  *found = false;
  Status status;
  sqlite3_stmt* statement = Cached(slot, sql, &status);
  if (statement == nullptr) return status;
  StatementUse use(statement);
  if (!BindText(statement, 1, key)) return LastFailure(db_.get(), path_, kCannotLookUp);
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    *found = true;
    if (record != nullptr) ReadUserRow(statement, record);
    if (owner != nullptr) *owner = ColumnString(statement, 0);
    return status;
  }
  if (rc != SQLITE_DONE) return LastFailure(db_.get(), path_, kCannotLookUp);
  return status;
}

Status SqliteStore::FindUser(std::string_view phone, UserRecord* record, bool* found) {
  *found = false;
  Status status;
  FileState state = Connect(false, false, &status);
  if (state != FileState::kReady) return status;
  return Find(statements_.select_user, kSelectUserSql, phone, found, record, nullptr);
}

Status SqliteStore::FindAlias(std::string_view alias, std::string* owner, bool* found) {
  *found = false;
  Status status;
  FileState state = Connect(false, false, &status);
  if (state != FileState::kReady) return status;
  return Find(statements_.select_alias, kSelectAliasSql, alias, found, nullptr, owner);
}

Status SqliteStore::FindUsers(std::span<const std::string_view> phones,
                              std::span<FoundUser> out) {
  // Pairs entries only up to the shorter span, and stops at the first failing lookup, leaving
  // later entries untouched.
  for (std::size_t i = 0; i < phones.size() && i < out.size(); ++i) {
    Status status = FindUser(phones[i], &out[i].record, &out[i].found);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

Status SqliteStore::BeginTransaction(std::unique_ptr<InteractiveTransaction>* out) {
  // `out` is left unchanged whenever a transaction is refused or fails to start.
  if (in_transaction_) return Status(StatusCode::kRefused, kTransactionOpen);
  auto transaction = std::make_unique<SqliteTransaction>(*this);
  Status status = transaction->Start();
  if (!status.ok()) return status;
  *out = std::move(transaction);
  return status;
}

Status SqliteStore::BeginBatch(std::unique_ptr<BatchWriter>* out) {
  // Insert first: a key clash is "exists", so new users cost no lookup.
  if (in_transaction_) return Status(StatusCode::kRefused, kTransactionOpen);
  auto batch = std::make_unique<SqliteBatch>(*this);
  Status status = batch->Start();
  if (!status.ok()) return status;
  *out = std::move(batch);
  return status;
}

Status SqliteStore::CheckWriteAccess(bool create) {
  return CheckWritable(path_, create, options_);
}

Status SqliteStore::NewWalk(std::unique_ptr<UserWalk>* out) {
  return OpenWalk(path_, options_, out);
}

Status SqliteStore::BackUp(const char* destination, bool (*stop)(), bool* exists) {
  return CopyStore(path_, options_, destination, stop, exists);
}

Status SqliteStore::Restore(const char* backup_file, bool (*stop)(), std::uint64_t* users,
                            std::string* note) {
  // Cleared first, so a refusal below still leaves no stale count or note.
  if (users != nullptr) *users = 0;
  if (note != nullptr) note->clear();
  // Its own write lock would wait for this object's transaction.
  if (in_transaction_) return Status(StatusCode::kRefused, kTransactionOpen);
  return RestoreStore(path_, options_, backup_file, stop, users, note);
}

Status SqliteStore::Check(const ProblemSink& report, bool* exists) {
  return CheckStore(path_, options_, report, exists);
}

// Uses a connection and wait of its own, closed on return, so db_ and wait_ are untouched and only
// the status is kept.
Status SqliteStore::CheckIdentity() {
  LockWait wait{options_.busy_wait_ms};
  Database db;
  Status status;
  OpenForReading(path_, &wait, &db, &status);
  return status;
}

bool SqliteStore::ShrinkLog() {
  // When the store's own wait has already run out, no checkpoint is tried.
  if (in_transaction_ || wait_.ran_out) return false;
  // A moment's wait running out says nothing of the store's lock.
  const LockWait saved = wait_;
  wait_ = LockWait{kCheckpointWaitMilliseconds};
  bool shrunk = Checkpoint();
  // Restored whatever the checkpoint did, so the short wait's outcome never lands in wait_.
  wait_ = saved;
  return shrunk;
}

// Opens a writing connection without creating the store, and a missing store counts as done. The
// TRUNCATE checkpoint returns false unless it succeeds fully.
bool SqliteStore::Checkpoint() {
  if (!db_ || read_only_) {
    Status status;
    FileState state = Connect(true, false, &status);
    if (state != FileState::kReady) return state == FileState::kMissing;
  }
  return sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                   nullptr) == SQLITE_OK;
}

bool SqliteStore::AfterImport() { return ShrinkLog(); }

// The database file together with the companion files its suffixes name.
std::vector<std::string> SqliteStore::LocalFiles() const {
  return FileWithCompanions(path_, DatabaseCompanionSuffixes());
}

}  // namespace qira::store::sqlite
