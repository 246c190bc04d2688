// libpq, the PostgreSQL client library, opened when a store needs it: a run
// on the embedded store never loads it. The engine reaches every libpq
// function through one table, Pq(), whose members carry the functions' own
// names (Pq().PQexec(...)). libpq-fe.h gives the types and the functions'
// signatures only; the program does not link libpq. The members of the
// calls that may wait on the server (QIRA_LIBPQ_WAITING_FUNCTIONS) are
// watched: each call is armed against its connection's deadline
// (pg_watchdog.h).
#ifndef QIRA_STORE_POSTGRESQL_PG_LIBPQ_H_
#define QIRA_STORE_POSTGRESQL_PG_LIBPQ_H_

#include <libpq-fe.h>

#include <string>

namespace qira::postgresql {

// The library's soname, looked for in the system's library paths only, and
// the Debian package that installs it (the build gives both).
inline constexpr char kLibpqSoname[] = QIRA_LIBPQ_SONAME;
inline constexpr char kLibpqPackage[] = QIRA_LIBPQ_PACKAGE;

// The libpq functions the engine calls, each once: a function the engine
// starts to call is added to this list.
#define QIRA_LIBPQ_FUNCTIONS(X) \
  X(PQclear) \
  X(PQcmdStatus) \
  X(PQconndefaults) \
  X(PQconnectdbParams) \
  X(PQconninfo) \
  X(PQconninfoFree) \
  X(PQconninfoParse) \
  X(PQconsumeInput) \
  X(PQenterPipelineMode) \
  X(PQerrorMessage) \
  X(PQescapeIdentifier) \
  X(PQescapeLiteral) \
  X(PQexec) \
  X(PQexecParams) \
  X(PQexitPipelineMode) \
  X(PQfinish) \
  X(PQfreemem) \
  X(PQgetCopyData) \
  X(PQgetResult) \
  X(PQgetisnull) \
  X(PQgetlength) \
  X(PQgetvalue) \
  X(PQisBusy) \
  X(PQnfields) \
  X(PQntuples) \
  X(PQparameterStatus) \
  X(PQpipelineSync) \
  X(PQprepare) \
  X(PQputCopyData) \
  X(PQputCopyEnd) \
  X(PQresultErrorField) \
  X(PQresultStatus) \
  X(PQsendQueryParams) \
  X(PQsendQueryPrepared) \
  X(PQserverVersion) \
  X(PQsetClientEncoding) \
  X(PQsocket) \
  X(PQstatus) \
  X(PQtransactionStatus)

// The functions of the list above that may wait on the server (to read
// an answer, or to send while the server reads nothing): each call of
// these is armed against its connection's deadline. PQgetResult and
// PQgetCopyData are armed only when they would wait; PQfinish (which
// sends a last message) is armed too and forgets the connection. The
// connect (PQconnectdbParams) is bounded by connect_timeout instead.
#define QIRA_LIBPQ_WAITING_FUNCTIONS(X) \
  X(PQexec) \
  X(PQexecParams) \
  X(PQpipelineSync) \
  X(PQprepare) \
  X(PQputCopyData) \
  X(PQputCopyEnd) \
  X(PQsendQueryPrepared) \
  X(PQsetClientEncoding)

// The table: one member per function, named and typed as libpq declares it.
struct Libpq {
#define QIRA_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  QIRA_LIBPQ_FUNCTIONS(QIRA_LIBPQ_MEMBER)
#undef QIRA_LIBPQ_MEMBER
};

// Opens libpq once per process (later calls give the first call's answer;
// safe from any thread). True when every function of the table was found;
// otherwise false, and `why`, when given, gets the reason for a store's
// line: "libpq.so.5 not found (install libpq5)", or the function an older
// libpq lacks.
bool LoadLibpq(std::string* why = nullptr);

// The table of libpq's functions, loaded on first use.
// REQUIRES: LoadLibpq() is true (the engine choice asks it before any store
// of this engine is opened); otherwise the process is ended.
const Libpq& Pq();

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_LIBPQ_H_
