// The one overlay in memory that a batch is decided against (BatchOverlay,
// store.h): the state of the keys it knows (each user as stored or
// written, or absent; each alias's link, or unlinked), with the batch's
// writes recorded on top as they are decided, and, when asked, the list of
// plain writes they come to, for an engine to write in few statements.
//
// Where the stored state of a key it does not know comes from is its
// owner's choice (StoredUser, StoredAlias): an engine preloads a batch's
// keys under its write lock (Know*), and a key not preloaded is a mistake;
// the dry run looks each key up when asked, without a lock, and keeps only
// the keys the run wrote, across its batches. A journal (StartJournal)
// lets a batch's writes be undone exactly.
#ifndef QIRA_STORE_MEMORY_OVERLAY_H_
#define QIRA_STORE_MEMORY_OVERLAY_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/status.h"
#include "store/store.h"
#include "store/temporary_keys.h"
#include "store/user_record.h"

namespace qira::store {

// A plain write that a decision came to: an add where the key is known to
// be free, a put (stored whole, or relinked) or a removal otherwise.
enum class WriteKind {
  kAddUser,      // store `record`, a user whose phone is known to be free
  kPutUser,      // store `record` in place of the whole record of its phone
  kDeleteUser,   // remove the user `key`, known to be there
  kAddAlias,     // link `key`, an alias known to be free, to `phone`
  kPutAlias,     // link `key` to `phone`, relinking it from its owner
  kDeleteAlias,  // remove the alias `key`, known to be linked
};

// One write; the texts are NUL-terminated, at most 50 bytes, and live as
// long as the overlay that listed it.
struct Write {
  WriteKind kind = WriteKind::kPutUser;
  const UserRecord* record = nullptr;  // the users' adds and puts
  const char* key = nullptr;           // the others
  const char* phone = nullptr;         // the aliases' adds and puts
};

class MemoryOverlay : public BatchOverlay {
 public:
  // `list_writes`: keep the list of writes (writes()); a dry run keeps none.
  explicit MemoryOverlay(bool list_writes) : list_writes_(list_writes) {}
  MemoryOverlay(const MemoryOverlay&) = delete;
  MemoryOverlay& operator=(const MemoryOverlay&) = delete;

  // The stored state of a key, known before any write: `record` (`owner`)
  // null when absent.
  void KnowUser(std::string_view phone, const UserRecord* record);
  void KnowAlias(std::string_view alias, const char* owner);

  Status FindUser(std::string_view phone, UserRecord* record, bool* found) override;
  Status FindAlias(std::string_view alias, std::string* owner, bool* found) override;
  Status InsertUser(const UserRecord& record, bool* inserted) override;
  Status PutUser(const UserRecord& record) override;
  Status RewriteUser(const UserRecord& record, bool* rewritten) override;
  Status RemoveUser(std::string_view phone, bool* removed) override;
  Status InsertAlias(std::string_view alias, std::string_view phone, bool* linked) override;
  Status PutAlias(std::string_view alias, std::string_view phone,
                  std::string* taken_from) override;
  Status RemoveAlias(std::string_view alias) override;

  // The writes decided so far, in order (empty unless `list_writes`).
  std::span<const Write> writes() const { return writes_; }

  // From now on every change of the state is journaled, until KeepJournal
  // (the changes stay) or UndoJournal (they are undone exactly).
  void StartJournal();
  void KeepJournal();
  void UndoJournal();

  // How many phone numbers and aliases the overlay knows in memory.
  std::size_t known_users() const { return users_.size(); }
  std::size_t known_aliases() const { return aliases_.size(); }

  // Moves the states of every key known in memory to `keys` (the first
  // call gives them; later calls move to the same), which are consulted
  // after memory and before the store from then on; memory is emptied. Only
  // between journals (no batch open) and without a list of writes. On
  // failure memory keeps what it knew: no state is lost.
  Status MoveKeysOut(std::unique_ptr<TemporaryKeys> keys);
  bool has_moved_keys() const { return moved_ != nullptr; }

 protected:
  // The stored state of a key the overlay does not know; the default fails:
  // the key was not looked up for the batch.
  virtual Status StoredUser(std::string_view phone, UserRecord* record, bool* found);
  virtual Status StoredAlias(std::string_view alias, std::string* owner, bool* found);
  // Whether a write may be made (`create`: one that may make a missing
  // store); a refusal fails the write. The default allows every write.
  virtual Status MayWrite(bool create);

 private:
  // A phone number's state: the record packed (texts cut at their NUL,
  // reserved areas only when not zero), or absent.
  struct UserEntry {
    bool present = false;
    std::string record;
  };
  // An alias's state: its owner, or unlinked. With a list of writes, its
  // spelling as stored follows the owner after a NUL (one text: the dry
  // run's overlay keeps no spelling and no more bytes per alias).
  struct AliasEntry {
    bool present = false;
    std::string link;
    std::string_view owner() const { return std::string_view(link.c_str()); }
    std::string_view alias() const {
      std::size_t end = owner().size();
      return end < link.size() ? std::string_view(link).substr(end + 1) : std::string_view();
    }
  };
  AliasEntry Linked(std::string_view alias, std::string_view owner) const;

  // What one change of the state replaced, so that it can be put back.
  struct Undo {
    bool alias;  // which map: aliases_ or users_
    std::string key;
    bool existed;  // the key was known before the change
    UserEntry user;
    AliasEntry link;
  };

  // The state of a key: the overlay's own entry, or `scratch` filled from
  // the store's state (StoredUser, StoredAlias); null on failure.
  const UserEntry* User(std::string_view phone, UserEntry* scratch, Status* status);
  const AliasEntry* Alias(std::string_view alias, AliasEntry* scratch, Status* status);
  void SetUser(const std::string& key, UserEntry entry);
  void SetAlias(const std::string& key, AliasEntry entry);
  // Stores `record` over `stored` (its phone's state): no write when it is
  // stored byte for byte already.
  void StoreUser(const std::string& key, const UserEntry& stored, const UserRecord& record);
  const char* Keep(std::string_view text);
  void List(WriteKind kind, const UserRecord* record, const char* key, const char* phone);

  // The state of a key moved out (MoveKeysOut); `found` false for none.
  Status MovedUser(const std::string& key, UserEntry* entry, bool* found);
  Status MovedAlias(const std::string& key, AliasEntry* entry, bool* found);

  bool list_writes_;
  std::unique_ptr<TemporaryKeys> moved_;
  // Keyed by the keys folded as the store compares them.
  std::unordered_map<std::string, UserEntry> users_;
  std::unordered_map<std::string, AliasEntry> aliases_;
  bool journaling_ = false;
  std::vector<Undo> journal_;
  std::size_t changes_ = 0;  // changes of the state so far
  // The user InsertUser stored last, which RemoveUser may undo exactly
  // while nothing changed since.
  struct LastInsert {
    std::string key;
    bool existed = false;
    UserEntry previous;
    std::size_t changes = 0;  // changes_ after the insert; 0: none
    std::size_t writes = 0;   // writes_.size() after it
  } last_insert_;
  std::deque<UserRecord> records_;  // what the writes point to
  std::deque<std::string> texts_;
  std::vector<Write> writes_;
};

}  // namespace qira::store

#endif  // QIRA_STORE_MEMORY_OVERLAY_H_
