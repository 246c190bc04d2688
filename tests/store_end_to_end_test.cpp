// The user store as the built tool meets it in every mode: a schema that is
// not the tool's own, a journal that only a writer may roll back, and log
// files of other users that reading must leave as they are.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "store/permission_reason.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::Exists;
using testing::MakeRecord;
using testing::ReadFile;
using testing::RunQiractlIn;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

constexpr char kErrorOpening[] = "Error opening QIRA user file\a\r\n";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Fills the store beside the program in `dir` through the library, and
// puts the program there.
void SeedStore(const TempDir& dir) {
  ASSERT_TRUE(QIRAUseStoreFile(dir.File("QIRAUSERS.DB").c_str()));
  for (const char* phone : {"5551234", "5559999"}) {
    UserRecord user = MakeRecord(phone, phone[6] == '4' ? "bob" : "");
    ASSERT_TRUE(QIRAAddUser(&user));
  }
  QIRAAddAlias("bob", "5551234");
  QIRAUseStoreFile(nullptr);
  RunQiractlIn(dir, {"-version"});
}

// Runs SQL on a connection of its own, as another program would.
std::string Sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0)) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

void RunSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

struct ModeRun {
  std::vector<std::string> args;
  std::string out;  // standard output when the store cannot be opened
};

// Every mode that opens the store, and what it prints when it cannot.
std::vector<ModeRun> EveryMode() {
  const std::string failed_add = "A,5550000,FAILED - error updating user file\r\n";
  return {
      {{"-import", "in.csv"}, failed_add + kErrorOpening},
      {{"-importrejects", "in.csv"}, failed_add + kErrorOpening},
      {{"-checkimport", "in.csv"}, failed_add + kErrorOpening},
      {{"-export", "out.csv"}, kErrorOpening},
      {{"-quotareport", "report.txt"}, kErrorOpening},
      {{"-exist", "5551234"}, kErrorOpening},
      {{"-existalias", "bob"}, kErrorOpening},
      {{"-backup", "copy.db"}, kErrorOpening},
  };
}

std::string Shown(const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& arg : args) shown += arg + " ";
  return shown;
}

// A store whose schema is not exactly the tool's own is refused before
// anything in it runs, in every mode, with the object named.
TEST(StoreEndToEndTest, AForeignSchemaIsRefusedInEveryMode) {
  struct Case {
    const char* name;
    const char* sql;
    const char* reason;
  } cases[] = {
      {"trigger that deletes the other users",
       "CREATE TRIGGER wipe AFTER INSERT ON users "
       "BEGIN DELETE FROM users WHERE phone <> new.phone; END",
       "foreign trigger wipe"},
      {"recursive view in the place of the users",
       "DROP TABLE users; CREATE VIEW users AS WITH RECURSIVE n(x) AS "
       "(SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) "
       "SELECT 'v' || x AS phone, '' AS alias, '' AS attr1, '' AS attr2, 0 AS value1, "
       "0 AS value2, x'' AS reserved1, x'' AS reserved2 FROM n",
       "foreign view users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SeedStore(dir);
    const std::string store = dir.File("QIRAUSERS.DB");
    RunSql(store, c.sql);
    WriteFile(dir.File("in.csv"), "A,5550000\r\n");
    const std::string before = ReadFile(store) + ReadFile(store + "-wal");
    const std::string refused = "user store " + store + ": cannot use: " + c.reason + "\r\n";
    for (const ModeRun& mode : EveryMode()) {
      RunResult result = RunQiractlIn(dir, mode.args);
      EXPECT_EQ(result.status, 255) << Shown(mode.args);
      EXPECT_EQ(result.out, mode.out) << Shown(mode.args);
      EXPECT_EQ(result.err.substr(0, refused.size()), refused) << Shown(mode.args);
    }
    EXPECT_FALSE(Exists(dir.File("copy.db")));
    EXPECT_EQ(ReadFile(store) + ReadFile(store + "-wal"), before);
  }
}

// A journal left beside the store by a writer that never finished makes
// every mode that only reads refuse, naming the journal; the next import,
// a writer, rolls it back, and reading works again.
TEST(StoreEndToEndTest, AStaleJournalIsNamedAndRolledBackByTheNextWriter) {
  TempDir dir;
  SeedStore(dir);
  const std::string store = dir.File("QIRAUSERS.DB");
  WriteFile(store + "-journal", std::string(600, '\xd9'));
  WriteFile(dir.File("in.csv"), "A,5550000\r\n");
  const std::string refused = "user store " + store +
                              ": cannot read: QIRAUSERS.DB-journal must be rolled back "
                              "by a writer first\r\n";
  const std::vector<ModeRun> readers = {
      {{"-exist", "5551234"}, kErrorOpening},
      {{"-export", "out.csv"}, kErrorOpening},
      {{"-backup", "copy.db"}, kErrorOpening},
      {{"-checkimport", "in.csv"},
       std::string("A,5550000,FAILED - error updating user file\r\n") + kErrorOpening},
  };
  for (const ModeRun& mode : readers) {
    RunResult result = RunQiractlIn(dir, mode.args);
    EXPECT_EQ(result.status, 255) << Shown(mode.args);
    EXPECT_EQ(result.out, mode.out) << Shown(mode.args);
    EXPECT_EQ(result.err.substr(0, refused.size()), refused) << Shown(mode.args);
  }
  RunResult import = RunQiractlIn(dir, {"-import", "in.csv"});
  EXPECT_EQ(import.out, "A,5550000,OK\r\n");
  EXPECT_FALSE(Exists(store + "-journal"));
  EXPECT_EQ(RunQiractlIn(dir, {"-exist", "5551234"}).status, 0);
}

// The mode, owner and group of a file.
std::tuple<unsigned, long, long> Attributes(const std::string& path) {
  return {static_cast<unsigned>(std::filesystem::status(path).permissions()),
          testing::OwnerOf(path), testing::GroupOf(path)};
}

// Reading never changes a file's mode or owner: not that of an empty log
// (the engine's own file layer gives one the store's mode, and as root the
// store's owner), whoever reads. Neither does the dry run's look at write
// access, which fails, as that user's import does, for a user who may not
// write the store.
TEST(StoreEndToEndTest, ReadingChangesNoFilesModeOrOwner) {
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs root to give files to others";
  if (!Exists(kSetpriv)) GTEST_SKIP() << "no setpriv";
  struct Case {
    const char* reader;
    std::vector<std::string> launcher;
    // Owner and mode of the store, its log and its shared memory.
    unsigned store_owner, store_mode, wal_owner, wal_mode, shm_owner, shm_mode;
    int checkimport_status;  // 255: the reader may not write the store
  } cases[] = {
      {"root", {}, 65534, 0660, 65533, 0604, 65534, 0660, 0},
      {"the log's owner, who does not own the store",
       {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"},
       65533, 0644, 65534, 0666, 65533, 0666, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    TempDir dir;
    ASSERT_TRUE(testing::ChangeMode(dir.path(), 0777));
    SeedStore(dir);
    const std::string store = dir.File("QIRAUSERS.DB");
    ASSERT_EQ(std::filesystem::file_size(store + "-wal"), 0u);
    const std::pair<const char*, std::pair<unsigned, unsigned>> files[] = {
        {"", {c.store_owner, c.store_mode}},
        {"-wal", {c.wal_owner, c.wal_mode}},
        {"-shm", {c.shm_owner, c.shm_mode}},
    };
    for (const auto& [suffix, owner_mode] : files) {
      ASSERT_TRUE(testing::ChangeOwner(store + suffix, owner_mode.first, owner_mode.first));
      ASSERT_TRUE(testing::ChangeMode(store + suffix, owner_mode.second));
    }
    ASSERT_TRUE(testing::MakeDirectoryWithMode(dir.File("copy"), 0777));
    ASSERT_TRUE(testing::ChangeMode(dir.File("copy"), 0777));
    WriteFile(dir.File("in.csv"), "A,5550000\r\n");
    auto before = std::vector{Attributes(store), Attributes(store + "-wal"),
                              Attributes(store + "-shm")};
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-exist", "5551234"},
                                               {"-existalias", "bob"},
                                               {"-export", "copy/out.csv"},
                                               {"-checkimport", "in.csv"},
                                               {"-backup", "copy/copy.db"}}) {
      RunResult result = RunQiractlIn(dir, args, c.launcher);
      EXPECT_EQ(result.status, args[0] == "-checkimport" ? c.checkimport_status : 0)
          << Shown(args) << result.out << result.err;
      EXPECT_EQ((std::vector{Attributes(store), Attributes(store + "-wal"),
                             Attributes(store + "-shm")}),
                before)
          << Shown(args);
    }
  }
}

// A writer that may write the store but not one of its log files names
// that file and stops before the first line.
TEST(StoreEndToEndTest, AWriterNamesTheLogFileItMayNotWrite) {
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs root to give files to others";
  if (!Exists(kSetpriv)) GTEST_SKIP() << "no setpriv";
  for (const char* name : {"QIRAUSERS.DB-wal", "QIRAUSERS.DB-shm"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_TRUE(testing::ChangeMode(dir.path(), 0777));
    SeedStore(dir);
    for (const char* file : {"QIRAUSERS.DB", "QIRAUSERS.DB-wal", "QIRAUSERS.DB-shm"}) {
      ASSERT_TRUE(testing::ChangeOwner(dir.File(file), 65534, 65534));
    }
    ASSERT_TRUE(testing::ChangeOwner(dir.File(name), 0, 0));
    ASSERT_TRUE(testing::ChangeMode(dir.File(name), 0644));
    WriteFile(dir.File("in.csv"), "A,5550000\r\n");
    ASSERT_TRUE(testing::ChangeMode(dir.File("in.csv"), 0644));
    RunResult result = RunQiractlIn(dir, {"-import", "in.csv"},
                                    {kSetpriv, "--reuid=65534", "--regid=65534",
                                     "--clear-groups"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out,
              std::string("A,5550000,FAILED - error updating user file\r\n") + kErrorOpening);
    EXPECT_EQ(result.err, "user store " + dir.File("QIRAUSERS.DB") + ": cannot write: " +
                              name + ": Permission denied\r\n"
                              "import stopped: line 1 and later lines not applied\r\n");
    EXPECT_EQ(Sql(dir.File("QIRAUSERS.DB"), "SELECT count(*) FROM users"), "2");
  }
}

// A user who may not open the store, or make it in its directory, is told
// so in words, in every mode, never with the engine's "unable to open
// database file"; a QIRAUSERS.CONF that user may not read likewise.
TEST(StoreEndToEndTest, AUserWhoMayNotOpenTheStoreIsToldPermissionDenied) {
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs root to run as another user";
  if (!Exists(kSetpriv)) GTEST_SKIP() << "no setpriv";
  const std::vector<std::string> as_user = {kSetpriv, "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
  TempDir dir;
  ASSERT_TRUE(testing::ChangeMode(dir.path(), 0755));
  ASSERT_TRUE(testing::MakeDirectoryWithMode(dir.File("out").c_str(), 0777));
  ASSERT_TRUE(testing::ChangeMode(dir.File("out").c_str(), 0777));
  WriteFile(dir.File("in.csv"), "A,5550000\r\n");
  ASSERT_TRUE(testing::ChangeMode(dir.File("in.csv"), 0644));
  const std::string store = dir.File("QIRAUSERS.DB");
  const std::string denied = store + ": permission denied\r\n";
  const std::string stopped = "import stopped: line 1 and later lines not applied\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // No store, and a directory the user may not write: a writer cannot make it.
  for (const char* mode : {"-import", "-checkimport"}) {
    RunResult result = RunQiractlIn(dir, {mode, "in.csv"}, as_user);
    EXPECT_EQ(result.status, 255) << mode;
    EXPECT_EQ(result.err, denied + stopped) << mode;
  }
  SeedStore(dir);
  for (const char* name : {"QIRAUSERS.DB", "QIRAUSERS.DB-wal", "QIRAUSERS.DB-shm"}) {
    ASSERT_TRUE(testing::ChangeMode(dir.File(name), 0600)) << name;
  }
  const Case cases[] = {
      {{"-exist", "5551234"}, denied},
      {{"-existalias", "bob"}, denied},
      {{"-import", "in.csv"}, denied + stopped},
      {{"-checkimport", "in.csv"}, denied + stopped},
      {{"-export", "out/users.csv"}, denied},
      {{"-quotareport", "out/report.txt"}, denied},
      {{"-backup", "out/copy.db"}, denied},
      {{"-checkstore"}, denied},
  };
  for (const Case& c : cases) {
    RunResult result = RunQiractlIn(dir, c.args, as_user);
    EXPECT_EQ(result.status, 255) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
  }
#if QIRA_HAS_POSTGRESQL
  const std::string config = dir.File("QIRAUSERS.CONF");
  WriteFile(config, "dbname=qira\n");
  ASSERT_TRUE(testing::ChangeMode(config, 0600));
  RunResult result = RunQiractlIn(dir, {"-exist", "5551234"}, as_user);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, config + ": permission denied\r\n");
#endif
}

// The group is named when the store's directory (the program's) has it.
TEST(StoreEndToEndTest, PermissionDeniedNamesTheGroupOfTheProgramsDirectory) {
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs root to change a group";
  TempDir dir;
  const std::string store = dir.File("QIRAUSERS.DB");
  ASSERT_TRUE(testing::ChangeOwner(dir.path(), 0, 0));
  EXPECT_EQ(store::PermissionDeniedReason(store, "root"),
            store + ": permission denied; is this user in the group root?");
  EXPECT_EQ(store::PermissionDeniedReason(store, "no-such-group-here"),
            store + ": permission denied");
  EXPECT_EQ(store::PermissionDeniedReason(store, nullptr), store + ": permission denied");
  ASSERT_TRUE(testing::ChangeOwner(dir.path(), 0, 65534));
  EXPECT_EQ(store::PermissionDeniedReason(store, "root"), store + ": permission denied");
}

}  // namespace
}  // namespace qira
