// The dry run's store: lookups through the wrapped store, writes into an
// overlay with an undo journal for transactions and savepoints.
#include "import/dry_run_store.h"

#include <cstring>
#include <utility>

namespace qira {
namespace {

constexpr char kTransactionAlreadyOpen[] = "dry run: a transaction is already open";
constexpr char kNoTransaction[] = "dry run: no transaction is open";
constexpr char kNoSavepoint[] = "dry run: no transaction, or a savepoint is open";
constexpr char kSavepointNotOpen[] = "dry run: no savepoint is open";
constexpr char kTextNotTerminated[] =
    "dry run: a text field of the record is not NUL-terminated";

constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;

// The key of a phone number or alias: ASCII letters folded to lower case,
// as the store compares them.
std::string KeyOf(const char* text) {
  std::string key(text);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Whether `text` fits a text field: at most 50 characters.
bool FitsTextField(const char* text) {
  return std::memchr(text, '\0', QIRA_TEXT_SIZE) != nullptr;
}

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

}  // namespace

Lookup DryRunStore::FromStore(Lookup found) {
  if (found == Lookup::kFailed) {
    TakeFailure();
  } else {
    Succeed();
  }
  return found;
}

Lookup DryRunStore::FindUserRecord(const char* phone, UserRecord* record) {
  if (Lost()) return Lookup::kFailed;
  auto touched = users_.find(KeyOf(phone));
  if (touched == users_.end()) {
    return FromStore(store_.FindUserRecord(phone, record));
  }
  Succeed();
  if (!touched->second.present) return Lookup::kNotFound;
  UnpackRecord(touched->second.record, record);
  return Lookup::kFound;
}

Lookup DryRunStore::FindAlias(const char* alias, char* owner) {
  if (Lost()) return Lookup::kFailed;
  auto touched = aliases_.find(KeyOf(alias));
  if (touched == aliases_.end()) {
    return FromStore(store_.FindAlias(alias, owner));
  }
  Succeed();
  if (!touched->second.present) return Lookup::kNotFound;
  std::memcpy(owner, touched->second.owner.c_str(), touched->second.owner.size() + 1);
  return Lookup::kFound;
}

bool DryRunStore::AddUser(const UserRecord& record) {
  if (Lost()) return false;
  for (const char* text : {record.phone, record.alias, record.attr1, record.attr2}) {
    if (!FitsTextField(text)) return Refuse(kTextNotTerminated);
  }
  if (!MayWrite(true)) return false;
  SetUser(KeyOf(record.phone), UserEntry{true, PackRecord(record)});
  return Succeed();
}

bool DryRunStore::AddAlias(const char* alias, const char* phone) {
  if (Lost()) return false;
  if (alias[0] == '\0' || !FitsTextField(alias)) return Succeed();
  if (!MayWrite(true)) return false;
  SetAlias(KeyOf(alias), AliasEntry{true, phone});
  return Succeed();
}

Lookup DryRunStore::DeleteUser(const UserRecord& record) {
  UserRecord stored;
  Lookup found = FindUserRecord(record.phone, &stored);
  if (found != Lookup::kFound) return found;
  if (!MayWrite(false)) return Lookup::kFailed;
  SetUser(KeyOf(record.phone), UserEntry{});
  return found;
}

bool DryRunStore::DeleteAlias(const char* alias) {
  if (Lost()) return false;
  if (alias[0] == '\0' || !FitsTextField(alias)) return Succeed();
  // An alias that is not linked anywhere stays out of the overlay.
  char owner[QIRA_OWNER_SIZE];
  Lookup found = FindAlias(alias, owner);
  if (found == Lookup::kFailed) return false;
  if (found == Lookup::kFound) {
    if (!MayWrite(false)) return false;
    SetAlias(KeyOf(alias), AliasEntry{});
  }
  return Succeed();
}

bool DryRunStore::Begin() {
  if (in_transaction_) return Refuse(kTransactionAlreadyOpen);
  if (!MayWrite(false)) return false;
  in_transaction_ = true;
  transaction_lost_ = false;
  in_savepoint_ = false;
  journal_.clear();
  return Succeed();
}

bool DryRunStore::Commit() {
  if (!in_transaction_) return Refuse(kNoTransaction);
  if (transaction_lost_) {
    UndoTo(0);
    in_transaction_ = false;
    in_savepoint_ = false;
    status_ = lost_status_;
    error_ = lost_error_;
    return false;
  }
  journal_.clear();
  in_transaction_ = false;
  in_savepoint_ = false;
  return Succeed();
}

void DryRunStore::Rollback() {
  UndoTo(0);
  in_transaction_ = false;
  in_savepoint_ = false;
  transaction_lost_ = false;
  Succeed();
}

bool DryRunStore::Savepoint() {
  if (!in_transaction_ || in_savepoint_) return Refuse(kNoSavepoint);
  if (Lost()) return false;
  in_savepoint_ = true;
  savepoint_mark_ = journal_.size();
  return Succeed();
}

bool DryRunStore::ReleaseSavepoint() {
  if (!in_savepoint_) return Refuse(kSavepointNotOpen);
  in_savepoint_ = false;
  if (Lost()) return false;
  return Succeed();
}

bool DryRunStore::RollbackToSavepoint() {
  if (!in_savepoint_) return Refuse(kSavepointNotOpen);
  in_savepoint_ = false;
  if (Lost()) return false;
  UndoTo(savepoint_mark_);
  return Succeed();
}

bool DryRunStore::TransactionIsOpen() { return in_transaction_ && !transaction_lost_; }

bool DryRunStore::CheckWriteAccess(bool) { return Succeed(); }

bool DryRunStore::ShrinkLog() { return Succeed(); }

const char* DryRunStore::path() const { return store_.path(); }

int DryRunStore::status() const { return status_; }

const char* DryRunStore::error() const { return error_.c_str(); }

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

bool DryRunStore::Lost() {
  if (!in_transaction_ || !transaction_lost_) return false;
  status_ = lost_status_;
  error_ = lost_error_;
  return true;
}

bool DryRunStore::Succeed() {
  status_ = QIRA_OK;
  error_.clear();
  return true;
}

bool DryRunStore::MayWrite(bool create) {
  if (create ? may_create_ : may_begin_) return true;
  if (!store_.CheckWriteAccess(create)) {
    TakeFailure();
    return false;
  }
  // A store that takes a write that may make it takes a transaction too.
  may_begin_ = true;
  may_create_ = may_create_ || create;
  return true;
}

bool DryRunStore::Refuse(const char* why) {
  status_ = QIRA_REFUSED;
  error_ = why;
  return false;
}

void DryRunStore::TakeFailure() {
  status_ = store_.status();
  if (status_ == QIRA_OK) status_ = QIRA_UNUSABLE;  // a failure is never OK
  error_ = store_.error();
  if (in_transaction_ && !transaction_lost_) {
    transaction_lost_ = true;
    lost_status_ = status_;
    lost_error_ = error_;
  }
}

}  // namespace qira
