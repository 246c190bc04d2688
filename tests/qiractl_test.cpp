// The built executable, run in a fresh directory: exit status, the exact
// bytes on standard output, and the files left behind.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::Exists;
using testing::MakeRecord;
using testing::RunQiractlIn;
using testing::TempDir;
using testing::WriteFile;

// Lists the plain names in `dir`, sorted so that a comparison with an expected vector does not
// depend on the order the directory iterator yields them; the tests use it to prove a run left no
// file besides the copied program.
std::vector<std::string> DirectoryEntries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Fills the store beside the program in `dir` through the library.
void SeedStore(const TempDir& dir) {
  // The library opens the same QIRAUSERS.DB that the program copied into `dir` finds beside
  // itself, so the program sees the user and alias written here; passing nullptr at the end, as
  // StoreIn's destructor also does, stops the library's use of that file before the program runs.
  std::string path = dir.File("QIRAUSERS.DB");
  ASSERT_TRUE(QIRAUseStoreFile(path.c_str()));
  UserRecord user = MakeRecord("5551234", "bob", "x", "y", 10, 20);
  ASSERT_TRUE(QIRAAddUser(&user));
  QIRAAddAlias("bob", "5551234");
  QIRAUseStoreFile(nullptr);
}

// The usage text on standard output as it always was; on standard error,
// each unknown option, the hint when a path was read as an option (naming
// the mode given), and where the help is.
TEST(QiractlTest, UsageTextTouchesNothing) {
  // Every case below must leave standard error ending with this pointer to the help; the lines
  // before it depend on the arguments.
  const std::string see_help = "see qiractl -help\r\n";
  auto path_hint = [](const char* mode) {
    return std::string("an operand starting with / is read as an option; put -- before a "
                       "path: qiractl -") +
           mode + " -- /path/file\r\n";
  };
  auto unknown = [](const char* option) {
    return std::string("qiractl: unknown option ") + option + "\r\n";
  };
  // Each case pairs arguments with the exact standard error. Unknown options are reported in
  // argument order, then the path hint (only when an operand began with '/'), then the help
  // pointer. For example, "/RESTORE -x /srv/a.db" gives two unknown lines, and the hint names
  // "restore" because the mode was written in the slash form.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, see_help},
      {{"-exist"}, see_help},
      {{"users.csv"}, see_help},
      {{"-bogus"}, unknown("-bogus") + see_help},
      {{"--import"}, unknown("--import") + see_help},
      {{"-export", "/tmp/users.csv"}, unknown("/tmp/users.csv") + path_hint("export") + see_help},
      {{"-backup", "/abs/path.db"}, unknown("/abs/path.db") + path_hint("backup") + see_help},
      {{"/RESTORE", "-x", "/srv/a.db"},
       unknown("-x") + unknown("/srv/a.db") + path_hint("restore") + see_help},
      {{"--export", "users.csv"}, unknown("--export") + see_help},
      {{"-import", std::string(264, 'a')}, see_help}};
  // A fresh directory per case, so the check that only the program is left proves that this run
  // alone made nothing.
  for (const auto& c : cases) {
    TempDir dir;
    testing::RunResult result = RunQiractlIn(dir, c.args);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, testing::kUsageText);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(DirectoryEntries(dir), std::vector<std::string>{testing::kProgramName});
  }
}

// One seeded store serves every case. The exit status carries the answer (0 found, 1 not), and an
// alias answer echoes the operand as typed, so "BOB" finds the alias stored as "bob" and prints
// "BOB=5551234". The operand may also come before the mode.
TEST(QiractlTest, QueriesAnswerThroughStatusAndOneLine) {
  TempDir dir;
  SeedStore(dir);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"-exist", "5551234"}, 0, "OK,5551234 exists\r\n"},
      {{"/EXIST", "5551234"}, 0, "OK,5551234 exists\r\n"},
      {{"-exist", "5550000"}, 1, "ERROR,5550000 does not exist\r\n"},
      {{"-existalias", "bob"}, 0, "OK,bob=5551234\r\n"},
      {{"BOB", "-existalias"}, 0, "OK,BOB=5551234\r\n"},
      {{"-existalias", "alice"}, 1, "ERROR,alice does not exist\r\n"},
  };
  for (const Case& c : cases) {
    testing::RunResult result = RunQiractlIn(dir, c.args);
    EXPECT_EQ(result.status, c.status) << c.out;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

TEST(QiractlTest, QueryWithoutStoreCreatesNothing) {
  TempDir dir;
  testing::RunResult result = RunQiractlIn(dir, {"-exist", "5551234"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "ERROR,5551234 does not exist\r\n");
  EXPECT_EQ(DirectoryEntries(dir), std::vector<std::string>{testing::kProgramName});
}

// A store that cannot be read gives no answer: never "does not exist".
TEST(QiractlTest, QueryOnBrokenStoreGivesNoAnswer) {
  TempDir dir;
  WriteFile(dir.File("QIRAUSERS.DB"), std::string(4096, 'x'));
  for (const char* mode : {"-exist", "-existalias"}) {
    testing::RunResult result = RunQiractlIn(dir, {mode, "bob"});
    EXPECT_EQ(result.status, 255) << mode;
    EXPECT_EQ(result.out, "Error opening QIRA user file\a\r\n");
    EXPECT_EQ(result.err, "user store " + dir.File("QIRAUSERS.DB") +
                              ": cannot read: the file is not a user store\r\n");
  }
  EXPECT_EQ(testing::ReadFile(dir.File("QIRAUSERS.DB")), std::string(4096, 'x'));
}

// A closed pipe on standard output: the import still applies every line and
// says the results were lost; a query keeps its answer.
TEST(QiractlTest, ClosedOutputIsNotASuccessButLosesNoWork) {
  // 300 lines are enough output to meet the closed pipe while the import runs. The last phone
  // added is 5550000 + 299 = 5550299, so finding it shows every line was applied, and 5550300 was
  // never added.
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "A," + std::to_string(5550000 + i) + "\n";
  WriteFile(dir.File("users.csv"), lines);
  testing::RunResult result =
      testing::RunQiractlWithClosedOutput(dir, {"-import", "users.csv"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "standard output: results not written: Broken pipe\r\n");
  result = RunQiractlIn(dir, {"-exist", "5550299"});
  EXPECT_EQ(result.out, "OK,5550299 exists\r\n");

  // With output closed, a query's status (0 found, 1 not) still carries its answer.
  result = testing::RunQiractlWithClosedOutput(dir, {"-exist", "5550299"});
  EXPECT_EQ(result.status, 0);
  result = testing::RunQiractlWithClosedOutput(dir, {"-exist", "5550300"});
  EXPECT_EQ(result.status, 1);
}

bool RunningAsRoot() { return testing::IsAdministrator(); }

// Runs qiractl in `dir` as the unprivileged user 65534.
testing::RunResult RunAsNobody(const TempDir& dir, const std::vector<std::string>& args) {
  // setpriv switches real and effective uid and gid to 65534 and drops supplementary groups before
  // it runs the program copy in `dir`, so the run has none of root's rights.
  std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=65534",
                                      "--regid=65534", "--clear-groups",
                                      dir.File(testing::kProgramName)};
  command.insert(command.end(), args.begin(), args.end());
  return testing::RunCommandIn(dir, command);
}

// Another user may read a store it may not write: the queries and the
// export work, an import stops at once, and no file is left behind.
TEST(QiractlTest, StoreOfAnotherUserIsReadNotWritten) {
  SKIP_WITHOUT(kUsers);
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  // The directory and store files are opened to others (0755, 0644) so that user 65534 can read
  // but not write them. "out" gets mode 0777 twice because the mode given to mkdir is reduced by
  // the umask; the second call sets it exactly.
  ASSERT_TRUE(testing::ChangeMode(dir.path().c_str(), 0755));
  WriteFile(dir.File("users.csv"), "A,5551234,bob\r\n");
  ASSERT_EQ(RunQiractlIn(dir, {"-import", "users.csv"}).status, 0);
  // Readable by everyone, as its owner may choose.
  for (const char* name : {"QIRAUSERS.DB", "QIRAUSERS.DB-wal", "QIRAUSERS.DB-shm"}) {
    ASSERT_TRUE(testing::ChangeMode(dir.File(name), 0644)) << name;
  }
  ASSERT_TRUE(testing::MakeDirectoryWithMode(dir.File("out").c_str(), 0777));
  ASSERT_TRUE(testing::ChangeMode(dir.File("out").c_str(), 0777));
  // Taken before any run as 65534. "out" is a subdirectory, so files written inside it do not
  // change this listing, and any WAL, journal or lock file the reader left beside the store would.
  const std::vector<std::string> before = DirectoryEntries(dir);

  testing::RunResult result = RunAsNobody(dir, {"-existalias", "bob"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "OK,bob=5551234\r\n");
  EXPECT_EQ(result.err, "");
  result = RunAsNobody(dir, {"-export", "out/users.csv"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The export shows empty attributes as empty fields and the quotas as 0,0 for a user imported
  // with only a phone and alias.
  EXPECT_EQ(testing::ReadFile(dir.File("out/users.csv")), "M,5551234,bob,,,0,0\r\n");

  WriteFile(dir.File("out/more.csv"), "A,5550000\r\nA,5550001\r\n");
  result = RunAsNobody(dir, {"-import", "out/more.csv"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out,
            "A,5550000,FAILED - error updating user file\r\n"
            "Error opening QIRA user file\a\r\n");
  EXPECT_EQ(result.err,
            "user store " + dir.File("QIRAUSERS.DB") +
                ": cannot write: the store file is read-only for this user\r\n"
                "import stopped: line 1 and later lines not applied\r\n");
  EXPECT_EQ(DirectoryEntries(dir), before);
  // The owner's import is not hindered by anything the reader left.
  EXPECT_EQ(RunQiractlIn(dir, {"-import", "out/more.csv"}).out,
            "A,5550000,OK\r\nA,5550001,OK\r\n");
}

// Root's first import in the server's directory makes a store the server
// can still write.
TEST(QiractlTest, StoreMadeByRootBelongsToTheDirectoryOwner) {
  SKIP_WITHOUT(kUsers);
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to make files for another user";
  TempDir dir;
  // The directory belongs to 65534, and root's import must give all three store files to that
  // owner and group. Otherwise user 65534 could not write them, and its later import would fail.
  ASSERT_TRUE(testing::ChangeMode(dir.path().c_str(), 0755));
  ASSERT_TRUE(testing::ChangeOwner(dir.path().c_str(), 65534, 65534));
  WriteFile(dir.File("users.csv"), "A,5551234,bob\r\n");
  ASSERT_EQ(RunQiractlIn(dir, {"-import", "users.csv"}).status, 0);
  for (const char* name : {"QIRAUSERS.DB", "QIRAUSERS.DB-wal", "QIRAUSERS.DB-shm"}) {
    EXPECT_EQ(testing::OwnerOf(dir.File(name)), 65534) << name;
    EXPECT_EQ(testing::GroupOf(dir.File(name)), 65534) << name;
  }
  WriteFile(dir.File("more.csv"), "A,5550000\r\n");
  // more.csv is written by root, so it is made readable to 65534 before that user imports it.
  ASSERT_TRUE(testing::ChangeMode(dir.File("more.csv").c_str(), 0644));
  testing::RunResult result = RunAsNobody(dir, {"-import", "more.csv"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "A,5550000,OK\r\n");
}

// An import leaves the log cut back, and its files in place for readers.
TEST(QiractlTest, ImportLeavesTheLogEmpty) {
  TempDir dir;
  std::string lines;
  // 5000 additions give the WAL file real content before the import ends, so its size of 0
  // afterwards shows it was cut back. The -shm file is left, not removed.
  for (int i = 0; i < 5000; ++i) lines += "A," + std::to_string(5000000 + i) + "\n";
  WriteFile(dir.File("users.csv"), lines);
  ASSERT_EQ(RunQiractlIn(dir, {"-import", "users.csv"}).status, 0);
  EXPECT_EQ(std::filesystem::file_size(dir.File("QIRAUSERS.DB-wal")), 0u);
  EXPECT_TRUE(Exists(dir.File("QIRAUSERS.DB-shm")));
}

// The store is never read as an import file, whatever the name.
TEST(QiractlTest, StoreIsNeverAnImportFile) {
  TempDir dir;
  SeedStore(dir);
  // On Windows, whose file names ignore case, the second spelling is the
  // store too; elsewhere it names no file.
  const char* other_case = testing::FileNamesIgnoreCase() ? "is the store"
                                                          : "No such file or directory";
  // Each name is refused before it is opened for reading. The reason differs for the store itself
  // ("is the store") and for its WAL file ("is one of the store's files"). The store is also
  // recognized through "./" and through a symbolic link, so the check does not depend on the
  // spelling.
  std::vector<std::pair<std::string, std::string>> names = {
      {"QIRAUSERS.DB", "is the store"},
      {"./QIRAUSERS.DB", "is the store"},
      {"qirausers.db", other_case},
      {"QIRAUSERS.DB-wal", "is one of the store's files"}};
  if (testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) == nullptr) {
    ASSERT_TRUE(testing::MakeSymlink("QIRAUSERS.DB", dir.File("link.csv")));
    names.push_back({"link.csv", "is the store"});
  }
  for (const auto& [name, reason] : names) {
    testing::RunResult result = RunQiractlIn(dir, {"-import", name});
    EXPECT_EQ(result.status, 255) << name;
    EXPECT_EQ(result.out, std::string("Unable to open import file:  ") + name + "\a\r\n");
    EXPECT_EQ(result.err, name + ": " + reason + "\r\n");
  }
}

// Importers started together on a missing store all get the same store.
TEST(QiractlTest, ConcurrentFirstWritersAllGetTheStore) {
  TempDir dir;
  // The store is still missing after this query, so the eight imports below race to create it.
  ASSERT_EQ(RunQiractlIn(dir, {"-exist", "1"}).status, 1);  // copies the program
  constexpr int kWriters = 8;
  std::string expected_out[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    std::string lines;
    for (int j = 0; j < 5; ++j) {
      // Writer w adds phones w*100 + j for j from 0 to 4, for example writer 3 adds 300 to 304.
      // Since j never reaches 100, no two writers share a phone, and each one's report must be all
      // OK.
      std::string phone = std::to_string(w * 100 + j);
      lines += "A," + phone + "\n";
      expected_out[w] += "A," + phone + ",OK\r\n";
    }
    WriteFile(dir.File("in" + std::to_string(w) + ".csv"), lines);
  }
  testing::RunResult results[kWriters];
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      results[w] = RunQiractlIn(dir, {"-import", "in" + std::to_string(w) + ".csv"});
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(results[w].status, 0) << w << ": " << results[w].err;
    EXPECT_EQ(results[w].out, expected_out[w]);
  }
  ASSERT_EQ(RunQiractlIn(dir, {"-export", "all.csv"}).status, 0);
  std::string all = testing::ReadFile(dir.File("all.csv"));
  // 8 writers times 5 lines gives 40 exported lines if every writer's additions landed in the one
  // store.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kWriters * 5);
}

// Without "--", an absolute path would be read as an option (see the usage cases). After it, the
// path is the operand, and the export writes there quietly with status 0.
TEST(QiractlTest, DoubleDashLetsAnAbsolutePathBeTheOperand) {
  TempDir dir;
  SeedStore(dir);
  TempDir elsewhere;
  std::string target = elsewhere.File("users.csv");
  testing::RunResult result = RunQiractlIn(dir, {"-export", "--", target});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(testing::ReadFile(target), "M,5551234,bob,x,y,10,20\r\n");
}

// Opens the store beside the program in `dir` for checks through the
// library, for the life of the object.
class StoreIn {
 public:
  // Points the library at the store beside the program for the object's life; the destructor sets
  // it back to nullptr.
  explicit StoreIn(const TempDir& dir) : path_(dir.File("QIRAUSERS.DB")) {
    QIRAUseStoreFile(path_.c_str());
  }
  // The first column of the first row of `sql`, as another tool sees it.
  std::string Sql(const char* sql) {
    // Uses a separate read-only SQLite connection rather than the library, so the answer is what
    // any SQLite reader sees on disk. It returns "" when open, prepare or step gives no row, or
    // the value is NULL.
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* value = sqlite3_column_text(statement, 0);
        if (value != nullptr) text = reinterpret_cast<const char*>(value);
      }
      sqlite3_finalize(statement);
    }
    // sqlite3_open_v2 may hand back a handle even when it fails, and sqlite3_close accepts
    // nullptr, so the close runs on every path.
    sqlite3_close(db);
    return text;
  }
  ~StoreIn() { QIRAUseStoreFile(nullptr); }
  std::string Owner(const char* alias) {
    char owner[QIRA_OWNER_SIZE];
    return QIRAFindAlias(alias, owner) ? owner : "";
  }
  bool HasUser(const char* phone) {
    UserRecord record;
    return QIRAFindUserRecord(phone, &record) != 0;
  }

 private:
  std::string path_;
};

// The quota files for 5550002 are set up so that the later delete of that user can be seen
// removing them.
TEST(QiractlImportTest, AppliesAFileWithMixedLineEnds) {
  TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("REDIZOVOD")));
  WriteFile(dir.File("REDIZOVOD/5550002-2004.QTA"), "x");
  WriteFile(dir.File("REDIZOVOD/5550002-QUOTA.ERR"), "x");
  // The line ends mix CR, LF, CRLF and CR CR LF. "D,5550002\r" followed by "\n" counts as one line
  // end, since no blank line is reported after it. The final 0x1a byte forms a line of its own,
  // reported as ",(null)" with no phone. "ROBERT" fails because alias matching ignores case, and
  // "robert" already belongs to 5551234.
  WriteFile(dir.File("changes.csv"),
            "A,5551234,bob,x,y,1,2\r"
            "A,5550002,carol\n"
            "M,5551234,robert,x,y,0,0\r\n"
            "A,5559999,ROBERT,\r\r\n"  // the CR CR leaves a blank in attr1
            "D,5550002\r"
            "\n"
            "a,5551234\r\n"
            "\x1a");
  testing::RunResult result = RunQiractlIn(dir, {"-import", "changes.csv"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "A,5551234,OK\r\n"
            "A,5550002,OK\r\n"
            "M,5551234,OK\r\n"
            "A,5559999,FAILED - alias already in use by 5551234\r\n"
            "D,5550002,OK\r\n"
            "a,5551234,FAILED - Unknown command\r\n"
            ",(null),FAILED - No phone number specified\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(Exists(dir.File("REDIZOVOD/5550002-2004.QTA")));
  EXPECT_FALSE(Exists(dir.File("REDIZOVOD/5550002-QUOTA.ERR")));

  // The M line renamed bob's alias to robert, and the D line removed carol with her user, so
  // neither old alias is found.
  StoreIn store(dir);
  EXPECT_EQ(store.Owner("robert"), "5551234");
  EXPECT_EQ(store.Owner("bob"), "");
  EXPECT_EQ(store.Owner("carol"), "");
  EXPECT_FALSE(store.HasUser("5550002"));
  EXPECT_FALSE(store.HasUser("5559999"));
}

TEST(QiractlImportTest, OperandsAreUtf8) {
  TempDir dir;
  const std::string import_name = "\xc3\xbc.csv";            // "ü.csv"
  const std::string export_name = "\xe2\x82\xac-\xc3\xa9.csv";  // "€-é.csv"
  WriteFile(dir.File(import_name), "A,5551234,bob\r\n");
  testing::RunResult imported = RunQiractlIn(dir, {"-import", import_name});
  EXPECT_EQ(imported.status, 0);
  EXPECT_EQ(imported.out, "A,5551234,OK\r\n");
  testing::RunResult exported = RunQiractlIn(dir, {"-export", export_name});
  EXPECT_EQ(exported.status, 0);
  EXPECT_EQ(exported.out, "");
  EXPECT_EQ(testing::ReadFile(dir.File(export_name)), "M,5551234,bob,,,0,0\r\n");
}

TEST(QiractlImportTest, LongLineIsRefusedWhole) {
  TempDir dir;
  // About 5000 bytes of 'z' overflow the line limit. The " D,5551234" hidden at its end must not
  // be applied as a command, which the later HasUser("5551234") proves.
  std::string long_line = "A,5550001,bob," + std::string(5000, 'z') + " D,5551234";
  WriteFile(dir.File("changes.csv"),
            "A,5551234\r\n" + long_line + "\r\nA,5550003\r\n");
  // The slash spelling of the mode works like -import.
  testing::RunResult result = RunQiractlIn(dir, {"/import", "changes.csv"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "A,5551234,OK\r\n"
            "A,5550001,FAILED - line too long\r\n"
            "A,5550003,OK\r\n");
  StoreIn store(dir);
  EXPECT_TRUE(store.HasUser("5551234"));
  EXPECT_FALSE(store.HasUser("5550001"));
}

constexpr char kUnreadableName[] = "unreadable.csv";
constexpr char kUnreadableSkipped[] =
    "reads of a locked file do not fail here (wine): the unreadable case did not run";

TEST(QiractlImportTest, FatalErrorsEndWithStatusMinusOne) {
  TempDir dir;
  testing::UnreadableFile unreadable(dir, kUnreadableName);
  struct Case {
    std::string file;
    const char* out;
    const char* err;  // the start of standard error: the file and why
  } cases[] = {
      {"missing.csv", "Unable to open import file:  missing.csv\a\r\n",
       "missing.csv: No such file or directory\r\n"},
      {"unreadable.csv", "Error reading import file:  unreadable.csv\a\r\n",
       "unreadable.csv: "},
  };
  for (const Case& c : cases) {
    // Skips the unreadable case where locking does not make reads fail. The skip at the end is
    // reported only after the missing-file case and the no-store check have still run.
    if (!unreadable.reads_fail() && c.file == kUnreadableName) continue;
    testing::RunResult result = RunQiractlIn(dir, {"-import", c.file});
    EXPECT_EQ(result.status, 255) << c.file;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
  }
  // Neither failure may create the store, since both happen before any line is applied.
  EXPECT_FALSE(Exists(dir.File("QIRAUSERS.DB")));
  if (!unreadable.reads_fail()) GTEST_SKIP() << kUnreadableSkipped;
}

TEST(QiractlExportTest, ExportImportsBackToTheSameStore) {
  TempDir dir;
  // The lines cover quoted commas, an empty attribute, a tab and a trailing space, the largest
  // 32-bit quota value, an M on a phone not yet present (which creates it), and an add then delete
  // (5550005, which must be absent).
  WriteFile(dir.File("varied.csv"),
            "A,5551234,bob,x,y,10,20\r\n"
            "A,\"555,0001\",\"a,b\",\"c,d\",\"e,f\",4294967295,0\r\n"
            "A,5550002,,,,0,0\r\n"
            "A,5550003,tab\there,trailing ,,7,8\r\n"
            "M,5550004,new,only\r\n"
            "A,5550005,gone\r\n"
            "D,5550005\r\n");
  ASSERT_EQ(RunQiractlIn(dir, {"-import", "varied.csv"}).status, 0);
  testing::RunResult first = RunQiractlIn(dir, {"-export", "first.csv"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  const std::string exported = testing::ReadFile(dir.File("first.csv"));
  // The export is ordered by phone text: "555,0001" sorts first because ',' (0x2C) comes before
  // '0' (0x30). Fields holding a comma are quoted, and every line is written as M.
  EXPECT_EQ(exported,
            "M,\"555,0001\",\"a,b\",\"c,d\",\"e,f\",4294967295,0\r\n"
            "M,5550002,,,,0,0\r\n"
            "M,5550003,tab\there,trailing ,,7,8\r\n"
            "M,5550004,new,only,,0,0\r\n"
            "M,5551234,bob,x,y,10,20\r\n");

  // Removing the database and its WAL and shm files makes the reimport start from an empty store,
  // so a second export equal to the first proves the round trip loses nothing.
  for (const char* name : {"QIRAUSERS.DB", "QIRAUSERS.DB-wal", "QIRAUSERS.DB-shm"}) {
    std::filesystem::remove(dir.File(name));
  }
  testing::RunResult reimport = RunQiractlIn(dir, {"-import", "first.csv"});
  EXPECT_EQ(reimport.out,
            "M,555,0001,OK\r\nM,5550002,OK\r\nM,5550003,OK\r\n"
            "M,5550004,OK\r\nM,5551234,OK\r\n");
  ASSERT_EQ(RunQiractlIn(dir, {"-export", "second.csv"}).status, 0);
  EXPECT_EQ(testing::ReadFile(dir.File("second.csv")), exported);
  // The alias was stored as "a,b" and is looked up as "A,B", which shows the alias match ignores
  // case even with a comma inside.
  EXPECT_EQ(RunQiractlIn(dir, {"-existalias", "A,B"}).out, "OK,A,B=555,0001\r\n");
}

TEST(QiractlExportTest, QuotaReportReadsTheDirectoryBesideTheProgram) {
  TempDir dir;
  SeedStore(dir);
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("REDIZOVOD")));
  // The two pairs come out in the report as January 1 and February 29, 2004. That fits a first
  // value that is a 0-based day of the year: 31 January days plus 28 more put day 59 on February
  // 29 of leap 2004.
  WriteFile(dir.File("REDIZOVOD/5551234-2004.QTA"),
            testing::QuotaFileBytes({{0, 5}, {59, 3}}));
  testing::RunResult result = RunQiractlIn(dir, {"-quotareport", "report.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(testing::ReadFile(dir.File("report.txt")),
            "--- User 5551234 (bob) ---\r\n"
            "January 1, 2004 -- 5 messages\r\n"
            "   TOTAL - January 2004 -- 5 messages\r\n"
            "February 29, 2004 -- 3 messages\r\n"
            "   TOTAL - February 2004 -- 3 messages\r\n");
}

TEST(QiractlExportTest, UnopenableStoreLeavesAnEmptyOutputFile) {
  TempDir dir;
  // The output file is emptied before the store is opened, so a failed open leaves "" in place of
  // "old".
  WriteFile(dir.File("QIRAUSERS.DB"), std::string(2048, 'x'));
  WriteFile(dir.File("users.csv"), "old\r\n");
  for (const char* mode : {"-export", "-quotareport"}) {
    testing::RunResult result = RunQiractlIn(dir, {mode, "users.csv"});
    EXPECT_EQ(result.status, 255) << mode;
    EXPECT_EQ(result.out, "Error opening QIRA user file\a\r\n");
    EXPECT_EQ(testing::ReadFile(dir.File("users.csv")), "");
  }
}

// Killed at any moment, an import leaves a sound store that holds every
// line reported OK, and no line half applied.
TEST(QiractlTest, KilledImportLosesNoReportedLine) {
  // No setup is needed for the SQLite store. The check after each kill runs only when the store
  // was created, since a kill before that leaves no file.
  testing::ExpectKilledImportsLeaveSoundStores(
      [](const TempDir&) {},
      [](const TempDir& dir) {
        // The SQLite engine's own check of its file.
        if (Exists(dir.File("QIRAUSERS.DB"))) {
          EXPECT_EQ(StoreIn(dir).Sql("PRAGMA integrity_check"), "ok");
        }
      });
}

// -importrejects runs exactly -import and keeps the failed lines, byte for
// byte, in FILE.rej.
TEST(QiractlTest, ImportRejectsKeepsTheFailedLinesAsTheyWere) {
  const std::string long_line = "A,5557777," + std::string(5000, 'x') + "\r\n";
  const std::string lines[] = {
      "A,5551234,bob\r\n", "Q,1\n",          "A,5551234,again\r\r\n", "\r",
      long_line,           "M,5550002\r\n",  "D,5559999",
  };
  std::string file;
  for (const std::string& line : lines) file += line;
  TempDir plain;
  WriteFile(plain.File("in.csv"), file);
  testing::RunResult expected = RunQiractlIn(plain, {"-import", "in.csv"});

  TempDir dir;
  WriteFile(dir.File("in.csv"), file);
  // The stale content must be replaced, not appended to.
  WriteFile(dir.File("in.csv.rej"), "old rejects");
  testing::RunResult result = RunQiractlIn(dir, {"-importrejects", "in.csv"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected.out);
  EXPECT_EQ(testing::ReadFile(dir.File("in.csv.rej")),
            lines[1] + lines[2] + lines[3] + long_line + lines[6]);

  // Every line applied: an empty rejects file.
  WriteFile(dir.File("ok.csv"), "M,5551234,bob\r\n");
  EXPECT_EQ(RunQiractlIn(dir, {"-importrejects", "ok.csv"}).status, 0);
  EXPECT_EQ(testing::ReadFile(dir.File("ok.csv.rej")), "");

  // A rejects file that would be the store is refused before any line.
  if (testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) != nullptr) {
    return;  // links under wine are unreliable
  }
  // The rejects file name would resolve to the store through this link. It must be refused before
  // any line runs, so 5550000 is still absent afterwards (status 1).
  ASSERT_TRUE(testing::MakeSymlink("QIRAUSERS.DB", dir.File("new.csv.rej").c_str()));
  WriteFile(dir.File("new.csv"), "A,5550000\r\n");
  result = RunQiractlIn(dir, {"-importrejects", "new.csv"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "Unable to open export file:  new.csv.rej\a\r\n");
  EXPECT_EQ(result.err, "new.csv.rej: is the store\r\n");
  EXPECT_EQ(RunQiractlIn(dir, {"-exist", "5550000"}).status, 1);
}

}  // namespace
}  // namespace qira
