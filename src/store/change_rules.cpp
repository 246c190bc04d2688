// The change rules over the primitives of a write transaction.
#include "store/change_rules.h"

#include <cstring>

#include "platform/text.h"

namespace qira::store {
namespace {

constexpr char kUserVanished[] =
    "user store: the user went away while the write lock was held";

std::string_view TextOf(const char* field) {
  return std::string_view(field, strnlen(field, QIRA_TEXT_SIZE));
}

// Whether `alias` is linked to `phone`: an alias that a later modify moved
// to another user is left to that user.
Status AliasBelongsTo(WriteTransaction& transaction, std::string_view alias,
                      std::string_view phone, bool* belongs) {
  *belongs = false;
  if (alias.empty()) return Status::Ok();
  std::string owner;
  bool found = false;
  Status status = transaction.FindAlias(alias, &owner, &found);
  if (status.ok() && found) *belongs = platform::EqualNoCase(owner, phone);
  return status;
}

Status AddUser(const Change& change, WriteTransaction& transaction,
               ChangeOutcome* outcome) {
  const UserRecord& record = change.record;
  std::string_view phone = TextOf(record.phone);
  std::string_view alias = TextOf(record.alias);
  bool inserted = false;
  Status status = transaction.InsertUser(record, &inserted);
  if (!status.ok()) return status;
  if (!inserted) {
    outcome->result = ChangeResult::kUserExists;
    return status;
  }
  if (!alias.empty()) {
    bool linked = false;
    status = transaction.InsertAlias(alias, phone, &linked);
    if (!status.ok() || linked) return status;
    bool found = false;
    status = transaction.FindAlias(alias, &outcome->other, &found);
    if (!status.ok()) return status;
    if (found && !platform::EqualNoCase(outcome->other, phone)) {
      // Another user's alias: the line is undone, and only the line.
      bool removed = false;
      status = transaction.RemoveUser(phone, &removed);
      outcome->result = ChangeResult::kAliasInUse;
      return status;
    }
    outcome->other.clear();
    // Already this user's: linked again as this line spells it.
    status = transaction.PutAlias(alias, phone, nullptr);
    if (!status.ok()) return status;
  }
  outcome->result = ChangeResult::kAdded;
  return status;
}

Status ModifyUser(const Change& change, WriteTransaction& transaction,
                  ChangeOutcome* outcome) {
  const UserRecord& record = change.record;
  std::string_view phone = TextOf(record.phone);
  std::string_view alias = TextOf(record.alias);
  // Most modifies keep the user's alias: one rewrite, and no old alias to
  // look at.
  bool rewritten = false;
  Status status = transaction.RewriteUser(record, &rewritten);
  if (!status.ok()) return status;
  if (!rewritten) {
    UserRecord stored;
    bool found = false;
    status = transaction.FindUser(phone, &stored, &found);
    if (!status.ok()) return status;
    // The record is stored first, so a failed update loses no alias.
    status = transaction.PutUser(record);
    if (!status.ok()) return status;
    std::string_view stored_alias = TextOf(stored.alias);
    if (found && !platform::EqualNoCase(stored_alias, alias)) {
      bool belongs = false;
      status = AliasBelongsTo(transaction, stored_alias, phone, &belongs);
      if (status.ok() && belongs) status = transaction.RemoveAlias(stored_alias);
      if (!status.ok()) return status;
    }
  }
  // The user the alias is taken from, if any, goes up with the outcome.
  if (!alias.empty()) status = transaction.PutAlias(alias, phone, &outcome->other);
  outcome->result = ChangeResult::kModified;
  return status;
}

Status DeleteUser(const Change& change, WriteTransaction& transaction,
                  ChangeOutcome* outcome) {
  std::string_view phone = TextOf(change.record.phone);
  UserRecord stored;
  bool found = false;
  Status status = transaction.FindUser(phone, &stored, &found);
  if (!status.ok()) return status;
  if (!found) {
    outcome->result = ChangeResult::kNoSuchUser;
    return status;
  }
  bool removed = false;
  status = transaction.RemoveUser(phone, &removed);
  if (!status.ok()) return status;
  if (!removed) return Status(StatusCode::kRefused, kUserVanished);
  bool belongs = false;
  std::string_view stored_alias = TextOf(stored.alias);
  status = AliasBelongsTo(transaction, stored_alias, phone, &belongs);
  if (status.ok() && belongs) status = transaction.RemoveAlias(stored_alias);
  if (!status.ok()) return status;
  outcome->result = ChangeResult::kDeleted;
  outcome->other.assign(TextOf(stored.phone));
  return status;
}

}  // namespace

Status ApplyChange(const Change& change, WriteTransaction& transaction,
                   ChangeOutcome* outcome) {
  outcome->other.clear();
  switch (change.kind) {
    case ChangeKind::kAdd:
      return AddUser(change, transaction, outcome);
    case ChangeKind::kModify:
      return ModifyUser(change, transaction, outcome);
    case ChangeKind::kDelete:
      return DeleteUser(change, transaction, outcome);
  }
  return Status(StatusCode::kRefused, "user store: unknown change");
}

Status ApplyChanges(std::span<const Change> changes, const ApplyLimits& limits,
                    WriteTransaction& transaction, std::vector<ChangeOutcome>* outcomes) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    outcomes->emplace_back();
    Status status = ApplyChange(changes[i], transaction, &outcomes->back());
    if (!status.ok()) return status;
    if (i + 1 < changes.size() &&
        ((limits.stop != nullptr && limits.stop()) ||
         std::chrono::steady_clock::now() >= limits.deadline)) {
      break;
    }
  }
  return Status::Ok();
}

Status ApplyInTransaction(UserStore& store, std::span<const Change> changes,
                          const ApplyLimits& limits, std::vector<ChangeOutcome>* outcomes) {
  Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    outcomes->clear();
    if (changes.empty()) return Status::Ok();
    {
      std::unique_ptr<WriteTransaction> transaction;
      status = store.BeginWrite(&transaction);
      if (status.ok()) status = ApplyChanges(changes, limits, *transaction, outcomes);
      if (status.ok()) status = transaction->Commit();
    }
    if (status.code() != StatusCode::kFull) break;
    store.AfterImport();
  }
  return status;
}

}  // namespace qira::store
