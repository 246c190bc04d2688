// The start of a write transaction: BEGIN, the transaction's settings and
// the writers' lock, sent as one pipeline (one round trip), whose holder is
// named when the wait runs out. A long wait for the lock is told while it
// goes on: the lock is asked for with a short wait first, and, when that
// runs out, the wait is told and the lock asked for again for
// the rest of the whole wait. Nothing was done in the first transaction but
// the wait, so starting it again changes nothing.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "store/postgresql/pg_copy.h"
#include "store/postgresql/pg_schema.h"
#include "store/postgresql/pg_store.h"

namespace qira::postgresql {
namespace {

// The one key of the writers' lock ("QIRAUSER").
// Once it is had, the tool's own limit on each statement ($1 ms; '0': the
// role's stays, as in the C interface's transactions).
constexpr char kLockSql[] =
    "SELECT pg_catalog.pg_advisory_xact_lock(5857329706428466514),"
    " CASE WHEN $1 <> '0' THEN pg_catalog.set_config('statement_timeout', $1, true) END";
constexpr char kBeginSql[] = "BEGIN ISOLATION LEVEL READ COMMITTED, READ WRITE";
// The wait for the lock, for this transaction only; durable commits even
// where the database's or role's default says otherwise. In the tool's
// transactions ($2 and $3 not '0'): the longest idle pause ($2 ms), and no
// statement limit of the role's on the wait for the lock, which lock_timeout
// bounds ($3 is the tool's own, set once the lock is had).
constexpr char kSetUpTransactionSql[] =
    "SELECT pg_catalog.set_config('lock_timeout', $1, true),"
    " CASE WHEN pg_catalog.current_setting('synchronous_commit') = 'off'"
    " THEN pg_catalog.set_config('synchronous_commit', 'on', true) END,"
    " CASE WHEN $2 <> '0'"
    " THEN pg_catalog.set_config('idle_in_transaction_session_timeout', $2, true) END,"
    " CASE WHEN $3 <> '0' THEN pg_catalog.set_config('statement_timeout', '0', true) END";
// Who holds the writers' lock in this database (the lock is the database's
// own), as far as the role may see: the application,
// its address (NULL: a local socket) and how long its transaction has run.
constexpr char kLockHolderSql[] =
    "SELECT a.application_name, a.client_addr::text,"
    " pg_catalog.floor(pg_catalog.date_part('epoch',"
    " pg_catalog.clock_timestamp() - a.xact_start))::bigint::text, a.usename"
    " FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid"
    " WHERE l.locktype = 'advisory' AND l.granted AND l.classid = 1363765845"
    " AND l.database = (SELECT d.oid FROM pg_catalog.pg_database d"
    " WHERE d.datname = pg_catalog.current_database())"
    " AND l.objid = 2751661394 AND l.objsubid = 1 AND l.pid <> pg_catalog.pg_backend_pid()"
    " LIMIT 1";
constexpr char kHeldBy[] = " (held by %s from %s for %s s)";
constexpr char kHeldByRole[] = " (held by a session of role %s)";
constexpr char kUnnamedApplication[] = "an unnamed client";
constexpr char kLocalSocket[] = "a local socket";
constexpr char kLockTimeoutState[] = "55P03";
constexpr char kTransactionOpen[] = "a transaction is already open";
constexpr char kMillisecondsUnit[] = "ms";

// The opening's statements, sent in one pipeline with one sync: one round
// trip. Their results, in order; a null one never came.
enum OpeningStep { kBeginStep, kSetUpStep, kLockStep, kOpeningSteps };
struct Opening {
  Result results[kOpeningSteps];
};

// Whether an idle connection is still there: what the server sent while it
// was idle is read (a server that shut down sends its reason, then closes),
// without waiting. A few reads at most: the last one meets the end of a
// closed connection.
bool StillConnected(PGconn* connection) {
  constexpr int kIdleReads = 3;
  for (int read = 0; read < kIdleReads; ++read) {
    if (Pq().PQconsumeInput(connection) != 1) return false;
  }
  return Pq().PQstatus(connection) == CONNECTION_OK;
}

// Sends BEGIN, the settings and the lock in one pipeline and reads their
// results into `opening`. False when the connection was lost before every
// answer came (those that came are in `opening`) or the pipeline could not
// be left: the connection is then no longer usable.
bool SendOpening(PGconn* connection, const char* const* set_up_values,
                 const char* const* lock_values, Opening* opening) {
  if (Pq().PQenterPipelineMode(connection) != 1) return false;
  const bool sent =
      Pq().PQsendQueryParams(connection, kBeginSql, 0, nullptr, nullptr, nullptr, nullptr,
                             kTextFormat) == 1 &&
      Pq().PQsendQueryParams(connection, kSetUpTransactionSql, 3, nullptr, set_up_values,
                             nullptr, nullptr, kTextFormat) == 1 &&
      Pq().PQsendQueryParams(connection, kLockSql, 1, nullptr, lock_values, nullptr, nullptr,
                             kTextFormat) == 1 &&
      Pq().PQpipelineSync(connection) == 1;
  if (!sent) return false;
  for (Result& result : opening->results) {
    result.reset(Pq().PQgetResult(connection));
    if (!result) return false;
    // The end of this statement's results.
    Result end(Pq().PQgetResult(connection));
    if (Pq().PQstatus(connection) == CONNECTION_BAD) return false;
  }
  Result sync(Pq().PQgetResult(connection));
  if (Pq().PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) return false;
  return Pq().PQexitPipelineMode(connection) == 1 &&
         Pq().PQstatus(connection) == CONNECTION_OK;
}

}  // namespace

Status Store::BeginWaiting(std::chrono::milliseconds lock_wait, bool* lock_timed_out) {
  *lock_timed_out = false;
  if (in_transaction_) {
    return Failure(StatusCode::kRefused, options_.label, kCannotLock, kTransactionOpen);
  }
  // A connection lost while idle (a restarted server) held nothing: it is
  // made anew before the opening is sent. Once sent, a loss is the
  // transaction's: nothing of it is stored, and it is not started again.
  if (connection_ && !StillConnected(connection_.get())) connection_.reset();
  Status status = EnsureConnected();
  if (!status.ok()) return status;
  PGconn* connection = connection_.get();
  std::string wait = std::to_string(static_cast<long long>(lock_wait.count())) + kMillisecondsUnit;
  const std::string idle =
      std::to_string(static_cast<long long>(options_.bounds.idle_in_transaction.count()));
  const std::string statement =
      std::to_string(static_cast<long long>(options_.bounds.statement.count()));
  const char* set_up_values[] = {wait.c_str(), idle.c_str(), statement.c_str()};
  const char* lock_values[] = {statement.c_str()};
  Opening opening;
  if (!SendOpening(connection, set_up_values, lock_values, &opening)) {
    // Answers that never came: the connection is given up.
    status = StatusOfResult(connection, nullptr, options_.label, kCannotLock);
    connection_.reset();
    prepared_ = false;
    return status;
  }
  const PGresult* begun = opening.results[kBeginStep].get();
  if (Pq().PQresultStatus(begun) != PGRES_COMMAND_OK) {
    return StatusOfResult(connection, begun, options_.label, kCannotLock);
  }
  in_transaction_ = true;
  transaction_failure_ = Status();
  created_here_ = false;
  marked_ = false;
  const PGresult* set_up = opening.results[kSetUpStep].get();
  if (Pq().PQresultStatus(set_up) != PGRES_TUPLES_OK) {
    status = StatusOfResult(connection, set_up, options_.label, kCannotLock);
    Rollback();
    return status;
  }
  const PGresult* locked = opening.results[kLockStep].get();
  if (Pq().PQresultStatus(locked) != PGRES_TUPLES_OK) {
    status = StatusOfResult(connection, locked, options_.label, kCannotLock);
    *lock_timed_out = status.code() == StatusCode::kBusy;
    const char* sqlstate =
        locked == nullptr ? nullptr : Pq().PQresultErrorField(locked, PG_DIAG_SQLSTATE);
    const bool lock_timeout = sqlstate != nullptr && std::strcmp(sqlstate, kLockTimeoutState) == 0;
    Rollback();
    if (lock_timeout) status = Status(status.code(), status.reason() + LockHolder());
    return status;
  }
  if (!ready_) {
    // An empty schema stays so until the transaction's first write (Apply).
    SchemaState schema;
    status = CheckSchema(connection, options_.label, &schema, true,
                         repairs_ ? &missing_tables_ : nullptr);
    if (!status.ok()) {
      Rollback();
      return status;
    }
    ready_ = schema == SchemaState::kStore;
  }
  return Status();
}

std::string Store::LockHolder() {
  PGconn* connection = connection_.get();
  if (Pq().PQstatus(connection) != CONNECTION_OK) return "";
  Result holder(Pq().PQexec(connection, kLockHolderSql));
  if (Pq().PQresultStatus(holder.get()) != PGRES_TUPLES_OK || Pq().PQntuples(holder.get()) != 1) return "";
  auto field = [&](int column) -> std::string {
    return Pq().PQgetisnull(holder.get(), 0, column) ? "" : Pq().PQgetvalue(holder.get(), 0, column);
  };
  const std::string application = ShownText(field(0).c_str());
  const std::string address = field(1);
  const std::string seconds = field(2);
  // Without the right to see other roles' sessions, only the role shows.
  if (seconds.empty()) return FillIn(kHeldByRole, ShownText(field(3).c_str()));
  return FillIn(kHeldBy, {application.empty() ? kUnnamedApplication : application,
                          address.empty() ? kLocalSocket : address, seconds});
}


Status Store::Begin() {
  bool timed_out = false;
  const std::chrono::milliseconds first = options_.long_lock_wait_after;
  if (!options_.long_lock_wait || first.count() <= 0 || first >= options_.lock_wait) {
    return BeginWaiting(options_.lock_wait, &timed_out);
  }
  const auto started = std::chrono::steady_clock::now();
  Status status = BeginWaiting(first, &timed_out);
  if (!timed_out) return status;
  options_.long_lock_wait();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::chrono::milliseconds left =
      std::max(options_.lock_wait - waited, std::chrono::milliseconds(1));
  return BeginWaiting(left, &timed_out);
}

}  // namespace qira::postgresql
