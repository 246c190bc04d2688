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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/postgresql/pg_handles.h"
#include "store/postgresql/pg_status.h"
#include "vuraded/vuraded.h"

namespace qira::postgresql {

// How long a writer waits for the writers' lock: as long as the embedded
// store's writers wait for theirs.
inline constexpr std::chrono::milliseconds kLockWait{30000};
// Aliases read per round trip by Walk::NextAliases.
inline constexpr int kWalkChunkRows = 1000;

struct Options {
  std::string conninfo;  // a libpq connection string: key=value words or a URI
  std::string label;     // names the store in reasons (the file that chose it)
  // The file on this machine that names the store (QIRAUSERS.CONF), which
  // no output may replace; empty when none does.
  std::string config_file;
  std::chrono::milliseconds lock_wait = kLockWait;
  // Called once in a wait for the writers' lock that has lasted
  // `long_lock_wait_after` and goes on (null: nothing is told).
  std::function<void()> long_lock_wait;
  std::chrono::milliseconds long_lock_wait_after{0};
};

// What a connection string says, before any connection is tried.
struct ConninfoCheck {
  bool valid = false;         // libpq can read it
  bool has_password = false;  // it holds a password
  std::string error;          // !valid: libpq's words, one line
};
ConninfoCheck CheckConninfo(const std::string& conninfo);

enum class StoreState {
  kMissing,  // no store in the schema yet: no users, created by the first write
  kReady,    // a user store of this version
};

// An alias and the phone number of its owner, as stored.
struct AliasLink {
  char alias[QIRA_TEXT_SIZE];
  char phone[QIRA_TEXT_SIZE];
};

// What a write does; Apply's `changed` tells what it came to.
enum class WriteKind {
  kPutUser,      // store `record`, a new user or in place of the whole record
                 // (whose phone's spelling becomes the record's)
  kInsertUser,   // store `record` as a new user; unchanged when the phone is taken
  kAddUser,      // store `record` as a new user whose phone is known to be
                 // free (a lookup under the lock said so): the fastest write;
                 // a taken phone fails the transaction (refused)
  kPutAlias,     // link `key` (an alias) to `phone`, relinking it if linked
  kInsertAlias,  // link `key` to `phone`; unchanged when the alias is taken
  kAddAlias,     // link `key`, known to be free, to `phone` (as kAddUser)
  kDeleteUser,   // remove the user `key` (a phone number); unchanged when none
  kDeleteAlias,  // remove the alias `key`; unchanged when none
};

// One write of a batch. The texts are NUL-terminated, at most 50 bytes
// (the record's fields within their 51 bytes); they must live until Apply
// returns.
struct Write {
  WriteKind kind = WriteKind::kPutUser;
  const UserRecord* record = nullptr;  // kPutUser, kInsertUser, kAddUser
  const char* key = nullptr;           // the others
  const char* phone = nullptr;         // kPutAlias, kInsertAlias, kAddAlias
};

// Writes of one kind whose keys are distinct (ASCII case folded), applied
// by one statement: indexes into a batch's writes, in order.
struct WriteGroup {
  WriteKind kind;
  std::vector<std::size_t> writes;
};

// Splits `writes` into groups that, run in order, do what the writes do run
// one by one: every write of a key comes in a later group than the writes
// of that key before it (writes of users and of aliases never touch each
// other), and each write joins the earliest group that allows. A batch of
// one kind of write on distinct keys is one group.
std::vector<WriteGroup> GroupWrites(std::span<const Write> writes);

class Walk;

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
  static Status Open(const Options& options, std::unique_ptr<Store>* out);

  // Checks the schema again: kReady, kMissing, or a failure.
  Status CheckIdentity(StoreState* state);

  // Lookups of one key: `found` tells whether it is there. Inside a write
  // transaction they see its writes. `owner` has QIRA_OWNER_SIZE bytes.
  Status FindUser(const char* phone, UserRecord* record, bool* found);
  Status FindAlias(const char* alias, char* owner, bool* found);

  // Lookups of many keys in one round trip: `found` gets the stored users
  // (aliases) among `keys`, in no particular order, each once.
  Status FindUsers(std::span<const char* const> phones, std::vector<UserRecord>* found);
  Status FindAliases(std::span<const char* const> aliases, std::vector<AliasLink>* found);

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
  // commit: QIRA_IOERR, nothing stored).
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
  // QIRA_UNKNOWN: the connection was lost once COMMIT was sent, and the
  // transaction may be stored. The transaction is over either way.
  Status Commit();

  // Drops the open transaction, if any.
  void Rollback();

  // Opens a walk over every user in one snapshot (see Walk).
  Status OpenWalk(std::unique_ptr<Walk>* out);

  // The status of a connection to the server (for tests of lost connections).
  bool InTransaction() const { return in_transaction_; }

 private:
  explicit Store(const Options& options);
  // Begin, waiting at most `lock_wait` for the writers' lock;
  // `*lock_timed_out` tells a wait that ran out from other failures.
  Status BeginWaiting(std::chrono::milliseconds lock_wait, bool* lock_timed_out);
  Status Connect();
  Status EnsureConnected();
  Status EnsureStore(bool* missing);
  Result Query(const char* sql, int count, const Oid* types, const char* const* values,
               const int* lengths, const int* formats);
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
};

// A walk over every user of one snapshot (REPEATABLE READ, READ ONLY, on a
// connection of its own) in the embedded store's key order: phone numbers
// with ASCII letters folded to lower case, then byte by byte. The users
// stream in one binary COPY, a row at a time; Count, NextAliases and Check
// run on a second connection that shares the snapshot, opened when first
// needed. Memory stays that of one row, whatever the store holds.
class Walk {
 public:
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // True while record() holds a user; false at the end and after a failure.
  bool Valid() const { return valid_; }
  // The current user. REQUIRES: Valid().
  const UserRecord& record() const { return record_; }
  // Moves to the next user.
  void Next();
  // Goes back to the first user of the same snapshot.
  void Rewind();
  // OK while the walk goes on and once it ended; a failure when it stopped
  // because the store could not be read.
  const Status& status() const { return status_; }
  // Sets `count` to the number of users in the snapshot; 0 and the
  // failure when it cannot be told (the walk over the users goes on).
  Status Count(std::uint64_t* count);
  // Reads the snapshot's next aliases (at most kWalkChunkRows, in key
  // order) into `chunk`, for a copy of the whole store; an empty chunk once
  // all were read. Independent of the walk over the users.
  Status NextAliases(std::vector<AliasLink>* chunk);
  // True when there is no store yet (the walk is empty).
  bool missing() const { return missing_; }
  // The store check (pg_check.h) in this walk's snapshot, independent of
  // the walk over the users.
  Status Check(const std::function<void(std::string_view)>& report);

 private:
  friend class Store;
  Walk() = default;
  Status Start(const Options& options);
  void StartCopy();
  void FinishCopy(bool end_mark);
  void SkipRestOfCopy();
  Status SideConnection(PGconn** out);
  void Fail(PGconn* connection, const PGresult* result, const char* what);

  Options options_;
  Connection connection_;  // the users' COPY
  Connection side_;        // the same snapshot, for everything else
  std::string snapshot_;   // the snapshot's name, for the side connection
  bool valid_ = false;
  bool copying_ = false;       // the users' COPY has rows or its end to give
  bool header_read_ = false;   // the COPY's header came
  bool trailer_read_ = false;  // the COPY's end mark came
  bool missing_ = false;       // no store yet: no users
  bool aliases_open_ = false;  // the aliases' cursor is declared
  UserRecord record_ = {};
  Status status_;
};

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_STORE_H_
