// A place beyond memory for the states of keys that an overlay knows: a
// temporary database of the SQLite engine's own, whichever engine keeps the
// store, for the dry run's overlay once it holds many keys. It is SQLite's
// anonymous temporary database: no name, nothing survives a kill, and its
// file (made only once its small cache overflows) is unlinked by SQLite as
// it is made. The SQLite engine implements it
// (src/store/sqlite/temporary_keys.cpp): every call into SQLite stays there.
#ifndef QIRA_STORE_TEMPORARY_KEYS_H_
#define QIRA_STORE_TEMPORARY_KEYS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "store/status.h"

namespace qira::store {

// The states of keys, each under its key as the store folds it (its
// primary key), users and aliases apart. Each state is a few bytes that the
// caller packs.
class TemporaryKeys {
 public:
  virtual ~TemporaryKeys() = default;

  // Puts (or replaces) the states of many keys: Begin, Put..., Commit.
  virtual Status Begin() = 0;
  virtual Status Put(bool alias, std::string_view key, std::string_view state) = 0;
  virtual Status Commit() = 0;
  // The state of `key`, `found` false when it has none.
  virtual Status Get(bool alias, std::string_view key, std::string* state, bool* found) = 0;
};

// Opens an empty one whose cache holds about `cache_kib` KiB. Fails with
// kFull or kIoError and a reason (`dry run: temporary database: ...`) when
// SQLite cannot have one.
Status OpenTemporaryKeys(std::size_t cache_kib, std::unique_ptr<TemporaryKeys>* out);

}  // namespace qira::store

#endif  // QIRA_STORE_TEMPORARY_KEYS_H_
