// The dry run's store: lookups through the wrapped store, writes into an
// overlay with an undo journal for transactions and marks.
#include "import/dry_run_store.h"

#include <cstring>
#include <utility>

#include "platform/text.h"
#include "store/change_rules.h"

namespace qira {
namespace {

using store::Status;
using store::StatusCode;

constexpr char kTransactionAlreadyOpen[] = "dry run: a transaction is already open";
constexpr char kNoMark[] = "dry run: no mark is set";
constexpr char kMarkSet[] = "dry run: a mark is already set";
constexpr char kNoWalk[] = "dry run: the store is not walked";
constexpr char kNoCopy[] = "dry run: the store is not copied";
constexpr char kNoRestore[] = "dry run: the store is not restored";
constexpr char kNoCheck[] = "dry run: the store is not checked";

constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;

std::string KeyOf(std::string_view text) { return platform::FoldedKey(text); }

bool IsZero(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// A record in few bytes: its four texts each NUL-terminated, the two
// numbers, and the reserved areas only when they hold anything. The store
// keeps no byte after a text's NUL either.
std::string PackRecord(const UserRecord& record) {
  std::string packed;
  for (const char* text : {record.phone, record.alias, record.attr1, record.attr2}) {
    packed.append(text, strnlen(text, kTextMax)).push_back('\0');
  }
  packed.append(reinterpret_cast<const char*>(&record.value1), sizeof(record.value1));
  packed.append(reinterpret_cast<const char*>(&record.value2), sizeof(record.value2));
  if (!IsZero(record.reserved1, sizeof(record.reserved1)) ||
      !IsZero(record.reserved2, sizeof(record.reserved2))) {
    packed.append(reinterpret_cast<const char*>(record.reserved1),
                  sizeof(record.reserved1));
    packed.append(reinterpret_cast<const char*>(record.reserved2),
                  sizeof(record.reserved2));
  }
  return packed;
}

void UnpackRecord(const std::string& packed, UserRecord* record) {
  std::memset(record, 0, sizeof(*record));
  const char* at = packed.data();
  for (char* text : {record->phone, record->alias, record->attr1, record->attr2}) {
    std::size_t length = std::strlen(at);
    std::memcpy(text, at, length);
    at += length + 1;
  }
  std::memcpy(&record->value1, at, sizeof(record->value1));
  at += sizeof(record->value1);
  std::memcpy(&record->value2, at, sizeof(record->value2));
  at += sizeof(record->value2);
  if (at != packed.data() + packed.size()) {
    std::memcpy(record->reserved1, at, sizeof(record->reserved1));
    std::memcpy(record->reserved2, at + sizeof(record->reserved1),
                sizeof(record->reserved2));
  }
}

std::string_view TextOf(const char* field) {
  return std::string_view(field, strnlen(field, QIRA_TEXT_SIZE));
}

}  // namespace

// A transaction of the overlay. A lookup that fails in the store loses it,
// as in the store: every later call fails with that status, and nothing of
// it is kept.
class DryRunStore::Transaction final : public store::WriteTransaction {
 public:
  explicit Transaction(DryRunStore& store) : store_(store) {
    store_.in_transaction_ = true;
    store_.journal_.clear();
  }
  ~Transaction() override {
    if (!committed_) store_.UndoTo(0);
    store_.journal_.clear();
    store_.in_transaction_ = false;
  }

  Status FindUser(std::string_view phone, UserRecord* record, bool* found) override {
    if (!lost_.ok()) return lost_;
    return Keep(store_.FindUser(phone, record, found));
  }
  Status FindAlias(std::string_view alias, std::string* owner, bool* found) override {
    if (!lost_.ok()) return lost_;
    return Keep(store_.FindAlias(alias, owner, found));
  }
  Status InsertUser(const UserRecord& record, bool* inserted) override {
    UserRecord stored;
    bool found = false;
    Status status = FindUser(TextOf(record.phone), &stored, &found);
    *inserted = status.ok() && !found;
    if (*inserted && !MayWrite(true)) {
      *inserted = false;
      return lost_;
    }
    if (*inserted) {
      inserted_key_ = KeyOf(TextOf(record.phone));
      store_.SetUser(inserted_key_, UserEntry{true, PackRecord(record)});
      inserted_at_ = store_.journal_.size();
    }
    return status;
  }
  Status PutUser(const UserRecord& record) override {
    if (!lost_.ok() || !MayWrite(true)) return lost_;
    store_.SetUser(KeyOf(TextOf(record.phone)), UserEntry{true, PackRecord(record)});
    return lost_;
  }
  Status RewriteUser(const UserRecord& record, bool* rewritten) override {
    UserRecord stored;
    bool found = false;
    Status status = FindUser(TextOf(record.phone), &stored, &found);
    *rewritten = status.ok() && found && platform::EqualNoCase(stored.alias, record.alias);
    if (!*rewritten) return status;
    if (!MayWrite(true)) {
      *rewritten = false;
      return lost_;
    }
    store_.SetUser(KeyOf(TextOf(record.phone)), UserEntry{true, PackRecord(record)});
    return status;
  }
  Status RemoveUser(std::string_view phone, bool* removed) override {
    if (lost_.ok() && inserted_at_ != 0 && inserted_at_ == store_.journal_.size() &&
        KeyOf(phone) == inserted_key_) {
      // The user this transaction has just inserted: the insert is undone,
      // so the overlay keeps no trace of it.
      store_.UndoTo(inserted_at_ - 1);
      inserted_at_ = 0;
      *removed = true;
      return lost_;
    }
    UserRecord stored;
    Status status = FindUser(phone, &stored, removed);
    if (!status.ok() || !*removed) return status;
    if (!MayWrite(false)) {
      *removed = false;
      return lost_;
    }
    store_.SetUser(KeyOf(phone), UserEntry{});
    return status;
  }
  Status InsertAlias(std::string_view alias, std::string_view phone, bool* linked) override {
    std::string owner;
    bool found = false;
    Status status = FindAlias(alias, &owner, &found);
    *linked = status.ok() && !found;
    if (*linked && !MayWrite(true)) {
      *linked = false;
      return lost_;
    }
    if (*linked) store_.SetAlias(KeyOf(alias), AliasEntry{true, std::string(phone)});
    return status;
  }
  Status PutAlias(std::string_view alias, std::string_view phone,
                  std::string* taken_from) override {
    if (taken_from != nullptr) {
      // The owner before the write, as the store and the run so far have it.
      bool found = false;
      Status status = FindAlias(alias, taken_from, &found);
      if (!status.ok()) return status;
      if (!found || platform::EqualNoCase(*taken_from, phone)) taken_from->clear();
    }
    if (!lost_.ok() || !MayWrite(true)) return lost_;
    store_.SetAlias(KeyOf(alias), AliasEntry{true, std::string(phone)});
    return lost_;
  }
  Status RemoveAlias(std::string_view alias) override {
    // An alias that is not linked anywhere stays out of the overlay.
    std::string owner;
    bool found = false;
    Status status = FindAlias(alias, &owner, &found);
    if (!status.ok() || !found) return status;
    if (!MayWrite(false)) return lost_;
    store_.SetAlias(KeyOf(alias), AliasEntry{});
    return status;
  }
  Status Mark() override {
    if (marked_) return Status(StatusCode::kRefused, kMarkSet);
    if (!lost_.ok()) return lost_;
    marked_ = true;
    mark_ = store_.journal_.size();
    return lost_;
  }
  Status ReleaseMark() override {
    if (!marked_) return Status(StatusCode::kRefused, kNoMark);
    marked_ = false;
    return lost_;
  }
  Status UndoToMark() override {
    if (!marked_) return Status(StatusCode::kRefused, kNoMark);
    marked_ = false;
    if (!lost_.ok()) return lost_;
    store_.UndoTo(mark_);
    return lost_;
  }
  Status Commit() override {
    if (!lost_.ok()) return lost_;
    committed_ = true;
    return lost_;
  }

 private:
  // Whether the store would take this write from this user (see
  // DryRunStore::MayWrite); a refusal loses the transaction.
  bool MayWrite(bool create) {
    Status status = store_.MayWrite(create);
    if (!status.ok()) lost_ = status;
    return status.ok();
  }

  // Passes on a lookup's status; a failure loses the transaction.
  Status Keep(Status status) {
    if (!status.ok()) lost_ = status;
    return status;
  }

  DryRunStore& store_;
  Status lost_;
  bool committed_ = false;
  bool marked_ = false;
  std::size_t mark_ = 0;
  std::string inserted_key_;     // the user InsertUser inserted last,
  std::size_t inserted_at_ = 0;  // and the journal's size after it (0: none)
};

Status DryRunStore::FindUser(std::string_view phone, UserRecord* record, bool* found) {
  auto touched = users_.find(KeyOf(phone));
  if (touched == users_.end()) return store_.FindUser(phone, record, found);
  *found = touched->second.present;
  if (*found) UnpackRecord(touched->second.record, record);
  return Status::Ok();
}

Status DryRunStore::FindAlias(std::string_view alias, std::string* owner, bool* found) {
  auto touched = aliases_.find(KeyOf(alias));
  if (touched == aliases_.end()) return store_.FindAlias(alias, owner, found);
  *found = touched->second.present;
  if (*found) *owner = touched->second.owner;
  return Status::Ok();
}

Status DryRunStore::FindUsers(std::span<const std::string_view> phones,
                              std::span<store::FoundUser> out) {
  for (std::size_t i = 0; i < phones.size() && i < out.size(); ++i) {
    Status status = FindUser(phones[i], &out[i].record, &out[i].found);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

Status DryRunStore::Apply(std::span<const store::Change> changes,
                          const store::ApplyLimits& limits,
                          std::vector<store::ChangeOutcome>* outcomes) {
  outcomes->clear();
  // No lock is held: only a stop ends the batch early.
  store::ApplyLimits stop_only;
  stop_only.stop = limits.stop;
  std::unique_ptr<store::WriteTransaction> transaction;
  Status status = BeginWrite(&transaction);
  if (status.ok()) status = store::ApplyChanges(changes, stop_only, *transaction, outcomes);
  if (status.ok()) status = transaction->Commit();
  return status;
}

Status DryRunStore::BeginWrite(std::unique_ptr<store::WriteTransaction>* out) {
  if (in_transaction_) return Status(StatusCode::kRefused, kTransactionAlreadyOpen);
  Status status = MayWrite(false);
  if (!status.ok()) return status;
  *out = std::make_unique<Transaction>(*this);
  return Status::Ok();
}

Status DryRunStore::CheckWriteAccess(bool) { return Status::Ok(); }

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

void DryRunStore::SetUser(const std::string& key, UserEntry entry) {
  auto [at, inserted] = users_.try_emplace(key);
  if (in_transaction_) {
    journal_.push_back(Undo{false, key, !inserted, at->second, AliasEntry{}});
  }
  at->second = std::move(entry);
}

void DryRunStore::SetAlias(const std::string& key, AliasEntry entry) {
  auto [at, inserted] = aliases_.try_emplace(key);
  if (in_transaction_) {
    journal_.push_back(Undo{true, key, !inserted, UserEntry{}, at->second});
  }
  at->second = std::move(entry);
}

void DryRunStore::UndoTo(std::size_t mark) {
  while (journal_.size() > mark) {
    Undo& undo = journal_.back();
    if (undo.alias) {
      if (undo.existed) {
        aliases_[undo.key] = std::move(undo.owner);
      } else {
        aliases_.erase(undo.key);
      }
    } else if (undo.existed) {
      users_[undo.key] = std::move(undo.user);
    } else {
      users_.erase(undo.key);
    }
    journal_.pop_back();
  }
}

}  // namespace qira
