// The one door to the user store: every read and write of users and aliases
// goes through UserStore, and each storage engine is an object that
// implements it (open_store.h chooses the engine, once, when the store is
// opened). The interface says nothing of files, logs or connections: what
// an engine needs for its own upkeep happens inside it, or in AfterImport.
//
// Keys (phone numbers, aliases) compare with ASCII letters folded to one
// case (platform/text.h) and nothing else: "5551É" and "5551é" are two keys.
// Every call that can fail returns a Status (status.h); "not found" is not a
// failure. A store that does not exist yet is an empty store: reading never
// creates it, the first write does.
//
// An object is used by one thread at a time.
#ifndef QIRA_STORE_STORE_H_
#define QIRA_STORE_STORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/status.h"
#include "store/user_record.h"

namespace qira::store {

// What one change of a batch asks for: the import's three commands.
enum class ChangeKind : char {
  kAdd = 'A',     // a new user; refused when the phone number or alias is taken
  kModify = 'M',  // the whole record replaced, or the user added
  kDelete = 'D',  // the user removed, with its alias
};

// One change. `record` is the whole record to store (add, modify) or names
// the user by its phone (delete; nothing else of it is read). Its texts are
// NUL-terminated within their fields.
struct Change {
  ChangeKind kind;
  UserRecord record;
};

// The changes of one batch, in order: each sees the changes before it.
class WriteBatch {
 public:
  void Add(const Change& change) { changes_.push_back(change); }
  void Clear() { changes_.clear(); }
  bool empty() const { return changes_.empty(); }
  std::size_t size() const { return changes_.size(); }
  const Change& operator[](std::size_t i) const { return changes_[i]; }
  std::span<const Change> changes() const { return changes_; }

 private:
  std::vector<Change> changes_;
};

// What one change came to. The rules that decide it are change_rules.h.
enum class ChangeResult : unsigned char {
  kAdded,       // add: stored, with its alias linked
  kUserExists,  // add: the phone number is taken; nothing changed
  kAliasInUse,  // add: the alias belongs to `other`; nothing changed
  kModified,    // modify: stored (added when missing), its alias linked;
                // `other` is the user the alias was taken from, if any
  kDeleted,     // delete: removed; `other` is its phone number as stored
  kNoSuchUser,  // delete: there is no such user; nothing changed
};

struct ChangeOutcome {
  ChangeResult result = ChangeResult::kAdded;
  std::string other;  // see ChangeResult
};

// When a batch ends early: an engine applies changes until the change
// during which `deadline` passes, or after which `stop` says so, is done
// (at least one change) and then commits what it applied. `deadline` bounds
// how long a batch holds the store's write lock; `stop` is how a stop asked
// for by the operator reaches a batch (null: none).
struct ApplyLimits {
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::time_point::max();
  bool (*stop)() = nullptr;
};

// A user looked up by phone number among many.
struct FoundUser {
  bool found = false;
  UserRecord record;  // the stored record when found
};

// The stored state of a batch's keys with the batch's own writes so far on
// top, which the change rules decide a batch against (DecideBatch in
// change_rules.h), and where what they decide is written. Lookups answer as
// the store would after the writes so far. The writes are the rules'
// vocabulary: the conditional ones (InsertUser, RewriteUser, InsertAlias)
// tell whether they took place, so an engine that carries them out at once
// learns from the write itself whether a key was there (the SQLite engine
// inserts first); an overlay in memory (memory_overlay.h) answers them from
// its state and keeps the list of plain writes they come to. After a call
// that fails, the batch is lost: nothing of it is stored.
class BatchOverlay {
 public:
  virtual ~BatchOverlay() = default;

  virtual Status FindUser(std::string_view phone, UserRecord* record,
                          bool* found) = 0;
  virtual Status FindAlias(std::string_view alias, std::string* owner,
                           bool* found) = 0;

  // Stores `record` as a new user: *inserted false, with nothing written,
  // when its phone number is taken.
  virtual Status InsertUser(const UserRecord& record, bool* inserted) = 0;
  // Stores `record` as a new user or in place of the whole stored record of
  // its phone number (whose spelling then becomes the record's).
  virtual Status PutUser(const UserRecord& record) = 0;
  // Stores `record` in place of the user of its phone number when that
  // user's stored alias is the record's alias (compared as keys are): the
  // common modify, which then unlinks no alias. *rewritten false, with
  // nothing written, when there is no such user or its alias differs.
  virtual Status RewriteUser(const UserRecord& record, bool* rewritten) = 0;
  // Removes the user `phone`: *removed false when there was none.
  virtual Status RemoveUser(std::string_view phone, bool* removed) = 0;
  // Links `alias` to `phone` when the alias is free (*linked true), or
  // leaves it to its owner (*linked false). REQUIRES: alias not empty.
  virtual Status InsertAlias(std::string_view alias, std::string_view phone,
                             bool* linked) = 0;
  // Links `alias` to `phone`, relinking it from any other user; the alias
  // and the phone number are stored as spelled here. `taken_from` (when not
  // null) gets the phone number of the other user it was linked to, as
  // stored, or is emptied when it was free or already this phone's (keys
  // compared as the store compares them). REQUIRES: not empty.
  virtual Status PutAlias(std::string_view alias, std::string_view phone,
                          std::string* taken_from) = 0;
  // Unlinks `alias`; an unknown one does nothing.
  virtual Status RemoveAlias(std::string_view alias) = 0;
};

// One batch's write transaction, as an engine gives it (UserStore::
// BeginBatch): the store's write lock is held from its start to its end.
// UserStore::Apply, common to every engine, runs it: look up, decide,
// write, and commit. Destroying it without a Commit that succeeded stores
// nothing.
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;

  // How many changes are looked up, decided and written at a time (the
  // memory of a part in flight); every part is in the one transaction.
  virtual std::size_t PartSize() const { return SIZE_MAX; }
  // False when no lock is held (a dry run): no deadline ends the batch.
  virtual bool HoldsLock() const { return true; }

  // The overlay that `changes` are decided against, with the stored state
  // of their keys looked up under the write lock: all at once, or as the
  // overlay is asked. Valid until the next LookUp.
  virtual Status LookUp(std::span<const Change> changes, BatchOverlay** overlay) = 0;
  // Writes what was decided against the overlay that LookUp gave (an
  // overlay that wrote as it was told leaves nothing).
  virtual Status Write() = 0;
  // Makes every write durable, all of them or none. On failure nothing is
  // stored, unless the status is kUnknown (MayBeStored()).
  virtual Status Commit() = 0;
};

class InteractiveStore;  // interactive.h

// Receives one problem that UserStore::Check found: one line of text
// without its line end, valid during the call only.
using ProblemSink = std::function<void(std::string_view line)>;

// A walk over the users of one snapshot in phone-number order, told apart
// from a walk that failed: Valid() false with status() ok at the end.
class UserWalk {
 public:
  virtual ~UserWalk() = default;
  virtual bool Valid() const = 0;
  // REQUIRES: Valid().
  virtual const UserRecord& record() const = 0;
  virtual void Next() = 0;
  // Back to the first user, in the same snapshot.
  virtual void Rewind() = 0;
  // Not ok when the walk ended because the store could not be read.
  virtual Status status() const = 0;
  // The number of users in the snapshot (walks the store: for progress).
  virtual Status Count(std::uint64_t* count) = 0;
};

class UserStore {
 public:
  virtual ~UserStore() = default;

  // Lookups of one key, each a short read of its own outside any
  // transaction: nothing is created and no write lock is taken.
  virtual Status FindUser(std::string_view phone, UserRecord* record,
                          bool* found) = 0;
  virtual Status FindAlias(std::string_view alias, std::string* owner,
                           bool* found) = 0;
  // Lookups of many phone numbers in one read: out[i] answers phones[i].
  // REQUIRES: out.size() == phones.size().
  virtual Status FindUsers(std::span<const std::string_view> phones,
                           std::span<FoundUser> out) = 0;

  // Applies `changes` (a WriteBatch's, or part of them) in one transaction
  // under the write lock, from the first lookup to the commit, and commits.
  // On success `outcomes` holds one outcome per change applied, in order:
  // all of them, or the first ones when `limits` ended the batch early (at
  // least one); those are durable. On failure nothing is stored, unless
  // the status MayBeStored(): `outcomes` then holds one outcome per change
  // that was in the transaction whose commit may have been stored (empty
  // when the engine cannot tell). After any other failure it is
  // meaningless. Common to every engine (change_rules.cpp): a BatchWriter
  // from BeginBatch looks the keys up, DecideBatch decides, the writer
  // writes and commits. A full disk gets one more try after the store's
  // upkeep (AfterImport), which may free room.
  Status Apply(std::span<const Change> changes, const ApplyLimits& limits,
               std::vector<ChangeOutcome>* outcomes);

  // The engine's side of Apply: starts one batch's write transaction,
  // taking the write lock now (waiting for other writers as the engine
  // does). A missing store is created at the first write, not here.
  virtual Status BeginBatch(std::unique_ptr<BatchWriter>* out) = 0;

  // The interactive transactions of the C interface (interactive.h), for
  // an engine that offers them; null otherwise.
  virtual InteractiveStore* interactive() { return nullptr; }

  // Whether this process could write the store now, found without writing,
  // creating anything or taking the write lock: as BeginBatch would find
  // the store (`create` false: a missing store passes) or as a first write
  // would (`create` true: a missing store passes when it could be made),
  // failing with what that call would fail with. A lock that another
  // writer holds is not seen.
  virtual Status CheckWriteAccess(bool create) = 0;

  // A walk over one snapshot of the users. A missing store gives an empty
  // walk.
  virtual Status NewWalk(std::unique_ptr<UserWalk>* out) = 0;

  // Copies the whole store, as one snapshot that holds up no writer, into
  // the place of `destination` (the path of a regular file or of nothing,
  // which is none of the store's files; a link there is replaced, not
  // followed). Whichever engine keeps the store, the copy is the embedded
  // store's file: it opens as an embedded store wherever it is put, and
  // every engine's Restore takes it.
  // It is made in a new file beside `destination` that the call creates
  // (never through a link; mode 0660 on POSIX), synced, put in the place of
  // `destination` in one step, and the directory is synced; new files of
  // earlier copies killed before they ended are removed first.
  // `stop` is how a stop asked for by the operator reaches the copy (null:
  // none); it is asked while the copy is written and once more just before
  // it is put in place.
  // *exists false (with ok): there is no store, nothing was written.
  // Failures: kNotCreated, the new file could not be created (the platform
  // layer's LastError() is the OS's reason); kRefused, the copy could not
  // be written, synced or put in place, or `stop` said to stop before it
  // was put in place (the reason says a stop signal arrived); kUnknown,
  // the copy is in place but its directory could not be synced (after a
  // crash, `destination` may be the old file again); any other failure: the
  // store could not be read. Except with kUnknown, `destination` is left as
  // it was and the new file is removed.
  virtual Status BackUp(const char* destination, bool (*stop)(), bool* exists) = 0;

  // Replaces the whole content of the store with the store kept in the file
  // `backup_file` (a copy that BackUp wrote), in one write transaction under
  // the write lock: a reader sees the old users or the new ones, never a
  // mix, and other writers wait for it as for any writer. The file is
  // checked first and only read: the engine's integrity check, and that it
  // is a store of this engine and version with exactly this version's
  // schema. A missing store is created (as a first write creates it).
  // `stop` is how a stop asked for by the operator reaches the restore
  // (null: none); it is asked once the file is checked, before the store
  // is changed, and by an engine that writes the rows in parts, between
  // them. `users` (may be null) receives the number of users restored.
  // Failures: kRefused, `backup_file` cannot be read, is damaged or is not
  // a store of this version (the reason names the backup, never the
  // store), or `stop` said to stop (the reason names the store and says a
  // stop signal arrived); the store was not touched, or nothing of the
  // backup is in it; any other status: the store could not be opened,
  // locked or written; nothing of the backup is in it.
  // A store that is damaged (an engine's file that is damaged or not a
  // database at all; tables of its own missing) is repaired by the restore
  // where the engine can: `note` (may be null) then receives one line that
  // says what was done, for standard error, whatever the status; it is
  // emptied otherwise. A damaged store that another process has open is
  // kBusy, with a reason that says to stop it.
  virtual Status Restore(const char* backup_file, bool (*stop)(), std::uint64_t* users,
                         std::string* note) = 0;

  // Checks the store within one read snapshot, without the write lock and
  // without writing anything, and hands each problem found to `report`,
  // one line each:
  //   "integrity: <the engine's message>"
  //   "alias <a>: owner <p> missing"
  //   "alias <a>: owner <p> names alias <b>"
  //   "user <p>: alias <a> not owned by <p>"
  //   "user <p>: same key as <q>", "alias <a>: same key as <b>"
  //   "user <p>: <field> longer than 50 characters"
  //   "user <p>: <field> out of range"
  //   "user <p>: <field> not a text", "alias <a>: <field> not a text"
  //   "user <p>: <field> holds a NUL byte", "alias <a>: <field> holds a NUL byte"
  //   "user <p>: reserved1 not a blob of 50 bytes" (reserved2: 250)
  // Control characters of the texts shown are replaced by '?'.
  // Ok: the check ran to its end; *exists false when there is no store
  // (nothing was reported). Otherwise the store could not be read.
  virtual Status Check(const ProblemSink& report, bool* exists) = 0;

  // Whether the store is one this tool may use: ok when it is missing or
  // ours; kUnusable, with the reason, when it is something else.
  virtual Status CheckIdentity() = 0;

  // Upkeep after a run of writes (for an engine with a log: cut it back),
  // waiting at most a moment and never failing the run. True when it was
  // done (or there was nothing to do); false when it was left undone: the
  // store was busy, could not be opened, or stayed locked past a wait
  // earlier (it is then not asked again).
  virtual bool AfterImport() = 0;

  // Files on this machine that hold the store, which no output of the tool
  // may replace and no input may be: for a store kept elsewhere, the file
  // that names it, if any.
  virtual std::vector<std::string> LocalFiles() const = 0;
};

}  // namespace qira::store

#endif  // QIRA_STORE_STORE_H_
