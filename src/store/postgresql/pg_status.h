// How the PostgreSQL engine reports a failure: a value with the store's
// status code (the QIRA_* codes of vuraded.h) and one line that says why,
// returned by every call that can fail. The server's errors (SQLSTATE) and
// lost connections become such values here and nowhere else.
#ifndef QIRA_STORE_POSTGRESQL_PG_STATUS_H_
#define QIRA_STORE_POSTGRESQL_PG_STATUS_H_

#include <libpq-fe.h>

#include <initializer_list>
#include <string>

#include "vuraded/vuraded.h"

namespace qira::postgresql {

// What a reason says was being done, where the engine's files share it.
inline constexpr char kCannotRead[] = "cannot read";
inline constexpr char kCannotUse[] = "cannot use";
inline constexpr char kCannotWrite[] = "cannot write";

struct Status {
  int code = QIRA_OK;  // QIRA_OK or a failure code of vuraded.h
  std::string reason;  // "user store <label>: <what>: <why>"; empty when OK

  bool ok() const { return code == QIRA_OK; }
};


// A failure of `code` for the store named `label` while it did `what`.
Status Failure(int code, const std::string& label, const char* what,
               const std::string& why);

// The status code of a server error by its SQLSTATE: busy for a lock not
// had in time, a serialization failure or a deadlock (nothing stored); full
// for a full disk; refused for an integrity violation or data the store
// does not take; unusable for a missing right, a read-only database, a
// failed login or a missing object; corrupt for damaged data; an I/O error
// for the rest.
int StatusCodeOfSqlState(const char* sqlstate);

// True when `result` (null when none came) shows that the connection is
// gone: what was sent may or may not have reached the server.
bool ConnectionLost(PGconn* connection, const PGresult* result);

// The status of a failed statement's `result` (null when none came): its
// SQLSTATE mapped as above, or QIRA_IOERR when the connection was lost.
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

#endif  // QIRA_STORE_POSTGRESQL_PG_STATUS_H_
