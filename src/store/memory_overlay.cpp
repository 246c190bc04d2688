// The overlay in memory: the known keys' states, the journal, and the list
// of writes.
#include "store/memory_overlay.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/text.h"

namespace qira::store {
namespace {

constexpr char kCannotDecide[] = "user store: cannot decide the batch: the key ";
constexpr char kNotLookedUp[] = " was not looked up for it";

// Fails a decision with kIoError, naming the key, when a key reaches the store lookup without
// having been preloaded. The default StoredUser and StoredAlias return it.
Status NotLookedUp(std::string_view key) {
  return Status(StatusCode::kIoError, kCannotDecide + std::string(key) + kNotLookedUp);
}
// This is the longest text PackRecord takes from a field. The zeroed field that UnpackRecord
// copies into then always keeps a NUL after the text.
constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;

// The map key for a phone or alias. Every spelling that FoldedKey folds alike shares one entry in
// users_ or aliases_.
std::string KeyOf(std::string_view text) { return platform::FoldedKey(text); }

// Reads a fixed field up to its first NUL, or all QIRA_TEXT_SIZE bytes when it has none.
std::string_view TextOf(const char* field) {
  return std::string_view(field, strnlen(field, QIRA_TEXT_SIZE));
}

// Returns true for a size of zero too.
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
    // Each text is cut at its NUL, or at kTextMax bytes, and then ends in a NUL. UnpackRecord and
    // PackedAlias find the texts' ends by those NULs. StoreUser compares packed records, so bytes
    // after a field's NUL never make two records differ.
    packed.append(text, strnlen(text, kTextMax)).push_back('\0');
  }
  // The numbers are copied as their raw bytes in memory order.
  packed.append(reinterpret_cast<const char*>(&record.value1), sizeof(record.value1));
  packed.append(reinterpret_cast<const char*>(&record.value2), sizeof(record.value2));
  // Both reserved areas go in together when either holds a non-zero byte, and neither goes in
  // otherwise. A packed record therefore has one of two lengths, which UnpackRecord tells apart.
  if (!IsZero(record.reserved1, sizeof(record.reserved1)) ||
      !IsZero(record.reserved2, sizeof(record.reserved2))) {
    packed.append(reinterpret_cast<const char*>(record.reserved1), sizeof(record.reserved1));
    packed.append(reinterpret_cast<const char*>(record.reserved2), sizeof(record.reserved2));
  }
  return packed;
}

void UnpackRecord(const std::string& packed, UserRecord* record) {
  // Zeroing first leaves every text NUL-terminated, and leaves the reserved areas zero when they
  // were not packed.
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
  // Bytes left after the numbers can only be the two reserved areas.
  if (at != packed.data() + packed.size()) {
    std::memcpy(record->reserved1, at, sizeof(record->reserved1));
    std::memcpy(record->reserved2, at + sizeof(record->reserved1), sizeof(record->reserved2));
  }
}

// The alias field of a packed record.
std::string_view PackedAlias(const std::string& packed) {
  // Skips the phone text and its NUL: the alias is the second text.
  const char* at = packed.data();
  at += std::strlen(at) + 1;
  return std::string_view(at);
}

}  // namespace

// A null record marks the phone as known to be absent, so no store lookup is made for it. The
// entry is assigned directly, so it is neither journaled nor counted in changes_.
void MemoryOverlay::KnowUser(std::string_view phone, const UserRecord* record) {
  UserEntry entry;
  if (record != nullptr) entry = UserEntry{true, PackRecord(*record)};
  users_[KeyOf(phone)] = std::move(entry);
}

void MemoryOverlay::KnowAlias(std::string_view alias, const char* owner) {
  AliasEntry entry;
  if (owner != nullptr) entry = Linked(alias, owner);
  aliases_[KeyOf(alias)] = std::move(entry);
}

// The default never finds the key: any key not preloaded with Know* fails the batch.
Status MemoryOverlay::StoredUser(std::string_view phone, UserRecord*, bool* found) {
  *found = false;
  return NotLookedUp(phone);
}

Status MemoryOverlay::StoredAlias(std::string_view alias, std::string*, bool* found) {
  *found = false;
  return NotLookedUp(alias);
}

Status MemoryOverlay::MayWrite(bool) { return Status::Ok(); }

namespace {

// A moved state: a flag byte (present or not), then the entry's text.
constexpr char kAbsent = '\0';
constexpr char kPresent = '\1';

// An absent state is the flag byte alone. A present one is the flag byte followed by the packed
// record or the alias link.
std::string MovedState(bool present, const std::string& text) {
  std::string state(1, present ? kPresent : kAbsent);
  if (present) state += text;
  return state;
}

// An empty state counts as absent.
bool MovedPresent(const std::string& state) { return !state.empty() && state[0] == kPresent; }
std::string MovedText(const std::string& state) {
  return state.empty() ? std::string() : state.substr(1);
}

}  // namespace

// A null `keys` reuses the keys given before. When none were ever given, the call does nothing and
// memory keeps its entries.
Status MemoryOverlay::MoveKeysOut(std::unique_ptr<TemporaryKeys> keys) {
  if (keys != nullptr) moved_ = std::move(keys);
  if (moved_ == nullptr) return Status::Ok();
  // In key order: the database's pages fill one after another.
  std::vector<const std::pair<const std::string, UserEntry>*> users;
  // unordered_map order is arbitrary, so pointers to the entries are sorted by key before they are
  // put.
  users.reserve(users_.size());
  for (const auto& user : users_) users.push_back(&user);
  std::sort(users.begin(), users.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<const std::pair<const std::string, AliasEntry>*> aliases;
  aliases.reserve(aliases_.size());
  for (const auto& alias : aliases_) aliases.push_back(&alias);
  std::sort(aliases.begin(), aliases.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Status status = moved_->Begin();
  for (std::size_t i = 0; status.ok() && i < users.size(); ++i) {
    // The first argument keeps users (false) apart from aliases (true), the same as in MovedUser
    // and MovedAlias.
    status = moved_->Put(false, users[i]->first,
                         MovedState(users[i]->second.present, users[i]->second.record));
  }
  for (std::size_t i = 0; status.ok() && i < aliases.size(); ++i) {
    status = moved_->Put(true, aliases[i]->first,
                         MovedState(aliases[i]->second.present, aliases[i]->second.link));
  }
  // The puts are committed only if every put succeeded. Any failure returns before memory is
  // cleared.
  if (status.ok()) status = moved_->Commit();
  if (!status.ok()) return status;
  users_.clear();
  aliases_.clear();
  // After the clear, undoing the last insert would erase nothing in memory, and the moved copy of
  // the inserted user would still be found. So that undo is dropped.
  last_insert_ = LastInsert();
  return status;
}

// A moved state whose flag says absent still sets `found`. The key is then known to be absent
// without asking the store.
Status MemoryOverlay::MovedUser(const std::string& key, UserEntry* entry, bool* found) {
  *found = false;
  if (moved_ == nullptr) return Status::Ok();
  std::string state;
  Status status = moved_->Get(false, key, &state, found);
  if (!status.ok() || !*found) return status;
  *entry = UserEntry{MovedPresent(state), MovedText(state)};
  return status;
}

Status MemoryOverlay::MovedAlias(const std::string& key, AliasEntry* entry, bool* found) {
  *found = false;
  if (moved_ == nullptr) return Status::Ok();
  std::string state;
  Status status = moved_->Get(true, key, &state, found);
  if (!status.ok() || !*found) return status;
  *entry = AliasEntry{MovedPresent(state), MovedText(state)};
  return status;
}

// The lookup order is memory, then the moved keys, then the store. A state read from the moved
// keys or the store lands only in `scratch`, never in users_, so a later call asks again.
const MemoryOverlay::UserEntry* MemoryOverlay::User(std::string_view phone,
                                                   UserEntry* scratch, Status* status) {
  *status = Status::Ok();
  const std::string key = KeyOf(phone);
  auto known = users_.find(key);
  if (known != users_.end()) return &known->second;
  bool moved = false;
  *status = MovedUser(key, scratch, &moved);
  if (!status->ok()) return nullptr;
  if (moved) return scratch;
  UserRecord record;
  bool found = false;
  *status = StoredUser(phone, &record, &found);
  if (!status->ok()) return nullptr;
  *scratch = UserEntry();
  if (found) *scratch = UserEntry{true, PackRecord(record)};
  return scratch;
}

// When writes are listed, the link is the owner, a NUL, and the alias's spelling. For example,
// "555\0Bob" has owner() "555" and alias() "Bob". Without a list, the link is the owner alone.
MemoryOverlay::AliasEntry MemoryOverlay::Linked(std::string_view alias,
                                               std::string_view owner) const {
  AliasEntry entry{true, std::string(owner)};
  if (list_writes_) entry.link.append(1, '\0').append(alias);
  return entry;
}

const MemoryOverlay::AliasEntry* MemoryOverlay::Alias(std::string_view alias,
                                                     AliasEntry* scratch, Status* status) {
  *status = Status::Ok();
  const std::string key = KeyOf(alias);
  auto known = aliases_.find(key);
  if (known != aliases_.end()) return &known->second;
  bool moved = false;
  *status = MovedAlias(key, scratch, &moved);
  if (!status->ok()) return nullptr;
  if (moved) return scratch;
  std::string owner;
  bool found = false;
  *status = StoredAlias(alias, &owner, &found);
  if (!status->ok()) return nullptr;
  *scratch = AliasEntry();
  // The spelling stored is not known: no link is taken for the same.
  if (found) *scratch = AliasEntry{true, std::move(owner)};
  return scratch;
}

Status MemoryOverlay::FindUser(std::string_view phone, UserRecord* record, bool* found) {
  UserEntry scratch;
  Status status;
  const UserEntry* entry = User(phone, &scratch, &status);
  *found = entry != nullptr && entry->present;
  if (*found) UnpackRecord(entry->record, record);
  return status;
}

Status MemoryOverlay::FindAlias(std::string_view alias, std::string* owner, bool* found) {
  AliasEntry scratch;
  Status status;
  const AliasEntry* entry = Alias(alias, &scratch, &status);
  *found = entry != nullptr && entry->present;
  if (*found) owner->assign(entry->owner());
  return status;
}

// Inserts only when the phone's state is absent. A present user, or a failed lookup, leaves
// `inserted` false and returns the status.
Status MemoryOverlay::InsertUser(const UserRecord& record, bool* inserted) {
  *inserted = false;
  const std::string_view phone = TextOf(record.phone);
  UserEntry scratch;
  Status status;
  const UserEntry* stored = User(phone, &scratch, &status);
  if (stored == nullptr || stored->present) return status;
  status = MayWrite(true);
  if (!status.ok()) return status;
  std::string key = KeyOf(phone);
  auto known = users_.find(key);
  LastInsert last;
  last.existed = known != users_.end();
  // The entry known in memory before the insert is kept, so that RemoveUser can put it back. When
  // the phone was not in memory, the undo erases the entry instead.
  if (last.existed) last.previous = known->second;
  SetUser(key, UserEntry{true, PackRecord(record)});
  List(WriteKind::kAddUser, &record, nullptr, nullptr);
  last.key = std::move(key);
  // SetUser has just raised changes_, so this count is never zero. RemoveUser's check sees it
  // unchanged only while no other change has followed.
  last.changes = changes_;
  last.writes = writes_.size();
  last_insert_ = std::move(last);
  *inserted = true;
  return status;
}

void MemoryOverlay::StoreUser(const std::string& key, const UserEntry& stored,
                              const UserRecord& record) {
  UserEntry written{true, PackRecord(record)};
  // A record already stored byte for byte is neither listed nor set.
  if (stored.present && stored.record == written.record) return;
  // A key known to be free takes the plain add.
  List(stored.present ? WriteKind::kPutUser : WriteKind::kAddUser, &record, nullptr, nullptr);
  SetUser(key, std::move(written));
}

Status MemoryOverlay::PutUser(const UserRecord& record) {
  const std::string_view phone = TextOf(record.phone);
  Status status = MayWrite(true);
  if (!status.ok()) return status;
  // Only a list of writes needs what is stored: an add or a put.
  UserEntry scratch;
  // Without a list of writes, `stored` stays the absent scratch and no lookup is made. StoreUser
  // then always sets the entry, and List lists nothing.
  const UserEntry* stored = &scratch;
  if (list_writes_) stored = User(phone, &scratch, &status);
  if (stored == nullptr) return status;
  StoreUser(KeyOf(phone), *stored, record);
  return status;
}

Status MemoryOverlay::RewriteUser(const UserRecord& record, bool* rewritten) {
  *rewritten = false;
  const std::string_view phone = TextOf(record.phone);
  UserEntry scratch;
  Status status;
  const UserEntry* stored = User(phone, &scratch, &status);
  if (stored == nullptr || !stored->present) return status;
  // The record is rewritten only when the stored alias equals the new one, ignoring case.
  // Otherwise `rewritten` stays false and the status is returned.
  if (!platform::EqualNoCase(PackedAlias(stored->record), TextOf(record.alias))) return status;
  status = MayWrite(true);
  if (!status.ok()) return status;
  StoreUser(KeyOf(phone), *stored, record);
  *rewritten = true;
  return status;
}

Status MemoryOverlay::RemoveUser(std::string_view phone, bool* removed) {
  *removed = false;
  std::string key = KeyOf(phone);
  // This path applies only when there was an insert, no change since (changes_ is the same), and
  // the key is the same. For example, an insert that left changes_ at 5 is undone while changes_
  // is still 5.
  if (last_insert_.changes != 0 && last_insert_.changes == changes_ && last_insert_.key == key) {
    // The user just inserted: the insert is undone, and leaves no trace.
    if (last_insert_.existed) {
      users_[key] = std::move(last_insert_.previous);
    } else {
      users_.erase(key);
    }
    // With no change since the insert, its journal entry is the newest. This path asks no MayWrite
    // and lists no delete.
    if (journaling_ && !journal_.empty()) journal_.pop_back();
    if (list_writes_ && writes_.size() == last_insert_.writes) writes_.pop_back();
    last_insert_ = LastInsert();
    *removed = true;
    return Status::Ok();
  }
  UserEntry scratch;
  Status status;
  const UserEntry* stored = User(phone, &scratch, &status);
  if (stored == nullptr || !stored->present) return status;
  status = MayWrite(false);
  if (!status.ok()) return status;
  List(WriteKind::kDeleteUser, nullptr, Keep(phone), nullptr);
  // The phone is set to an absent entry rather than erased. Later reads then see it absent without
  // falling through to the moved keys or the store.
  SetUser(key, UserEntry());
  *removed = true;
  return status;
}

Status MemoryOverlay::InsertAlias(std::string_view alias, std::string_view phone,
                                  bool* linked) {
  *linked = false;
  AliasEntry scratch;
  Status status;
  const AliasEntry* stored = Alias(alias, &scratch, &status);
  // Only a free alias is linked. A linked alias, or a failed lookup, leaves `linked` false.
  if (stored == nullptr || stored->present) return status;
  status = MayWrite(true);
  if (!status.ok()) return status;
  List(WriteKind::kAddAlias, nullptr, Keep(alias), Keep(phone));
  SetAlias(KeyOf(alias), Linked(alias, phone));
  *linked = true;
  return status;
}

Status MemoryOverlay::PutAlias(std::string_view alias, std::string_view phone,
                               std::string* taken_from) {
  if (taken_from != nullptr) taken_from->clear();
  AliasEntry scratch;
  Status status;
  const AliasEntry* stored = &scratch;
  // Only a caller that names the user it is taken from, or a list of
  // writes, needs the link there now.
  if (taken_from != nullptr || list_writes_) stored = Alias(alias, &scratch, &status);
  if (stored == nullptr) return status;
  if (taken_from != nullptr && stored->present &&
      !platform::EqualNoCase(stored->owner(), phone)) {
    taken_from->assign(stored->owner());
  }
  status = MayWrite(true);
  if (!status.ok()) return status;
  // Most modifies keep their alias: its link stays as it is.
  if (list_writes_ && stored->present && stored->alias() == alias && stored->owner() == phone) {
    return status;
  }
  List(stored->present ? WriteKind::kPutAlias : WriteKind::kAddAlias, nullptr, Keep(alias),
       Keep(phone));
  SetAlias(KeyOf(alias), Linked(alias, phone));
  return status;
}

Status MemoryOverlay::RemoveAlias(std::string_view alias) {
  AliasEntry scratch;
  Status status;
  const AliasEntry* stored = Alias(alias, &scratch, &status);
  // An alias that is not linked anywhere stays as it is.
  if (stored == nullptr || !stored->present) return status;
  status = MayWrite(false);
  if (!status.ok()) return status;
  List(WriteKind::kDeleteAlias, nullptr, Keep(alias), nullptr);
  // The alias is set to an absent entry, so it reads as unlinked without a store lookup.
  SetAlias(KeyOf(alias), AliasEntry());
  return status;
}

void MemoryOverlay::StartJournal() {
  // Undo records left from an earlier journal are dropped.
  journal_.clear();
  journaling_ = true;
}

void MemoryOverlay::KeepJournal() {
  journal_.clear();
  journaling_ = false;
}

// Entries are undone newest first. A key changed twice therefore ends at its state before the
// first change. Only users_ and aliases_ are restored: writes_, records_, texts_ and changes_ keep
// what they hold.
void MemoryOverlay::UndoJournal() {
  while (!journal_.empty()) {
    Undo& undo = journal_.back();
    if (undo.alias) {
      if (undo.existed) {
        aliases_[undo.key] = std::move(undo.link);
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
  journaling_ = false;
  // The last insert may have been among the changes just undone, so it can no longer be undone
  // exactly.
  last_insert_ = LastInsert();
}

void MemoryOverlay::SetUser(const std::string& key, UserEntry entry) {
  // A new key gets a default, absent entry, and `existed` is false for it. The old entry is copied
  // into the journal before it is overwritten.
  auto [at, inserted] = users_.try_emplace(key);
  if (journaling_) journal_.push_back(Undo{false, key, !inserted, at->second, AliasEntry{}});
  at->second = std::move(entry);
  // RemoveUser compares this count to tell whether anything changed since the last insert.
  ++changes_;
}

// Same as SetUser, for the alias map.
void MemoryOverlay::SetAlias(const std::string& key, AliasEntry entry) {
  auto [at, inserted] = aliases_.try_emplace(key);
  if (journaling_) journal_.push_back(Undo{true, key, !inserted, UserEntry{}, at->second});
  at->second = std::move(entry);
  ++changes_;
}

// Copies the text only when writes are listed. A deque keeps earlier elements in place as more are
// added, so each returned pointer stays valid.
const char* MemoryOverlay::Keep(std::string_view text) {
  if (!list_writes_) return nullptr;
  texts_.emplace_back(text);
  return texts_.back().c_str();
}

// The record is copied into records_ so the Write can point to it after the caller's record is
// gone. Without a list of writes, nothing is kept.
void MemoryOverlay::List(WriteKind kind, const UserRecord* record, const char* key,
                         const char* phone) {
  if (!list_writes_) return;
  if (record != nullptr) {
    records_.push_back(*record);
    record = &records_.back();
  }
  writes_.push_back(Write{kind, record, key, phone});
}

}  // namespace qira::store
