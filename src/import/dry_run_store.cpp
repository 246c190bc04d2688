// The dry run's store: lookups through the wrapped store, writes into the
// overlay in memory, whose journal undoes a batch that fails.
#include "import/dry_run_store.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "store/temporary_keys.h"

namespace qira {
namespace {

using store::Status;
using store::StatusCode;

// Read only by tests: a smaller bound of keys in memory.
constexpr char kKeysInMemoryVariable[] = "QIRA_TEST_DRY_RUN_KEYS_IN_MEMORY";
// The smallest cache, under a test's bound: the file is made soon.
constexpr std::size_t kTestCacheKib = 1;
// Reasons given with kRefused for the calls a dry run does not serve.
constexpr char kBatchAlreadyOpen[] = "dry run: a batch is already open";
constexpr char kNoWalk[] = "dry run: the store is not walked";
constexpr char kNoCopy[] = "dry run: the store is not copied";
constexpr char kNoRestore[] = "dry run: the store is not restored";
constexpr char kNoCheck[] = "dry run: the store is not checked";

}  // namespace

// A batch of the overlay: its changes are undone exactly unless it commits.
class DryRunStore::Batch final : public store::BatchWriter {
 public:
  // Opening a batch marks the store busy, so BeginBatch refuses a second, and starts the overlay's
  // journal of changes.
  explicit Batch(DryRunStore& store) : store_(store) {
    store_.in_batch_ = true;
    store_.overlay_.StartJournal();
  }
  // Without Commit every journaled change is undone; in_batch_ is cleared either way, so the next
  // BeginBatch can open.
  ~Batch() override {
    if (!committed_) store_.overlay_.UndoJournal();
    store_.in_batch_ = false;
  }
  bool HoldsLock() const override { return false; }
  // Every change is looked up in the one overlay, so the span of changes is not needed.
  Status LookUp(std::span<const store::Change>, store::BatchOverlay** overlay) override {
    *overlay = &store_.overlay_;
    return Status::Ok();
  }
  // Nothing to write: the changes already sit in the overlay.
  Status Write() override { return Status::Ok(); }
  // The journal's changes are kept, and committed_ stops the destructor undoing them.
  Status Commit() override {
    store_.overlay_.KeepJournal();
    committed_ = true;
    return Status::Ok();
  }

 private:
  DryRunStore& store_;
  bool committed_ = false;
};

// The overlay's fallback for a key it does not know: the wrapped store's one-key lookup.
Status DryRunStore::Overlay::StoredUser(std::string_view phone, UserRecord* record,
                                        bool* found) {
  return store_.store_.FindUser(phone, record, found);
}

Status DryRunStore::Overlay::StoredAlias(std::string_view alias, std::string* owner,
                                         bool* found) {
  return store_.store_.FindAlias(alias, owner, found);
}

Status DryRunStore::FindUser(std::string_view phone, UserRecord* record, bool* found) {
  return overlay_.FindUser(phone, record, found);
}

Status DryRunStore::FindAlias(std::string_view alias, std::string* owner, bool* found) {
  return overlay_.FindAlias(alias, owner, found);
}

// One lookup per phone through the overlay, up to the shorter span; the first failure is returned,
// with earlier entries already filled.
Status DryRunStore::FindUsers(std::span<const std::string_view> phones,
                              std::span<store::FoundUser> out) {
  for (std::size_t i = 0; i < phones.size() && i < out.size(); ++i) {
    Status status = FindUser(phones[i], &out[i].record, &out[i].found);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

// Order: a nested batch is refused, then write access is asked (without `create`), then keys move
// out if memory is full.
Status DryRunStore::BeginBatch(std::unique_ptr<store::BatchWriter>* out) {
  if (in_batch_) return Status(StatusCode::kRefused, kBatchAlreadyOpen);
  Status status = MayWrite(false);
  if (status.ok()) status = MoveKeysIfFull();
  if (!status.ok()) return status;
  *out = std::make_unique<Batch>(*this);
  return Status::Ok();
}

// An empty value, one with trailing characters or zero gives kKeysInMemory: "500" gives 500,
// "500x" gives 100000.
std::size_t DryRunStore::KeysInMemory() {
  const char* value = std::getenv(kKeysInMemoryVariable);
  if (value == nullptr || *value == '\0') return kKeysInMemory;
  char* end = nullptr;
  const unsigned long long keys = std::strtoull(value, &end, 10);
  if (*end != '\0' || keys == 0) return kKeysInMemory;
  return static_cast<std::size_t>(keys);
}

Status DryRunStore::MoveKeysIfFull() {
  // Users and aliases count together: with the bound 100000, 60000 users and 40000 aliases start a
  // move.
  if (overlay_.known_users() + overlay_.known_aliases() < keys_in_memory_) return Status::Ok();
  std::unique_ptr<store::TemporaryKeys> keys;
  // The temporary database is opened only on the first move, with the smallest cache under a
  // test's bound; later moves pass an empty pointer.
  if (!overlay_.has_moved_keys()) {
    const bool test_bound = keys_in_memory_ != kKeysInMemory;
    Status status =
        store::OpenTemporaryKeys(test_bound ? kTestCacheKib : kTemporaryCacheKib, &keys);
    if (!status.ok()) return status;
  }
  return overlay_.MoveKeysOut(std::move(keys));
}

Status DryRunStore::CheckWriteAccess(bool) { return Status::Ok(); }

// Once the store has granted an access it is not asked again; a refusal is kept and returned on
// each later call.
Status DryRunStore::MayWrite(bool create) {
  if (create ? may_create_ : may_begin_) return Status::Ok();
  // A refusal stands for the run, as the import's own would.
  Status& refused = create ? create_refused_ : begin_refused_;
  if (!refused.ok()) return refused;
  Status status = store_.CheckWriteAccess(create);
  if (!status.ok()) {
    refused = status;
    return status;
  }
  // A store that takes a write that may make it takes a transaction too.
  may_begin_ = true;
  // A granted `create` also grants a transaction's start, but not the other way round.
  may_create_ = may_create_ || create;
  return status;
}

Status DryRunStore::NewWalk(std::unique_ptr<store::UserWalk>*) {
  return Status(StatusCode::kRefused, kNoWalk);
}

Status DryRunStore::BackUp(const char*, bool (*)(), bool* exists) {
  *exists = false;
  return Status(StatusCode::kRefused, kNoCopy);
}

Status DryRunStore::Restore(const char*, bool (*)(), std::uint64_t* users,
                            std::string* note) {
  // The counts and note are cleared when given, so a caller sees no users restored.
  if (users != nullptr) *users = 0;
  if (note != nullptr) note->clear();
  return Status(StatusCode::kRefused, kNoRestore);
}

Status DryRunStore::Check(const store::ProblemSink&, bool* exists) {
  *exists = false;
  return Status(StatusCode::kRefused, kNoCheck);
}

Status DryRunStore::CheckIdentity() { return store_.CheckIdentity(); }

std::vector<std::string> DryRunStore::LocalFiles() const { return store_.LocalFiles(); }

}  // namespace qira
