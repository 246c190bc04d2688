// Helpers for the tests of the PostgreSQL engine.
#include "postgres_test_support.h"

#include "store/postgresql/pg_user_store.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace qira::testing {
namespace {

// Set to "1" when a server is running for the tests. PostgresServerMissing accepts exactly that
// value, so any other value counts as no server.
constexpr char kServerVariable[] = "QIRA_TEST_POSTGRES";
// Holds the pg_ctl path of a server the test may stop. OnPrivateServer only checks that it is
// present. UsePrivateServer sets it and StopPrivateServer unsets it.
constexpr char kControlVariable[] = "QIRA_TEST_POSTGRES_CTL";
// Path of a script that takes --start with a state file and a process id, or --stop with the state
// file.
constexpr char kScriptVariable[] = "QIRA_TEST_POSTGRES_SCRIPT";
// Saved before a private server takes over, then restored or unset when that server stops, so
// later tests reach the shared server again.
constexpr char kHostVariable[] = "PGHOST";
constexpr char kNoServer[] =
    "no PostgreSQL server: run the tests with ctest, which starts one "
    "(scripts/with-postgres), with the PostgreSQL server programs installed";
constexpr char kNoPrivateServer[] =
    "no way to start a server of the test's own: run the tests with ctest "
    "(scripts/with-postgres --shared)";
constexpr char kSharedServerStopped[] =
    "this test stops or starts its server: on the server that every test "
    "shares it must first take one of its own, with QIRA_USE_PRIVATE_POSTGRES()";
constexpr char kSharedServerReconfigured[] =
    "ALTER SYSTEM changes the server that every test shares: the test must "
    "first take a server of its own, with QIRA_USE_PRIVATE_POSTGRES()";
// File inside the private server's TempDir where the start script writes the server's directory.
constexpr char kServerStateFile[] = "server";

// Deleters so unique_ptr frees libpq connections and results on every return path.
struct Closer {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clearer {
  void operator()(PGresult* result) const { PQclear(result); }
};

// Only dbname is given, so libpq takes the host, PGHOST included, from the environment, which is
// how a private server redirects every helper here. The connection is returned even when it
// failed, so callers check PQstatus.
std::unique_ptr<PGconn, Closer> Superuser(const std::string& database) {
  const char* keywords[] = {"dbname", nullptr};
  const char* values[] = {database.c_str(), nullptr};
  return std::unique_ptr<PGconn, Closer>(PQconnectdbParams(keywords, values, 0));
}

// `text` as one word for /bin/sh.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // Each quote closes the quoted run, adds an escaped quote and reopens it: a'b becomes
    // 'a'\''b'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Whether the process works on a server of its own, which it may stop.
bool OnPrivateServer() { return std::getenv(kControlVariable) != nullptr; }

// Returns true only when pg_ctl exits 0, and its output is discarded. On the shared server it runs
// nothing and fails the test instead.
bool RunControl(const std::string& arguments) {
  if (!OnPrivateServer()) {
    ADD_FAILURE() << kSharedServerStopped;
    return false;
  }
  std::string command =
      ShellQuoted(std::getenv(kControlVariable)) + " " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string Lowered(std::string text) {
  // Going through unsigned char keeps tolower from getting a negative value for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Kept so each database can be made again on a private server and dropped when the test ends.
struct OwnDatabase {
  std::string name;
  std::string encoding;
};

// A server that the running test started for itself, and the shared
// server's whereabouts to go back to.
struct PrivateServer {
  TempDir dir;  // holds the file naming the server
  // Empty when PGHOST was unset, and then StopPrivateServer unsets it again.
  std::optional<std::string> shared_host;
};

// What the running test has made on the server.
struct TestServerUse {
  std::vector<OwnDatabase> databases;
  std::unique_ptr<PrivateServer> private_server;
};

TestServerUse& RunningTest() {
  // One record for the process. The listener empties it at each test's end.
  static TestServerUse use;
  return use;
}

// Returns empty on success, or else the server's error from whichever step failed; a failed drop
// skips the create. template0 is the template that allows an encoding other than its own.
std::string MakeDatabase(const OwnDatabase& database) {
  // A database left by an earlier test or run goes first.
  std::string dropped =
      RunSuperuserSql("DROP DATABASE IF EXISTS " + database.name + " WITH (FORCE)");
  if (!dropped.empty()) return dropped;
  return RunSuperuserSql("CREATE DATABASE " + database.name + " TEMPLATE template0 ENCODING '" +
                         database.encoding + "' LC_COLLATE 'C' LC_CTYPE 'C'");
}

// Drops the running test's databases. A database that stays is noted: the
// server goes with the run anyway.
void DropOwnDatabases() {
  for (const OwnDatabase& database : RunningTest().databases) {
    std::string error = RunSuperuserSql("DROP DATABASE IF EXISTS " + database.name + " WITH (FORCE)");
    // Only printed, since this runs after the test's result is settled.
    if (!error.empty()) {
      std::fprintf(stderr, "postgres_test_support: database %s stays: %s\n",
                   database.name.c_str(), error.c_str());
    }
  }
}

// Restores a saved variable: overwrites it when a value is given, removes it on nullopt.
void SetVariable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Without the script variable the stop is skipped, but PGHOST is still restored and the control
// variable removed, so later calls see the shared server.
void StopPrivateServer(PrivateServer& server) {
  const char* script = std::getenv(kScriptVariable);
  if (script != nullptr) {
    std::string command = ShellQuoted(script) + " --stop " +
                          ShellQuoted(server.dir.File(kServerStateFile));
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "postgres_test_support: the test's own server did not stop\n");
    }
  }
  SetVariable(kHostVariable, server.shared_host);
  unsetenv(kControlVariable);
}

// Ends what the test had of the server, whether it passed or not.
class ServerUseListener final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    TestServerUse& use = RunningTest();
    // A private server takes its databases with it, so databases are dropped only on the shared
    // server, and only when it is reported present.
    if (use.private_server) {
      StopPrivateServer(*use.private_server);
      use.private_server.reset();
    } else if (!use.databases.empty() && PostgresServerMissing().empty()) {
      DropOwnDatabases();
    }
    // Cleared in every case, so the next test starts with no databases.
    use.databases.clear();
  }
};

// Runs during static initialization, so the listener is appended once per test binary before any
// test starts.
[[maybe_unused]] const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ServerUseListener);
  return true;
}();

}  // namespace

bool InContinuousIntegration() {
  const char* ci = std::getenv("CI");
  // True only when CI is exactly "true".
  return ci != nullptr && std::string(ci) == "true";
}

std::string PostgresServerMissing() {
  const char* server = std::getenv(kServerVariable);
  return server != nullptr && std::string(server) == "1" ? "" : kNoServer;
}

// Drops the test's databases from the shared server, starts a new one, then makes each recorded
// database again on it, so a test may call this after CreateDatabase. Returns empty on success or
// when the test is already on a private server.
std::string UsePrivateServer() {
  if (OnPrivateServer()) return "";
  const char* script = std::getenv(kScriptVariable);
  if (script == nullptr) return kNoPrivateServer;
  TestServerUse& use = RunningTest();
  DropOwnDatabases();
  auto server = std::make_unique<PrivateServer>();
  const std::string state = server->dir.File(kServerStateFile);
  // The server goes with this process at the latest, should it end early.
  std::string command = ShellQuoted(script) + " --start " + ShellQuoted(state) + " " +
                        std::to_string(getpid());
  // A non-zero exit or a missing state file both count as failure. The PrivateServer is then
  // discarded and the environment stays unchanged.
  if (std::system(command.c_str()) != 0 || !Exists(state)) {
    return "scripts/with-postgres --start did not start a server";
  }
  std::string root = ReadFile(state);
  while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
  // Saved before the setenv below overwrites it.
  server->shared_host = Variable(kHostVariable);
  setenv(kHostVariable, root.c_str(), 1);
  // The directory named in the state file serves both as PGHOST and as the place to find pg_ctl.
  setenv(kControlVariable, (root + "/pg_ctl").c_str(), 1);
  use.private_server = std::move(server);
  for (const OwnDatabase& database : use.databases) {
    std::string error = MakeDatabase(database);
    // The remaining databases are not made, but the private server stays recorded and is stopped
    // at the test's end.
    if (!error.empty()) return error;
  }
  return "";
}

// Appends "_" and 8 hex digits hashed from "Suite.Name", so base "users" becomes "users_" plus
// those digits. Outside a test, "no test" is hashed.
std::string OwnName(const std::string& base) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string full_name = "no test";
  if (test != nullptr) full_name = std::string(test->test_suite_name()) + "." + test->name();
  // FNV-1a: the same mark for the same test in every run.
  std::uint32_t hash = 2166136261u;
  for (char c : full_name) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  // The underscore, 8 digits and the terminator fit in 16.
  char mark[16];
  std::snprintf(mark, sizeof(mark), "_%08x", static_cast<unsigned>(hash));
  return base + mark;
}

std::string RunSuperuserSql(const std::string& sql, const std::string& database) {
  // The check is case-insensitive and matches anywhere in the text, and it refuses before
  // connecting.
  if (!OnPrivateServer() && Lowered(sql).find("alter system") != std::string::npos) {
    return kSharedServerReconfigured;
  }
  auto connection = Superuser(database);
  if (PQstatus(connection.get()) != CONNECTION_OK) return PQerrorMessage(connection.get());
  std::unique_ptr<PGresult, Clearer> result(PQexec(connection.get(), sql.c_str()));
  ExecStatusType status = PQresultStatus(result.get());
  // Row-returning statements count as success too. With several statements, PQexec reports the
  // status of the last one.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return PQerrorMessage(connection.get());
  }
  return "";
}

std::string QuerySuperuser(const std::string& sql, const std::string& database) {
  auto connection = Superuser(database);
  std::unique_ptr<PGresult, Clearer> result(PQexec(connection.get(), sql.c_str()));
  // A failed connection, a failed query and an empty result all give "", so callers cannot tell
  // them from an empty value.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) {
    return "";
  }
  return PQgetvalue(result.get(), 0, 0);
}

std::string CreateDatabase(const std::string& name, const std::string& encoding) {
  // The name is recorded before the database is made, so it is dropped at test end even if
  // creation fails. A repeated name keeps one entry with the latest encoding.
  std::vector<OwnDatabase>& databases = RunningTest().databases;
  auto known = std::find_if(databases.begin(), databases.end(),
                            [&name](const OwnDatabase& database) { return database.name == name; });
  if (known == databases.end()) {
    databases.push_back({name, encoding});
  } else {
    known->encoding = encoding;
  }
  return MakeDatabase({name, encoding});
}

// Immediate mode stops without a clean shutdown, and -w waits until it has stopped.
bool StopServerImmediately() { return RunControl("stop -m immediate -w"); }

// Waits up to 60 seconds for the server to start, with its log discarded.
bool StartServer() { return RunControl("start -w -t 60 -l /dev/null"); }

void ChoosePostgres(const TempDir& dir, const std::string& conninfo) {
  const std::string config = dir.File("QIRAUSERS.CONF");
  WriteFile(config, conninfo + "\n");
  // ASSERT_EQ returns from this function and fails the test if chmod fails. Mode 0600 leaves the
  // file to its owner alone.
  ASSERT_EQ(chmod(config.c_str(), 0600), 0);
}

std::string HoldWritersLockBriefly(const std::string& database,
                                   std::chrono::milliseconds wait) {
  // lock_timeout with no unit is read as milliseconds, so a wait of 250ms sets it to 250. The
  // COMMIT ends the transaction right after kWritersLockSql.
  return RunSuperuserSql("BEGIN; SET LOCAL lock_timeout = " + std::to_string(wait.count()) +
                             "; " + kWritersLockSql + "; COMMIT",
                         database);
}

struct WritersLockHolder::Session {
  std::unique_ptr<PGconn, Closer> connection;
};

// The connection stays open inside its begun transaction, so whatever kWritersLockSql takes is
// held until the holder is destroyed. Failures land in error_.
WritersLockHolder::WritersLockHolder(const std::string& database)
    : session_(std::make_unique<Session>()) {
  session_->connection = Superuser(database);
  PGconn* connection = session_->connection.get();
  if (PQstatus(connection) != CONNECTION_OK) {
    error_ = PQerrorMessage(connection);
    return;
  }
  std::unique_ptr<PGresult, Clearer> result(
      PQexec(connection, (std::string("BEGIN; ") + kWritersLockSql).c_str()));
  // Rows are expected because the last statement run is kWritersLockSql.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) error_ = PQerrorMessage(connection);
}

// Closing the session ends its transaction, and the lock with it.
WritersLockHolder::~WritersLockHolder() = default;

std::unique_ptr<store::UserStore> OpenPostgresStoreFor(const std::string& key) {
  char name[64];
  // The same key gives the same name within a binary. "qira_store_" plus at most 16 hex digits
  // fits in 64.
  std::snprintf(name, sizeof(name), "qira_store_%zx", std::hash<std::string>()(key));
  const std::vector<OwnDatabase>& databases = RunningTest().databases;
  // The database is made at most once per test for each key.
  if (std::none_of(databases.begin(), databases.end(),
                   [&name](const OwnDatabase& database) { return database.name == name; })) {
    const std::string error = CreateDatabase(name);
    if (!error.empty()) ADD_FAILURE() << error;
  }
  postgresql::Options options;
  // Only dbname is given, so a private server's PGHOST applies to the store too.
  options.conninfo = std::string("dbname=") + name;
  options.label = key;
  return std::make_unique<postgresql::PostgresUserStore>(std::move(options));
}

}  // namespace qira::testing
