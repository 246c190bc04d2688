// The engine's result codes turned into the store's statuses, here and
// nowhere else.
#ifndef QIRA_STORE_SQLITE_ERRORS_H_
#define QIRA_STORE_SQLITE_ERRORS_H_

#include <sqlite3.h>

#include <string>

#include "store/status.h"

namespace qira::store::sqlite {

// The status class of an engine result code.
StatusCode CodeOf(int rc);

// Words for `rc`, with the connection's message when it has one; `path` is
// the store's.
std::string ReasonOf(sqlite3* db, int rc, const std::string& path);

// The last part of `path`: the file's own name.
std::string FileNameOf(const std::string& path);

// The status of `rc` met while doing `what` to the store at `path`. A
// statement refused because a trigger or view would have run in it
// (SQLITE_AUTH) is reported by that object when the schema is no longer
// ours alone (CheckSchema).
Status Failure(sqlite3* db, int rc, const std::string& path, const char* what);

// As Failure, for the connection's last error.
Status LastFailure(sqlite3* db, const std::string& path, const char* what);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_ERRORS_H_
