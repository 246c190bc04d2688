// Helpers for the tests of the PostgreSQL engine.
#include "postgres_test_support.h"

#include "store/postgresql/pg_user_store.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <memory>

namespace qira::testing {
namespace {

constexpr char kServerVariable[] = "QIRA_TEST_POSTGRES";
constexpr char kControlVariable[] = "QIRA_TEST_POSTGRES_CTL";
constexpr char kNoServer[] =
    "no PostgreSQL server: run the tests under scripts/with-postgres "
    "(ctest does), with the PostgreSQL server programs installed";

struct Closer {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clearer {
  void operator()(PGresult* result) const { PQclear(result); }
};

std::unique_ptr<PGconn, Closer> Superuser(const std::string& database) {
  const char* keywords[] = {"dbname", nullptr};
  const char* values[] = {database.c_str(), nullptr};
  return std::unique_ptr<PGconn, Closer>(PQconnectdbParams(keywords, values, 0));
}

bool RunControl(const std::string& arguments) {
  const char* control = std::getenv(kControlVariable);
  if (control == nullptr) return false;
  std::string command = std::string(control) + " " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

bool InContinuousIntegration() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string PostgresServerMissing() {
  const char* server = std::getenv(kServerVariable);
  return server != nullptr && std::string(server) == "1" ? "" : kNoServer;
}

std::string RunSuperuserSql(const std::string& sql, const std::string& database) {
  auto connection = Superuser(database);
  if (PQstatus(connection.get()) != CONNECTION_OK) return PQerrorMessage(connection.get());
  std::unique_ptr<PGresult, Clearer> result(PQexec(connection.get(), sql.c_str()));
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return PQerrorMessage(connection.get());
  }
  return "";
}

std::string QuerySuperuser(const std::string& sql, const std::string& database) {
  auto connection = Superuser(database);
  std::unique_ptr<PGresult, Clearer> result(PQexec(connection.get(), sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) {
    return "";
  }
  return PQgetvalue(result.get(), 0, 0);
}

std::string CreateDatabase(const std::string& name, const std::string& encoding) {
  // A database left by an earlier test on the same server goes first.
  std::string dropped = RunSuperuserSql("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  if (!dropped.empty()) return dropped;
  return RunSuperuserSql("CREATE DATABASE " + name + " TEMPLATE template0 ENCODING '" +
                         encoding + "' LC_COLLATE 'C' LC_CTYPE 'C'");
}

bool StopServerImmediately() { return RunControl("stop -m immediate -w"); }

bool StartServer() { return RunControl("start -w -t 60 -l /dev/null"); }

void ChoosePostgres(const TempDir& dir, const std::string& conninfo) {
  const std::string config = dir.File("QIRAUSERS.CONF");
  WriteFile(config, conninfo + "\n");
  ASSERT_EQ(chmod(config.c_str(), 0600), 0);
}

std::string HoldWritersLockBriefly(const std::string& database,
                                   std::chrono::milliseconds wait) {
  return RunSuperuserSql("BEGIN; SET LOCAL lock_timeout = " + std::to_string(wait.count()) +
                             "; " + kWritersLockSql + "; COMMIT",
                         database);
}

struct WritersLockHolder::Session {
  std::unique_ptr<PGconn, Closer> connection;
};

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
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) error_ = PQerrorMessage(connection);
}

// Closing the session ends its transaction, and the lock with it.
WritersLockHolder::~WritersLockHolder() = default;

std::unique_ptr<store::UserStore> OpenPostgresStoreFor(const std::string& key) {
  static std::set<std::string> made;
  char name[64];
  std::snprintf(name, sizeof(name), "qira_store_%zx", std::hash<std::string>()(key));
  if (made.insert(name).second) {
    const std::string error = CreateDatabase(name);
    if (!error.empty()) ADD_FAILURE() << error;
  }
  postgresql::Options options;
  options.conninfo = std::string("dbname=") + name;
  options.label = key;
  return std::make_unique<postgresql::PostgresUserStore>(std::move(options));
}

}  // namespace qira::testing
