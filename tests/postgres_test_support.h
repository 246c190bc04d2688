// Helpers for the tests of the PostgreSQL engine: the throwaway server that
// scripts/with-postgres starts for each test (its whereabouts in PGHOST,
// PGPORT, PGUSER), databases made on it, SQL run as its superuser, and the
// server stopped and started again.
#ifndef QIRA_TESTS_POSTGRES_TEST_SUPPORT_H_
#define QIRA_TESTS_POSTGRES_TEST_SUPPORT_H_

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/store.h"
#include "test_support.h"

namespace qira::testing {

// Empty when a server is there; otherwise why not. Under CI=true a missing
// server fails the test instead of skipping it.
std::string PostgresServerMissing();

// Skips (or, in CI, fails) the running test when there is no server.
#define QIRA_REQUIRE_POSTGRES()                                              \
  do {                                                                       \
    std::string qira_missing = ::qira::testing::PostgresServerMissing();     \
    if (!qira_missing.empty()) {                                             \
      if (::qira::testing::InContinuousIntegration()) FAIL() << qira_missing; \
      GTEST_SKIP() << qira_missing;                                          \
    }                                                                        \
  } while (false)

bool InContinuousIntegration();

// Runs `sql` (one or more statements) as the superuser on `database`.
// Returns "" on success, else the server's error message.
std::string RunSuperuserSql(const std::string& sql, const std::string& database = "postgres");

// The first value of the first row of `sql`, run as the superuser on
// `database`; "" when there is none.
std::string QuerySuperuser(const std::string& sql, const std::string& database);

// Creates the database `name` (empty, from template0) with `encoding`, in
// place of one of that name.
// Returns "" on success, else the error.
std::string CreateDatabase(const std::string& name, const std::string& encoding = "UTF8");

// Stops the server at once (pg_ctl stop -m immediate), as a crash would;
// then starts it again. True when pg_ctl succeeded.
bool StopServerImmediately();
bool StartServer();

// Writes `conninfo` as `dir`'s QIRAUSERS.CONF (mode 0600), so that the
// program in `dir` uses that PostgreSQL store.
void ChoosePostgres(const TempDir& dir, const std::string& conninfo);

// The writers' lock of every store on a server, as the tool and the
// library take it for each write transaction.
inline constexpr char kWritersLockSql[] = "SELECT pg_advisory_xact_lock(5857329706428466514)";

// Takes the writers' lock on `database`, waiting at most `wait`, in a
// transaction of its own that ends at once. Returns "" when it was had,
// else the server's error.
std::string HoldWritersLockBriefly(const std::string& database, std::chrono::milliseconds wait);

// A superuser session of its own on `database` that takes the writers' lock
// and holds it until the object ends, as another writer would.
class WritersLockHolder {
 public:
  explicit WritersLockHolder(const std::string& database);
  ~WritersLockHolder();
  WritersLockHolder(const WritersLockHolder&) = delete;
  WritersLockHolder& operator=(const WritersLockHolder&) = delete;
  // "" when the lock is held, else why not.
  const std::string& error() const { return error_; }

 private:
  struct Session;
  std::unique_ptr<Session> session_;
  std::string error_;
};

// The PostgreSQL engine behind the store's interface, on a database of the
// throwaway server that belongs to `key` (made empty at its first use): the
// same key gives the same store.
std::unique_ptr<store::UserStore> OpenPostgresStoreFor(const std::string& key);

}  // namespace qira::testing

#endif  // QIRA_TESTS_POSTGRES_TEST_SUPPORT_H_
