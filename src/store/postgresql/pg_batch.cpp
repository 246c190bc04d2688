// A batch's keys, looked up with one query each kind.
#include "store/postgresql/pg_batch.h"

#include <vector>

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
  std::vector<UserRecord> found;
  Status status = store.FindUsers(phones, &found);
  if (!status.ok()) return status;
  for (const char* phone : phones) overlay->KnowUser(phone, nullptr);
  std::vector<const char*> alias_keys(aliases.begin(), aliases.end());
  for (const UserRecord& user : found) {
    overlay->KnowUser(user.phone, &user);
    if (user.alias[0] != '\0') alias_keys.push_back(user.alias);
  }
  std::vector<AliasLink> links;
  status = store.FindAliases(alias_keys, &links);
  if (!status.ok()) return status;
  for (const char* alias : alias_keys) overlay->KnowAlias(alias, nullptr);
  for (const AliasLink& link : links) overlay->KnowAlias(link.alias, link.phone);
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
