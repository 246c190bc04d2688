// The store of a dry run of the import: it answers lookups as the store
// would after the writes of the lines run so far, and writes nothing. Reads
// go to the store it wraps (the library's lookups open the store read-only,
// create no store, and take no write lock); every write goes to an overlay in
// memory of the phone numbers and aliases the run has touched, which lookups
// consult before the store. Transactions and writes fail where the store
// would refuse them to this user (it may not write the store, or cannot
// make a missing one), so the run stops where the import would.
#ifndef QIRA_IMPORT_DRY_RUN_STORE_H_
#define QIRA_IMPORT_DRY_RUN_STORE_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/user_store.h"

namespace qira {

class DryRunStore final : public UserStore {
 public:
  // Reads through `store`, which must outlive this object. Only its
  // lookups, CheckWriteAccess, path(), status() and error() are called:
  // never a write, a transaction or a log checkpoint.
  explicit DryRunStore(UserStore& store) : store_(store) {}
  DryRunStore(const DryRunStore&) = delete;
  DryRunStore& operator=(const DryRunStore&) = delete;

  // A key the run has written is answered from the overlay; any other goes
  // to the store, and a lookup that fails there is kFailed with the store's
  // status() and error(). Keys compare with ASCII letters folded to one case.
  Lookup FindUserRecord(const char* phone, UserRecord* record) override;
  Lookup FindAlias(const char* alias, char* owner) override;

  // Writes into the overlay only, and succeed as the store's would: AddUser
  // is refused (QIRA_REFUSED) only for a text field that is not
  // NUL-terminated within its bytes; an empty alias or one over 50
  // characters links nothing. DeleteUser looks the user up first (kFailed
  // when that lookup fails). The first write that would reach the store
  // asks the store whether this user could write it (CheckWriteAccess, with
  // `create` for AddUser and AddAlias, which make a missing store); when
  // not, it fails with the store's status() and error(), and inside a
  // transaction loses it, as the store's write would.
  bool AddUser(const UserRecord& record) override;
  bool AddAlias(const char* alias, const char* phone) override;
  Lookup DeleteUser(const UserRecord& record) override;
  bool DeleteAlias(const char* alias) override;

  // Transactions and savepoints of the overlay: Rollback and
  // RollbackToSavepoint undo its changes exactly. The first Begin asks the
  // store whether this user could write it (CheckWriteAccess without
  // `create`), and fails as the store's Begin would when not. Begin inside a
  // transaction, or Commit, Rollback or Savepoint outside one, is refused
  // (QIRA_REFUSED) as the store refuses it. A lookup that failed inside a
  // transaction loses it, as in the store: Commit and RollbackToSavepoint
  // then fail with that lookup's status, and so does every other call
  // until Rollback; nothing of it is kept.
  bool Begin() override;
  bool Commit() override;
  void Rollback() override;
  bool Savepoint() override;
  bool ReleaseSavepoint() override;
  bool RollbackToSavepoint() override;
  bool TransactionIsOpen() override;

  // Does nothing: access is asked of the store where it matters, by the
  // transactions and writes above. Always true.
  bool CheckWriteAccess(bool create) override;
  // Does nothing: the store's log is never touched. Always true.
  bool ShrinkLog() override;

  // The wrapped store's path.
  const char* path() const override;
  int status() const override;
  const char* error() const override;

  // How many phone numbers and aliases the overlay holds (for tests).
  std::size_t touched_users() const { return users_.size(); }
  std::size_t touched_aliases() const { return aliases_.size(); }

 private:
  // A phone number the run has written: the record as written, or gone.
  struct UserEntry {
    bool present = false;
    std::string record;  // the UserRecord's bytes, trailing zeros cut
  };
  // An alias the run has written: its owner as written, or unlinked.
  struct AliasEntry {
    bool present = false;
    std::string owner;
  };
  // What one overlay change replaced, so a rollback can put it back.
  struct Undo {
    bool alias;         // which overlay: aliases_ or users_
    std::string key;
    bool existed;       // the key was in the overlay before the change
    UserEntry user;     // its entry then
    AliasEntry owner;
  };

  void SetUser(const std::string& key, UserEntry entry);
  void SetAlias(const std::string& key, AliasEntry entry);
  void UndoTo(std::size_t mark);
  // True, with the loss as status() and error(), when the open transaction
  // was lost: it takes no more calls.
  bool Lost();
  bool Succeed();
  bool Refuse(const char* why);
  // Whether the store would take a transaction's start (`create` false) or
  // a write that may make it (`create` true) from this user; asked of the
  // store until it once said yes. False with the store's failure taken.
  bool MayWrite(bool create);
  // Takes the wrapped store's failure; inside a transaction, loses it.
  void TakeFailure();
  // Passes on the answer of a lookup in the wrapped store, its failure
  // taken as TakeFailure does.
  Lookup FromStore(Lookup found);

  UserStore& store_;
  std::unordered_map<std::string, UserEntry> users_;    // by folded phone
  std::unordered_map<std::string, AliasEntry> aliases_;  // by folded alias
  std::vector<Undo> journal_;  // the open transaction's changes, in order
  bool in_transaction_ = false;
  bool transaction_lost_ = false;
  bool in_savepoint_ = false;
  std::size_t savepoint_mark_ = 0;
  bool may_begin_ = false;   // the store said a transaction could start
  bool may_create_ = false;  // the store said a write could make it
  int status_ = QIRA_OK;
  std::string error_;
  int lost_status_ = QIRA_OK;
  std::string lost_error_;
};

}  // namespace qira

#endif  // QIRA_IMPORT_DRY_RUN_STORE_H_
