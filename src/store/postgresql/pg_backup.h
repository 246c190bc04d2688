// The backup of a PostgreSQL store: one snapshot of its users and aliases
// written as the embedded store's file, so that a backup is the same file
// whichever engine keeps the store, and either engine restores it.
#ifndef QIRA_STORE_POSTGRESQL_PG_BACKUP_H_
#define QIRA_STORE_POSTGRESQL_PG_BACKUP_H_

#include <string>

#include "store/postgresql/pg_store.h"
#include "store/status.h"

namespace qira::postgresql {

// Copies the store behind `store`, named `label` in reasons, into the place
// of `destination` as UserStore::BackUp says: one REPEATABLE READ READ ONLY
// snapshot (a Walk on a connection of its own, which holds up no writer)
// written row by row, users then aliases, in key order, into a new store
// file of the embedded engine beside `destination`. The statuses are
// BackUp's: a store that cannot be read (the walk failed) ends the copy
// with the walk's status, never kRefused (kUnusable instead); a stop
// signal that arrives while the rows are written (`stop`, null: none, is
// asked between chunks of rows) ends it at once with kRefused.
store::Status BackUpStore(Store& store, const std::string& label, const char* destination,
                          bool (*stop)(), bool* exists);

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_BACKUP_H_
