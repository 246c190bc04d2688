// The store of a dry run of the import: it answers as the store would after
// the writes of the lines run so far, and writes nothing. Reads go to the
// store it wraps (one-key lookups, which open the store read-only, create
// no store and take no write lock); every write goes to an overlay in memory
// of the phone numbers and aliases the run has touched (the store's one
// overlay in memory, store/memory_overlay.h, whose keys are looked up in the
// store as they are asked and kept across batches only once written), which
// lookups consult before the store; beyond kKeysInMemory keys, the
// overlay's keys move to a temporary database (store/temporary_keys.h), so
// memory stays bounded. Batches and writes fail where the store
// would refuse them to this user (it may not write the store, or cannot
// make a missing one), so the run stops where the import would. Its
// batches are decided by the same common Apply and change rules
// (store/change_rules.h) as every engine's, so a dry run's results are the
// import's.
#ifndef QIRA_IMPORT_DRY_RUN_STORE_H_
#define QIRA_IMPORT_DRY_RUN_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/memory_overlay.h"
#include "store/store.h"

namespace qira {

class DryRunStore final : public store::UserStore {
 public:
  // Reads through `store`, which must outlive this object. Only its one-key
  // lookups, CheckWriteAccess and LocalFiles() are called: never a write, a
  // transaction or its upkeep.
  // `keys_in_memory`: once the overlay holds that many keys at a batch's
  // start, they move to a temporary database (store/temporary_keys.h), and
  // so each time memory fills again; kKeysInMemory unless a test sets
  // another bound (KeysInMemory()).
  explicit DryRunStore(store::UserStore& store, std::size_t keys_in_memory = KeysInMemory())
      : store_(store), keys_in_memory_(keys_in_memory == 0 ? 1 : keys_in_memory) {}
  DryRunStore(const DryRunStore&) = delete;
  DryRunStore& operator=(const DryRunStore&) = delete;

  // A key the run has written is answered from the overlay; any other goes
  // to the store, and a lookup that fails there fails with its status.
  store::Status FindUser(std::string_view phone, UserRecord* record,
                         bool* found) override;
  store::Status FindAlias(std::string_view alias, std::string* owner,
                          bool* found) override;
  store::Status FindUsers(std::span<const std::string_view> phones,
                          std::span<store::FoundUser> out) override;

  // A batch of the overlay: Apply's changes go to the overlay, all of them
  // or (on failure, after a lookup in the store failed, or a write the
  // store would refuse this user) none, undone exactly. Only a stop ends a
  // batch early: no lock is held. One at a time. The first asks the store
  // whether this user could write it (CheckWriteAccess without `create`),
  // and fails as the store's would when not; so does the first write that
  // would reach the store (with `create` for the writes that make a
  // missing store).
  store::Status BeginBatch(std::unique_ptr<store::BatchWriter>* out) override;
  // Ok: access is asked of the store where it matters, as above.
  store::Status CheckWriteAccess(bool create) override;

  // A dry run neither walks, copies, restores nor checks the store:
  // kRefused.
  store::Status NewWalk(std::unique_ptr<store::UserWalk>* out) override;
  store::Status BackUp(const char* destination, bool (*stop)(), bool* exists) override;
  store::Status Restore(const char* backup_file, bool (*stop)(), std::uint64_t* users,
                        std::string* note) override;
  store::Status Check(const store::ProblemSink& report, bool* exists) override;
  // The wrapped store's.
  store::Status CheckIdentity() override;
  std::vector<std::string> LocalFiles() const override;
  // Does nothing: the store is never touched.
  bool AfterImport() override { return true; }

  // How many keys the overlay keeps in memory before they move out, and the
  // temporary database's cache (KiB).
  static constexpr std::size_t kKeysInMemory = 100000;
  static constexpr std::size_t kTemporaryCacheKib = 2048;
  // For tests only: the bound set by the environment variable
  // QIRA_TEST_DRY_RUN_KEYS_IN_MEMORY (which also makes the temporary
  // database's cache its smallest, so that it makes its file), else
  // kKeysInMemory.
  static std::size_t KeysInMemory();

  // How many phone numbers and aliases the overlay holds in memory, and
  // whether keys moved to the temporary database (for tests).
  std::size_t touched_users() const { return overlay_.known_users(); }
  std::size_t touched_aliases() const { return overlay_.known_aliases(); }
  bool moved_keys() const { return overlay_.has_moved_keys(); }

 private:
  class Batch;

  // The overlay: a key it does not know is looked up in the store, and each
  // write asks whether the store would take it (MayWrite).
  class Overlay final : public store::MemoryOverlay {
   public:
    explicit Overlay(DryRunStore& store) : MemoryOverlay(false), store_(store) {}

   protected:
    store::Status StoredUser(std::string_view phone, UserRecord* record, bool* found) override;
    store::Status StoredAlias(std::string_view alias, std::string* owner, bool* found) override;
    store::Status MayWrite(bool create) override { return store_.MayWrite(create); }

   private:
    DryRunStore& store_;
  };

  // Whether the store would take a transaction's start (`create` false) or
  // a write that may make it (`create` true) from this user; asked of the
  // store until it once answered.
  store::Status MayWrite(bool create);

  // Moves the overlay's keys out once memory holds keys_in_memory_ of them.
  store::Status MoveKeysIfFull();

  store::UserStore& store_;
  std::size_t keys_in_memory_;
  Overlay overlay_{*this};
  bool in_batch_ = false;
  bool may_begin_ = false;   // the store said a transaction could start
  bool may_create_ = false;  // the store said a write could make it
  store::Status begin_refused_;   // the store refused a transaction's start
  store::Status create_refused_;  // the store refused a write that makes it
};

}  // namespace qira

#endif  // QIRA_IMPORT_DRY_RUN_STORE_H_
