// A batch decided in memory: the keys a batch of import lines will touch
// are looked up with one query each kind (under the writers' lock), and the
// rules of the lines then run against this overlay, which answers lookups
// from what was loaded and from the batch's own writes, and turns each
// write into one for Store::Apply: an add where the key is known to be
// free, a put or a removal otherwise, nothing where nothing changes. The
// store then applies the whole batch in a few statements.
#ifndef QIRA_STORE_POSTGRESQL_PG_BATCH_H_
#define QIRA_STORE_POSTGRESQL_PG_BATCH_H_

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_store.h"
#include "store/user_record.h"

namespace qira::postgresql {

class BatchOverlay {
 public:
  explicit BatchOverlay(std::string label) : label_(std::move(label)) {}

  // Loads what the store holds under `phones` and `aliases`, and the
  // aliases of the users found, through `store`'s open write transaction.
  // Calls may follow for these keys only: another key fails (kIoError).
  Status Load(Store& store, std::span<const char* const> phones,
              std::span<const char* const> aliases);

  // Lookups as the store would answer them after the writes so far.
  // `owner` has QIRA_TEXT_SIZE bytes.
  Status FindUser(const char* phone, UserRecord* record, bool* found);
  Status FindAlias(const char* alias, char* owner, bool* found);

  // The writes, as a write transaction's primitives: a new user unless its
  // phone is taken; a user stored whole (replacing one of that phone); a
  // user removed (*removed false: none); an alias linked unless taken; an
  // alias linked, relinked from any other user (named in `taken_from` when
  // not null, which is emptied otherwise); an alias unlinked. A put of what
  // is stored, byte for byte, is no write.
  Status InsertUser(const UserRecord& record, bool* inserted);
  Status PutUser(const UserRecord& record);
  Status RemoveUser(const char* phone, bool* removed);
  Status InsertAlias(const char* alias, const char* phone, bool* linked);
  Status PutAlias(const char* alias, const char* phone, std::string* taken_from);
  Status RemoveAlias(const char* alias);

  // The writes for Store::Apply, in order; they point into this overlay.
  std::span<const Write> writes() const { return writes_; }

 private:
  struct AliasLinkText {
    std::string alias;  // as spelt in the store
    std::string owner;
  };
  using UserState = std::optional<UserRecord>;     // nullopt: known to be absent
  using AliasState = std::optional<AliasLinkText>;  // nullopt: known to be absent

  Status NotLoaded(const char* key) const;
  const char* Keep(const char* text);

  std::string label_;
  // Keyed by the keys folded as the store compares them.
  std::unordered_map<std::string, UserState> users_;
  std::unordered_map<std::string, AliasState> aliases_;
  std::deque<UserRecord> records_;  // what the writes point to
  std::deque<std::string> texts_;
  std::vector<Write> writes_;
};

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_BATCH_H_
