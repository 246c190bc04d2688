// The change rules over a batch overlay, and the one Apply of every engine.
#include "store/change_rules.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/text.h"

namespace qira::store {
namespace {

constexpr char kUnknownChange[] = "user store: unknown change";
constexpr char kUserVanished[] =
    "user store: the user went away while the write lock was held";

std::string_view TextOf(const char* field) {
  return std::string_view(field, strnlen(field, QIRA_TEXT_SIZE));
}

// Whether `alias` is linked to `phone`: an alias that a later modify moved
// to another user is left to that user.
Status AliasBelongsTo(BatchOverlay& overlay, std::string_view alias,
                      std::string_view phone, bool* belongs) {
  *belongs = false;
  if (alias.empty()) return Status::Ok();
  std::string owner;
  bool found = false;
  Status status = overlay.FindAlias(alias, &owner, &found);
  if (status.ok() && found) *belongs = platform::EqualNoCase(owner, phone);
  return status;
}

Status AddUser(const Change& change, BatchOverlay& overlay,
               ChangeOutcome* outcome) {
  const UserRecord& record = change.record;
  std::string_view phone = TextOf(record.phone);
  std::string_view alias = TextOf(record.alias);
  bool inserted = false;
  Status status = overlay.InsertUser(record, &inserted);
  if (!status.ok()) return status;
  if (!inserted) {
    outcome->result = ChangeResult::kUserExists;
    return status;
  }
  if (!alias.empty()) {
    bool linked = false;
    status = overlay.InsertAlias(alias, phone, &linked);
    if (!status.ok() || linked) return status;
    bool found = false;
    status = overlay.FindAlias(alias, &outcome->other, &found);
    if (!status.ok()) return status;
    if (found && !platform::EqualNoCase(outcome->other, phone)) {
      // Another user's alias: the line is undone, and only the line.
      bool removed = false;
      status = overlay.RemoveUser(phone, &removed);
      outcome->result = ChangeResult::kAliasInUse;
      return status;
    }
    outcome->other.clear();
    // Already this user's: linked again as this line spells it.
    status = overlay.PutAlias(alias, phone, nullptr);
    if (!status.ok()) return status;
  }
  outcome->result = ChangeResult::kAdded;
  return status;
}

Status ModifyUser(const Change& change, BatchOverlay& overlay,
                  ChangeOutcome* outcome) {
  const UserRecord& record = change.record;
  std::string_view phone = TextOf(record.phone);
  std::string_view alias = TextOf(record.alias);
  // Most modifies keep the user's alias: one rewrite, and no old alias to
  // look at.
  bool rewritten = false;
  Status status = overlay.RewriteUser(record, &rewritten);
  if (!status.ok()) return status;
  if (!rewritten) {
    UserRecord stored;
    bool found = false;
    status = overlay.FindUser(phone, &stored, &found);
    if (!status.ok()) return status;
    // The record is stored first, so a failed update loses no alias.
    status = overlay.PutUser(record);
    if (!status.ok()) return status;
    std::string_view stored_alias = TextOf(stored.alias);
    if (found && !platform::EqualNoCase(stored_alias, alias)) {
      bool belongs = false;
      status = AliasBelongsTo(overlay, stored_alias, phone, &belongs);
      if (status.ok() && belongs) status = overlay.RemoveAlias(stored_alias);
      if (!status.ok()) return status;
    }
  }
  // The user the alias is taken from, if any, goes up with the outcome.
  if (!alias.empty()) status = overlay.PutAlias(alias, phone, &outcome->other);
  outcome->result = ChangeResult::kModified;
  return status;
}

Status DeleteUser(const Change& change, BatchOverlay& overlay,
                  ChangeOutcome* outcome) {
  std::string_view phone = TextOf(change.record.phone);
  UserRecord stored;
  bool found = false;
  Status status = overlay.FindUser(phone, &stored, &found);
  if (!status.ok()) return status;
  if (!found) {
    outcome->result = ChangeResult::kNoSuchUser;
    return status;
  }
  bool removed = false;
  status = overlay.RemoveUser(phone, &removed);
  if (!status.ok()) return status;
  if (!removed) return Status(StatusCode::kRefused, kUserVanished);
  bool belongs = false;
  std::string_view stored_alias = TextOf(stored.alias);
  status = AliasBelongsTo(overlay, stored_alias, phone, &belongs);
  if (status.ok() && belongs) status = overlay.RemoveAlias(stored_alias);
  if (!status.ok()) return status;
  outcome->result = ChangeResult::kDeleted;
  outcome->other.assign(TextOf(stored.phone));
  return status;
}

Status DecideChange(const Change& change, BatchOverlay& overlay, ChangeOutcome* outcome) {
  outcome->other.clear();
  switch (change.kind) {
    case ChangeKind::kAdd:
      return AddUser(change, overlay, outcome);
    case ChangeKind::kModify:
      return ModifyUser(change, overlay, outcome);
    case ChangeKind::kDelete:
      return DeleteUser(change, overlay, outcome);
  }
  return Status(StatusCode::kRefused, kUnknownChange);
}

// Moves a deadline that is set `by` later.
void PostponeDeadline(ApplyLimits* limits, std::chrono::steady_clock::duration by) {
  if (limits->deadline != std::chrono::steady_clock::time_point::max()) limits->deadline += by;
}

bool LimitsReached(const ApplyLimits& limits) {
  return (limits.stop != nullptr && limits.stop()) ||
         std::chrono::steady_clock::now() >= limits.deadline;
}

// One transaction of Apply: the batch's parts looked up, decided and
// written in turn, then the commit.
Status ApplyOnce(UserStore& store, std::span<const Change> changes, const ApplyLimits& limits,
                 std::vector<ChangeOutcome>* outcomes) {
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<BatchWriter> writer;
  Status status = store.BeginBatch(&writer);
  if (!status.ok()) return status;
  ApplyLimits deciding = limits;
  if (!writer->HoldsLock()) deciding.deadline = std::chrono::steady_clock::time_point::max();
  // The wait for the lock and the lookups are not spent deciding lines:
  // counted, a lookup slower than the deadline would decide one line per
  // transaction and look the rest of the batch up again each time.
  PostponeDeadline(&deciding, std::chrono::steady_clock::now() - started);
  const std::size_t part_size = std::max<std::size_t>(1, writer->PartSize());
  // Each part's lookups see the writes of the parts before it: the same
  // transaction.
  for (std::size_t first = 0; first < changes.size(); first += part_size) {
    if (first > 0 && LimitsReached(deciding)) break;
    std::span<const Change> part =
        changes.subspan(first, std::min(part_size, changes.size() - first));
    const auto looking = std::chrono::steady_clock::now();
    BatchOverlay* overlay = nullptr;
    status = writer->LookUp(part, &overlay);
    if (!status.ok()) return status;
    PostponeDeadline(&deciding, std::chrono::steady_clock::now() - looking);
    status = DecideBatch(part, deciding, *overlay, outcomes);
    if (status.ok()) status = writer->Write();
    if (!status.ok()) return status;
    if (outcomes->size() < first + part.size()) break;  // the limits ended it
  }
  return writer->Commit();
}

}  // namespace

Status DecideBatch(std::span<const Change> changes, const ApplyLimits& limits,
                   BatchOverlay& overlay, std::vector<ChangeOutcome>* outcomes) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    outcomes->emplace_back();
    Status status = DecideChange(changes[i], overlay, &outcomes->back());
    if (!status.ok()) return status;
    if (i + 1 < changes.size() && LimitsReached(limits)) break;
  }
  return Status::Ok();
}

Status UserStore::Apply(std::span<const Change> changes, const ApplyLimits& limits,
                        std::vector<ChangeOutcome>* outcomes) {
  Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    outcomes->clear();
    if (changes.empty()) return Status::Ok();
    status = ApplyOnce(*this, changes, limits, outcomes);
    if (status.code() != StatusCode::kFull) break;
    AfterImport();
  }
  return status;
}

}  // namespace qira::store
