// The store's schema: tables, mark, check and creation.
#include "store/postgresql/pg_schema.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "store/postgresql/pg_handles.h"

namespace qira::postgresql {
namespace {

// Values are unsigned 32-bit numbers; texts hold at most 50 single bytes
// (characters, in a UTF8 database); the reserved areas keep their sizes.
constexpr char kCreateSchemaSql[] =
    "CREATE TABLE qira_store ("
    " application text NOT NULL,"
    " version integer NOT NULL);"
    "CREATE TABLE users ("
    " phone text NOT NULL CHECK (char_length(phone) <= 50),"
    " alias text NOT NULL CHECK (char_length(alias) <= 50),"
    " attr1 text NOT NULL CHECK (char_length(attr1) <= 50),"
    " attr2 text NOT NULL CHECK (char_length(attr2) <= 50),"
    " value1 bigint NOT NULL CHECK (value1 BETWEEN 0 AND 4294967295),"
    " value2 bigint NOT NULL CHECK (value2 BETWEEN 0 AND 4294967295),"
    " reserved1 bytea NOT NULL CHECK (octet_length(reserved1) = 50),"
    " reserved2 bytea NOT NULL CHECK (octet_length(reserved2) = 250));"
    "CREATE UNIQUE INDEX users_phone_key ON users (lower(phone COLLATE \"C\"));"
    "CREATE TABLE aliases ("
    " alias text NOT NULL CHECK (char_length(alias) <= 50),"
    " phone text NOT NULL CHECK (char_length(phone) <= 50));"
    "CREATE UNIQUE INDEX aliases_alias_key ON aliases (lower(alias COLLATE \"C\"));";
constexpr char kInsertMarkSql[] =
    "INSERT INTO qira_store (application, version) VALUES ($1, $2::integer)";

// One row: the current schema (none when the search path names no schema
// that exists), how many relations it holds that are not indexes, whether
// the mark's table is among them, the signature of the store's tables
// that it holds (compared with kStoreTableSignature), what else acts on
// those tables (triggers, rules, row policies, row security, tables that
// inherit from them, indexes other than the two unique key indexes), and
// how many of those two key indexes are there.
constexpr char kLookAtSchemaSql[] =
    "SELECT n.nspname,"
    " (SELECT count(*) FROM pg_catalog.pg_class c"
    "   WHERE c.relnamespace = n.oid AND c.relkind IN ('r','p','v','m','f','S')),"
    " EXISTS (SELECT FROM pg_catalog.pg_class c"
    "   WHERE c.relnamespace = n.oid AND c.relname = 'qira_store'),"
    " (SELECT string_agg(c.relname || '(' ||"
    "    (SELECT string_agg(a.attname || ' ' ||"
    "       pg_catalog.format_type(a.atttypid, a.atttypmod), ',' ORDER BY a.attnum)"
    "     FROM pg_catalog.pg_attribute a"
    "     WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped) || ')',"
    "    ';' ORDER BY c.relname)"
    "   FROM pg_catalog.pg_class c"
    "   WHERE c.relnamespace = n.oid AND c.relkind = 'r'"
    "     AND c.relname IN ('aliases', 'qira_store', 'users')),"
    " (SELECT string_agg(o.what, ', ' ORDER BY o.what) FROM ("
    "   SELECT 'trigger ' || t.tgname AS what"
    "   FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid"
    "   WHERE c.relnamespace = n.oid AND c.relname IN ('aliases', 'qira_store', 'users')"
    "     AND NOT t.tgisinternal"
    "  UNION ALL SELECT 'rule ' || r.rulename"
    "   FROM pg_catalog.pg_rewrite r JOIN pg_catalog.pg_class c ON c.oid = r.ev_class"
    "   WHERE c.relnamespace = n.oid AND c.relname IN ('aliases', 'qira_store', 'users')"
    "  UNION ALL SELECT 'policy ' || p.polname"
    "   FROM pg_catalog.pg_policy p JOIN pg_catalog.pg_class c ON c.oid = p.polrelid"
    "   WHERE c.relnamespace = n.oid AND c.relname IN ('aliases', 'qira_store', 'users')"
    "  UNION ALL SELECT 'row security on ' || c.relname"
    "   FROM pg_catalog.pg_class c"
    "   WHERE c.relnamespace = n.oid AND c.relname IN ('aliases', 'qira_store', 'users')"
    "     AND c.relrowsecurity"
    "  UNION ALL SELECT 'child table ' || pg_catalog.quote_ident(s.nspname) || '.' ||"
    "    pg_catalog.quote_ident(k.relname)"
    "   FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhparent"
    "   JOIN pg_catalog.pg_class k ON k.oid = i.inhrelid"
    "   JOIN pg_catalog.pg_namespace s ON s.oid = k.relnamespace"
    "   WHERE c.relnamespace = n.oid AND c.relname IN ('aliases', 'qira_store', 'users')"
    "  UNION ALL SELECT 'index ' || c.relname"
    "   FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class t ON t.oid = i.indrelid"
    "   JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid"
    "   WHERE t.relnamespace = n.oid AND t.relname IN ('aliases', 'qira_store', 'users')"
    "     AND NOT (i.indisunique AND i.indpred IS NULL AND i.indnatts = 1"
    "       AND i.indexprs IS NOT NULL"
    "       AND (t.relname, c.relname) IN (('users', 'users_phone_key'),"
    "                                      ('aliases', 'aliases_alias_key')))"
    "  ) o),"
    " (SELECT count(*) FROM pg_catalog.pg_index i"
    "   JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid"
    "   WHERE c.relnamespace = n.oid AND i.indisunique AND i.indpred IS NULL"
    "     AND c.relname IN ('users_phone_key', 'aliases_alias_key'))"
    " FROM pg_catalog.pg_namespace n WHERE n.nspname = current_schema()";
constexpr char kReadMarkSql[] = "SELECT application, version FROM qira_store";

constexpr char kCannotCreate[] = "cannot create the store's tables";
constexpr char kNoSchema[] =
    "no schema to keep the store in: the search path names no schema that exists";
constexpr char kNotAStore[] = "schema %s holds other tables: not a user store";
constexpr char kUnknownVersion[] = "unknown schema version %s";
constexpr char kOtherTables[] = "the tables of schema %s differ from a user store's";
// What acts on the store's tables besides the store: a trigger or a rule
// would run on every write, a policy would hide rows (row security without
// one hides them all from roles that do not own the table), a child table's
// rows would be read and deleted with the store's, another index would
// decide clashes.
constexpr char kForeign[] = "foreign %s";
constexpr char kMissingKeyIndex[] = "the tables of schema %s lack their unique key indexes";
constexpr int kKeyIndexes = 2;
constexpr char kWhoCreatesSql[] = "SELECT current_user, current_schema()";
// The role, the schema, then both again for the statement that gives it.
constexpr char kNoCreateRight[] =
    "the role %s lacks the CREATE right on schema %s; an administrator gives it "
    "with GRANT CREATE ON SCHEMA %s TO %s";

// `name` as the GRANT that the reason suggests must spell it: quoted when
// it is not a plain lower-case name.
std::string QuotedName(PGconn* connection, const std::string& name) {
  const bool plain = !name.empty() && name.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos &&
      !(name[0] >= '0' && name[0] <= '9');
  if (plain) return name;
  LibpqText quoted(Pq().PQescapeIdentifier(connection, name.data(), name.size()));
  return quoted ? std::string(quoted.get()) : name;
}

}  // namespace

Status CheckSchema(PGconn* connection, const std::string& label, SchemaState* state) {
  Result look(Pq().PQexec(connection, kLookAtSchemaSql));
  if (Pq().PQresultStatus(look.get()) != PGRES_TUPLES_OK) {
    return StatusOfResult(connection, look.get(), label, kCannotRead);
  }
  if (Pq().PQntuples(look.get()) != 1) {
    return Failure(StatusCode::kUnusable, label, kCannotUse, kNoSchema);
  }
  const char* schema = Pq().PQgetvalue(look.get(), 0, 0);
  long long relations = std::atoll(Pq().PQgetvalue(look.get(), 0, 1));
  bool marked = std::strcmp(Pq().PQgetvalue(look.get(), 0, 2), "t") == 0;
  std::string signature = Pq().PQgetvalue(look.get(), 0, 3);
  if (relations == 0) {
    *state = SchemaState::kEmpty;
    return Status();
  }
  if (!marked) return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kNotAStore, schema));
  Result mark(Pq().PQexec(connection, kReadMarkSql));
  if (Pq().PQresultStatus(mark.get()) != PGRES_TUPLES_OK) {
    // A mark's table of another shape reads as someone else's.
    if (ConnectionLost(connection, mark.get())) {
      return StatusOfResult(connection, mark.get(), label, kCannotRead);
    }
    return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kNotAStore, schema));
  }
  if (Pq().PQntuples(mark.get()) != 1 || Pq().PQnfields(mark.get()) != 2 ||
      std::strcmp(Pq().PQgetvalue(mark.get(), 0, 0), kStoreApplication) != 0) {
    return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kNotAStore, schema));
  }
  if (std::atoi(Pq().PQgetvalue(mark.get(), 0, 1)) != kStoreVersion) {
    return Failure(StatusCode::kUnusable, label, kCannotUse,
                   FillIn(kUnknownVersion, Pq().PQgetvalue(mark.get(), 0, 1)));
  }
  if (signature != kStoreTableSignature) {
    return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kOtherTables, schema));
  }
  if (!Pq().PQgetisnull(look.get(), 0, 4)) {
    return Failure(StatusCode::kUnusable, label, kCannotUse,
                   FillIn(kForeign, Pq().PQgetvalue(look.get(), 0, 4)));
  }
  if (std::atoi(Pq().PQgetvalue(look.get(), 0, 5)) != kKeyIndexes) {
    return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kMissingKeyIndex, schema));
  }
  *state = SchemaState::kStore;
  return Status();
}

Status CreateSchema(PGconn* connection, const std::string& label) {
  // Who creates where, for the reason that names a missing right.
  Result who(Pq().PQexec(connection, kWhoCreatesSql));
  if (Pq().PQresultStatus(who.get()) != PGRES_TUPLES_OK || Pq().PQntuples(who.get()) != 1) {
    return StatusOfResult(connection, who.get(), label, kCannotCreate);
  }
  std::string role = Pq().PQgetvalue(who.get(), 0, 0);
  std::string schema = Pq().PQgetvalue(who.get(), 0, 1);
  Result created(Pq().PQexec(connection, kCreateSchemaSql));
  if (Pq().PQresultStatus(created.get()) != PGRES_COMMAND_OK) {
    const char* sqlstate = Pq().PQresultErrorField(created.get(), PG_DIAG_SQLSTATE);
    if (sqlstate != nullptr && std::strcmp(sqlstate, "42501") == 0) {
      const std::string role_name = QuotedName(connection, role);
      const std::string schema_name = QuotedName(connection, schema);
      return Failure(StatusCode::kUnusable, label, kCannotCreate,
                     FillIn(kNoCreateRight, {role_name, schema_name, schema_name, role_name}));
    }
    return StatusOfResult(connection, created.get(), label, kCannotCreate);
  }
  std::string version = std::to_string(kStoreVersion);
  const char* values[] = {kStoreApplication, version.c_str()};
  Result marked(Pq().PQexecParams(connection, kInsertMarkSql, 2, nullptr, values, nullptr,
                             nullptr, 0));
  if (Pq().PQresultStatus(marked.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(connection, marked.get(), label, kCannotCreate);
  }
  return Status();
}

}  // namespace qira::postgresql
