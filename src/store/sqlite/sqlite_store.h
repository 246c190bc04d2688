// The SQLite engine: the user store in one database file in WAL mode with
// full sync, so a commit that returned is durable and readers see
// consistent snapshots while the server writes; a writer that meets another
// waits for it. Lookups use a read-only connection that creates nothing;
// the first write opens a writing one (and creates a missing store).
#ifndef QIRA_STORE_SQLITE_SQLITE_STORE_H_
#define QIRA_STORE_SQLITE_SQLITE_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "store/sqlite/handles.h"
#include "store/sqlite/open.h"
#include "store/interactive.h"
#include "store/store.h"

namespace qira::store::sqlite {

class SqliteTransaction;

class SqliteStore final : public UserStore, public InteractiveStore {
 public:
  // The store in the database file `path`; nothing is opened yet.
  SqliteStore(std::string path, int busy_wait_ms);
  // The same, with `options` (a long wait for the write lock told).
  SqliteStore(std::string path, OpenOptions options);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Status FindUser(std::string_view phone, UserRecord* record, bool* found) override;
  Status FindAlias(std::string_view alias, std::string* owner, bool* found) override;
  Status FindUsers(std::span<const std::string_view> phones,
                   std::span<FoundUser> out) override;
  Status BeginBatch(std::unique_ptr<BatchWriter>* out) override;
  InteractiveStore* interactive() override { return this; }
  Status BeginTransaction(std::unique_ptr<InteractiveTransaction>* out) override;
  Status CheckWriteAccess(bool create) override;
  Status NewWalk(std::unique_ptr<UserWalk>* out) override;
  Status BackUp(const char* destination, bool (*stop)(), bool* exists) override;
  Status Restore(const char* backup_file, bool (*stop)(), std::uint64_t* users,
                 std::string* note) override;
  Status Check(const ProblemSink& report, bool* exists) override;
  Status CheckIdentity() override;
  bool AfterImport() override;
  std::vector<std::string> LocalFiles() const override;

 private:
  friend class SqliteTransaction;

  // The cached statements of the connection in use.
  struct Statements {
    Statement select_user, insert_user, rewrite_user, store_user, delete_user;
    Statement select_alias, same_alias, insert_alias, store_alias, delete_alias;
    Statement begin, commit, savepoint, release, rollback_to;
  };

  // Makes the connection ready: kReady; kMissing (no store, and `create`
  // not asked); kFailed with `status`.
  FileState Connect(bool writing, bool create, Status* status);
  void Disconnect();
  // The statement in `slot`, prepared on first use; null with `status`.
  sqlite3_stmt* Cached(Statement& slot, const char* sql, Status* status);
  // Runs a cached statement that returns no row.
  Status Run(Statement& slot, const char* sql, const char* what);
  // Looks `key` up with a one-row statement; `row` stays on the row found.
  Status Find(Statement& slot, const char* sql, std::string_view key,
              bool* found, UserRecord* record, std::string* owner);
  // Checkpoints the log into the store and cuts it back, waiting only a
  // moment for readers, and the same moment for the store when it must be
  // opened. A store that stayed locked past a wait is not asked at all: a
  // run stopped by a locked store does not wait again.
  bool ShrinkLog();
  // ShrinkLog's work, with the waits it set.
  bool Checkpoint();

  std::string path_;
  OpenOptions options_;
  LockWait wait_;  // the connection's waits; outlives db_
  Database db_;
  bool read_only_ = false;
  bool in_transaction_ = false;
  Statements statements_;
};

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_SQLITE_STORE_H_
