// The PostgreSQL engine behind the one door. A batch is decided in memory:
// its keys are looked up with one query each kind under the writers' lock
// into the overlay in memory (pg_batch.h), the shared change rules decide
// it there (UserStore::Apply), and its writes go to the store in a few
// statements. Each write of the C interface's interactive transaction is
// one write of Store::Apply.
#include "store/postgresql/pg_user_store.h"

#include <unordered_map>
#include <utility>

#include "platform/text.h"
#include "store/memory_overlay.h"
#include "store/postgresql/pg_backup.h"
#include "store/postgresql/pg_batch.h"
#include "store/postgresql/pg_restore.h"

namespace qira::postgresql {
namespace {

// An import's batch is decided and written this many changes at a time,
// all in its one transaction: the memory of a batch in flight (its overlay,
// the statements' arrays) stays that of this many records.
constexpr std::size_t kChangesPerPart = 5000;

// Adapts the Store's write transaction to the interactive interface. The first failure is kept,
// and every later call returns it without touching the store. That failure also ends the
// transaction, so the wrapper never rolls back twice.
class PostgresTransaction final : public store::InteractiveTransaction {
 public:
  explicit PostgresTransaction(Store& store) : store_(store) {}
  // Rolls back only a transaction that neither Commit nor a failure has already closed, so an
  // abandoned transaction stores nothing.
  ~PostgresTransaction() override {
    if (open_) store_.Rollback();
  }

  store::Status FindUser(std::string_view phone, UserRecord* record, bool* found) override {
    if (!failure_.ok()) return failure_;
    // Copies the view into a std::string because the store takes NUL-terminated keys; the copy
    // lives until the lookup returns.
    const std::string key(phone);
    return Check(store_.FindUser(key.c_str(), record, found));
  }
  store::Status FindAlias(std::string_view alias, std::string* owner, bool* found) override {
    if (!failure_.ok()) return failure_;
    const std::string key(alias);
    // The zeroed buffer has the QIRA_TEXT_SIZE bytes that Store::FindAlias requires, and `owner`
    // is assigned only when the alias was found.
    char buffer[QIRA_TEXT_SIZE] = {};
    store::Status status = Check(store_.FindAlias(key.c_str(), buffer, found));
    if (status.ok() && *found) *owner = buffer;
    return status;
  }
  store::Status PutUser(const UserRecord& record) override {
    Write write;
    write.kind = WriteKind::kPutUser;
    // The Write holds a pointer to the caller's record; this is sound because One applies it
    // before PutUser returns.
    write.record = &record;
    bool changed = false;
    return One(write, &changed);
  }
  store::Status RemoveUser(std::string_view phone, bool* removed) override {
    const std::string key(phone);
    Write write;
    write.kind = WriteKind::kDeleteUser;
    // `write.key` points into `key`, which must outlive the call to One; the same holds for
    // `owner` in PutAlias.
    write.key = key.c_str();
    return One(write, removed);
  }
  store::Status PutAlias(std::string_view alias, std::string_view phone) override {
    const std::string key(alias);
    const std::string owner(phone);
    Write write;
    write.kind = WriteKind::kPutAlias;
    write.key = key.c_str();
    write.phone = owner.c_str();
    bool changed = false;
    return One(write, &changed);
  }
  store::Status RemoveAlias(std::string_view alias) override {
    const std::string key(alias);
    Write write;
    write.kind = WriteKind::kDeleteAlias;
    write.key = key.c_str();
    bool changed = false;
    return One(write, &changed);
  }
  store::Status Mark() override {
    if (!failure_.ok()) return failure_;
    return Check(store_.Mark());
  }
  store::Status ReleaseMark() override {
    if (!failure_.ok()) return failure_;
    return Check(store_.ReleaseMark());
  }
  store::Status UndoToMark() override {
    if (!failure_.ok()) return failure_;
    return Check(store_.UndoToMark());
  }
  store::Status Commit() override {
    // open_ is cleared before committing, so a failed commit is not rolled back again by Check or
    // the destructor; Store::Commit ends the transaction either way.
    if (!failure_.ok()) return failure_;
    open_ = false;
    return Check(store_.Commit());
  }

 private:
  // Applies one write as a span of one. `changed` is taken from outcome[0], or false when Apply
  // gave no outcome, and is left untouched on failure.
  store::Status One(const Write& write, bool* changed) {
    if (!failure_.ok()) return failure_;
    std::vector<bool> outcome;
    store::Status status = Check(store_.Apply(std::span<const Write>(&write, 1), &outcome));
    if (status.ok()) *changed = !outcome.empty() && outcome[0];
    return status;
  }
  // After a failure the transaction is lost: every later call fails with it.
  store::Status Check(const Status& status) {
    // Latches the failure and rolls back the store's transaction at most once, guarded by open_.
    if (!status.ok()) {
      failure_ = status;
      if (open_) {
        store_.Rollback();
        open_ = false;
      }
    }
    return status;
  }

  Store& store_;
  // True from the start because BeginTransaction constructs this only after Store::Begin
  // succeeded.
  bool open_ = true;
  store::Status failure_;
};

// A batch's write transaction: each part's keys loaded into an overlay in
// memory, its writes applied in a few statements.
class PostgresBatch final : public store::BatchWriter {
 public:
  explicit PostgresBatch(Store& store) : store_(store) {}
  ~PostgresBatch() override {
    if (open_) store_.Rollback();
  }

  // open_ records whether Begin succeeded, which tells the destructor whether there is a
  // transaction to roll back.
  store::Status Begin() {
    store::Status status = store_.Begin();
    open_ = status.ok();
    return status;
  }
  std::size_t PartSize() const override { return kChangesPerPart; }
  // Gathers every change's phone and each non-empty alias, then loads them into a fresh overlay in
  // one lookup per kind. For example, three changes of which one has an alias give three phones
  // and one alias.
  store::Status LookUp(std::span<const store::Change> changes,
                       store::BatchOverlay** overlay) override {
    std::vector<const char*> phones;
    std::vector<const char*> aliases;
    phones.reserve(changes.size());
    for (const store::Change& change : changes) {
      phones.push_back(change.record.phone);
      if (change.record.alias[0] != '\0') aliases.push_back(change.record.alias);
    }
    // Replacing the overlay frees the previous part's, so memory holds one part at a time; the
    // returned pointer stays valid only until the next LookUp.
    overlay_ = std::make_unique<store::MemoryOverlay>(true);
    *overlay = overlay_.get();
    return LoadBatchKeys(store_, phones, aliases, overlay_.get());
  }
  // Needs a LookUp before it, since overlay_ is empty until then. The per-write `changed` flags
  // are not needed by a batch and are dropped.
  store::Status Write() override {
    std::vector<bool> changed;
    return store_.Apply(EngineWrites(overlay_->writes()), &changed);
  }
  store::Status Commit() override {
    // Cleared before committing so that the destructor never rolls back after a commit, whether it
    // failed or not.
    open_ = false;
    return store_.Commit();
  }

 private:
  Store& store_;
  bool open_ = false;
  std::unique_ptr<store::MemoryOverlay> overlay_;
};

// Forwards each call to the store's Walk.
class PostgresWalk final : public store::UserWalk {
 public:
  explicit PostgresWalk(std::unique_ptr<Walk> walk) : walk_(std::move(walk)) {}
  bool Valid() const override { return walk_->Valid(); }
  const UserRecord& record() const override { return walk_->record(); }
  void Next() override { walk_->Next(); }
  void Rewind() override { walk_->Rewind(); }
  store::Status status() const override { return walk_->status(); }
  // A failed count returns its own status; otherwise the walk's status is returned, so an error
  // the walk met while counting is not lost.
  store::Status Count(std::uint64_t* count) override {
    store::Status status = walk_->Count(count);
    return status.ok() ? walk_->status() : status;
  }

 private:
  std::unique_ptr<Walk> walk_;
};

}  // namespace

PostgresUserStore::PostgresUserStore(Options options) : options_(std::move(options)) {}

PostgresUserStore::~PostgresUserStore() = default;

// Connects lazily on first use. Since Open fills store_ only on success, a failed connect is tried
// again by the next call.
store::Status PostgresUserStore::Connected() {
  if (store_) return store::Status::Ok();
  return Store::Open(options_, &store_);
}

store::Status PostgresUserStore::FindUser(std::string_view phone, UserRecord* record,
                                          bool* found) {
  store::Status status = Connected();
  if (!status.ok()) return status;
  const std::string key(phone);
  return store_->FindUser(key.c_str(), record, found);
}

store::Status PostgresUserStore::FindAlias(std::string_view alias, std::string* owner,
                                           bool* found) {
  store::Status status = Connected();
  if (!status.ok()) return status;
  const std::string key(alias);
  char buffer[QIRA_TEXT_SIZE] = {};
  status = store_->FindAlias(key.c_str(), buffer, found);
  if (status.ok() && *found) *owner = buffer;
  return status;
}

// Store::FindUsers returns rows unordered and each once, so they are matched back by folded key.
// `out` must have one entry per phone, and a key repeated in `phones`, such as "A1" and "a1", gets
// the same record in both places.
store::Status PostgresUserStore::FindUsers(std::span<const std::string_view> phones,
                                           std::span<store::FoundUser> out) {
  store::Status status = Connected();
  if (!status.ok()) return status;
  std::vector<std::string> keys(phones.begin(), phones.end());
  std::vector<const char*> pointers;
  pointers.reserve(keys.size());
  for (const std::string& key : keys) pointers.push_back(key.c_str());
  std::vector<UserRecord> found;
  status = store_->FindUsers(pointers, &found);
  if (!status.ok()) return status;
  std::unordered_map<std::string, const UserRecord*> by_key;
  // Folding makes the map compare keys as the store does, with ASCII letters regardless of case.
  for (const UserRecord& record : found) by_key[platform::FoldedKey(record.phone)] = &record;
  for (std::size_t i = 0; i < phones.size(); ++i) {
    const auto it = by_key.find(platform::FoldedKey(phones[i]));
    out[i].found = it != by_key.end();
    if (out[i].found) out[i].record = *it->second;
  }
  return status;
}

// `out` is set only when Begin succeeded; otherwise the batch is destroyed with open_ false and
// rolls nothing back.
store::Status PostgresUserStore::BeginBatch(std::unique_ptr<store::BatchWriter>* out) {
  store::Status status = Connected();
  if (!status.ok()) return status;
  auto batch = std::make_unique<PostgresBatch>(*store_);
  status = batch->Begin();
  if (status.ok()) *out = std::move(batch);
  return status;
}

store::Status PostgresUserStore::BeginTransaction(
    std::unique_ptr<store::InteractiveTransaction>* out) {
  store::Status status = Connected();
  if (!status.ok()) return status;
  // Begin runs before the wrapper exists, so a wrapper is only ever made for an open transaction.
  status = store_->Begin();
  if (!status.ok()) return status;
  *out = std::make_unique<PostgresTransaction>(*store_);
  return status;
}

store::Status PostgresUserStore::CheckWriteAccess(bool create) {
  store::Status status = Connected();
  if (!status.ok()) return status;
  return store_->CheckWriteAccess(create);
}

store::Status PostgresUserStore::NewWalk(std::unique_ptr<store::UserWalk>* out) {
  store::Status status = Connected();
  if (!status.ok()) return status;
  std::unique_ptr<Walk> walk;
  status = store_->OpenWalk(&walk);
  if (!status.ok()) return status;
  *out = std::make_unique<PostgresWalk>(std::move(walk));
  return status;
}

store::Status PostgresUserStore::BackUp(const char* destination, bool (*stop)(),
                                        bool* exists) {
  *exists = false;
  store::Status status = Connected();
  if (!status.ok()) return status;
  return BackUpStore(*store_, options_.label, destination, stop, exists);
}

store::Status PostgresUserStore::Restore(const char* backup_file, bool (*stop)(),
                                         std::uint64_t* users, std::string* note) {
  // A store of ours with tables missing is repaired by this call alone.
  struct Repairing {
    std::unique_ptr<Store>& store;
    ~Repairing() {
      if (store) store->RepairMissingTables(false);
    }
  } repairing{store_};
  return RestoreFromBackup(
      backup_file, options_.label, stop,
      [this](Store** store) {
        // Reuses an open connection; otherwise opens one already in repair mode, so that the first
        // schema check accepts a store that lacks tables.
        store::Status status = store_ ? store::Status::Ok() : Store::Open(options_, &store_, true);
        if (status.ok()) {
          store_->RepairMissingTables(true);
          *store = store_.get();
        }
        return status;
      },
      users, note);
}

store::Status PostgresUserStore::Check(const store::ProblemSink& report, bool* exists) {
  *exists = false;
  store::Status status = Connected();
  if (!status.ok()) return status;
  // One REPEATABLE READ READ ONLY snapshot, on a connection of its own,
  // without the writers' lock.
  std::unique_ptr<Walk> walk;
  status = store_->OpenWalk(&walk);
  if (!status.ok()) return status;
  // A store that is not there yet has nothing to check, so the call succeeds with `exists` left
  // false.
  if (walk->missing()) return store::Status::Ok();
  *exists = true;
  return walk->Check(report);
}

std::vector<std::string> PostgresUserStore::LocalFiles() const {
  // The configuration file, when one is set, is the only local file this engine uses.
  if (options_.config_file.empty()) return {};
  return {options_.config_file};
}

store::Status PostgresUserStore::CheckIdentity() {
  store::Status status = Connected();
  if (!status.ok()) return status;
  StoreState state;
  // The state is discarded: both kReady and kMissing succeed, and only a failure is reported.
  return store_->CheckIdentity(&state);
}

}  // namespace qira::postgresql
