// The SQLite engine's backup: the store copied page for page, in one read
// transaction that never holds up a writer, into a file that opens as a
// store wherever it is put (WAL mode included).
#ifndef QIRA_STORE_SQLITE_BACKUP_H_
#define QIRA_STORE_SQLITE_BACKUP_H_

#include <string>

#include "store/sqlite/open.h"
#include "store/status.h"

namespace qira::store::sqlite {

// Copies the store at `path` into the place of `destination` through a new
// file beside it, as UserStore::BackUp says.
Status CopyStore(const std::string& path, const OpenOptions& options,
                 const char* destination, bool* exists);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_BACKUP_H_
