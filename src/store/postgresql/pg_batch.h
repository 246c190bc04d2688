// A batch's keys looked up with one query each kind (under the writers'
// lock) into the overlay in memory that the change rules then decide the
// batch against (store/memory_overlay.h); the writes it lists go to the
// store in a few statements (Store::Apply).
#ifndef QIRA_STORE_POSTGRESQL_PG_BATCH_H_
#define QIRA_STORE_POSTGRESQL_PG_BATCH_H_

#include <span>
#include <vector>

#include "store/memory_overlay.h"
#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_store.h"
#include "store/postgresql/pg_writes.h"

namespace qira::postgresql {

// Loads into `overlay` what the store holds under `phones` and `aliases`,
// and the aliases of the users found, through `store`'s open write
// transaction: every key is then known to it, found or absent.
Status LoadBatchKeys(Store& store, std::span<const char* const> phones,
                     std::span<const char* const> aliases, store::MemoryOverlay* overlay);

// The writes an overlay listed, in the words of Store::Apply; they point
// into the overlay.
std::vector<Write> EngineWrites(std::span<const store::Write> decided);

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_BATCH_H_
