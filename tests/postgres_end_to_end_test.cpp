// The built tool in every mode on both engines: the same runs against a
// store beside the program and against a PostgreSQL store that a
// QIRAUSERS.CONF beside it names give byte-identical outputs; a
// QIRAUSERS.CONF that names nothing usable is met as an unreadable store
// is, and never sends the tool to the store file instead.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_test_support.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::RunQiractlIn;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

constexpr char kConfig[] = "QIRAUSERS.CONF";
constexpr char kStoreFile[] = "QIRAUSERS.DB";

// Names the database `name` of the throwaway server in `dir`'s QIRAUSERS.CONF.
void ChoosePostgres(const TempDir& dir, const std::string& conninfo) {
  WriteFile(dir.File(kConfig), conninfo + "\n");
  ASSERT_EQ(chmod(dir.File(kConfig).c_str(), 0600), 0);
}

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

// Users with every byte an import line can carry in their texts (1..255
// but the line end, the comma and the quote), the largest values, aliases
// and keys of mixed case.
std::string AwkwardUsers() {
  std::string bytes;
  for (int byte = 1; byte < 256; ++byte) {
    if (byte != '\r' && byte != '\n' && byte != ',' && byte != '"') {
      bytes += static_cast<char>(byte);
    }
  }
  std::string lines = "A,5552a,ALIce,x,y,4294967295,0\r\nM,5553,bOB\r\n";
  for (std::size_t at = 0, n = 0; at < bytes.size(); at += 50, ++n) {
    const std::string chunk = bytes.substr(at, 50);
    const std::string number = std::to_string(n);
    lines += "A,5551\xc9" + number + ",Al" + number + "\xe9," + chunk + "," +
             std::string(chunk.rbegin(), chunk.rend()) + ",4294967295," + number + "\r\n";
  }
  return lines;
}

// -restore onto a PostgreSQL store of a backup that -backup wrote from a
// store file: the same status and lines as the restore onto a store file,
// the same export afterwards, and the users the PostgreSQL store held
// before are gone. A damaged backup, a file that is no store and a backup
// with a log of its own beside it are refused as on a store file, and the
// store keeps its users.
TEST(PostgresEndToEndTest, RestoreMovesAStoreFileOntoPostgres) {
  QIRA_REQUIRE_POSTGRES();
  ASSERT_EQ(testing::CreateDatabase("qira_restore"), "");
  TempDir source;
  WriteFile(source.File("users.csv"), AwkwardUsers());
  ASSERT_EQ(RunQiractlIn(source, {"-import", "users.csv"}).status, 0);
  ASSERT_EQ(RunQiractlIn(source, {"-backup", "backup.db"}).status, 0);
  ASSERT_EQ(RunQiractlIn(source, {"-export", "all.csv"}).status, 0);
  const std::string backup = ReadFile(source.File("backup.db"));
  const std::size_t page = testing::DatabasePageSize(backup);
  ASSERT_GE(backup.size(), 3 * page);
  std::string damaged = backup;
  std::memset(damaged.data() + page, 0x5A, 600);

  TempDir embedded;
  TempDir shared;
  ChoosePostgres(shared, "dbname=qira_restore");
  for (const TempDir* dir : {&embedded, &shared}) {
    WriteFile(dir->File("old.csv"), "A,5550404,old\r\nA,5552A,old\r\n");
    ASSERT_EQ(RunQiractlIn(*dir, {"-import", "old.csv"}).status, 0);
    WriteFile(dir->File("backup.db"), backup);
    WriteFile(dir->File("damaged.db"), damaged);
    WriteFile(dir->File("text.db"), "A,5551234,bob\r\n");
    WriteFile(dir->File("logged.db"), backup);
    WriteFile(dir->File("logged.db-wal"), "a log of its own");
  }
  ASSERT_EQ(RunQiractlIn(shared, {"-export", "before.csv"}).status, 0);
  for (const char* refused : {"damaged.db", "text.db", "logged.db"}) {
    const RunResult a = RunQiractlIn(embedded, {"-restore", refused});
    const RunResult b = RunQiractlIn(shared, {"-restore", refused});
    EXPECT_EQ(b.status, 255) << refused;
    EXPECT_EQ(b.status, a.status) << refused;
    EXPECT_EQ(b.out, a.out) << refused;
    EXPECT_EQ(b.err, a.err) << refused;
    EXPECT_NE(b.err.rfind("user store ", 0), 0u) << refused << ": " << b.err;
    ASSERT_EQ(RunQiractlIn(shared, {"-export", "after.csv"}).status, 0);
    EXPECT_EQ(ReadFile(shared.File("after.csv")), ReadFile(shared.File("before.csv")))
        << refused;
  }

  const RunResult a = RunQiractlIn(embedded, {"-restore", "backup.db"});
  const RunResult b = RunQiractlIn(shared, {"-restore", "backup.db"});
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_EQ(b.status, a.status);
  EXPECT_EQ(b.out, a.out);
  EXPECT_EQ(b.err, a.err);
  for (const TempDir* dir : {&embedded, &shared}) {
    ASSERT_EQ(RunQiractlIn(*dir, {"-export", "all.csv"}).status, 0);
    EXPECT_EQ(ReadFile(dir->File("all.csv")), ReadFile(source.File("all.csv")));
  }
  EXPECT_EQ(RunQiractlIn(shared, {"-exist", "5550404"}).status, 1);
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

}  // namespace
}  // namespace qira
