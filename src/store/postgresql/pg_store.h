// The user store kept in a PostgreSQL database, shared by servers on
// several machines. A store is three tables in the connection's current
// schema: `users` (one row per UserRecord, the reserved areas as bytea),
// `aliases` (alias -> owner's phone number) and `qira_store`, whose one row
// marks the schema as a user store of this version. Keys compare as the
// embedded store's do: ASCII letters without regard to case, every other
// byte as it is (unique indexes on lower(key COLLATE "C")). Texts cross the
// connection as single bytes (client_encoding LATIN1).
//
// Reading never creates the store; the first write transaction does, under
// the writers' lock. Every write transaction takes that lock (a
// transaction-scoped advisory lock on one fixed key) first, waiting at most
// the lock wait, so there is one writer at a time, whoever writes: this
// tool or the messaging server. Commits are durable when they return
// (synchronous_commit is never off inside them).
#ifndef QIRA_STORE_POSTGRESQL_PG_STORE_H_
#define QIRA_STORE_POSTGRESQL_PG_STORE_H_

#include <memory>
#include <span>
#include <vector>

#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_copy.h"
#include "store/postgresql/pg_handles.h"
#include "store/postgresql/pg_walk.h"
#include "store/postgresql/pg_writes.h"
#include "store/user_record.h"

namespace qira::postgresql {

enum class StoreState {
  kMissing,  // no store in the schema yet: no users, created by the first write
  kReady,    // a user store of this version
};

// One connection to the store's database. Move-free: held by pointer.
class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Connects with `options` and checks that the database can hold the
  // store's bytes (encoding UTF8, LATIN1 or SQL_ASCII) and that its schema
  // is a user store or holds nothing yet. OK fills `out`; otherwise the
  // status says why (unusable for an unreachable server, a refused login,
  // another encoding, someone else's tables).
  // With `repair`, as RepairMissingTables(true) before the first check.
  static Status Open(const Options& options, std::unique_ptr<Store>* out,
                     bool repair = false);

  // While set, a store whose mark says it is ours and that lacks some of
  // its own tables (SchemaState::kIncomplete) is taken as a store to
  // repair: it reads as missing, and DeleteEverything creates the missing
  // tables. For a restore only; every other use refuses such a store.
  void RepairMissingTables(bool repair) { repairs_ = repair; }
  // The tables that DeleteEverything made anew in the open or last
  // transaction; empty when none.
  const std::vector<std::string>& MadeTables() const { return made_tables_; }

  // Checks the schema again: kReady, kMissing, or a failure.
  Status CheckIdentity(StoreState* state);

  // Lookups of one key: `found` tells whether it is there. Inside a write
  // transaction they see its writes. `owner` has QIRA_TEXT_SIZE bytes.
  Status FindUser(const char* phone, UserRecord* record, bool* found);
  Status FindAlias(const char* alias, char* owner, bool* found);

  // Lookups of many keys in one round trip: `found` gets the stored users
  // (aliases) among `keys`, in no particular order, each once.
  Status FindUsers(std::span<const char* const> phones, std::vector<UserRecord>* found);
  Status FindAliases(std::span<const char* const> aliases, std::vector<AliasLink>* found);
  // Both at once: inside a write transaction, in one round trip.
  Status FindUsersAndAliases(std::span<const char* const> phones,
                             std::span<const char* const> aliases,
                             std::vector<UserRecord>* users, std::vector<AliasLink>* links);

  // Starts a write transaction: takes the writers' lock (waiting at most the
  // lock wait: busy after that). A store that is not there yet is created
  // by the transaction's first write that stores something (Apply), so a
  // transaction that only deletes, or writes nothing, creates none.
  // Nothing is stored until Commit. A wait of the options' long lock wait
  // is told through them, and the wait goes on for the rest of its time.
  Status Begin();

  // Applies `writes` in order inside the open transaction, in few round
  // trips, and sets changed[i] to whether writes[i] changed a row (for a
  // delete: whether there was one). A failure leaves the transaction
  // failed: nothing of it will be stored (the connection lost before the
  // commit: kIoError, nothing stored). Defined with the writes, in
  // pg_writes.cpp.
  Status Apply(std::span<const Write> writes, std::vector<bool>* changed);

  // Removes every user and alias inside the open transaction (DELETE, so
  // readers with older snapshots still see them), for a restore; a store
  // that is not there yet is created, so that a restore leaves a store
  // whatever the backup holds.
  Status DeleteEverything();

  // A point inside the open transaction that UndoToMark goes back to, so
  // that part of it can be dropped alone; one at a time. ReleaseMark keeps
  // the writes since. UndoToMark drops them, and a write refused since the
  // mark no longer fails the transaction; any other failure since (a lost
  // connection, a lock not had) keeps the transaction lost.
  Status Mark();
  Status ReleaseMark();
  Status UndoToMark();

  // Whether this role could write the store now, found without writing or
  // taking the lock: the store's tables may be read and written, or, with
  // `create`, a missing store could be created in the current schema. Fails
  // as a write would: unusable, with the missing right named.
  Status CheckWriteAccess(bool create);

  // Makes the transaction durable. A failure stored nothing, except
  // kUnknown: the connection was lost once COMMIT was sent, and the
  // transaction may be stored. The transaction is over either way.
  Status Commit();

  // Drops the open transaction, if any.
  void Rollback();

  // Opens a walk over every user in one snapshot (see Walk).
  Status OpenWalk(std::unique_ptr<Walk>* out);

  // The status of a connection to the server (for tests of lost connections).
  bool InTransaction() const { return in_transaction_; }

 private:
  // " (held by <application> from <address> for <n> s)": who holds the
  // writers' lock, as far as the role may see; "" when nobody is seen.
  std::string LockHolder();
  explicit Store(const Options& options);
  // Begin, waiting at most `lock_wait` for the writers' lock;
  // `*lock_timed_out` tells a wait that ran out from other failures.
  Status BeginWaiting(std::chrono::milliseconds lock_wait, bool* lock_timed_out);
  Status Connect();
  Status EnsureConnected();
  Status EnsureStore(bool* missing);
  Result Query(const char* sql, int count, const Oid* types, const char* const* values,
               const int* lengths, const int* formats);
  // The writes' steps (pg_writes.cpp): the statements prepared once per
  // connection, the groups applied in order, pipelined or copied, and a
  // connection given up when what was sent may never be answered.
  Status Prepare();
  Status ApplyGroups(std::span<const Write> writes, const std::vector<WriteGroup>& groups,
                     std::vector<bool>* changed);
  Status PipelineGroups(std::span<const Write> writes, std::span<const WriteGroup> groups,
                        std::vector<bool>* changed);
  Status CopyGroup(std::span<const Write> writes, const WriteGroup& group,
                   std::vector<bool>* changed);
  Status LoseConnection();
  Status FailTransaction(Status status);
  // Inside the open transaction, before `writes`: creates the store when
  // there is none yet, unless `writes` only delete; `*nothing_to_do` then
  // says that there is nothing to apply.
  Status CreateForWrites(std::span<const Write> writes, bool* nothing_to_do);
  // Creates the store inside the open transaction. REQUIRES: !ready_.
  Status CreateInTransaction();
  // Looks up many keys with `sql` (one text-array parameter) and reads each
  // row with `read_row` into `found`, in the order the query gives; an empty
  // `found` when the store or the keys are missing.
  template <typename Row>
  Status FindMany(const char* sql, std::span<const char* const> keys,
                  bool (*read_row)(const PGresult*, int, Row*), std::vector<Row>* found);

  Options options_;
  Connection connection_;
  bool prepared_ = false;
  bool ready_ = false;           // the schema was seen to be a user store
  bool in_transaction_ = false;  // Begin succeeded; neither Commit nor Rollback yet
  bool created_here_ = false;    // this transaction created the schema
  bool marked_ = false;          // a mark is open
  bool created_since_mark_ = false;  // the schema was created after the open mark
  Status transaction_failure_;   // why the open transaction can no longer commit
  bool repairs_ = false;         // RepairMissingTables
  std::vector<std::string> missing_tables_;  // of a kIncomplete store, when repairs_
  std::vector<std::string> made_tables_;  // MadeTables
};

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_STORE_H_
