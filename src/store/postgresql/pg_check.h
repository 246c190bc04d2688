// The store check on PostgreSQL: the rules between users and aliases,
// asked of the server in SQL over one snapshot. The server keeps its own
// pages sound, so there is no integrity line.
#ifndef QIRA_STORE_POSTGRESQL_PG_CHECK_H_
#define QIRA_STORE_POSTGRESQL_PG_CHECK_H_

#include <libpq-fe.h>

#include <functional>
#include <string>
#include <string_view>

#include "store/postgresql/pg_connection.h"

namespace qira::postgresql {

// Receives one problem line, without its line end, valid during the call.
using ProblemReport = std::function<void(std::string_view line)>;

// Runs the check's queries on `connection`, which must stand in an open
// REPEATABLE READ READ ONLY transaction over a store of this version, and
// hands each problem to `report` in the embedded store's order: the users
// in key order, each with its problems, then the aliases in key order.
// Failures: the status of the query that failed (reason naming `label`).
Status CheckInSnapshot(PGconn* connection, const std::string& label,
                       const ProblemReport& report);

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_CHECK_H_
