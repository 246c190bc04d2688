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
#include <vector>

#include "store/postgresql/pg_handles.h"
#include "store/postgresql/pg_watchdog.h"
#include "store/status.h"

namespace qira::postgresql {

// The engine's calls return the store's own status.
using store::Status;
using store::StatusCode;

// How long a writer waits for the writers' lock: as long as the embedded
// store's writers wait for theirs.
inline constexpr std::chrono::milliseconds kLockWait{30000};

// The bounds of every wait on the server (docs/postgresql.md has their
// table). The defaults are the tool's; tests make them short. Operators
// change the connection's through the connection string (its keywords win).
// What the server calls the tool's connections, unless the connection
// string names them.
inline constexpr char kToolApplicationName[] = "qiractl";
// ... and the C interface's, inside the messaging server.
inline constexpr char kLibraryApplicationName[] = "vuraded";

struct Bounds {
  // Keepalives: a silent peer is found dead after idle + interval * count.
  int keepalives_idle_s = 10;
  int keepalives_interval_s = 5;
  int keepalives_count = 3;
  // Sent data unacknowledged this long ends the connection (Linux).
  int tcp_user_timeout_ms = 30000;
  // One connection attempt per host gets no answer for this long.
  int connect_timeout_s = 10;
  // The server's side: its keepalives (as above) and its check, during a
  // long statement, that the client is still there.
  int client_check_interval_ms = 10000;
  // Inside the tool's write transactions: the longest idle pause, and the
  // longest statement once the writers' lock is held (0: none set, as in
  // the C interface's transactions).
  std::chrono::milliseconds idle_in_transaction{60000};
  std::chrono::milliseconds statement{300000};
  // The tool's own: one blocking call on the connection (a statement, a
  // read of its answer, a send) gets no answer for this long and the
  // connection is dropped (pg_watchdog.h). Above every wait of a correct
  // run; the test seam kReplyDeadlineVariable shortens it.
  std::chrono::milliseconds reply = kReplyDeadline;
};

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
  Bounds bounds;
  // The server's name for the connections (fallback_application_name).
  std::string application_name = kToolApplicationName;
};

// One keyword of a connection and its value.
struct ConnectionWord {
  std::string keyword;
  std::string value;
};

// The connection keywords of `bounds` that neither `conninfo`, the
// environment (PGCONNECT_TIMEOUT ...) nor the service file it names sets:
// the tool adds only these, so every wait on the server stays bounded.
std::vector<ConnectionWord> BoundsToAdd(const std::string& conninfo, const Bounds& bounds);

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
// Sets the server's side of `options.bounds` for `connection`'s session:
// its keepalives and its check for a vanished client, where the role's or
// database's settings leave them at the server's default.
Status BoundServerSide(PGconn* connection, const Options& options);

// What a reason says was being done, where the engine's files share it.
inline constexpr char kCannotRead[] = "cannot read";
inline constexpr char kCannotLock[] = "cannot lock";
inline constexpr char kCannotUse[] = "cannot use";
inline constexpr char kCannotWrite[] = "cannot write";
// Why, where the engine's files share it.
inline constexpr char kNoTransaction[] = "no write transaction is open";
inline constexpr char kCommitNotStored[] = "the transaction was rolled back";
inline constexpr char kLostBeforeCommit[] =
    "the connection was lost before the commit: nothing of the transaction is stored";
// Why nothing of a transaction is stored when its connection went before
// the commit: the watchdog's words where it dropped the connection.
std::string LostBeforeCommitText(PGconn* connection);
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

// A text of the server's or libpq's fit to show on one line: line ends and
// tabs become spaces, other bytes below 0x20 and 0x7F become '?'.
std::string ShownText(const char* text);

// The text of libpq's last error on `connection` as one line.
std::string ConnectionErrorText(PGconn* connection);

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_CONNECTION_H_
