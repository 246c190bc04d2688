// The built tool in every mode on both engines: the same runs against a
// store beside the program and against a PostgreSQL store that a
// QIRAUSERS.CONF beside it names give byte-identical outputs; a
// QIRAUSERS.CONF that names nothing usable is met as an unreadable store
// is, and never sends the tool to the store file instead. A backup of a
// PostgreSQL store is a store file that holds every byte of its users and
// aliases, taken from one snapshot, and one that fails leaves its file as
// it was.
#include <libpq-fe.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/store_backup.h"
#include "platform/fault_injection.h"
#include "postgres_test_support.h"
#include "run/store_fatal_lines.h"
#include "store/postgresql/pg_handles.h"
#include "store/choice/open_store.h"
#include "store/postgresql/pg_user_store.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::ChoosePostgres;
using testing::Exists;
using testing::OwnName;
using testing::ReadFile;
using testing::RunQiractlIn;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

constexpr char kConfig[] = "QIRAUSERS.CONF";
constexpr char kStoreFile[] = "QIRAUSERS.DB";
constexpr char kLabel[] = "shared store";
constexpr char kErrorOpening[] = "Error opening QIRA user file\a\r\n";
constexpr char kEarlierBackup[] = "yesterday's backup";

// One run of the tool, and what it must give on both engines: its status,
// its standard output, and the bytes of the file it writes (null: none).
struct Step {
  std::vector<std::string> args;
  int status;
  const char* out;
  const char* output;    // a file the step writes, compared too; null: none
  const char* contents;  // that file's bytes
};

constexpr char kUsersResults[] =
    "A,5551234,OK\r\n"
    "A,5559999,OK\r\n"
    "A,5551234,FAILED - user already exists\r\n"
    "A,5550001,FAILED - alias already in use by 5551234\r\n"
    "M,5550002,OK\r\n"
    "D,5550404,FAILED - user does not exist\r\n"
    "A,5551\xc9Z,OK\r\n"
    "bad line,(null),FAILED - No phone number specified\r\n";
constexpr char kMoreResults[] =
    "M,5551234,OK\r\n"
    "D,5550002,OK\r\n"
    "M,5559999,OK\r\n"
    "A,5550003,OK\r\n"
    "D,5550002,FAILED - user does not exist\r\n";
constexpr char kAllUsers[] =
    "M,5550003,dave,,,0,0\r\n"
    "M,5551234,bob,changed,,0,0\r\n"
    "M,5551\xc9Z,\xe9t\xe9,,,0,0\r\n"
    "M,5559999,eve,,,0,0\r\n";
constexpr char kUsersAfterRejects[] =
    "M,5550003,,new,,0,0\r\n"
    "M,5550005,zed,,,0,0\r\n"
    "M,5551234,bob,changed,,0,0\r\n"
    "M,5551\xc9Z,\xe9t\xe9,,,0,0\r\n"
    "M,5559999,eve,,,0,0\r\n";

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {{"-checkimport", "users.csv"}, 0, kUsersResults, nullptr, nullptr},
      {{"-import", "users.csv"}, 0, kUsersResults, nullptr, nullptr},
      {{"-checkimport", "more.csv"}, 0, kMoreResults, nullptr, nullptr},
      {{"-import", "more.csv"}, 0, kMoreResults, nullptr, nullptr},
      {{"-exist", "5551234"}, 0, "OK,5551234 exists\r\n", nullptr, nullptr},
      {{"-exist", "5550000"}, 1, "ERROR,5550000 does not exist\r\n", nullptr, nullptr},
      {{"-exist", "5559999"}, 0, "OK,5559999 exists\r\n", nullptr, nullptr},
      {{"-existalias", "bob"}, 0, "OK,bob=5551234\r\n", nullptr, nullptr},
      {{"-existalias", "BOB"}, 0, "OK,BOB=5551234\r\n", nullptr, nullptr},
      {{"-existalias", "nobody"}, 1, "ERROR,nobody does not exist\r\n", nullptr, nullptr},
      {{"-export", "all.csv"}, 0, "", "all.csv", kAllUsers},
      {{"-quotareport", "report.txt"}, 0, "", "report.txt", nullptr},
      {{"-importrejects", "rejects.csv"}, 0,
       "A,5550004,FAILED - alias already in use by 5551234\r\n"
       "A,5550005,OK\r\n"
       "D,5550404,FAILED - user does not exist\r\n"
       "M,5550003,OK\r\n",
       "rejects.csv.rej", "A,5550004,bob\r\nD,5550404\r\n"},
      {{"-backup", "copy.db"}, 0, "", nullptr, nullptr},
      {{"-import", "later.csv"}, 0, "D,5551234,OK\r\nA,5550006,OK\r\n", nullptr, nullptr},
      {{"-checkstore"}, 0, "", nullptr, nullptr},
      {{"-restore", "copy.db"}, 0, "", nullptr, nullptr},
      {{"-checkstore"}, 0, "", nullptr, nullptr},
      {{"-export", "after.csv"}, 0, "", "after.csv", kUsersAfterRejects},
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
  WriteFile(dir.File("rejects.csv"),
            "A,5550004,bob\r\n"
            "A,5550005,zed\r\n"
            "D,5550404\r\n"
            "M,5550003,,new\r\n");
  WriteFile(dir.File("later.csv"), "D,5551234\r\nA,5550006,ann\r\n");
}

// Every mode, the backup, the restore and the check included, gives the
// same bytes on both engines, and the bytes it must give: a fault that
// both engines share is caught too.
TEST(PostgresEndToEndTest, EveryModeGivesTheSameBytesOnBothEngines) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_modes");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TempDir embedded;
  TempDir shared;
  ChoosePostgres(shared, "dbname=" + database);
  WriteInputs(embedded);
  WriteInputs(shared);
  for (const Step& step : Steps()) {
    const std::string what = step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : "");
    const RunResult a = RunQiractlIn(embedded, step.args);
    const RunResult b = RunQiractlIn(shared, step.args);
    EXPECT_EQ(a.status, b.status) << what;
    EXPECT_EQ(a.out, b.out) << what;
    EXPECT_EQ(a.err, b.err) << what;
    EXPECT_EQ(a.status, step.status) << what;
    EXPECT_EQ(a.out, step.out) << what;
    if (step.output != nullptr) {
      EXPECT_EQ(ReadFile(embedded.File(step.output)), ReadFile(shared.File(step.output)))
          << what;
      if (step.contents != nullptr) {
        EXPECT_EQ(ReadFile(embedded.File(step.output)), step.contents) << what;
      }
    }
  }
  EXPECT_TRUE(Exists(embedded.File(kStoreFile)));
  EXPECT_FALSE(Exists(shared.File(kStoreFile)));
}

// The dry run whose keys move to its temporary database every few keys
// (the test seam's bound; the same SQLite temporary database on both
// engines) prints what the dry run in memory prints and what the import
// then prints, on both engines, over a store that holds users already and
// a file that moves aliases, deletes, adds back and changes the case of
// keys across batches.
TEST(PostgresEndToEndTest, DryRunWithKeysMovedOutOfMemoryPrintsTheImportsResults) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_dry_moved");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TempDir embedded;
  TempDir shared;
  ChoosePostgres(shared, "dbname=" + database);
  std::string base;
  for (int i = 0; i < 300; ++i) {
    base += "A,555" + std::to_string(1000 + i) + ",Ann" + std::to_string(i) + "\r\n";
  }
  std::string file = testing::GenerateImportFile(11, 300);
  for (int i = 0; i < 1200; ++i) {
    const std::string phone = "555" + std::to_string(1000 + (i * 7) % 400);
    const std::string alias = (i % 2 ? "ann" : "ANN") + std::to_string((i * 3) % 350);
    file += (i % 4 == 3 ? "D," : i % 4 == 1 ? "A," : "M,") + phone + "," + alias + "\r\n";
  }
  for (TempDir* dir : {&embedded, &shared}) {
    WriteFile(dir->File("base.csv"), base);
    WriteFile(dir->File("in.csv"), file);
    ASSERT_EQ(RunQiractlIn(*dir, {"-import", "base.csv"}).status, 0);
  }
  std::string expected_out;
  for (TempDir* dir : {&embedded, &shared}) {
    const RunResult in_memory = RunQiractlIn(*dir, {"-checkimport", "in.csv"});
    const RunResult moved = RunQiractlIn(*dir, {"-checkimport", "in.csv"},
                                         {"/usr/bin/env", "QIRA_TEST_DRY_RUN_KEYS_IN_MEMORY=4"});
    const RunResult real = RunQiractlIn(*dir, {"-import", "in.csv"});
    EXPECT_EQ(moved.status, real.status) << moved.err;
    EXPECT_EQ(moved.out, real.out);
    EXPECT_EQ(moved.err, in_memory.err);
    EXPECT_EQ(in_memory.out, real.out);
    if (expected_out.empty()) expected_out = real.out;
    EXPECT_EQ(real.out, expected_out);
  }
  EXPECT_NE(expected_out.find("OK"), std::string::npos);
}

// The store chosen by QIRAUSERS.CONF tells a long wait for the writers'
// lock as the store file does: once, while it goes on.
TEST(PostgresEndToEndTest, TheChosenStoreTellsALongWaitForTheWritersLock) {
  QIRA_REQUIRE_POSTGRES();
  ASSERT_EQ(testing::CreateDatabase("qira_long_wait"), "");
  TempDir dir;
  ChoosePostgres(dir, "dbname=qira_long_wait");
  int told = 0;
  store::StoreOptions options;
  options.file = dir.File(kStoreFile);
  options.program_directory = dir.path() + "/";
  options.long_lock_wait_after = std::chrono::milliseconds(300);
  options.long_lock_wait = [&told] { ++told; };
  std::unique_ptr<store::UserStore> users;
  ASSERT_TRUE(store::OpenUserStore(options, &users).ok());
  store::Change change{store::ChangeKind::kAdd, testing::MakeRecord("5551234")};
  std::vector<store::ChangeOutcome> outcomes;
  ASSERT_TRUE(users->Apply({&change, 1}, {}, &outcomes).ok());  // the store is made
  EXPECT_EQ(told, 0);
  auto holder = std::make_unique<testing::WritersLockHolder>("qira_long_wait");
  ASSERT_EQ(holder->error(), "");
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    holder.reset();
  });
  change.record = testing::MakeRecord("5559999");
  store::Status status = users->Apply({&change, 1}, {}, &outcomes);
  release.join();
  EXPECT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(told, 1);
}

// A store file beside a QIRAUSERS.CONF is left alone; the answers come from
// the PostgreSQL store. Each run says so in one line on standard error to a
// person at a terminal, and to nobody else: runs from cron would mail it
// every time, and a store file kept beside the program for the way back is
// no fault.
TEST(PostgresEndToEndTest, AStoreFileBesideTheChoiceIsNamedAsNotUsedOnATerminalOnly) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_notice");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TempDir dir;
  WriteFile(dir.File("users.csv"), "A,5551234,bob\r\n");
  RunQiractlIn(dir, {"-import", "users.csv"});
  const std::string embedded = ReadFile(dir.File(kStoreFile));
  ASSERT_FALSE(embedded.empty());
  ChoosePostgres(dir, "dbname=" + database);
  const std::string notice = "user store " + dir.File(kStoreFile) + ": not used: " +
                             dir.File(kConfig) + " names a PostgreSQL store";
  RunResult result = RunQiractlIn(dir, {"-exist", "5551234"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "ERROR,5551234 does not exist\r\n");
  EXPECT_EQ(result.err, "");
  result = RunQiractlIn(dir, {"-import", "users.csv"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "A,5551234,OK\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(dir.File(kStoreFile)), embedded);
  if (const char* why = testing::UnsupportedReason(testing::OsFeature::kTerminals)) {
    GTEST_SKIP() << why;
  }
  // The terminal adds a CR to each LF.
  result = testing::RunQiractlWithTerminalError(dir, {"-exist", "5551234"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "OK,5551234 exists\r\n");
  EXPECT_EQ(result.err, notice + "\r\r\n");
  // Nothing beside the program but the choosing file: no line.
  ASSERT_EQ(std::remove(dir.File(kStoreFile).c_str()), 0);
  result = testing::RunQiractlWithTerminalError(dir, {"-exist", "5551234"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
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
      // A step refused before it reaches the store (a restore of a backup
      // that is not there) is refused alike.
      if (expected.err.rfind("user store ", 0) == 0) {
        EXPECT_EQ(got.err.rfind("user store " + dir->File(kConfig), 0), 0u)
            << step.args[0] << ": " << got.err;
      } else {
        EXPECT_EQ(got.err, expected.err) << step.args[0];
      }
      EXPECT_EQ(Exists(dir->File(step.output ? step.output : "none")),
                Exists(broken.File(step.output ? step.output : "none")))
          << step.args[0];
      EXPECT_FALSE(Exists(dir->File(kStoreFile))) << step.args[0];
    }
  }
  EXPECT_EQ(ReadFile(broken.File(kStoreFile)), std::string(4096, 'x'));
}

// The QIRAUSERS.CONF that names the store is the store's own file on this
// machine, usable or not: no output replaces it, and it is no import file.
TEST(PostgresEndToEndTest, TheChoosingFileIsNoOutput) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_choosing");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TempDir usable;
  ChoosePostgres(usable, "dbname=" + database);
  TempDir unreachable;
  ChoosePostgres(unreachable, "host=/nonexistent/qira dbname=" + database + " connect_timeout=2");
  for (const TempDir* dir : {&usable, &unreachable}) {
    const std::string config = ReadFile(dir->File(kConfig));
    for (const char* mode : {"-export", "-quotareport", "-backup"}) {
      const RunResult result = RunQiractlIn(*dir, {mode, kConfig});
      EXPECT_EQ(result.status, 255) << mode;  // -1
      EXPECT_EQ(result.out, std::string("Unable to open export file:  ") + kConfig + "\a\r\n")
          << mode;
      EXPECT_NE(result.err.find(std::string(kConfig) + ": is the store"), std::string::npos)
          << mode << ": " << result.err;
      EXPECT_EQ(ReadFile(dir->File(kConfig)), config) << mode;
    }
    const RunResult import = RunQiractlIn(*dir, {"-import", kConfig});
    EXPECT_EQ(import.status, 255);
    EXPECT_EQ(import.out, std::string("Unable to open import file:  ") + kConfig + "\a\r\n");
    EXPECT_EQ(ReadFile(dir->File(kConfig)), config);
  }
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
  const std::string database = OwnName("qira_restore");
  ASSERT_EQ(testing::CreateDatabase(database), "");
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
  ChoosePostgres(shared, "dbname=" + database);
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

// A backup of no users restored where there is no store yet leaves a
// store with no users, as on a store file: the modes that need a store
// then find one.
TEST(PostgresEndToEndTest, AnEmptyBackupRestoredLeavesAStoreAsOnAStoreFile) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_restore_empty");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TempDir source;
  WriteFile(source.File("users.csv"), "A,5551234,bob\r\nD,5551234\r\n");
  ASSERT_EQ(RunQiractlIn(source, {"-import", "users.csv"}).status, 0);
  ASSERT_EQ(RunQiractlIn(source, {"-backup", "empty.db"}).status, 0);
  TempDir embedded;
  TempDir shared;
  ChoosePostgres(shared, "dbname=" + database);
  for (const TempDir* dir : {&embedded, &shared}) {
    WriteFile(dir->File("empty.db"), ReadFile(source.File("empty.db")));
  }
  const std::vector<std::vector<std::string>> runs = {
      {"-restore", "empty.db"}, {"-checkstore"}, {"-backup", "again.db"}};
  for (const std::vector<std::string>& args : runs) {
    const RunResult a = RunQiractlIn(embedded, args);
    const RunResult b = RunQiractlIn(shared, args);
    EXPECT_EQ(a.status, 0) << args[0] << ": " << a.out << a.err;
    EXPECT_EQ(b.status, a.status) << args[0] << ": " << b.out << b.err;
    EXPECT_EQ(b.out, a.out) << args[0];
  }
  EXPECT_FALSE(Exists(shared.File(kStoreFile)));
}

// -checkstore on a PostgreSQL store: a clean store gives no line and
// status 0, as the store file does; an alias whose owner is missing (as the
// C interface may leave one) gives its line and status 1; a store not made
// yet is met as a missing store file.
TEST(PostgresEndToEndTest, CheckStoreFindsAnAliasWhoseOwnerIsMissing) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_check");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TempDir embedded;
  TempDir shared;
  ChoosePostgres(shared, "dbname=" + database);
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
                "INSERT INTO aliases (alias, phone) VALUES ('Zed', '5557777')", database),
            "");
  RunResult damaged = RunQiractlIn(shared, {"-checkstore"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "alias Zed: owner 5557777 missing\r\n");
  ASSERT_EQ(testing::RunSuperuserSql("UPDATE users SET alias = 'ghost' WHERE phone = '5559999'",
                                     database),
            "");
  damaged = RunQiractlIn(shared, {"-checkstore"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out,
            "user 5559999: alias ghost not owned by 5559999\r\n"
            "alias Zed: owner 5557777 missing\r\n");
}

// ---- backup ---------------------------------------------------------------

// The engine on the database `database` of the throwaway server, as the
// tool opens it.
std::unique_ptr<store::UserStore> SharedStore(const std::string& database) {
  postgresql::Options options;
  options.conninfo = "dbname=" + database;
  options.label = kLabel;
  return std::make_unique<postgresql::PostgresUserStore>(std::move(options));
}

// A user whose every byte is set: texts of 50 bytes that run through
// 0x01..0xFF (commas and line ends included) as `n` grows, keys in mixed
// case with bytes >= 0x80 (distinct when folded), both values at their
// ends, and reserved areas with every byte value.
UserRecord AwkwardRecord(int n) {
  UserRecord record{};
  const std::string phone = "555" + std::to_string(n) + (n % 2 ? "Ab\xc9" : "aB\xe9");
  const std::string alias = (n % 2 ? "AL" : "al\xc9") + std::to_string(n) + (n % 3 ? "x" : "X");
  phone.copy(record.phone, phone.size());
  alias.copy(record.alias, alias.size());
  for (std::size_t i = 0; i + 1 < QIRA_TEXT_SIZE; ++i) {
    record.attr1[i] = static_cast<char>(1 + (n * 100 + i) % 255);
    record.attr2[i] = static_cast<char>(1 + (n * 100 + 50 + i) % 255);
  }
  if (n == 3) std::string(QIRA_TEXT_SIZE - 1, 'z').copy(record.phone, QIRA_TEXT_SIZE - 1);
  record.value1 = 4294967295u - static_cast<std::uint32_t>(n);
  record.value2 = n == 0 ? 4294967295u : static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < sizeof(record.reserved1); ++i) {
    record.reserved1[i] = static_cast<unsigned char>(i * 3 + n);
  }
  for (std::size_t i = 0; i < sizeof(record.reserved2); ++i) {
    record.reserved2[i] = static_cast<unsigned char>(255 - i - n);
  }
  return record;
}

// Stores `count` awkward users with their aliases in one batch, then an
// alias whose owner is missing (as the C interface may leave one).
void FillAwkwardly(store::UserStore& users, int count) {
  std::vector<store::Change> changes;
  for (int n = 0; n < count; ++n) changes.push_back({store::ChangeKind::kModify, AwkwardRecord(n)});
  std::vector<store::ChangeOutcome> outcomes;
  store::Status status = users.Apply(changes, store::ApplyLimits{}, &outcomes);
  ASSERT_TRUE(status.ok()) << status.reason();
  ASSERT_EQ(outcomes.size(), changes.size());
  std::unique_ptr<store::InteractiveTransaction> transaction;
  ASSERT_TRUE(users.interactive()->BeginTransaction(&transaction).ok());
  ASSERT_TRUE(transaction->PutAlias("Ghost", "5550404").ok());
  status = transaction->Commit();
  ASSERT_TRUE(status.ok()) << status.reason();
}

// Every user of `users` in walk order, each as its 512 bytes.
std::vector<std::string> RecordBytes(store::UserStore& users) {
  std::unique_ptr<store::UserWalk> walk;
  EXPECT_TRUE(users.NewWalk(&walk).ok());
  std::vector<std::string> records;
  if (!walk) return records;
  for (; walk->Valid(); walk->Next()) {
    records.emplace_back(reinterpret_cast<const char*>(&walk->record()), sizeof(UserRecord));
  }
  EXPECT_TRUE(walk->status().ok()) << walk->status().reason();
  return records;
}

// The new files of copies beside `file`.
std::vector<std::string> NewFilesBeside(const std::string& file) {
  const std::filesystem::path path = testing::FsPath(file);
  const std::string prefix = path.filename().string() + ".new-";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// A backup run in this process, as the tool runs the mode.
struct BackupRun {
  int status = 0;
  std::string console;
  std::vector<std::string> diagnostics;
};

BackupRun BackUpInProcess(store::UserStore& users, const std::string& file) {
  BackupRun run;
  testing::CollectedDiagnostics diagnostics;
  run.console = testing::CaptureOutput([&](std::FILE* console) {
    run.status = BackUpStore(file.c_str(), nullptr, users, diagnostics, console);
  });
  run.diagnostics = diagnostics.lines;
  return run;
}

// Runs a backup of the store in `database` into `file` that another
// session's lock on the aliases holds up once the backup has begun its
// copy and read the users; `meanwhile` runs then, with that session (its
// transaction open), which ends after it. `copy_begun` tells whether the
// backup's new file was there meanwhile.
BackupRun BackUpHeldAtTheAliases(const std::string& database, const std::string& file,
                                 const std::function<void(PGconn*)>& meanwhile,
                                 bool* copy_begun) {
  // Opened first: the open compares the tables' definitions, which waits
  // for the lock below.
  std::unique_ptr<store::UserStore> users = SharedStore(database);
  EXPECT_TRUE(users->CheckIdentity().ok());
  const char* keywords[] = {"dbname", nullptr};
  const char* values[] = {database.c_str(), nullptr};
  std::unique_ptr<PGconn, postgresql::ConnectionCloser> holder(
      PQconnectdbParams(keywords, values, 0));
  postgresql::Result held(
      PQexec(holder.get(), "BEGIN; LOCK TABLE aliases IN ACCESS EXCLUSIVE MODE"));
  EXPECT_EQ(PQresultStatus(held.get()), PGRES_COMMAND_OK) << PQerrorMessage(holder.get());
  BackupRun run;
  std::atomic<bool> done{false};
  std::thread backup([&] {
    run = BackUpInProcess(*users, file);
    done = true;
  });
  while (!done && testing::QuerySuperuser("SELECT count(*) FROM pg_stat_activity"
                                          " WHERE wait_event_type = 'Lock'"
                                          " AND datname = current_database()",
                                          database) != "1") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *copy_begun = !done && !NewFilesBeside(file).empty();
  meanwhile(holder.get());
  holder.reset();
  backup.join();
  return run;
}

// The backup put in a store file's place, and restored into a store file,
// is the store: the same export and the same store check, byte for byte,
// and the same 512 bytes of every user (the reserved areas, which no
// output shows, included). What a killed backup left beside its file is
// removed first.
TEST(PostgresEndToEndTest, ABackupIsAStoreFileWithEveryByteOfTheStore) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_backup");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  std::unique_ptr<store::UserStore> users = SharedStore(database);
  FillAwkwardly(*users, 12);
  TempDir shared;
  ChoosePostgres(shared, "dbname=" + database);
  const std::string ended = std::to_string(RunQiractlIn(shared, {}).process);
  const std::string left = shared.File("backup.db.new-" + ended + "-1");
  WriteFile(left, "part of a copy");
  const RunResult backup = RunQiractlIn(shared, {"-backup", "backup.db"});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out, "");
  EXPECT_EQ(backup.err, "");
  EXPECT_FALSE(Exists(left));

  // The file is as a store file's backup, by the header's description of
  // its format: page size, kept with a log, encoding, version, application.
  TempDir embedded;
  WriteFile(embedded.File("users.csv"), "A,5551234,bob\r\n");
  ASSERT_EQ(RunQiractlIn(embedded, {"-import", "users.csv"}).status, 0);
  ASSERT_EQ(RunQiractlIn(embedded, {"-backup", "backup.db"}).status, 0);
  const std::string header = ReadFile(shared.File("backup.db")).substr(0, 100);
  const std::string embedded_header = ReadFile(embedded.File("backup.db")).substr(0, 100);
  ASSERT_EQ(header.size(), 100u);
  EXPECT_EQ(header.substr(0, 24), embedded_header.substr(0, 24));
  EXPECT_EQ(header.substr(44, 28), embedded_header.substr(44, 28));

  TempDir copied;
  WriteFile(copied.File(kStoreFile), ReadFile(shared.File("backup.db")));
  TempDir restored;
  WriteFile(restored.File("backup.db"), ReadFile(shared.File("backup.db")));
  const RunResult restore = RunQiractlIn(restored, {"-restore", "backup.db"});
  ASSERT_EQ(restore.status, 0) << restore.err;

  const RunResult expected_check = RunQiractlIn(shared, {"-checkstore"});
  EXPECT_EQ(expected_check.status, 1);
  EXPECT_EQ(expected_check.out, "alias Ghost: owner 5550404 missing\r\n");
  ASSERT_EQ(RunQiractlIn(shared, {"-export", "all.csv"}).status, 0);
  const std::string expected_export = ReadFile(shared.File("all.csv"));
  const std::vector<std::string> expected_records = RecordBytes(*users);
  ASSERT_EQ(expected_records.size(), 12u);
  for (const TempDir* dir : {&copied, &restored}) {
    SCOPED_TRACE(dir == &copied ? "in the store's place" : "restored");
    const RunResult check = RunQiractlIn(*dir, {"-checkstore"});
    EXPECT_EQ(check.status, expected_check.status);
    EXPECT_EQ(check.out, expected_check.out);
    const RunResult exported = RunQiractlIn(*dir, {"-export", "all.csv"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(ReadFile(dir->File("all.csv")), expected_export);
    EXPECT_EQ(RecordBytes(*testing::OpenStoreAt(dir->File(kStoreFile))), expected_records);
  }
}

// With no store in the database yet, a backup is as with no store file:
// the same lines and status, and an earlier file of that name left as it
// was; a store whose users were all deleted is copied, as a store file
// with no users is.
TEST(PostgresEndToEndTest, ABackupOfNoStoreOrOfNoUsersIsAsOnAStoreFile) {
  QIRA_REQUIRE_POSTGRES();
  const struct {
    const char* name;
    const char* imports;  // run before the backup; null: none
  } cases[] = {
      {"no store", nullptr},
      {"no users left", "A,5551234,bob\r\nD,5551234\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = OwnName("qira_empty");
    ASSERT_EQ(testing::CreateDatabase(database), "");
    TempDir embedded;
    TempDir shared;
    ChoosePostgres(shared, "dbname=" + database);
    for (const TempDir* dir : {&embedded, &shared}) {
      WriteFile(dir->File("backup.db"), kEarlierBackup);
      if (c.imports == nullptr) continue;
      WriteFile(dir->File("users.csv"), c.imports);
      ASSERT_EQ(RunQiractlIn(*dir, {"-import", "users.csv"}).status, 0);
    }
    const RunResult expected = RunQiractlIn(embedded, {"-backup", "backup.db"});
    const RunResult got = RunQiractlIn(shared, {"-backup", "backup.db"});
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.err, expected.err);
    EXPECT_EQ(ReadFile(shared.File("backup.db")) == kEarlierBackup,
              ReadFile(embedded.File("backup.db")) == kEarlierBackup);
    EXPECT_EQ(NewFilesBeside(shared.File("backup.db")), std::vector<std::string>{});
    if (expected.status != 0) continue;
    TempDir copied;
    WriteFile(copied.File(kStoreFile), ReadFile(shared.File("backup.db")));
    const RunResult check = RunQiractlIn(copied, {"-checkstore"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(RecordBytes(*testing::OpenStoreAt(copied.File(kStoreFile))).empty());
  }
}

// A backup that the server's crash or a stop signal ends once its copy is
// under way leaves the earlier file of that name byte for byte, and no
// part of the copy: the crash as a store that cannot be read, the stop
// with its own line.
TEST(PostgresEndToEndTest, ABackupEndedMidwayLeavesTheFileAsItWas) {
  QIRA_USE_PRIVATE_POSTGRES();
  const struct {
    const char* name;
    std::function<void(PGconn*)> meanwhile;
    bool crash;
  } cases[] = {
      // The server crashes last: it is started again after it.
      {"stop signal",
       [](PGconn*) { testing::SendStopSignal(testing::StopSignals()[0].number); }, false},
      {"server crash", [](PGconn*) { ASSERT_TRUE(testing::StopServerImmediately()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = OwnName("qira_ended");
    ASSERT_EQ(testing::CreateDatabase(database), "");
    FillAwkwardly(*SharedStore(database), 1500);
    TempDir dir;
    const std::string file = dir.File("backup.db");
    WriteFile(file, kEarlierBackup);
    testing::ScopedStopSignals catching;
    bool copy_begun = false;
    const BackupRun run = BackUpHeldAtTheAliases(database, file, c.meanwhile, &copy_begun);
    if (c.crash) {
      EXPECT_TRUE(testing::StartServer());
    }
    EXPECT_TRUE(copy_begun);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(ReadFile(file), kEarlierBackup);
    EXPECT_EQ(NewFilesBeside(file), std::vector<std::string>{});
    ASSERT_EQ(run.diagnostics.size(), 1u);
    if (c.crash) {
      EXPECT_EQ(run.console, kErrorOpening);
      EXPECT_EQ(run.diagnostics[0].rfind(std::string("user store ") + kLabel + ": ", 0), 0u)
          << run.diagnostics[0];
    } else {
      EXPECT_EQ(run.console, "");
      EXPECT_EQ(run.diagnostics[0], "backup stopped: " + file + " left as it was");
    }
  }
}

// A store that holds a text the connection's single bytes cannot carry
// (written by another client of the database) cannot be read: the backup
// fails as the store's, wherever the walk meets that text, never as a copy
// that could not be written, and the earlier file is left as it was.
TEST(PostgresEndToEndTest, AStoreThatCannotBeReadFailsTheBackupAsTheStores) {
  QIRA_REQUIRE_POSTGRES();
  constexpr char kEuro[] = "\xe2\x82\xac";  // in the database's UTF8
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"first user", std::string("UPDATE users SET attr1 = 'x") + kEuro + "' WHERE phone = '5551'"},
      {"later user", std::string("UPDATE users SET attr2 = 'y") + kEuro + "' WHERE phone = '5553'"},
      {"alias", std::string("UPDATE aliases SET alias = 'c") + kEuro + "' WHERE alias = 'cat'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = OwnName("qira_unreadable");
    ASSERT_EQ(testing::CreateDatabase(database), "");
    TempDir dir;
    ChoosePostgres(dir, "dbname=" + database);
    WriteFile(dir.File("users.csv"), "A,5551,ann\r\nA,5552,bob\r\nA,5553,cat\r\n");
    ASSERT_EQ(RunQiractlIn(dir, {"-import", "users.csv"}).status, 0);
    ASSERT_EQ(testing::RunSuperuserSql(c.sql, database), "");
    const std::string file = dir.File("backup.db");
    WriteFile(file, kEarlierBackup);
    const RunResult run = RunQiractlIn(dir, {"-backup", "backup.db"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, kErrorOpening);
    EXPECT_EQ(run.err.rfind("user store " + dir.File(kConfig) + ": cannot read: ", 0), 0u)
        << run.err;
    EXPECT_EQ(ReadFile(file), kEarlierBackup);
    EXPECT_EQ(NewFilesBeside(file), std::vector<std::string>{});
  }
}

// A FILE whose name reads as the database engine's URI, with parameters
// that would open another file through another file layer: the copy is
// still made in the new file beside FILE and put in its place, on either
// engine, and the file the parameters name is left alone.
TEST(PostgresEndToEndTest, ABackupNamedLikeAUriIsWrittenToThatName) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_uri");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  constexpr char kUriLike[] = "file:other.db?vfs=unix&x=y";
  TempDir embedded;
  TempDir shared;
  ChoosePostgres(shared, "dbname=" + database);
  for (const TempDir* dir : {&embedded, &shared}) {
    SCOPED_TRACE(dir == &embedded ? "store file" : "PostgreSQL");
    WriteFile(dir->File("users.csv"), "A,5551234,bob\r\nA,5550001,ann\r\n");
    ASSERT_EQ(RunQiractlIn(*dir, {"-import", "users.csv"}).status, 0);
    WriteFile(dir->File("other.db"), "");
    const RunResult run = RunQiractlIn(*dir, {"-backup", kUriLike});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(ReadFile(dir->File("other.db")).empty());
    EXPECT_EQ(NewFilesBeside(dir->File(kUriLike)), std::vector<std::string>{});
    TempDir copied;
    WriteFile(copied.File(kStoreFile), ReadFile(dir->File(kUriLike)));
    const RunResult exported = RunQiractlIn(copied, {"-export", "all.csv"});
    EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
    EXPECT_EQ(ReadFile(copied.File("all.csv")),
              "M,5550001,ann,,,0,0\r\nM,5551234,bob,,,0,0\r\n");
  }
}

// Writes committed while the copy is under way are not in it: its aliases
// come from the snapshot its users came from, though they are read after
// those writes.
TEST(PostgresEndToEndTest, ABackupHoldsOneSnapshotOfUsersAndAliases) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_snapshot");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  FillAwkwardly(*SharedStore(database), 3);
  const UserRecord kept = AwkwardRecord(1);  // "5551Ab\xc9", alias "AL1x"
  TempDir dir;
  const std::string file = dir.File("backup.db");
  bool copy_begun = false;
  const BackupRun run = BackUpHeldAtTheAliases(
      database, file,
      [&](PGconn* writer) {
        const std::string sql =
            "INSERT INTO users VALUES ('5559999', 'late', '', '', 0, 0,"
            " decode(repeat('00', 50), 'hex'), decode(repeat('00', 250), 'hex'));"
            "INSERT INTO aliases VALUES ('late', '5559999');"
            "DELETE FROM aliases WHERE alias = 'AL1x';"
            "UPDATE users SET alias = '' WHERE phone LIKE '5551Ab%';"
            "COMMIT";
        postgresql::Result result(PQexec(writer, sql.c_str()));
        EXPECT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK) << PQerrorMessage(writer);
      },
      &copy_begun);
  EXPECT_TRUE(copy_begun);
  ASSERT_EQ(run.status, 0) << (run.diagnostics.empty() ? "" : run.diagnostics[0]);
  EXPECT_EQ(testing::QuerySuperuser("SELECT count(*) FROM aliases WHERE alias = 'late'",
                                    database),
            "1");
  std::unique_ptr<store::UserStore> backup = testing::OpenStoreAt(file);
  std::string owner;
  bool found = true;
  ASSERT_TRUE(backup->FindAlias("late", &owner, &found).ok());
  EXPECT_FALSE(found);
  ASSERT_TRUE(backup->FindAlias(kept.alias, &owner, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(owner, kept.phone);
  UserRecord record{};
  ASSERT_TRUE(backup->FindUser(kept.phone, &record, &found).ok());
  EXPECT_STREQ(record.alias, kept.alias);
  ASSERT_TRUE(backup->FindUser("5559999", &record, &found).ok());
  EXPECT_FALSE(found);
}

// A write of the copy that fails, wherever it comes, fails the backup as
// the output's: the earlier file of that name is left byte for byte and
// no part of the copy stays beside it.
TEST(PostgresEndToEndTest, AFailedWriteOfTheCopyLeavesTheFileAsItWas) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = OwnName("qira_full");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  std::unique_ptr<store::UserStore> users = SharedStore(database);
  FillAwkwardly(*users, 200);
  TempDir dir;
  const std::string file = dir.File("backup.db");
  const std::string copy_side =
      std::string("user store ") + kLabel + ": cannot write the copy " + file + ": ";
  int failures = 0;
  for (int nth = 1;; ++nth) {
    ASSERT_LT(nth, 1000) << "the copy never succeeds";
    WriteFile(file, kEarlierBackup);
    platform::InjectFault(platform::FaultPoint::kStoreWrite, nth, ENOSPC, /*sticky=*/true);
    const BackupRun run = BackUpInProcess(*users, file);
    platform::ClearFaults();
    if (run.status == 0) break;
    SCOPED_TRACE("write #" + std::to_string(nth));
    ++failures;
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.console, "Error writing export file:  " + file + "\a\r\n");
    ASSERT_EQ(run.diagnostics.size(), 1u);
    EXPECT_EQ(run.diagnostics[0].rfind(copy_side, 0), 0u) << run.diagnostics[0];
    EXPECT_EQ(ReadFile(file), kEarlierBackup);
    EXPECT_EQ(NewFilesBeside(file), std::vector<std::string>{});
  }
  EXPECT_GT(failures, 1);
  EXPECT_EQ(RecordBytes(*testing::OpenStoreAt(file)), RecordBytes(*users));
}

// The server stopped at once (a crash of the database) at any moment of an
// import: the import stops with its store's fatal line and the reason,
// every line it reported OK is stored, no line is half applied, and once
// the server is back the store takes the next import.
TEST(PostgresEndToEndTest, AServerStoppedMidImportLosesNoReportedLine) {
  QIRA_USE_PRIVATE_POSTGRES();
  int run = 0;
  testing::ExpectInterruptedImportsLeaveSoundStores(
      [&run](const TempDir& dir) {
        const std::string database = OwnName("qira_crash" + std::to_string(run++));
        ASSERT_EQ(testing::CreateDatabase(database), "");
        ChoosePostgres(dir, "dbname=" + database);
      },
      [](const TempDir& dir, const std::vector<std::string>& args, int milliseconds) {
        // Once the import has connected, and the moment later:
        // inside its run, whatever the time it takes to start.
        std::thread crash([milliseconds] {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (std::chrono::steady_clock::now() < give_up &&
                 testing::QuerySuperuser("SELECT count(*) FROM pg_stat_activity"
                                         " WHERE application_name = 'qiractl'",
                                         "postgres") == "0") {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
          EXPECT_TRUE(testing::StopServerImmediately());
        });
        RunResult result = RunQiractlIn(dir, args);
        crash.join();
        EXPECT_TRUE(testing::StartServer());
        if (result.status == 0) return result;  // done before the stop
        EXPECT_EQ(result.status, 255);
        const std::string fatal = result.out.ends_with(kErrorWritingUserFile)
                                      ? kErrorWritingUserFile
                                      : kErrorOpeningUserFile;
        EXPECT_TRUE(result.out.ends_with(fatal)) << result.out.substr(
            result.out.size() > 200 ? result.out.size() - 200 : 0);
        EXPECT_NE(result.err.find(kConfig), std::string::npos) << result.err;
        if (result.out.ends_with(fatal)) result.out.resize(result.out.size() - fatal.size());
        // The line the run stopped at, when it certainly stored nothing.
        const std::string stopped_at = ",FAILED - error updating user file\r\n";
        if (result.out.ends_with(stopped_at)) {
          const std::size_t start = result.out.rfind("\r\n", result.out.size() -
                                                                 stopped_at.size());
          result.out.resize(start == std::string::npos ? 0 : start + 2);
        }
        return result;
      },
      [](const TempDir&) {});
}

// Killed at any moment, an import into a PostgreSQL store leaves it sound,
// holding every line reported OK and no line half applied, and its
// connection's end frees the writers' lock: another writer has it at once.
TEST(PostgresEndToEndTest, KilledImportLosesNoReportedLine) {
  QIRA_REQUIRE_POSTGRES();
  testing::ExpectKilledImportsLeaveSoundStores(
      [](const TempDir& dir) {
        ASSERT_EQ(testing::CreateDatabase(OwnName("qira_killed")), "");
        ChoosePostgres(dir, "dbname=" + OwnName("qira_killed"));
      },
      [](const TempDir&) {
        EXPECT_EQ(testing::HoldWritersLockBriefly(OwnName("qira_killed"), std::chrono::seconds(5)),
                  "");
      });
}

}  // namespace
}  // namespace qira
