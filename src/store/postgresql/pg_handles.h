// Owners of libpq's objects: a connection, a result and a parsed connection
// string, each freed by its destructor on every path. Only the PostgreSQL
// engine's own files include this header.
#ifndef QIRA_STORE_POSTGRESQL_PG_HANDLES_H_
#define QIRA_STORE_POSTGRESQL_PG_HANDLES_H_

#include <libpq-fe.h>

#include <memory>

#include "store/postgresql/pg_libpq.h"

namespace qira::postgresql {

struct ConnectionCloser {
  void operator()(PGconn* connection) const { Pq().PQfinish(connection); }
};
// A connection to the server; closed (PQfinish) by its destructor.
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultClearer {
  void operator()(PGresult* result) const { Pq().PQclear(result); }
};
// One result of a statement; cleared (PQclear) by its destructor.
using Result = std::unique_ptr<PGresult, ResultClearer>;

struct ConninfoFreer {
  void operator()(PQconninfoOption* options) const { Pq().PQconninfoFree(options); }
};
// The options of a parsed connection string.
using ConninfoOptions = std::unique_ptr<PQconninfoOption, ConninfoFreer>;

struct LibpqFreer {
  void operator()(char* text) const { Pq().PQfreemem(text); }
};
// A text that libpq allocated (an error message of PQconninfoParse).
using LibpqText = std::unique_ptr<char, LibpqFreer>;

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_HANDLES_H_
