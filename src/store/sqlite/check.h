// The store check on SQLite: the engine's integrity check, then the rules
// that tie users and aliases together and the limits of a record's fields,
// read over one connection. Nothing here writes, locks or opens a file.
#ifndef QIRA_STORE_SQLITE_CHECK_H_
#define QIRA_STORE_SQLITE_CHECK_H_

#include <sqlite3.h>

#include <string>

#include "store/sqlite/open.h"
#include "store/store.h"

namespace qira::store::sqlite {

// Checks the store at `path` as UserStore::Check says: opened for reading
// (OpenForReading: nothing created, no write lock), inside one read
// transaction, with CheckStoreContents.
Status CheckStore(const std::string& path, const OpenOptions& options,
                  const ProblemSink& report, bool* exists);

// Checks the store open on `db`, which the caller keeps inside one read
// transaction so that every check sees the same snapshot, and hands each
// problem to `report` (the lines of UserStore::Check in store.h): the
// integrity check's messages first, then the users in key order, then the
// aliases in key order. A check that the engine stops as damaged gives an
// "integrity:" line with the engine's message and ends the checks.
// True when the checks ran to their end; false when the store could not be
// read for another reason: `rc` then holds the engine's extended code.
bool CheckStoreContents(sqlite3* db, const ProblemSink& report, int* rc);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_CHECK_H_
