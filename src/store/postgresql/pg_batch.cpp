// A batch's keys, looked up under the writers' lock: the users and the lines'
// aliases in one round trip, then the aliases of the users found.
#include "store/postgresql/pg_batch.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "platform/text.h"

namespace qira::postgresql {
namespace {

WriteKind KindOf(store::WriteKind kind) {
  switch (kind) {
    case store::WriteKind::kAddUser:
      return WriteKind::kAddUser;
    case store::WriteKind::kPutUser:
      return WriteKind::kPutUser;
    case store::WriteKind::kDeleteUser:
      return WriteKind::kDeleteUser;
    case store::WriteKind::kAddAlias:
      return WriteKind::kAddAlias;
    case store::WriteKind::kPutAlias:
      return WriteKind::kPutAlias;
    case store::WriteKind::kDeleteAlias:
      return WriteKind::kDeleteAlias;
  }
  return WriteKind::kPutUser;
}

}  // namespace

Status LoadBatchKeys(Store& store, std::span<const char* const> phones,
                     std::span<const char* const> aliases, store::MemoryOverlay* overlay) {
  // The users and the lines' aliases in one round trip; the aliases of the
  // users found that the lines do not name (few: a line mostly names its
  // user's own alias), after them.
  std::vector<UserRecord> found;
  std::vector<AliasLink> links;
  Status status = store.FindUsersAndAliases(phones, aliases, &found, &links);
  if (!status.ok()) return status;
  for (const char* phone : phones) overlay->KnowUser(phone, nullptr);
  std::unordered_set<std::string> asked;
  for (const char* alias : aliases) {
    overlay->KnowAlias(alias, nullptr);
    asked.insert(platform::FoldedKey(alias));
  }
  std::vector<const char*> more_aliases;
  for (const UserRecord& user : found) {
    overlay->KnowUser(user.phone, &user);
    if (user.alias[0] != '\0' && asked.insert(platform::FoldedKey(user.alias)).second) {
      more_aliases.push_back(user.alias);
    }
  }
  for (const AliasLink& link : links) overlay->KnowAlias(link.alias, link.phone);
  if (more_aliases.empty()) return Status();
  std::vector<AliasLink> more_links;
  status = store.FindAliases(more_aliases, &more_links);
  if (!status.ok()) return status;
  for (const char* alias : more_aliases) overlay->KnowAlias(alias, nullptr);
  for (const AliasLink& link : more_links) overlay->KnowAlias(link.alias, link.phone);
  return Status();
}

std::vector<Write> EngineWrites(std::span<const store::Write> decided) {
  std::vector<Write> writes(decided.size());
  for (std::size_t i = 0; i < decided.size(); ++i) {
    writes[i] = Write{KindOf(decided[i].kind), decided[i].record, decided[i].key,
                      decided[i].phone};
  }
  return writes;
}

}  // namespace qira::postgresql
