// The built tool in every mode on both engines: the same runs against a
// store beside the program and against a PostgreSQL store that a
// QIRAUSERS.CONF beside it names give byte-identical outputs; a
// QIRAUSERS.CONF that names nothing usable is met as an unreadable store
// is, and never sends the tool to the store file instead.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_test_support.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::ChoosePostgres;
using testing::Exists;
using testing::ReadFile;
using testing::RunQiractlIn;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

constexpr char kConfig[] = "QIRAUSERS.CONF";
constexpr char kStoreFile[] = "QIRAUSERS.DB";

struct Step {
  std::vector<std::string> args;
  const char* output;  // a file the step writes, compared too; null: none
};

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {{"-checkimport", "users.csv"}, nullptr},
      {{"-import", "users.csv"}, nullptr},
      {{"-checkimport", "more.csv"}, nullptr},
      {{"-import", "more.csv"}, nullptr},
      {{"-exist", "5551234"}, nullptr},
      {{"-exist", "5550000"}, nullptr},
      {{"-exist", "5559999"}, nullptr},
      {{"-existalias", "bob"}, nullptr},
      {{"-existalias", "BOB"}, nullptr},
      {{"-existalias", "nobody"}, nullptr},
      {{"-export", "all.csv"}, "all.csv"},
      {{"-quotareport", "report.txt"}, "report.txt"},
  };
  return steps;
}

void WriteInputs(const TempDir& dir) {
  WriteFile(dir.File("users.csv"),
            "A,5551234,bob,first,second\r\n"
            "A,5559999\r\n"
            "A,5551234,carol\r\n"
            "A,5550001,BOB\r\n"
            "M,5550002,dave,x,y\r\n"
            "D,5550404\r\n"
            "A,5551\xc9" "Z,\xe9t\xe9\r\n"
            "bad line\r\n");
  WriteFile(dir.File("more.csv"),
            "M,5551234,bob,changed\r\n"
            "D,5550002\r\n"
            "M,5559999,eve\r\n"
            "A,5550003,dave\r\n"
            "D,5550002\r\n");
}

TEST(PostgresEndToEndTest, EveryModeGivesTheSameBytesOnBothEngines) {
  QIRA_REQUIRE_POSTGRES();
  ASSERT_EQ(testing::CreateDatabase("qira_modes"), "");
  TempDir embedded;
  TempDir shared;
  ChoosePostgres(shared, "dbname=qira_modes");
  WriteInputs(embedded);
  WriteInputs(shared);
  for (const Step& step : Steps()) {
    const RunResult a = RunQiractlIn(embedded, step.args);
    const RunResult b = RunQiractlIn(shared, step.args);
    EXPECT_EQ(a.status, b.status) << step.args[0];
    EXPECT_EQ(a.out, b.out) << step.args[0];
    EXPECT_EQ(a.err, b.err) << step.args[0];
    if (step.output != nullptr) {
      EXPECT_EQ(ReadFile(embedded.File(step.output)), ReadFile(shared.File(step.output)))
          << step.args[0];
    }
  }
  EXPECT_TRUE(Exists(embedded.File(kStoreFile)));
  EXPECT_FALSE(Exists(shared.File(kStoreFile)));
}

// A store file beside a QIRAUSERS.CONF is left alone, and each run says so
// in one line on standard error; the answers come from the PostgreSQL store.
TEST(PostgresEndToEndTest, AStoreFileBesideTheChoiceIsNamedAsNotUsed) {
  QIRA_REQUIRE_POSTGRES();
  ASSERT_EQ(testing::CreateDatabase("qira_notice"), "");
  TempDir dir;
  WriteFile(dir.File("users.csv"), "A,5551234,bob\r\n");
  RunQiractlIn(dir, {"-import", "users.csv"});
  const std::string embedded = ReadFile(dir.File(kStoreFile));
  ASSERT_FALSE(embedded.empty());
  ChoosePostgres(dir, "dbname=qira_notice");
  const std::string notice = "user store " + dir.File(kStoreFile) + ": not used: " +
                             dir.File(kConfig) + " names a PostgreSQL store\r\n";
  RunResult result = RunQiractlIn(dir, {"-exist", "5551234"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "ERROR,5551234 does not exist\r\n");
  EXPECT_EQ(result.err, notice);
  result = RunQiractlIn(dir, {"-import", "users.csv"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "A,5551234,OK\r\n");
  EXPECT_EQ(result.err, notice);
  EXPECT_EQ(ReadFile(dir.File(kStoreFile)), embedded);
}

// A QIRAUSERS.CONF that others may write, and one naming a server that is
// not there: every mode answers as on a store file that is not a store,
// with the reason on standard error, and no store file is made.
TEST(PostgresEndToEndTest, AnUnusableChoiceIsMetAsAnUnreadableStore) {
  QIRA_REQUIRE_POSTGRES();
  TempDir broken;
  WriteFile(broken.File(kStoreFile), std::string(4096, 'x'));
  TempDir writable;
  ChoosePostgres(writable, "dbname=qira_modes");
  ASSERT_EQ(chmod(writable.File(kConfig).c_str(), 0666), 0);
  TempDir unreachable;
  ChoosePostgres(unreachable, "host=/nonexistent/qira dbname=qira_modes connect_timeout=2");
  for (const TempDir* dir : {&broken, &writable, &unreachable}) WriteInputs(*dir);
  for (const Step& step : Steps()) {
    const RunResult expected = RunQiractlIn(broken, step.args);
    for (const TempDir* dir : {&writable, &unreachable}) {
      const RunResult got = RunQiractlIn(*dir, step.args);
      EXPECT_EQ(got.status, expected.status) << step.args[0];
      EXPECT_EQ(got.out, expected.out) << step.args[0];
      EXPECT_EQ(got.err.rfind("user store " + dir->File(kConfig), 0), 0u)
          << step.args[0] << ": " << got.err;
      EXPECT_EQ(Exists(dir->File(step.output ? step.output : "none")),
                Exists(broken.File(step.output ? step.output : "none")))
          << step.args[0];
      EXPECT_FALSE(Exists(dir->File(kStoreFile))) << step.args[0];
    }
  }
  EXPECT_EQ(ReadFile(broken.File(kStoreFile)), std::string(4096, 'x'));
}

// -restore, not yet offered on a PostgreSQL store, fails with status -1
// and its reason on standard error, never with success; the store keeps
// its users.
TEST(PostgresEndToEndTest, RestoreFailsWhereNotYetOffered) {
  QIRA_REQUIRE_POSTGRES();
  ASSERT_EQ(testing::CreateDatabase("qira_not_offered"), "");
  TempDir embedded;
  WriteFile(embedded.File("users.csv"), "A,5550001,ann\r\n");
  ASSERT_EQ(RunQiractlIn(embedded, {"-import", "users.csv"}).status, 0);
  ASSERT_EQ(RunQiractlIn(embedded, {"-backup", "backup.db"}).status, 0);
  TempDir shared;
  ChoosePostgres(shared, "dbname=qira_not_offered");
  WriteFile(shared.File("users.csv"), "A,5551234,bob\r\n");
  ASSERT_EQ(RunQiractlIn(shared, {"-import", "users.csv"}).status, 0);
  WriteFile(shared.File("backup.db"), ReadFile(embedded.File("backup.db")));
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"-restore", "backup.db"}, "-restore is not yet available on a PostgreSQL store"},
  };
  for (const auto& c : cases) {
    const RunResult result = RunQiractlIn(shared, c.args);
    EXPECT_EQ(result.status, 255) << c.args[0];
    EXPECT_NE(result.out, "") << c.args[0];
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.args[0] << ": " << result.err;
  }
  RunResult result = RunQiractlIn(shared, {"-exist", "5551234"});
  EXPECT_EQ(result.status, 0);
  result = RunQiractlIn(shared, {"-exist", "5550001"});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(Exists(shared.File(kStoreFile)));
}

// -checkstore on a PostgreSQL store: a clean store gives no line and
// status 0, as the store file does; an alias whose owner is missing (as the
// C interface may leave one) gives its line and status 1; a store not made
// yet is met as a missing store file.
TEST(PostgresEndToEndTest, CheckStoreFindsAnAliasWhoseOwnerIsMissing) {
  QIRA_REQUIRE_POSTGRES();
  ASSERT_EQ(testing::CreateDatabase("qira_check"), "");
  TempDir embedded;
  TempDir shared;
  ChoosePostgres(shared, "dbname=qira_check");
  const RunResult none_embedded = RunQiractlIn(embedded, {"-checkstore"});
  const RunResult none_shared = RunQiractlIn(shared, {"-checkstore"});
  EXPECT_EQ(none_shared.status, none_embedded.status);
  EXPECT_EQ(none_shared.out, none_embedded.out);
  WriteInputs(embedded);
  WriteInputs(shared);
  for (const TempDir* dir : {&embedded, &shared}) {
    ASSERT_EQ(RunQiractlIn(*dir, {"-import", "users.csv"}).status, 0);
  }
  const RunResult clean_embedded = RunQiractlIn(embedded, {"-checkstore"});
  const RunResult clean_shared = RunQiractlIn(shared, {"-checkstore"});
  EXPECT_EQ(clean_embedded.status, 0);
  EXPECT_EQ(clean_shared.status, 0);
  EXPECT_EQ(clean_shared.out, "");
  EXPECT_EQ(clean_shared.out, clean_embedded.out);
  ASSERT_EQ(testing::RunSuperuserSql(
                "INSERT INTO aliases (alias, phone) VALUES ('Zed', '5557777')", "qira_check"),
            "");
  RunResult damaged = RunQiractlIn(shared, {"-checkstore"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "alias Zed: owner 5557777 missing\r\n");
  ASSERT_EQ(testing::RunSuperuserSql("UPDATE users SET alias = 'ghost' WHERE phone = '5559999'",
                                     "qira_check"),
            "");
  damaged = RunQiractlIn(shared, {"-checkstore"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out,
            "user 5559999: alias ghost not owned by 5559999\r\n"
            "alias Zed: owner 5557777 missing\r\n");
}

// Killed at any moment, an import into a PostgreSQL store leaves it sound,
// holding every line reported OK and no line half applied, and its
// connection's end frees the writers' lock: another writer has it at once.
TEST(PostgresEndToEndTest, KilledImportLosesNoReportedLine) {
  QIRA_REQUIRE_POSTGRES();
  testing::ExpectKilledImportsLeaveSoundStores(
      [](const TempDir& dir) {
        ASSERT_EQ(testing::CreateDatabase("qira_killed"), "");
        ChoosePostgres(dir, "dbname=qira_killed");
      },
      [](const TempDir&) {
        EXPECT_EQ(testing::HoldWritersLockBriefly("qira_killed", std::chrono::seconds(5)), "");
      });
}

}  // namespace
}  // namespace qira
