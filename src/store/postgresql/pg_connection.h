// The PostgreSQL engine's connection to its server, and how its failures
// become the store's statuses (store/status.h): the server's errors
// (SQLSTATE) and lost connections are mapped here and nowhere else.
#ifndef QIRA_STORE_POSTGRESQL_PG_CONNECTION_H_
#define QIRA_STORE_POSTGRESQL_PG_CONNECTION_H_

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>

#include "store/postgresql/pg_handles.h"
#include "store/status.h"

namespace qira::postgresql {

// The engine's calls return the store's own status.
using store::Status;
using store::StatusCode;

// How long a writer waits for the writers' lock: as long as the embedded
// store's writers wait for theirs.
inline constexpr std::chrono::milliseconds kLockWait{30000};

struct Options {
  std::string conninfo;  // a libpq connection string: key=value words or a URI
  std::string label;     // names the store in reasons (the file that chose it)
  // The file on this machine that names the store (QIRAUSERS.CONF), which
  // no output may replace; empty when none does.
  std::string config_file;
  std::chrono::milliseconds lock_wait = kLockWait;
  // Called once in a wait for the writers' lock that has lasted
  // `long_lock_wait_after` and goes on (null: nothing is told).
  std::function<void()> long_lock_wait;
  std::chrono::milliseconds long_lock_wait_after{0};
};

// What a connection string says, before any connection is tried.
struct ConninfoCheck {
  bool valid = false;         // libpq can read it
  bool has_password = false;  // it holds a password
  std::string error;          // !valid: libpq's words, one line
};
ConninfoCheck CheckConninfo(const std::string& conninfo);

// Connects as `options` say, texts as single bytes (client_encoding
// LATIN1), and checks that the database keeps them (encoding UTF8, LATIN1
// or SQL_ASCII). OK fills `out`; otherwise unusable, with the reason (an
// unreachable server, a refused login, another encoding).
//
// Right after connecting, before any other statement, the session's
// search_path is set empty (UseEmptySearchPath): no object of another
// role's schema can then stand in for pg_catalog's, and every statement
// names the store's schema itself (InStoreSchema).
Status ConnectTo(const Options& options, Connection* out);

// The schema that holds the store, never found by a search: the first
// schema that a search_path set in the connection's options names
// (options=-csearch_path=qira), "public" when they name none.
std::string StoreSchema(PGconn* connection);

// `sql` with each kSchemaPlaceholder replaced by the store's schema as a
// quoted identifier: every table a statement names is qualified.
inline constexpr char kSchemaPlaceholder[] = "{schema}";
std::string InStoreSchema(PGconn* connection, const char* sql);

// What a reason says was being done, where the engine's files share it.
inline constexpr char kCannotRead[] = "cannot read";
inline constexpr char kCannotUse[] = "cannot use";
inline constexpr char kCannotWrite[] = "cannot write";
// Why, where the engine's files share it.
inline constexpr char kNoTransaction[] = "no write transaction is open";
inline constexpr char kCommitNotStored[] = "the transaction was rolled back";
inline constexpr char kLostBeforeCommit[] =
    "the connection was lost before the commit: nothing of the transaction is stored";
inline constexpr char kBadRow[] = "a row of the store does not fit a user record";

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
