// Helpers for the tests of the PostgreSQL engine: the throwaway server that
// scripts/with-postgres starts for the test run and every test shares (its
// whereabouts in PGHOST, PGPORT, PGUSER), each test's own databases on it,
// SQL run as its superuser, and a server of a test's own that it may stop,
// start again or reconfigure.
//
// Tests run at once on the shared server, each in a process of its own (as
// ctest runs them) or one after the other in one process. So a test names
// its databases with OwnName, which CreateDatabase makes and the end of the
// test drops. Roles belong to the whole server: a test that creates one
// gives it a name that no other test uses. A test that stops its server or
// changes the server's settings (ALTER SYSTEM) asks for a server of its own
// first: QIRA_USE_PRIVATE_POSTGRES().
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

// Moves the running test onto a server of its own, which the test may stop,
// start again and reconfigure, and which goes when the test ends. The
// databases that the test has made so far are made anew, empty, on it:
// call it first in the test (a fixture's SetUp may have made some). When
// the whole program runs on a server of its own (run by hand under
// scripts/with-postgres), that server stays. Returns "" on success, else
// why not.
std::string UsePrivateServer();

// The start of a test that stops, breaks or reconfigures its server.
#define QIRA_USE_PRIVATE_POSTGRES()                             \
  do {                                                          \
    QIRA_REQUIRE_POSTGRES();                                    \
    ASSERT_EQ(::qira::testing::UsePrivateServer(), "");         \
  } while (false)

// A name of the running test's own for a database: `base` and a mark of the
// test, so that tests running at once on the shared server never meet.
// REQUIRES: a test is running; `base` is a plain lower-case name of at most
// 50 bytes.
std::string OwnName(const std::string& base);

// Runs `sql` (one or more statements) as the superuser on `database`.
// Returns "" on success, else the server's error message. ALTER SYSTEM is
// refused unless the test has a server of its own.
std::string RunSuperuserSql(const std::string& sql, const std::string& database = "postgres");

// The first value of the first row of `sql`, run as the superuser on
// `database`; "" when there is none.
std::string QuerySuperuser(const std::string& sql, const std::string& database);

// Creates the database `name` (empty, from template0) with `encoding`, in
// place of one of that name; the end of the running test drops it.
// REQUIRES: `name` is the test's own (OwnName, or made of a temporary
// directory's path).
// Returns "" on success, else the error.
std::string CreateDatabase(const std::string& name, const std::string& encoding = "UTF8");

// Stops the server at once (pg_ctl stop -m immediate), as a crash would;
// then starts it again. True when pg_ctl succeeded. REQUIRES: the test has
// a server of its own (QIRA_USE_PRIVATE_POSTGRES); else a test failure.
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
// throwaway server that belongs to `key` (made empty at its first use in
// the running test): the same key gives the same store. `key` is the path
// of a temporary directory, which no other test has at the same time.
std::unique_ptr<store::UserStore> OpenPostgresStoreFor(const std::string& key);

}  // namespace qira::testing

#endif  // QIRA_TESTS_POSTGRES_TEST_SUPPORT_H_
