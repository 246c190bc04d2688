// The SQLite engine as the engine choice sees it: a store kept in one
// database file, behind the store's one interface, with none of the
// engine's own headers (nor SQLite's) brought along.
#ifndef QIRA_STORE_SQLITE_SQLITE_ENGINE_H_
#define QIRA_STORE_SQLITE_SQLITE_ENGINE_H_

#include <functional>
#include <memory>
#include <string>

#include "store/store.h"

namespace qira::store::sqlite {

// The store in the database file `path`, whose writers wait `busy_wait_ms`
// for another writer's lock, and call `long_wait` (when not null) once in
// each such wait that has lasted `long_wait_ms`; nothing is opened yet
// (SqliteStore).
std::unique_ptr<UserStore> NewSqliteStore(std::string path, int busy_wait_ms,
                                          std::function<void()> long_wait = nullptr,
                                          int long_wait_ms = 0);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_SQLITE_ENGINE_H_
