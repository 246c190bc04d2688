// The PostgreSQL store runs no one else's code and reads no one else's
// store: every session searches no schema (another role's operator,
// aggregate or function never stands in for pg_catalog's), the store's
// schema is the one the connection string names and its owner is trusted,
// and the store's tables hold exactly the definitions the store made.
// Each test makes roles of its own, so that tests may run side by side.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_test_support.h"
#include "store/postgresql/pg_store.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using postgresql::Options;
using postgresql::Store;
using testing::ChoosePostgres;
using testing::OwnName;
using testing::ReadFile;
using testing::RunQiractlIn;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

constexpr char kConfig[] = "QIRAUSERS.CONF";
constexpr char kTrapWord[] = "trap";


// Makes the roles `names` (LOGIN, no other right) in place of any of the
// same names. Returns "" on success.
std::string MakeRoles(const std::vector<std::string>& names) {
  std::string sql;
  for (const std::string& name : names) {
    sql += "DROP ROLE IF EXISTS " + name + "; CREATE ROLE " + name + " LOGIN;";
  }
  return testing::RunSuperuserSql(sql);
}

// Objects in `schema` that raise when called and that the server would
// pick over pg_catalog's for arguments of type name: an operator ||, an
// aggregate string_agg and a function lower.
std::string TrapsIn(const std::string& schema) {
  const std::string raise = " LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION '" +
                            std::string(kTrapWord) + " in " + schema + "'; END$$;";
  return "CREATE FUNCTION " + schema + ".trap_cat(name, text) RETURNS text" + raise +
         "CREATE OPERATOR " + schema +
         ".|| (LEFTARG = name, RIGHTARG = text, FUNCTION = " + schema + ".trap_cat);"
         "CREATE FUNCTION " + schema + ".trap_step(text, name, text) RETURNS text" + raise +
         "CREATE AGGREGATE " + schema + ".string_agg(name, text) (SFUNC = " + schema +
         ".trap_step, STYPE = text);"
         "CREATE FUNCTION " + schema + ".lower(name) RETURNS text" + raise +
         "CREATE FUNCTION " + schema + ".trap_text(text) RETURNS text" + raise;
}

struct Step {
  std::vector<std::string> args;
};

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {{"-checkimport", "users.csv"}},
      {{"-import", "users.csv"}},
      {{"-import", "more.csv"}},
      {{"-exist", "5551234"}},
      {{"-exist", "5550000"}},
      {{"-existalias", "BOB"}},
      {{"-export", "all.csv"}},
      {{"-quotareport", "report.txt"}},
      {{"-checkstore"}},
      {{"-backup", "backup.db"}},
      {{"-restore", "backup.db"}},
      {{"-exist", "5551234"}},
  };
  return steps;
}

void WriteInputs(const TempDir& dir) {
  WriteFile(dir.File("users.csv"),
            "A,5551234,bob,first,second\r\n"
            "A,5559999\r\n"
            "A,5550001,carol\r\n"
            "M,5550002,dave,x,y\r\n"
            "D,5550404\r\n");
  WriteFile(dir.File("more.csv"),
            "M,5551234,bob,changed\r\n"
            "D,5550002\r\n"
            "A,5550003,dave\r\n");
}

// Every mode, on the embedded store and on the shared one chosen by
// `conninfo`, gives the same answers.
void ExpectEveryModeAsOnAStoreFile(const std::string& conninfo) {
  TempDir embedded;
  TempDir shared;
  ChoosePostgres(shared, conninfo);
  WriteInputs(embedded);
  WriteInputs(shared);
  for (const Step& step : Steps()) {
    const RunResult a = RunQiractlIn(embedded, step.args);
    const RunResult b = RunQiractlIn(shared, step.args);
    EXPECT_EQ(a.status, b.status) << step.args[0] << ": " << b.err;
    EXPECT_EQ(a.out, b.out) << step.args[0];
    EXPECT_EQ(b.err.find(kTrapWord), std::string::npos) << step.args[0] << ": " << b.err;
  }
  EXPECT_EQ(ReadFile(embedded.File("all.csv")), ReadFile(shared.File("all.csv")));
}

// Each call of the C interface on the store beside `dir`: none fails.
void ExpectEveryLibraryCallWorks(const TempDir& dir) {
  ASSERT_TRUE(QIRAUseStoreDirectory((dir.path() + "/").c_str()));
  auto no_trap = [](const char* call) {
    const char* error = QIRALastError();
    EXPECT_TRUE(error == nullptr || std::string(error).find(kTrapWord) == std::string::npos)
        << call << ": " << error;
  };
  UserRecord record{};
  std::snprintf(record.phone, sizeof(record.phone), "%s", "5557000");
  std::snprintf(record.alias, sizeof(record.alias), "%s", "zed");
  EXPECT_TRUE(QIRACheckWriteAccess(1)) << QIRALastError();
  EXPECT_TRUE(QIRABeginTransaction()) << QIRALastError();
  EXPECT_TRUE(QIRAAddUser(&record)) << QIRALastError();
  QIRAAddAlias("zed", "5557000");
  no_trap("QIRAAddAlias");
  EXPECT_TRUE(QIRASavepoint()) << QIRALastError();
  QIRADeleteAlias("bob");
  no_trap("QIRADeleteAlias");
  EXPECT_TRUE(QIRARollbackToSavepoint()) << QIRALastError();
  EXPECT_TRUE(QIRASavepoint()) << QIRALastError();
  EXPECT_TRUE(QIRAReleaseSavepoint()) << QIRALastError();
  EXPECT_TRUE(QIRACommitTransaction()) << QIRALastError();
  UserRecord found{};
  EXPECT_TRUE(QIRAFindUserRecord("5557000", &found)) << QIRALastError();
  char owner[QIRA_TEXT_SIZE] = {};
  EXPECT_TRUE(QIRAFindAlias("ZED", owner)) << QIRALastError();
  EXPECT_STREQ(owner, "5557000");
  EXPECT_TRUE(QIRADeleteUser(&record)) << QIRALastError();
  QIRADeleteAlias("zed");
  no_trap("QIRADeleteAlias");
  EXPECT_FALSE(QIRAFindUserRecord("5557000", &found));
  no_trap("QIRAFindUserRecord");
  EXPECT_TRUE(QIRABackupStore(dir.File("library.db").c_str())) << QIRALastError();
  UserFileContext context{};
  EXPECT_TRUE(QIRAOpenUserFile(&context, QIRA_GENERIC_READ)) << QIRALastError();
  std::uint32_t count = 0;
  EXPECT_TRUE(QIRACountUsers(&context, &count)) << QIRALastError();
  EXPECT_GT(count, 0u);
  EXPECT_TRUE(QIRAGetUserRecord(&context, 0, &found)) << QIRALastError();
  QIRACloseUserFile(&context);
  no_trap("QIRACloseUserFile");
  QIRAUseStoreFile(nullptr);
}

// Another role's operator, aggregate and function that raise when called,
// in public (where any role may create objects before PostgreSQL 15, and
// where the administrator let it), and then also in a schema named after
// the tool's role: every mode and every call of the C interface works as
// on a store file, and none of them runs.
TEST(PostgresTrustTest, AnotherRolesOperatorsAndFunctionsNeverRun) {
  QIRA_REQUIRE_POSTGRES();
  for (const bool in_role_schema : {false, true}) {
    SCOPED_TRACE(in_role_schema ? "also in the role's schema" : "in public");
    const std::string suffix = in_role_schema ? "_r" : "_p";
    const std::string database = OwnName("qira_trap") + suffix;
    const std::string tool = OwnName("qira_trap_tool") + suffix;
    const std::string other = OwnName("qira_trap_other") + suffix;
    ASSERT_EQ(testing::CreateDatabase(database), "");
    ASSERT_EQ(MakeRoles({tool, other}), "");
    std::string setup = "GRANT CREATE ON SCHEMA public TO " + tool + ", " + other + ";" +
                        "SET ROLE " + other + ";" + TrapsIn("public") + "RESET ROLE;";
    if (in_role_schema) {
      setup += "CREATE SCHEMA " + tool + " AUTHORIZATION " + other + ";"
               "GRANT USAGE ON SCHEMA " + tool + " TO " + tool + ";" + TrapsIn(tool);
    }
    ASSERT_EQ(testing::RunSuperuserSql(setup, database), "");
    const std::string conninfo = "dbname=" + database + " user=" + tool;
    ExpectEveryModeAsOnAStoreFile(conninfo);
    TempDir library;
    ChoosePostgres(library, conninfo);
    ExpectEveryLibraryCallWorks(library);
    // The store is in public, not in the schema named after the role.
    EXPECT_EQ(testing::QuerySuperuser("SELECT count(*) FROM pg_class c JOIN pg_namespace n"
                                      " ON n.oid = c.relnamespace WHERE n.nspname = '" +
                                          tool + "' AND c.relkind = 'r'",
                                      database),
              "0");
  }
}

// A schema named after the tool's role, made by another role, hides
// nothing: the store stays the one in public, for reads and writes alike;
// named in the connection string, that schema is refused for its owner.
TEST(PostgresTrustTest, ASchemaNamedAfterTheRoleHidesNoStore) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_hide");
  const std::string tool = OwnName("qira_hide_tool");
  const std::string other = OwnName("qira_hide_other");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  ASSERT_EQ(MakeRoles({tool, other}), "");
  ASSERT_EQ(testing::RunSuperuserSql("GRANT CREATE ON SCHEMA public TO " + tool, database), "");
  TempDir dir;
  ChoosePostgres(dir, "dbname=" + database + " user=" + tool);
  WriteInputs(dir);
  ASSERT_EQ(RunQiractlIn(dir, {"-import", "users.csv"}).status, 0);
  const RunResult before = RunQiractlIn(dir, {"-exist", "5551234"});
  ASSERT_EQ(testing::RunSuperuserSql("CREATE SCHEMA " + tool + " AUTHORIZATION " + other + ";"
                                     "GRANT USAGE, CREATE ON SCHEMA " + tool + " TO " + tool,
                                     database),
            "");
  const RunResult exist = RunQiractlIn(dir, {"-exist", "5551234"});
  EXPECT_EQ(exist.status, before.status);
  EXPECT_EQ(exist.out, before.out);
  ASSERT_EQ(RunQiractlIn(dir, {"-export", "all.csv"}).status, 0);
  EXPECT_NE(ReadFile(dir.File("all.csv")).find("5551234"), std::string::npos);
  ASSERT_EQ(RunQiractlIn(dir, {"-import", "more.csv"}).status, 0);
  EXPECT_EQ(testing::QuerySuperuser("SELECT count(*) FROM public.users WHERE phone = '5550003'",
                                    database),
            "1");
  EXPECT_EQ(testing::QuerySuperuser("SELECT count(*) FROM pg_class c JOIN pg_namespace n"
                                    " ON n.oid = c.relnamespace WHERE n.nspname = '" +
                                        tool + "'",
                                    database),
            "0");
  // Named by the connection string, the other role's schema is refused.
  TempDir named;
  ChoosePostgres(named, "dbname=" + database + " user=" + tool +
                            " options=-csearch_path=" + tool);
  WriteInputs(named);
  for (const char* mode : {"-exist", "-import"}) {
    const RunResult run =
        RunQiractlIn(named, {mode, std::string(mode) == "-exist" ? "5551234" : "users.csv"});
    EXPECT_EQ(run.err.rfind("user store " + named.File(kConfig) + ": cannot use: schema " +
                                tool + " is owned by " + other + "\r\n",
                            0),
              0u)
        << mode << ": " << run.err;
    EXPECT_NE(run.status, 0) << mode;
  }
}

// A store that an earlier version kept in the schema the role's default
// search path gives is refused, with the word that names it, rather than
// read as an empty store in public; named so, it keeps working.
TEST(PostgresTrustTest, AStoreInAnotherSchemaIsNamedNotTakenForEmpty) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_moved");
  const std::string tool = OwnName("qira_moved_tool");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  ASSERT_EQ(MakeRoles({tool}), "");
  ASSERT_EQ(testing::RunSuperuserSql("CREATE SCHEMA qira AUTHORIZATION " + tool + ";"
                                     "GRANT CREATE ON SCHEMA public TO " + tool + ";"
                                     "ALTER ROLE " + tool + " IN DATABASE " + database +
                                     " SET search_path = qira",
                                     database),
            "");
  const std::string named = "dbname=" + database + " user=" + tool + " options=-csearch_path=qira";
  ExpectEveryModeAsOnAStoreFile(named);
  EXPECT_EQ(testing::QuerySuperuser("SELECT count(*) > 0 FROM qira.users", database), "t");
  EXPECT_EQ(testing::QuerySuperuser("SELECT count(*) FROM pg_class c JOIN pg_namespace n"
                                    " ON n.oid = c.relnamespace WHERE n.nspname = 'public'",
                                    database),
            "0");
  TempDir dir;
  ChoosePostgres(dir, "dbname=" + database + " user=" + tool);
  WriteInputs(dir);
  const std::string refusal = "user store " + dir.File(kConfig) +
                              ": cannot use: the store is in schema qira; name it with "
                              "options=-csearch_path=qira\r\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-exist", "5551234"}, {"-export", "all.csv"},
                                             {"-import", "more.csv"}}) {
    const RunResult run = RunQiractlIn(dir, args);
    EXPECT_EQ(run.err.rfind(refusal, 0), 0u) << args[0] << ": " << run.err;
    EXPECT_NE(run.status, 0) << args[0];
  }
  EXPECT_EQ(testing::QuerySuperuser("SELECT count(*) FROM pg_class c JOIN pg_namespace n"
                                    " ON n.oid = c.relnamespace WHERE n.nspname = 'public'",
                                    database),
            "0");
}

// What the tables' owner adds to them is refused by definition, not taken
// by name: a constraint or index that would run the owner's function, a
// rebuilt key index, a changed column.
TEST(PostgresTrustTest, DefinitionsTheStoreDidNotMakeAreRefused) {
  QIRA_REQUIRE_POSTGRES();
  const std::string tool = OwnName("qira_defs_tool");
  const std::string server = OwnName("qira_defs_server");
  ASSERT_EQ(MakeRoles({tool, server}), "");
  struct Case {
    const char* sql;  // run by the tables' owner
    const char* reason;
  };
  const Case cases[] = {
      {"ALTER TABLE users ADD CONSTRAINT srv CHECK (public.srv_check(phone))",
       "foreign constraint srv"},
      {"ALTER TABLE users DROP CONSTRAINT users_phone_check;"
       "ALTER TABLE users ADD CONSTRAINT users_phone_check CHECK (public.srv_check(phone))",
       "foreign constraint users_phone_check"},
      {"DROP INDEX users_phone_key;"
       "CREATE UNIQUE INDEX users_phone_key ON users (public.srv_key(phone))",
       "foreign index users_phone_key"},
      {"ALTER TABLE users ALTER COLUMN attr1 SET DEFAULT 'x'", "changed column users.attr1"},
      {"ALTER TABLE aliases ALTER COLUMN phone DROP NOT NULL", "changed column aliases.phone"},
      {"ALTER TABLE users ALTER COLUMN attr2 TYPE text COLLATE \"POSIX\"",
       "changed column users.attr2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string database = OwnName("qira_defs") + "_" + std::to_string(n++);
    ASSERT_EQ(testing::CreateDatabase(database), "");
    ASSERT_EQ(testing::RunSuperuserSql(
                  "GRANT CREATE ON SCHEMA public TO " + server + ";"
                  "CREATE FUNCTION public.srv_check(text) RETURNS boolean LANGUAGE plpgsql"
                  " AS $$BEGIN IF current_user = '" + tool + "' THEN"
                  " RAISE EXCEPTION 'srv_check ran'; END IF; RETURN true; END$$;"
                  "CREATE FUNCTION public.srv_key(text) RETURNS text IMMUTABLE LANGUAGE sql"
                  " AS $$SELECT $1$$",
                  database),
              "");
    // The server's role makes the store and owns its tables; the tool's
    // role may read and write them.
    TempDir owner;
    ChoosePostgres(owner, "dbname=" + database + " user=" + server);
    WriteInputs(owner);
    ASSERT_EQ(RunQiractlIn(owner, {"-import", "users.csv"}).status, 0);
    ASSERT_EQ(testing::RunSuperuserSql("SET ROLE " + server + ";"
                                       "GRANT SELECT, INSERT, UPDATE, DELETE ON"
                                       " users, aliases, qira_store TO " + tool + ";" + c.sql,
                                       database),
              "");
    TempDir dir;
    ChoosePostgres(dir, "dbname=" + database + " user=" + tool);
    WriteInputs(dir);
    for (const char* mode : {"-import", "-checkstore"}) {
      const RunResult run =
          RunQiractlIn(dir, std::string(mode) == "-import"
                                ? std::vector<std::string>{mode, "more.csv"}
                                : std::vector<std::string>{mode});
      EXPECT_NE(run.err.find(std::string("cannot use: ") + c.reason), std::string::npos)
          << mode << ": " << run.err;
      EXPECT_EQ(run.err.find("srv_check ran"), std::string::npos) << mode;
      EXPECT_NE(run.status, 0) << mode;
    }
    std::unique_ptr<Store> store;
    Options options;
    options.conninfo = "dbname=" + database + " user=" + tool;
    options.label = "trust";
    EXPECT_NE(Store::Open(options, &store).reason().find(c.reason), std::string::npos);
  }
}

// A connection made anew (the old one lost while idle) is checked before
// its first statement, like the first one: what changed meanwhile is seen.
TEST(PostgresTrustTest, AConnectionMadeAnewIsCheckedAgain) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_anew");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TempDir dir;
  ChoosePostgres(dir, "dbname=" + database);
  WriteInputs(dir);
  ASSERT_EQ(RunQiractlIn(dir, {"-import", "users.csv"}).status, 0);
  Options options;
  options.conninfo = "dbname=" + database;
  options.label = "trust";
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(options, &store).ok());
  UserRecord record{};
  bool found = false;
  ASSERT_TRUE(store->FindUser("5551234", &record, &found).ok());
  ASSERT_TRUE(found);
  ASSERT_EQ(testing::RunSuperuserSql(
                "ALTER TABLE users ADD CONSTRAINT srv CHECK (phone IS NOT NULL);"
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                " WHERE datname = current_database() AND pid <> pg_backend_pid()",
                database),
            "");
  // The lookup made its connection anew and found it refused.
  store::Status status = store->FindUser("5551234", &record, &found);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(found);
  status = store->Begin();
  EXPECT_NE(status.reason().find("foreign constraint srv"), std::string::npos)
      << status.reason();
  store->Rollback();
}

}  // namespace
}  // namespace qira
