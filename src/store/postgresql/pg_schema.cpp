// The store's schema: tables, mark, check and creation.
#include "store/postgresql/pg_schema.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "store/postgresql/pg_handles.h"

namespace qira::postgresql {
namespace {

// Values are unsigned 32-bit numbers; texts hold at most 50 single bytes
// (characters, in a UTF8 database); the reserved areas keep their sizes.
constexpr char kCreateMarkTableSql[] =
    "CREATE TABLE {schema}.qira_store ("
    " application text NOT NULL,"
    " version integer NOT NULL);";
constexpr char kCreateUsersSql[] =
    "CREATE TABLE {schema}.users ("
    " phone text NOT NULL CHECK (pg_catalog.char_length(phone) <= 50),"
    " alias text NOT NULL CHECK (pg_catalog.char_length(alias) <= 50),"
    " attr1 text NOT NULL CHECK (pg_catalog.char_length(attr1) <= 50),"
    " attr2 text NOT NULL CHECK (pg_catalog.char_length(attr2) <= 50),"
    " value1 bigint NOT NULL CHECK (value1 BETWEEN 0 AND 4294967295),"
    " value2 bigint NOT NULL CHECK (value2 BETWEEN 0 AND 4294967295),"
    " reserved1 bytea NOT NULL CHECK (pg_catalog.octet_length(reserved1) = 50),"
    " reserved2 bytea NOT NULL CHECK (pg_catalog.octet_length(reserved2) = 250));"
    "CREATE UNIQUE INDEX users_phone_key ON {schema}.users"
    " (pg_catalog.lower(phone COLLATE \"C\"));";
constexpr char kCreateAliasesSql[] =
    "CREATE TABLE {schema}.aliases ("
    " alias text NOT NULL CHECK (pg_catalog.char_length(alias) <= 50),"
    " phone text NOT NULL CHECK (pg_catalog.char_length(phone) <= 50));"
    "CREATE UNIQUE INDEX aliases_alias_key ON {schema}.aliases"
    " (pg_catalog.lower(alias COLLATE \"C\"));";
// The store's tables that can be made anew, each with its key index.
struct StoreTable {
  const char* name;
  const char* create_sql;
  int key_indexes;
  int constraints;
};
constexpr StoreTable kStoreTables[] = {
    {"users", kCreateUsersSql, 1, 8},
    {"aliases", kCreateAliasesSql, 1, 2},
};
constexpr char kNameJoint[] = ", ";
constexpr char kMarkTablePrefix[] = "qira_store(";
constexpr char kInsertMarkSql[] =
    "INSERT INTO {schema}.qira_store (application, version) VALUES ($1, $2::integer)";

// The constraints and indexes that the store's tables are made with, as the server
// prints them with the empty search path (pg_get_constraintdef,
// pg_get_indexdef; the index's table in the store's schema, %I): checked
// against PostgreSQL 15. Anything else on the store's tables is someone
// else's.
#define QIRA_OUR_CONSTRAINTS                                                              \
  " (VALUES ('aliases', 'aliases_alias_check', 'CHECK ((char_length(alias) <= 50))'),"    \
  " ('aliases', 'aliases_phone_check', 'CHECK ((char_length(phone) <= 50))'),"            \
  " ('users', 'users_phone_check', 'CHECK ((char_length(phone) <= 50))'),"                \
  " ('users', 'users_alias_check', 'CHECK ((char_length(alias) <= 50))'),"                \
  " ('users', 'users_attr1_check', 'CHECK ((char_length(attr1) <= 50))'),"                \
  " ('users', 'users_attr2_check', 'CHECK ((char_length(attr2) <= 50))'),"                \
  " ('users', 'users_value1_check',"                                                      \
  "  'CHECK (((value1 >= 0) AND (value1 <= ''4294967295''::bigint)))'),"                  \
  " ('users', 'users_value2_check',"                                                      \
  "  'CHECK (((value2 >= 0) AND (value2 <= ''4294967295''::bigint)))'),"                  \
  " ('users', 'users_reserved1_check', 'CHECK ((octet_length(reserved1) = 50))'),"        \
  " ('users', 'users_reserved2_check', 'CHECK ((octet_length(reserved2) = 250))'))"       \
  " AS w(t, k, d)"
#define QIRA_OUR_INDEXES                                                                  \
  " (VALUES ('users', 'users_phone_key', pg_catalog.format("                              \
  "   'CREATE UNIQUE INDEX users_phone_key ON %I.users USING btree"                       \
  " (lower((phone COLLATE \"C\")))', s.name)),"                                           \
  " ('aliases', 'aliases_alias_key', pg_catalog.format("                                  \
  "   'CREATE UNIQUE INDEX aliases_alias_key ON %I.aliases USING btree"                   \
  " (lower((alias COLLATE \"C\")))', s.name)))"                                           \
  " AS w(t, k, d)"
#define QIRA_STORE_TABLES " ('aliases', 'qira_store', 'users')"
#define QIRA_OUR_CONSTRAINT_COUNT "10"
constexpr int kOurConstraints = 10;

// One row for the store's schema ($1): whether it exists, whether its
// owner is trusted (the role itself or one it belongs to, the database's
// owner, pg_database_owner, a superuser) and the owner's name, how many
// relations it holds that are not indexes, whether the mark's table is
// among them, the signature of the store's tables that it holds (compared
// with kStoreTableSignature), what else acts on those tables (triggers,
// rules, row policies, row security, tables that inherit from them,
// constraints and indexes that are not the store's own), the store's own
// key indexes found, the store's own constraints found, and the columns
// that differ from the store's (NOT NULL, a default, a generated or
// identity column, a collation other than the type's). Every function and
// operator is pg_catalog's: the session searches no schema.
constexpr char kLookAtSchemaSql[] =
    "SELECT n.oid IS NOT NULL,"
    " o.rolsuper OR o.rolname OPERATOR(pg_catalog.=) 'pg_database_owner'"
    "  OR n.nspowner OPERATOR(pg_catalog.=) (SELECT d.datdba FROM pg_catalog.pg_database d"
    "   WHERE d.datname OPERATOR(pg_catalog.=) pg_catalog.current_database())"
    "  OR n.nspowner IN (WITH RECURSIVE m(r) AS ("
    "   SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) current_user"
    "   UNION SELECT a.roleid FROM pg_catalog.pg_auth_members a JOIN m"
    "    ON a.member OPERATOR(pg_catalog.=) m.r) SELECT r FROM m),"
    " o.rolname,"
    " (SELECT pg_catalog.count(*) FROM pg_catalog.pg_class c"
    "   WHERE c.relnamespace = n.oid AND c.relkind IN ('r','p','v','m','f','S')),"
    " EXISTS (SELECT FROM pg_catalog.pg_class c"
    "   WHERE c.relnamespace = n.oid AND c.relname = 'qira_store'),"
    " (SELECT pg_catalog.string_agg(c.relname::text OPERATOR(pg_catalog.||) '('"
    "    OPERATOR(pg_catalog.||)"
    "    (SELECT pg_catalog.string_agg(a.attname::text OPERATOR(pg_catalog.||) ' '"
    "       OPERATOR(pg_catalog.||) pg_catalog.format_type(a.atttypid, a.atttypmod), ','"
    "       ORDER BY a.attnum)"
    "     FROM pg_catalog.pg_attribute a"
    "     WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped)"
    "    OPERATOR(pg_catalog.||) ')', ';' ORDER BY c.relname)"
    "   FROM pg_catalog.pg_class c"
    "   WHERE c.relnamespace = n.oid AND c.relkind = 'r'"
    "     AND c.relname IN" QIRA_STORE_TABLES "),"
    " (SELECT pg_catalog.string_agg(f.what, ', ' ORDER BY f.what) FROM ("
    "   SELECT 'trigger ' OPERATOR(pg_catalog.||) t.tgname::text AS what"
    "   FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid"
    "   WHERE c.relnamespace = n.oid AND c.relname IN" QIRA_STORE_TABLES
    "     AND NOT t.tgisinternal"
    "  UNION ALL SELECT 'rule ' OPERATOR(pg_catalog.||) r.rulename::text"
    "   FROM pg_catalog.pg_rewrite r JOIN pg_catalog.pg_class c ON c.oid = r.ev_class"
    "   WHERE c.relnamespace = n.oid AND c.relname IN" QIRA_STORE_TABLES
    "  UNION ALL SELECT 'policy ' OPERATOR(pg_catalog.||) p.polname::text"
    "   FROM pg_catalog.pg_policy p JOIN pg_catalog.pg_class c ON c.oid = p.polrelid"
    "   WHERE c.relnamespace = n.oid AND c.relname IN" QIRA_STORE_TABLES
    "  UNION ALL SELECT 'row security on ' OPERATOR(pg_catalog.||) c.relname::text"
    "   FROM pg_catalog.pg_class c"
    "   WHERE c.relnamespace = n.oid AND c.relname IN" QIRA_STORE_TABLES
    "     AND c.relrowsecurity"
    "  UNION ALL SELECT 'child table ' OPERATOR(pg_catalog.||)"
    "    pg_catalog.quote_ident(s.nspname) OPERATOR(pg_catalog.||) '.'"
    "    OPERATOR(pg_catalog.||) pg_catalog.quote_ident(k.relname)"
    "   FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhparent"
    "   JOIN pg_catalog.pg_class k ON k.oid = i.inhrelid"
    "   JOIN pg_catalog.pg_namespace s ON s.oid = k.relnamespace"
    "   WHERE c.relnamespace = n.oid AND c.relname IN" QIRA_STORE_TABLES
    "  UNION ALL SELECT 'constraint ' OPERATOR(pg_catalog.||) k.conname::text"
    "   FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class c ON c.oid = k.conrelid"
    "   WHERE c.relnamespace = n.oid AND c.relname IN" QIRA_STORE_TABLES
    "     AND k.contype <> 'n'"
    "     AND CASE WHEN $2::boolean THEN NOT EXISTS (SELECT FROM" QIRA_OUR_CONSTRAINTS
    "      WHERE w.t = c.relname::text AND w.k = k.conname::text"
    "        AND w.d = pg_catalog.pg_get_constraintdef(k.oid)) ELSE false END"
    "  UNION ALL SELECT 'index ' OPERATOR(pg_catalog.||) c.relname::text"
    "   FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class t ON t.oid = i.indrelid"
    "   JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid"
    "   WHERE t.relnamespace = n.oid AND t.relname IN" QIRA_STORE_TABLES
    "     AND CASE WHEN $2::boolean THEN NOT EXISTS (SELECT FROM" QIRA_OUR_INDEXES
    "      WHERE w.t = t.relname::text AND w.k = c.relname::text"
    "        AND w.d = pg_catalog.pg_get_indexdef(c.oid))"
    "      ELSE NOT (i.indisunique AND i.indpred IS NULL AND i.indnatts = 1"
    "       AND i.indexprs IS NOT NULL"
    "       AND (t.relname, c.relname) IN (('users', 'users_phone_key'),"
    "                                      ('aliases', 'aliases_alias_key'))) END"
    "  ) f),"
    " CASE WHEN $2::boolean THEN (SELECT pg_catalog.count(*) FROM pg_catalog.pg_index i"
    "   JOIN pg_catalog.pg_class t ON t.oid = i.indrelid"
    "   JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid"
    "   WHERE t.relnamespace = n.oid AND EXISTS (SELECT FROM" QIRA_OUR_INDEXES
    "      WHERE w.t = t.relname::text AND w.k = c.relname::text"
    "        AND w.d = pg_catalog.pg_get_indexdef(c.oid)))"
    "  ELSE (SELECT pg_catalog.count(*) FROM pg_catalog.pg_index i"
    "   JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid"
    "   WHERE c.relnamespace = n.oid AND i.indisunique AND i.indpred IS NULL"
    "     AND c.relname IN ('users_phone_key', 'aliases_alias_key')) END,"
    " CASE WHEN $2::boolean THEN (SELECT pg_catalog.count(*) FROM pg_catalog.pg_constraint k"
    "   JOIN pg_catalog.pg_class c ON c.oid = k.conrelid"
    "   WHERE c.relnamespace = n.oid AND EXISTS (SELECT FROM" QIRA_OUR_CONSTRAINTS
    "      WHERE w.t = c.relname::text AND w.k = k.conname::text"
    "        AND w.d = pg_catalog.pg_get_constraintdef(k.oid)))"
    "  ELSE " QIRA_OUR_CONSTRAINT_COUNT " END,"
    " (SELECT pg_catalog.string_agg(c.relname::text OPERATOR(pg_catalog.||) '.'"
    "    OPERATOR(pg_catalog.||) a.attname::text, ', ' ORDER BY c.relname, a.attnum)"
    "   FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid"
    "   JOIN pg_catalog.pg_type y ON y.oid = a.atttypid"
    "   WHERE c.relnamespace = n.oid AND c.relkind = 'r' AND c.relname IN" QIRA_STORE_TABLES
    "     AND a.attnum > 0 AND NOT a.attisdropped"
    "     AND (NOT a.attnotnull OR a.atthasdef OR a.attgenerated <> ''"
    "       OR a.attidentity <> '' OR a.attcollation <> y.typcollation))"
    " FROM (SELECT $1::pg_catalog.name AS name) AS s"
    " LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = s.name"
    " LEFT JOIN pg_catalog.pg_roles o ON o.oid = n.nspowner";
#undef QIRA_OUR_CONSTRAINTS
#undef QIRA_OUR_INDEXES
#undef QIRA_STORE_TABLES
#undef QIRA_OUR_CONSTRAINT_COUNT
enum LookColumn {
  kSchemaExists, kOwnerTrusted, kOwner, kRelations, kMarked, kSignature, kForeignThings,
  kOurKeyIndexes, kOwnConstraints, kChangedColumns
};
constexpr char kReadMarkSql[] = "SELECT application, version FROM {schema}.qira_store";

// The schema that the session's own default search path gives first, and
// whether it holds a store's mark, for a store that an earlier version
// kept there: the path is the session's default for this one statement,
// which names every function and operator by its schema, and is empty
// again at its end.
constexpr char kDefaultSchemaSql[] =
    "RESET search_path;"
    "SELECT d.s, EXISTS (SELECT FROM pg_catalog.pg_class c"
    "   JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace"
    "   WHERE n.nspname OPERATOR(pg_catalog.=) d.s"
    "     AND c.relname OPERATOR(pg_catalog.=) 'qira_store'::pg_catalog.name"
    "     AND c.relkind OPERATOR(pg_catalog.=) 'r'::pg_catalog.\"char\"),"
    " pg_catalog.set_config('search_path', '', false)"
    " FROM (SELECT pg_catalog.current_schema() OFFSET 0) AS d(s)";

constexpr char kCannotCreate[] = "cannot create the store's tables";
constexpr char kNoSchema[] = "no schema to keep the store in: schema %s does not exist";
// The store's schema is someone else's: whoever owns it could put objects
// there that the tool would use.
constexpr char kUntrustedSchema[] = "schema %s is owned by %s";
// The store an earlier version found by the default search path.
constexpr char kStoreElsewhere[] =
    "the store is in schema %s; name it with options=-csearch_path=%s";
constexpr char kNotAStore[] = "schema %s holds other tables: not a user store";
constexpr char kUnknownVersion[] = "unknown schema version %s";
constexpr char kOtherTables[] = "the tables of schema %s differ from a user store's";
// What acts on the store's tables besides the store: a trigger or a rule
// would run on every write, a policy would hide rows (row security without
// one hides them all from roles that do not own the table), a child table's
// rows would be read and deleted with the store's, another index would
// decide clashes.
constexpr char kForeign[] = "foreign %s";
// A column of the store's tables that is not as the store made it.
constexpr char kChangedColumn[] = "changed column %s";
constexpr char kMissingKeyIndex[] = "the tables of schema %s lack their unique key indexes";
constexpr int kKeyIndexes = 2;
constexpr char kWhoCreatesSql[] = "SELECT current_user";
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

// When the store's schema holds nothing: refused when the schema that the
// session's default search path gives first holds a store (an earlier
// version's), so that it never reads as empty.
Status CheckNoStoreElsewhere(PGconn* connection, const std::string& label,
                             const std::string& schema) {
  Result look(Pq().PQexec(connection, kDefaultSchemaSql));
  if (Pq().PQresultStatus(look.get()) != PGRES_TUPLES_OK || Pq().PQntuples(look.get()) != 1) {
    return StatusOfResult(connection, look.get(), label, kCannotRead);
  }
  if (Pq().PQgetisnull(look.get(), 0, 0)) return Status();
  std::string other = Pq().PQgetvalue(look.get(), 0, 0);
  if (other == schema || std::strcmp(Pq().PQgetvalue(look.get(), 0, 1), "t") != 0) return Status();
  const std::string name = QuotedName(connection, other);
  return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kStoreElsewhere, {name, name}));
}


// Runs `sql`, statements that create tables in the store's schema ({schema}),
// naming a missing CREATE right with the GRANT that gives it.
Status CreateTables(PGconn* connection, const std::string& label, const std::string& sql) {
  // Who creates where, for the reason that names a missing right.
  Result who(Pq().PQexec(connection, kWhoCreatesSql));
  if (Pq().PQresultStatus(who.get()) != PGRES_TUPLES_OK || Pq().PQntuples(who.get()) != 1) {
    return StatusOfResult(connection, who.get(), label, kCannotCreate);
  }
  std::string role = Pq().PQgetvalue(who.get(), 0, 0);
  std::string schema = StoreSchema(connection);
  Result created(Pq().PQexec(connection, InStoreSchema(connection, sql.c_str()).c_str()));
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
  return Status();
}

// Whether the store's tables in `signature` (kStoreTableSignature's form)
// are some of the store's own, each exactly, the mark's table among them;
// `missing` receives the names of the others.
bool MissingTablesOnly(const std::string& signature, std::vector<std::string>* missing) {
  std::vector<std::string> present;
  for (std::size_t at = 0; at <= signature.size();) {
    std::size_t end = signature.find(';', at);
    if (end == std::string::npos) end = signature.size();
    present.push_back(signature.substr(at, end - at));
    at = end + 1;
  }
  const std::string all = kStoreTableSignature;
  for (const std::string& table : present) {
    const std::size_t at = all.find(table);
    const std::size_t end = at + table.size();
    if (table.empty() || at == std::string::npos || (at != 0 && all[at - 1] != ';') ||
        (end != all.size() && all[end] != ';')) {
      return false;
    }
  }
  missing->clear();
  for (const StoreTable& table : kStoreTables) {
    const std::string prefix = std::string(table.name) + "(";
    bool found = false;
    for (const std::string& part : present) found = found || part.rfind(prefix, 0) == 0;
    if (!found) missing->push_back(table.name);
  }
  bool marked = false;
  for (const std::string& part : present) marked = marked || part.rfind(kMarkTablePrefix, 0) == 0;
  return marked && !missing->empty() && present.size() + missing->size() == std::size(kStoreTables) + 1;
}

}  // namespace

Status CheckSchema(PGconn* connection, const std::string& label, SchemaState* state,
                   bool compare_definitions, std::vector<std::string>* missing_tables) {
  if (missing_tables != nullptr) missing_tables->clear();
  const std::string schema_name = StoreSchema(connection);
  const char* parameters[] = {schema_name.c_str(), compare_definitions ? "true" : "false"};
  Result look(Pq().PQexecParams(connection, kLookAtSchemaSql, 2, nullptr, parameters, nullptr,
                           nullptr, 0));
  if (Pq().PQresultStatus(look.get()) != PGRES_TUPLES_OK || Pq().PQntuples(look.get()) != 1) {
    return StatusOfResult(connection, look.get(), label, kCannotRead);
  }
  const std::string schema = QuotedName(connection, schema_name);
  if (std::strcmp(Pq().PQgetvalue(look.get(), 0, kSchemaExists), "t") != 0) {
    Status elsewhere = CheckNoStoreElsewhere(connection, label, schema_name);
    if (!elsewhere.ok()) return elsewhere;
    return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kNoSchema, schema));
  }
  if (std::strcmp(Pq().PQgetvalue(look.get(), 0, kOwnerTrusted), "t") != 0) {
    return Failure(StatusCode::kUnusable, label, kCannotUse,
                   FillIn(kUntrustedSchema,
                          {schema, QuotedName(connection, Pq().PQgetvalue(look.get(), 0, kOwner))}));
  }
  long long relations = std::atoll(Pq().PQgetvalue(look.get(), 0, kRelations));
  bool marked = std::strcmp(Pq().PQgetvalue(look.get(), 0, kMarked), "t") == 0;
  std::string signature = Pq().PQgetvalue(look.get(), 0, kSignature);
  if (relations == 0) {
    Status elsewhere = CheckNoStoreElsewhere(connection, label, schema_name);
    if (!elsewhere.ok()) return elsewhere;
    *state = SchemaState::kEmpty;
    return Status();
  }
  if (!marked) return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kNotAStore, schema));
  Result mark(Pq().PQexec(connection, InStoreSchema(connection, kReadMarkSql).c_str()));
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
  std::vector<std::string> missing;
  int key_indexes = kKeyIndexes;
  int constraints = kOurConstraints;
  if (signature != kStoreTableSignature) {
    if (!MissingTablesOnly(signature, &missing)) {
      return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kOtherTables, schema));
    }
    std::string names;
    for (const StoreTable& table : kStoreTables) {
      if (std::find(missing.begin(), missing.end(), table.name) == missing.end()) continue;
      key_indexes -= table.key_indexes;
      constraints -= table.constraints;
      names += (names.empty() ? "" : kNameJoint) + std::string(table.name);
    }
    if (missing_tables == nullptr || !compare_definitions) {
      return Failure(StatusCode::kUnusable, label, kCannotUse, kMissingTables + names);
    }
  }
  if (!Pq().PQgetisnull(look.get(), 0, kChangedColumns)) {
    return Failure(StatusCode::kUnusable, label, kCannotUse,
                   FillIn(kChangedColumn, Pq().PQgetvalue(look.get(), 0, kChangedColumns)));
  }
  if (!Pq().PQgetisnull(look.get(), 0, kForeignThings)) {
    return Failure(StatusCode::kUnusable, label, kCannotUse,
                   FillIn(kForeign, Pq().PQgetvalue(look.get(), 0, kForeignThings)));
  }
  if (std::atoi(Pq().PQgetvalue(look.get(), 0, kOurKeyIndexes)) != key_indexes) {
    return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kMissingKeyIndex, schema));
  }
  if (std::atoi(Pq().PQgetvalue(look.get(), 0, kOwnConstraints)) != constraints) {
    return Failure(StatusCode::kUnusable, label, kCannotUse, FillIn(kOtherTables, schema));
  }
  *state = missing.empty() ? SchemaState::kStore : SchemaState::kIncomplete;
  if (missing_tables != nullptr) *missing_tables = missing;
  return Status();
}

Status CreateSchema(PGconn* connection, const std::string& label) {
  std::string sql = kCreateMarkTableSql;
  for (const StoreTable& table : kStoreTables) sql += table.create_sql;
  Status status = CreateTables(connection, label, sql);
  if (!status.ok()) return status;
  std::string version = std::to_string(kStoreVersion);
  const char* values[] = {kStoreApplication, version.c_str()};
  const std::string mark = InStoreSchema(connection, kInsertMarkSql);
  Result marked(Pq().PQexecParams(connection, mark.c_str(), 2, nullptr, values, nullptr, nullptr, 0));
  if (Pq().PQresultStatus(marked.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(connection, marked.get(), label, kCannotCreate);
  }
  return Status();
}

Status CreateMissingTables(PGconn* connection, const std::string& label,
                           const std::vector<std::string>& tables) {
  std::string sql;
  for (const StoreTable& table : kStoreTables) {
    if (std::find(tables.begin(), tables.end(), table.name) != tables.end()) {
      sql += table.create_sql;
    }
  }
  if (sql.empty()) return Status();
  return CreateTables(connection, label, sql);
}

}  // namespace qira::postgresql
