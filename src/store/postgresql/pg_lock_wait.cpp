// The start of a write transaction: BEGIN, the transaction's settings and
// the writers' lock, whose holder is named when the wait runs out. A long
// wait for the lock is told while it goes on: the lock is asked for with a short wait first, and,
// when that runs out, the wait is told and the lock asked for again for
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
// Who holds the writers' lock, as far as the role may see: the application,
// its address (NULL: a local socket) and how long its transaction has run.
constexpr char kLockHolderSql[] =
    "SELECT a.application_name, a.client_addr::text,"
    " pg_catalog.floor(pg_catalog.date_part('epoch',"
    " pg_catalog.clock_timestamp() - a.xact_start))::bigint::text, a.usename"
    " FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid"
    " WHERE l.locktype = 'advisory' AND l.granted AND l.classid = 1363765845"
    " AND l.objid = 2751661394 AND l.objsubid = 1 AND l.pid <> pg_catalog.pg_backend_pid()"
    " LIMIT 1";
constexpr char kHeldBy[] = " (held by %s from %s for %s s)";
constexpr char kHeldByRole[] = " (held by a session of role %s)";
constexpr char kUnnamedApplication[] = "an unnamed client";
constexpr char kLocalSocket[] = "a local socket";
constexpr char kLockTimeoutState[] = "55P03";
constexpr char kTransactionOpen[] = "a transaction is already open";
constexpr char kMillisecondsUnit[] = "ms";

}  // namespace

Status Store::BeginWaiting(std::chrono::milliseconds lock_wait, bool* lock_timed_out) {
  *lock_timed_out = false;
  if (in_transaction_) {
    return Failure(StatusCode::kRefused, options_.label, kCannotLock, kTransactionOpen);
  }
  Status status = EnsureConnected();
  if (!status.ok()) return status;
  Result begun(Pq().PQexec(connection_.get(), kBeginSql));
  if (Pq().PQresultStatus(begun.get()) != PGRES_COMMAND_OK &&
      ConnectionLost(connection_.get(), begun.get())) {
    // A connection lost while idle (a restarted server) held nothing: once
    // more on a new one.
    status = Connect();
    if (!status.ok()) return status;
    begun.reset(Pq().PQexec(connection_.get(), kBeginSql));
  }
  PGconn* connection = connection_.get();
  if (Pq().PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(connection, begun.get(), options_.label, kCannotLock);
  }
  in_transaction_ = true;
  transaction_failure_ = Status();
  created_here_ = false;
  marked_ = false;
  std::string wait = std::to_string(static_cast<long long>(lock_wait.count())) + kMillisecondsUnit;
  const std::string idle =
      std::to_string(static_cast<long long>(options_.bounds.idle_in_transaction.count()));
  const std::string statement =
      std::to_string(static_cast<long long>(options_.bounds.statement.count()));
  const char* values[] = {wait.c_str(), idle.c_str(), statement.c_str()};
  Result set_up(Pq().PQexecParams(connection, kSetUpTransactionSql, 3, nullptr, values, nullptr,
                             nullptr, kTextFormat));
  if (Pq().PQresultStatus(set_up.get()) != PGRES_TUPLES_OK) {
    status = StatusOfResult(connection, set_up.get(), options_.label, kCannotLock);
    Rollback();
    return status;
  }
  const char* lock_values[] = {statement.c_str()};
  Result locked(Pq().PQexecParams(connection, kLockSql, 1, nullptr, lock_values, nullptr, nullptr,
                             kTextFormat));
  if (Pq().PQresultStatus(locked.get()) != PGRES_TUPLES_OK) {
    status = StatusOfResult(connection, locked.get(), options_.label, kCannotLock);
    *lock_timed_out = status.code() == StatusCode::kBusy;
    const char* sqlstate = Pq().PQresultErrorField(locked.get(), PG_DIAG_SQLSTATE);
    Rollback();
    if (sqlstate != nullptr && std::strcmp(sqlstate, kLockTimeoutState) == 0) {
      status = Status(status.code(), status.reason() + LockHolder());
    }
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
