// A batch decided in memory over what one lookup per kind of key loaded.
#include "store/postgresql/pg_batch.h"

#include <cstring>

#include "platform/text.h"

namespace qira::postgresql {
namespace {

constexpr char kCannotDecide[] = "cannot decide the batch";
constexpr char kNotLoaded[] = "the key %s was not looked up for the batch";

}  // namespace

Status BatchOverlay::NotLoaded(const char* key) const {
  return Failure(StatusCode::kIoError, label_, kCannotDecide, FillIn(kNotLoaded, key));
}

const char* BatchOverlay::Keep(const char* text) {
  texts_.emplace_back(text);
  return texts_.back().c_str();
}

Status BatchOverlay::Load(Store& store, std::span<const char* const> phones,
                          std::span<const char* const> aliases) {
  // The users and the lines' aliases in one round trip; the aliases of the
  // users found that the lines do not name (few: a line mostly names its
  // user's own alias), after them.
  std::vector<UserRecord> found;
  std::vector<AliasLink> links;
  Status status = store.FindUsersAndAliases(phones, aliases, &found, &links);
  if (!status.ok()) return status;
  for (const char* phone : phones) users_.try_emplace(platform::FoldedKey(phone), std::nullopt);
  for (const char* alias : aliases) aliases_.try_emplace(platform::FoldedKey(alias), std::nullopt);
  std::vector<const char*> more_aliases;
  for (const UserRecord& user : found) {
    users_[platform::FoldedKey(user.phone)] = user;
    if (user.alias[0] != '\0' &&
        aliases_.try_emplace(platform::FoldedKey(user.alias), std::nullopt).second) {
      more_aliases.push_back(Keep(user.alias));
    }
  }
  for (const AliasLink& link : links) {
    aliases_[platform::FoldedKey(link.alias)] = AliasLinkText{link.alias, link.phone};
  }
  if (more_aliases.empty()) return Status();
  status = store.FindAliases(more_aliases, &links);
  if (!status.ok()) return status;
  for (const AliasLink& link : links) {
    aliases_[platform::FoldedKey(link.alias)] = AliasLinkText{link.alias, link.phone};
  }
  return Status();
}

Status BatchOverlay::FindUser(const char* phone, UserRecord* record, bool* found) {
  auto at = users_.find(platform::FoldedKey(phone));
  if (at == users_.end()) return NotLoaded(phone);
  *found = at->second.has_value();
  if (*found) *record = *at->second;
  return Status();
}

Status BatchOverlay::FindAlias(const char* alias, char* owner, bool* found) {
  auto at = aliases_.find(platform::FoldedKey(alias));
  if (at == aliases_.end()) return NotLoaded(alias);
  *found = at->second.has_value();
  if (*found) {
    std::strncpy(owner, at->second->owner.c_str(), QIRA_TEXT_SIZE - 1);
    owner[QIRA_TEXT_SIZE - 1] = '\0';
  }
  return Status();
}

Status BatchOverlay::InsertUser(const UserRecord& record, bool* inserted) {
  auto at = users_.find(platform::FoldedKey(record.phone));
  if (at == users_.end()) return NotLoaded(record.phone);
  *inserted = !at->second.has_value();
  if (!*inserted) return Status();
  records_.push_back(record);
  writes_.push_back(Write{WriteKind::kAddUser, &records_.back(), nullptr, nullptr});
  at->second = record;
  return Status();
}

Status BatchOverlay::PutUser(const UserRecord& record) {
  auto at = users_.find(platform::FoldedKey(record.phone));
  if (at == users_.end()) return NotLoaded(record.phone);
  if (at->second.has_value() && std::memcmp(&*at->second, &record, sizeof(record)) == 0) {
    return Status();
  }
  records_.push_back(record);
  // A key known to be free takes the plain insert.
  WriteKind kind = at->second.has_value() ? WriteKind::kPutUser : WriteKind::kAddUser;
  writes_.push_back(Write{kind, &records_.back(), nullptr, nullptr});
  at->second = record;
  return Status();
}

Status BatchOverlay::RemoveUser(const char* phone, bool* removed) {
  auto at = users_.find(platform::FoldedKey(phone));
  if (at == users_.end()) return NotLoaded(phone);
  *removed = at->second.has_value();
  if (!*removed) return Status();
  writes_.push_back(Write{WriteKind::kDeleteUser, nullptr, Keep(phone), nullptr});
  at->second.reset();
  return Status();
}

Status BatchOverlay::InsertAlias(const char* alias, const char* phone, bool* linked) {
  auto at = aliases_.find(platform::FoldedKey(alias));
  if (at == aliases_.end()) return NotLoaded(alias);
  *linked = !at->second.has_value();
  if (!*linked) return Status();
  writes_.push_back(Write{WriteKind::kAddAlias, nullptr, Keep(alias), Keep(phone)});
  at->second = AliasLinkText{alias, phone};
  return Status();
}

Status BatchOverlay::PutAlias(const char* alias, const char* phone, std::string* taken_from) {
  auto at = aliases_.find(platform::FoldedKey(alias));
  if (at == aliases_.end()) return NotLoaded(alias);
  if (taken_from != nullptr) {
    taken_from->clear();
    if (at->second.has_value() && !platform::EqualNoCase(at->second->owner, phone)) {
      *taken_from = at->second->owner;
    }
  }
  // Most modifies keep their alias: its link stays as it is.
  if (at->second.has_value() && at->second->alias == alias && at->second->owner == phone) {
    return Status();
  }
  WriteKind kind = at->second.has_value() ? WriteKind::kPutAlias : WriteKind::kAddAlias;
  writes_.push_back(Write{kind, nullptr, Keep(alias), Keep(phone)});
  at->second = AliasLinkText{alias, phone};
  return Status();
}

Status BatchOverlay::RemoveAlias(const char* alias) {
  auto at = aliases_.find(platform::FoldedKey(alias));
  if (at == aliases_.end()) return NotLoaded(alias);
  if (!at->second.has_value()) return Status();
  writes_.push_back(Write{WriteKind::kDeleteAlias, nullptr, Keep(alias), nullptr});
  at->second.reset();
  return Status();
}

}  // namespace qira::postgresql
