// The PostgreSQL engine's connection to its server, and how its failures
// become the store's statuses (store/status.h): the server's errors
// (SQLSTATE) and lost connections are mapped here and nowhere else.
#ifndef QIRA_STORE_POSTGRESQL_PG_CONNECTION_H_
#define QIRA_STORE_POSTGRESQL_PG_CONNECTION_H_

#include <libpq-fe.h>

#include <initializer_list>
#include <string>

#include "store/status.h"

namespace qira::postgresql {

// The engine's calls return the store's own status.
using store::Status;
using store::StatusCode;

// What a reason says was being done, where the engine's files share it.
inline constexpr char kCannotRead[] = "cannot read";
inline constexpr char kCannotUse[] = "cannot use";
inline constexpr char kCannotWrite[] = "cannot write";

// A failure of `code` for the store named `label` while it did `what`:
// "user store <label>: <what>: <why>".
Status Failure(StatusCode code, const std::string& label, const char* what,
               const std::string& why);

// The status code of a server error by its SQLSTATE: busy for a lock not
// had in time, a serialization failure or a deadlock (nothing stored); full
// for a full disk; refused for an integrity violation or data the store
// does not take; unusable for a missing right, a read-only database, a
// failed login or a missing object; corrupt for damaged data; an I/O error
// for the rest.
StatusCode StatusCodeOfSqlState(const char* sqlstate);

// True when `result` (null when none came) shows that the connection is
// gone: what was sent may or may not have reached the server.
bool ConnectionLost(PGconn* connection, const PGresult* result);

// The status of a failed statement's `result` (null when none came): its
// SQLSTATE mapped as above, or kIoError when the connection was lost.
// The reason names the store, `what` was being done and the server's words.
Status StatusOfResult(PGconn* connection, const PGresult* result,
                      const std::string& label, const char* what);

// `format` with its one "%s" replaced by `value`.
std::string FillIn(const char* format, const std::string& value);
// `format` with its "%s"s replaced by `values`, in order, in one pass.
std::string FillIn(const char* format, std::initializer_list<std::string> values);

// The text of libpq's last error on `connection` as one line.
std::string ConnectionErrorText(PGconn* connection);

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_CONNECTION_H_
