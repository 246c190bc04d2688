// The temporary key states in SQLite's anonymous temporary database.
#include "store/temporary_keys.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "store/sqlite/fault_vfs.h"
#include "store/sqlite/handles.h"

namespace qira::store {
namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::StatementUse;

// The empty name: SQLite's anonymous temporary database.
constexpr char kAnonymous[] = "";
// Every reason that Failed builds starts with this prefix, followed by SQLite's own message for
// the failure.
constexpr char kTemporaryDatabase[] = "dry run: temporary database: ";
// Throwaway: no journal, no sync; two tables keyed by the folded key.
constexpr char kSetUpSql[] =
    "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA temp_store=MEMORY;"
    "CREATE TABLE users (key BLOB PRIMARY KEY, state BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE aliases (key BLOB PRIMARY KEY, state BLOB NOT NULL) WITHOUT ROWID;";
constexpr char kCacheSizeSql[] = "PRAGMA cache_size=-";
constexpr char kBeginSql[] = "BEGIN";
constexpr char kCommitSql[] = "COMMIT";
constexpr char kPutUserSql[] = "INSERT OR REPLACE INTO users (key, state) VALUES (?1, ?2)";
constexpr char kPutAliasSql[] = "INSERT OR REPLACE INTO aliases (key, state) VALUES (?1, ?2)";
constexpr char kGetUserSql[] = "SELECT state FROM users WHERE key = ?1";
constexpr char kGetAliasSql[] = "SELECT state FROM aliases WHERE key = ?1";

// The mask reduces an extended result code to its primary code, so every SQLITE_FULL variant maps
// to kFull. Any other code maps to kIoError. When there is no handle, the message comes from the
// code alone.
Status Failed(sqlite3* db, int rc) {
  const StatusCode code = (rc & 0xff) == SQLITE_FULL ? StatusCode::kFull : StatusCode::kIoError;
  std::string reason = kTemporaryDatabase;
  reason += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Status(code, std::move(reason));
}

// SQLITE_STATIC makes SQLite read the caller's bytes in place without copying them, so `bytes`
// must stay valid until the step that uses them.
bool BindBlob(sqlite3_stmt* statement, int index, std::string_view bytes) {
  // A zero-length blob is bound as such, never as NULL.
  return sqlite3_bind_blob(statement, index, bytes.empty() ? "" : bytes.data(),
                           static_cast<int>(bytes.size()), SQLITE_STATIC) == SQLITE_OK;
}

class SqliteTemporaryKeys final : public TemporaryKeys {
 public:
  Status Open(std::size_t cache_kib) {
    sqlite3* db = nullptr;
    // The empty name opens a private temporary database that SQLite discards when the connection
    // closes. NOMUTEX is used because one thread at a time uses the object.
    int rc = sqlite3_open_v2(kAnonymous, &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             sqlite::FaultAwareVfsName());
    // The handle is taken before rc is checked, so a handle returned along with a failure is still
    // owned and closed by db_.
    db_.reset(db);
    if (rc != SQLITE_OK) return Failed(db, rc);
    const std::string setup =
        kSetUpSql + (kCacheSizeSql + std::to_string(cache_kib == 0 ? 1 : cache_kib));
    rc = sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Failed(db, rc);
    // Each prepared statement goes into its slot at once, so statements prepared before a later
    // failure are finalized when the object is destroyed.
    for (auto [sql, out] : {std::pair{kPutUserSql, &put_user_}, {kPutAliasSql, &put_alias_},
                            {kGetUserSql, &get_user_}, {kGetAliasSql, &get_alias_}}) {
      sqlite3_stmt* statement = nullptr;
      rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
      out->reset(statement);
      if (rc != SQLITE_OK) return Failed(db, rc);
    }
    return Status::Ok();
  }

  Status Begin() override { return Exec(kBeginSql); }
  Status Commit() override { return Exec(kCommitSql); }

  Status Put(bool alias, std::string_view key, std::string_view state) override {
    sqlite3_stmt* put = (alias ? put_alias_ : put_user_).get();
    StatementUse use(put);
    int rc = SQLITE_OK;
    // A bind failure reports the connection's last error message, built from rc as it stands
    // before any step.
    if (!BindBlob(put, 1, key) || !BindBlob(put, 2, state)) return Failed(db_.get(), rc);
    rc = sqlite3_step(put);
    if (rc != SQLITE_DONE) return Failed(db_.get(), rc);
    return Status::Ok();
  }

  Status Get(bool alias, std::string_view key, std::string* state, bool* found) override {
    *found = false;
    sqlite3_stmt* get = (alias ? get_alias_ : get_user_).get();
    StatementUse use(get);
    if (!BindBlob(get, 1, key)) return Failed(db_.get(), SQLITE_ERROR);
    const int rc = sqlite3_step(get);
    if (rc == SQLITE_DONE) return Status::Ok();
    if (rc != SQLITE_ROW) return Failed(db_.get(), rc);
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(get, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(get, 0));
    // A zero-length blob can come back as a null pointer; it is stored as an empty state.
    state->assign(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : size);
    *found = true;
    return Status::Ok();
  }

 private:
  // Exec runs BEGIN and COMMIT, which group many Puts into one transaction.
  Status Exec(const char* sql) {
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Failed(db_.get(), rc);
    return Status::Ok();
  }

  // Declared first: the statements are finalized before the database closes.
  Database db_;
  Statement put_user_, put_alias_, get_user_, get_alias_;
};

}  // namespace

// `out` is set only on success; on failure the half-opened object is destroyed here, closing its
// database.
Status OpenTemporaryKeys(std::size_t cache_kib, std::unique_ptr<TemporaryKeys>* out) {
  auto keys = std::make_unique<SqliteTemporaryKeys>();
  Status status = keys->Open(cache_kib);
  if (!status.ok()) return status;
  *out = std::move(keys);
  return status;
}

}  // namespace qira::store
