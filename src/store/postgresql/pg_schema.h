// The store's schema in a PostgreSQL database: the tables, the mark that
// says "a user store of this version", the check that a schema is one
// (or holds nothing yet), and its creation.
#ifndef QIRA_STORE_POSTGRESQL_PG_SCHEMA_H_
#define QIRA_STORE_POSTGRESQL_PG_SCHEMA_H_

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "store/postgresql/pg_connection.h"

namespace qira::postgresql {

// The mark's row in table qira_store.
inline constexpr char kStoreApplication[] = "qiractl user store";
inline constexpr int kStoreVersion = 1;

// The tables as the check sees them: each table of the store with its
// columns and their types, in name order.
inline constexpr char kStoreTableSignature[] =
    "aliases(alias text,phone text);"
    "qira_store(application text,version integer);"
    "users(phone text,alias text,attr1 text,attr2 text,value1 bigint,"
    "value2 bigint,reserved1 bytea,reserved2 bytea)";

enum class SchemaState {
  kEmpty,       // the current schema holds no table, view or sequence
  kStore,       // a user store of this version
  kIncomplete,  // a user store of this version (its mark says so) that
                // lacks some of its own tables; those it has are exactly
                // the store's (only with `missing_tables`)
};

// What a reason says of a store's missing tables, before their names
// (", " between them).
inline constexpr char kMissingTables[] = "missing table ";

// Looks at the store's schema (StoreSchema). kEmpty or kStore, or a
// failure: unusable for a schema that is not there or whose owner is not
// trusted, a store kept in the schema the default search path gives
// instead, someone else's tables, another version, or tables that differ
// from the store's. With `compare_definitions`, each constraint, index and
// column is compared with what CreateSchema makes, by definition; the
// server then takes a share lock on the tables (the definitions are
// printed from them), so a reader that must not wait for one, and that
// runs nothing those definitions hold (the walk), leaves it out: the
// store's own connection compared them. `label` names the store in reasons.
// A store whose mark says it is ours and that lacks some of its own tables
// (everything else as above) fails as unusable, "missing table <names>";
// with `missing_tables` (and `compare_definitions`) it is kIncomplete
// instead, and `missing_tables` receives their names ("users",
// "aliases"); it is emptied in every other case.
Status CheckSchema(PGconn* connection, const std::string& label, SchemaState* state,
                   bool compare_definitions = true,
                   std::vector<std::string>* missing_tables = nullptr);

// Creates the store's tables and its mark in the store's schema. REQUIRES:
// an open transaction that holds the writers' lock, and kEmpty.
Status CreateSchema(PGconn* connection, const std::string& label);

// Creates the store's tables named in `tables` ("users", "aliases"), each
// with its key index, as CreateSchema makes them. REQUIRES: an open
// transaction that holds the writers' lock, and kIncomplete with those
// tables missing.
Status CreateMissingTables(PGconn* connection, const std::string& label,
                           const std::vector<std::string>& tables);

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_SCHEMA_H_
