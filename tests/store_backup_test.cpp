// The backup: a copy that reads back every byte of every record and alias,
// that can be put in the store's place, that is taken while another process
// goes on writing, and that is never left half-made or unsynced.
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/run.h"
#include "cli/store_backup.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "store_sql.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::AllUsers;
using testing::CollectedDiagnostics;
using testing::Exists;
using testing::MakeRecord;
using testing::QueryText;
using testing::ReadFile;
using testing::RunQiractlIn;
using testing::TempDir;
using testing::WriteFile;

constexpr char kErrorOpening[] = "Error opening QIRA user file\a\r\n";

std::string UnableToOpen(const std::string& name) {
  return "Unable to open export file:  " + name + "\a\r\n";
}
std::string ErrorWriting(const std::string& name) {
  return "Error writing export file:  " + name + "\a\r\n";
}

// A record whose every byte is set: texts of every length up to 50, both
// numbers, and reserved areas that are nowhere zero.
UserRecord FullRecord(int n) {
  std::string phone = "555" + std::to_string(1000 + n);
  std::string alias = "alias" + std::to_string(n);
  std::string long_text(50, static_cast<char>('a' + n % 26));
  UserRecord record = MakeRecord(phone.c_str(), alias.c_str(), long_text.c_str(),
                                 n % 2 ? "" : "x,y", 4294967295u - n, n);
  for (std::size_t i = 0; i < sizeof(record.reserved1); ++i) {
    record.reserved1[i] = static_cast<unsigned char>(0x80 + i + n);
  }
  for (std::size_t i = 0; i < sizeof(record.reserved2); ++i) {
    record.reserved2[i] = static_cast<unsigned char>(1 + (i * 7 + n) % 255);
  }
  return record;
}

// Runs the backup in this process; returns the status and the console.
std::pair<int, std::string> BackUp(const std::string& path, Diagnostics& diagnostics) {
  int status = 0;
  std::string printed = testing::CaptureOutput([&](std::FILE* console) {
    // The store that the library's calls use in this test.
    auto store = testing::OpenStoreAt(QIRAStoreFilePath());
    status = BackUpStore(path.c_str(), nullptr, *store, diagnostics, console);
  });
  return {status, printed};
}

TEST(BackupCommandLineTest, BackupComesAfterTheQueriesInPrecedence) {
  struct Case {
    std::vector<const char*> args;
    Mode mode;
  } cases[] = {
      {{"-backup", "b.db"}, Mode::kBackup},
      {{"/BACKUP", "b.db"}, Mode::kBackup},
      {{"-backup", "-existalias", "b.db"}, Mode::kExistAlias},
      {{"-backup", "-export", "b.db"}, Mode::kExport},
      {{"-backup"}, Mode::kNone},
      {{"-backups", "b.db"}, Mode::kNone},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"qiractl"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine result = ScanCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(result.mode, c.mode) << c.args[0] << " " << c.args.back();
  }
}

// Without the program's directory there is no store to copy.
TEST(BackupCommandLineTest, UnknownProgramPathMakesNoFile) {
  TempDir dir;
  std::string file = dir.File("b.db");
  const char* argv[] = {"qiractl", "-backup", "--", file.c_str()};
  testing::FakeEnvironment nowhere("", 2026);
  CollectedDiagnostics diagnostics;
  int status = 0;
  std::string out = testing::CaptureOutput([&](std::FILE* stream) {
    status = RunMode(ScanCommandLine(4, argv), nowhere, stream, diagnostics);
  });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out, kErrorOpening);
  EXPECT_EQ(diagnostics.lines.size(), 1u);
  EXPECT_FALSE(Exists(file));
}

class StoreBackupTest : public ::testing::Test {
 protected:
  ~StoreBackupTest() override {
    platform::ClearFaults();
    QIRAUseStoreFile(nullptr);
  }

  // Fills the store of `dir_` with `count` full records and an alias each,
  // plus an alias that belongs to another user than its record names, then
  // closes it.
  void FillStore(int count) {
    ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
    UserRecord first = FullRecord(0);
    ASSERT_TRUE(QIRAAddUser(&first));  // creates the store
    ASSERT_TRUE(QIRABeginTransaction());
    for (int n = 1; n < count; ++n) {
      UserRecord record = FullRecord(n);
      ASSERT_TRUE(QIRAAddUser(&record));
    }
    for (int n = 0; n < count; ++n) QIRAAddAlias(FullRecord(n).alias, FullRecord(n).phone);
    QIRAAddAlias("moved", "5551000");
    ASSERT_TRUE(QIRACommitTransaction()) << QIRALastError();
    QIRAUseStoreFile(nullptr);
  }

  // Every user of the store at `path`, and the owner of every alias asked.
  std::pair<std::vector<UserRecord>, std::vector<std::string>> Contents(
      const std::string& path, int count) {
    EXPECT_TRUE(QIRAUseStoreFile(path.c_str()));
    std::vector<UserRecord> users = AllUsers();
    std::vector<std::string> owners;
    std::vector<std::string> aliases = {"moved", "nobody"};
    for (int n = 0; n < count; ++n) aliases.push_back(FullRecord(n).alias);
    for (const std::string& alias : aliases) {
      char owner[QIRA_OWNER_SIZE] = {};
      owners.push_back(QIRAFindAlias(alias.c_str(), owner) ? alias + "=" + owner
                                                           : alias + " none");
    }
    EXPECT_EQ(QIRALastStatus(), QIRA_OK) << QIRALastError();
    QIRAUseStoreFile(nullptr);
    return {users, owners};
  }

  TempDir dir_;
  std::string store_ = dir_.File("QIRAUSERS.DB");
};

TEST_F(StoreBackupTest, CopyReadsBackEveryByteOfEveryRecordAndAlias) {
  constexpr int kUsers = 40;
  FillStore(kUsers);
  auto original = Contents(store_, kUsers);
  ASSERT_EQ(original.first.size(), static_cast<std::size_t>(kUsers));

  std::string copy = dir_.File("copy.db");
  WriteFile(copy, "an older file, replaced whole");
  ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
  CollectedDiagnostics diagnostics;
  EXPECT_EQ(BackUp(copy, diagnostics), std::make_pair(0, std::string()));
  EXPECT_EQ(diagnostics.lines, std::vector<std::string>{});
  QIRAUseStoreFile(nullptr);
  // Alone: no journal or log of its own beside it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(Exists(copy + suffix)) << suffix;
  }

  auto copied = Contents(copy, kUsers);
  ASSERT_EQ(copied.first.size(), original.first.size());
  for (std::size_t i = 0; i < copied.first.size(); ++i) {
    EXPECT_EQ(std::memcmp(&copied.first[i], &original.first[i], sizeof(UserRecord)), 0)
        << original.first[i].phone;
  }
  EXPECT_EQ(copied.second, original.second);
  // A store in every respect: same identity and version, sound, and in the
  // store's journal mode.
  EXPECT_EQ(QueryText(copy, "PRAGMA application_id"), QueryText(store_, "PRAGMA application_id"));
  EXPECT_EQ(QueryText(copy, "PRAGMA user_version"), "1");
  EXPECT_EQ(QueryText(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(copy, "PRAGMA journal_mode"), "wal");
}

// The restore: the server stopped, the copy put in the store's place and
// the store's old log files removed; the tool then reads and writes it.
TEST_F(StoreBackupTest, ACopyPutInTheStoresPlaceIsTheStore) {
  FillStore(3);
  testing::RunResult backup = RunQiractlIn(dir_, {"-backup", "saved.db"});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out, "");
  EXPECT_EQ(backup.err, "");
  testing::RunResult before = RunQiractlIn(dir_, {"-export", "before.csv"});
  ASSERT_EQ(before.status, 0);

  // Changes made after the backup are what the restore takes back.
  WriteFile(dir_.File("later.csv"), "D,5551000\r\nA,5559999,late\r\n");
  ASSERT_EQ(RunQiractlIn(dir_, {"-import", "later.csv"}).out,
            "D,5551000,OK\r\nA,5559999,OK\r\n");

  TempDir restored;
  WriteFile(restored.File("QIRAUSERS.DB"), ReadFile(dir_.File("saved.db")));
  EXPECT_EQ(RunQiractlIn(restored, {"-export", "after.csv"}).status, 0);
  EXPECT_EQ(ReadFile(restored.File("after.csv")), ReadFile(dir_.File("before.csv")));
  WriteFile(restored.File("more.csv"), "A,5558888,new\r\n");
  testing::RunResult import = RunQiractlIn(restored, {"-import", "more.csv"});
  EXPECT_EQ(import.out, "A,5558888,OK\r\n");
  EXPECT_EQ(import.status, 0);
  EXPECT_EQ(RunQiractlIn(restored, {"-existalias", "alias0"}).out, "OK,alias0=5551000\r\n");
  EXPECT_EQ(QueryText(restored.File("QIRAUSERS.DB"), "PRAGMA integrity_check"), "ok");
}

TEST_F(StoreBackupTest, RefusedOutputsAreNeitherCreatedNorEmptied) {
  FillStore(2);
  ASSERT_TRUE(testing::MakeDirectoryWithMode(dir_.File("sub").c_str(), 0755));
  // An older database of the output's name whose log is still beside it.
  WriteFile(dir_.File("old.db"), "old bytes");
  WriteFile(dir_.File("old.db-wal"), "old log");
  const std::string store_bytes = ReadFile(store_);
  constexpr char kStore[] = "is the store";
  constexpr char kStoreFile[] = "is one of the store's files";
  constexpr char kNotRegular[] = "is not a regular file";
  struct Case {
    std::vector<std::string> operand;
    const char* reason;  // on standard error after the name; nullptr: the OS's
  };
  std::vector<Case> cases = {
      {{"QIRAUSERS.DB"}, kStore},
      {{"./QIRAUSERS.DB"}, kStore},
      {{"sub/../QIRAUSERS.DB"}, kStore},
      {{"--", store_}, kStore},
      {{"QIRAUSERS.DB-wal"}, kStoreFile},
      {{"QIRAUSERS.DB-journal"}, kStoreFile},
      {{"REDIZOVOD"}, "is the quota directory"},
      {{"sub"}, kNotRegular},
      {{"old.db"}, "has a journal, log or shared-memory file of its own beside it"},
      {{"no/such/dir/b.db"}, nullptr},
  };
  if (testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) == nullptr) {
    ASSERT_TRUE(testing::MakeSymlink("QIRAUSERS.DB", dir_.File("link")));
    ASSERT_TRUE(testing::MakeSymlink("no-such-target", dir_.File("dangling")));
    cases.push_back({{"link"}, kStore});
    cases.push_back({{"dangling"}, nullptr});
  }
  if (testing::MakeFifoAt(dir_.File("fifo"))) cases.push_back({{"fifo"}, kNotRegular});
  testing::Fifo pipe(dir_);  // a named pipe, where Windows keeps them
  if (!pipe.path().empty() && pipe.path() != dir_.File("fifo")) {
    cases.push_back({{"--", pipe.path()}, nullptr});
  }
  for (const std::string& device : testing::CharacterDevices()) {
    cases.push_back({{"--", device}, nullptr});
  }
  if (testing::FileNamesIgnoreCase()) cases.push_back({{"qirausers.db"}, kStore});
  for (const Case& c : cases) {
    const std::string& name = c.operand.back();
    std::vector<std::string> args = {"-backup"};
    args.insert(args.end(), c.operand.begin(), c.operand.end());
    testing::RunResult result = RunQiractlIn(dir_, args);
    EXPECT_EQ(result.status, 255) << name;
    EXPECT_EQ(result.out, UnableToOpen(name)) << name;
    // One line that names the file and why it was refused.
    if (c.reason != nullptr) {
      EXPECT_EQ(result.err, name + ": " + c.reason + "\r\n") << name;
    } else {
      EXPECT_EQ(result.err.rfind(name + ": ", 0), 0u) << name << ": " << result.err;
      EXPECT_EQ(result.err.find("\r\n"), result.err.size() - 2) << name << ": " << result.err;
    }
  }
  EXPECT_EQ(ReadFile(store_), store_bytes);
  EXPECT_FALSE(Exists(dir_.File("QIRAUSERS.DB-journal")));
  EXPECT_FALSE(Exists(dir_.File("no-such-target")));
  EXPECT_EQ(ReadFile(dir_.File("old.db")), "old bytes");
  EXPECT_EQ(ReadFile(dir_.File("old.db-wal")), "old log");
}

TEST_F(StoreBackupTest, NoStoreMakesNoFile) {
  struct Case {
    const char* store;  // nullptr: no store file at all
    const char* name;
  } cases[] = {{nullptr, "no store"}, {"", "an empty store file"}};
  for (const Case& c : cases) {
    TempDir dir;
    if (c.store != nullptr) WriteFile(dir.File("QIRAUSERS.DB"), c.store);
    testing::RunResult result = RunQiractlIn(dir, {"-backup", "b.db"});
    EXPECT_EQ(result.status, 255) << c.name;
    EXPECT_EQ(result.out, kErrorOpening) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_FALSE(Exists(dir.File("b.db"))) << c.name;
    EXPECT_FALSE(Exists(dir.File("QIRAUSERS.DB-wal"))) << c.name;
  }
  // Nothing is emptied either.
  TempDir dir;
  WriteFile(dir.File("b.db"), "yesterday's copy");
  EXPECT_EQ(RunQiractlIn(dir, {"-backup", "b.db"}).out, kErrorOpening);
  EXPECT_EQ(ReadFile(dir.File("b.db")), "yesterday's copy");
}

TEST_F(StoreBackupTest, AFileThatIsNoStoreSaysWhyAndLeavesNoCopy) {
  WriteFile(store_, "this is not a user store, only some text, long enough to be read");
  testing::RunResult result = RunQiractlIn(dir_, {"-backup", "b.db"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, kErrorOpening);
  EXPECT_EQ(result.err, "user store " + store_ + ": cannot read: the file is not a user store\r\n");
  EXPECT_FALSE(Exists(dir_.File("b.db")));
}

// The new files that copies to `file` made beside it and left.
std::vector<std::string> NewFilesBeside(const std::string& file) {
  std::vector<std::string> names;
  const std::filesystem::path path = testing::FsPath(file);
  const std::string prefix = path.filename().string() + ".new-";
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// A read that fails at any point of the copy is store trouble, unless it
// was a read of the copy; a write that fails is always one of the copy (the
// store is only read), a failed write of the output. The line on standard
// error says which. Either way the file of that name is as it was: none,
// or an earlier backup, byte for byte; and no part of a copy is left.
TEST_F(StoreBackupTest, AFailureAtAnyReadOrWriteLeavesTheFileAsItWas) {
  FillStore(60);
  struct Case {
    platform::FaultPoint point;
    int error;
    const char* name;
  } cases[] = {
      {platform::FaultPoint::kStoreRead, EIO, "read"},
      {platform::FaultPoint::kStoreWrite, ENOSPC, "write"},
  };
  const std::string copy = dir_.File("copy.db");
  const std::string copy_side = "user store " + store_ + ": cannot write the copy " + copy + ": ";
  const std::string store_side = "user store " + store_ + ": ";
  const std::string earlier_backup = "yesterday's backup";
  for (bool earlier : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", over an earlier backup" : ""));
      int store_failures = 0;
      int copy_failures = 0;
      for (int nth = 1;; ++nth) {
        ASSERT_LT(nth, 1000) << "the copy never succeeds";
        if (earlier) WriteFile(copy, earlier_backup);
        ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
        platform::InjectFault(c.point, nth, c.error, /*sticky=*/true);
        CollectedDiagnostics diagnostics;
        auto [status, console] = BackUp(copy, diagnostics);
        platform::ClearFaults();
        if (status == 0) break;
        std::string name = "#" + std::to_string(nth);
        EXPECT_EQ(status, -1) << name;
        if (earlier) {
          EXPECT_EQ(ReadFile(copy), earlier_backup) << name;
        } else {
          EXPECT_FALSE(Exists(copy)) << name;
        }
        EXPECT_EQ(NewFilesBeside(copy), std::vector<std::string>{}) << name;
        ASSERT_EQ(diagnostics.lines.size(), 1u) << name;
        const std::string& line = diagnostics.lines[0];
        if (line.rfind(copy_side, 0) == 0) {
          ++copy_failures;
          EXPECT_EQ(console, ErrorWriting(copy)) << name;
        } else {
          ++store_failures;
          EXPECT_EQ(line.rfind(store_side, 0), 0u) << name << ": " << line;
          EXPECT_EQ(console, kErrorOpening) << name;
        }
      }
      if (c.point == platform::FaultPoint::kStoreRead) {
        EXPECT_GT(store_failures, 1);  // past the store's header, inside the copy
      } else {
        EXPECT_EQ(store_failures, 0);
        EXPECT_GT(copy_failures, 1);
      }
      EXPECT_EQ(QueryText(copy, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(QueryText(copy, "SELECT count(*) FROM users"), "60");
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::remove(testing::FsPath(copy + suffix), ignored);
      }
    }
  }
}

// A copy whose data cannot be synced is never put in place; one put in
// place whose directory cannot be synced is there, but not reported
// written: after a crash it may be the earlier file again.
TEST_F(StoreBackupTest, ACopyThatCannotBeSyncedIsNotReportedWritten) {
  FillStore(2);
  std::string copy = dir_.File("copy.db");
  WriteFile(copy, "an earlier backup");
  // The first sync is the file's, the second that of its directory.
  ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
  platform::InjectFault(platform::FaultPoint::kFileSync, 1, EIO);
  CollectedDiagnostics diagnostics;
  EXPECT_EQ(BackUp(copy, diagnostics), std::make_pair(-1, ErrorWriting(copy)));
  platform::ClearFaults();
  EXPECT_EQ(ReadFile(copy), "an earlier backup");
  EXPECT_EQ(NewFilesBeside(copy), std::vector<std::string>{});

  ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
  platform::InjectFault(platform::FaultPoint::kFileSync, 2, EIO);
  EXPECT_EQ(BackUp(copy, diagnostics), std::make_pair(-1, ErrorWriting(copy)));
  platform::ClearFaults();
  EXPECT_EQ(QueryText(copy, "SELECT count(*) FROM users"), "2");
  EXPECT_EQ(NewFilesBeside(copy), std::vector<std::string>{});
  EXPECT_EQ(diagnostics.lines.size(), 2u);
}

// Killed at any moment, a backup leaves the earlier file of that name as it
// was, or a whole copy in its place; the next backup removes what the
// killed ones left beside it.
TEST_F(StoreBackupTest, AKilledBackupLeavesTheEarlierFileAndTheNextCleansUp) {
  FillStore(3000);
  ASSERT_EQ(RunQiractlIn(dir_, {"-backup", "saved.db"}).status, 0);
  const std::string earlier = ReadFile(dir_.File("saved.db"));
  // One left for certain: that of a process that has ended.
  const std::string ended = std::to_string(RunQiractlIn(dir_, {}).process);
  WriteFile(dir_.File("saved.db.new-" + ended + "-1"), "part of a copy");
  for (int kill_after : {1, 3, 6, 10, 20, 40}) {
    SCOPED_TRACE("killed after " + std::to_string(kill_after) + " ms");
    testing::RunQiractlAndKill(dir_, {"-backup", "saved.db"}, kill_after);
    if (ReadFile(dir_.File("saved.db")) == earlier) continue;
    EXPECT_EQ(QueryText(dir_.File("saved.db"), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(QueryText(dir_.File("saved.db"), "SELECT count(*) FROM users"), "3000");
  }
  testing::RunResult last = RunQiractlIn(dir_, {"-backup", "saved.db"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(NewFilesBeside(dir_.File("saved.db")), std::vector<std::string>{});
  EXPECT_EQ(QueryText(dir_.File("saved.db"), "SELECT count(*) FROM users"), "3000");
}

// The copy is written only into the file the backup created: a name that
// became a link to the store after it was checked is replaced, never
// followed, and the store stays as it was.
TEST_F(StoreBackupTest, TheCopyIsWrittenOnlyIntoTheFileItCreated) {
  SKIP_WITHOUT(kSymbolicLinks);
  FillStore(5);
  const std::string store_bytes = ReadFile(store_);
  const std::string link = dir_.File("swapped.db");
  ASSERT_TRUE(testing::MakeSymlink(store_, link));
  ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
  EXPECT_TRUE(QIRABackupStore(link.c_str())) << QIRALastError();
  QIRAUseStoreFile(nullptr);
  EXPECT_EQ(ReadFile(store_), store_bytes);
  EXPECT_EQ(platform::QueryPathKind(link.c_str(), false), platform::PathKind::kRegular);
  EXPECT_EQ(QueryText(link, "SELECT count(*) FROM users"), "5");
}

// Another process's writer goes on committing while the copy is taken and
// never meets a lock (it does not wait at all), and the copy holds exactly
// the writer's transactions committed before its snapshot: each one a user
// and its alias, together or not at all, numbered without a gap.
// What the copy waits for, once, in the middle of its reads: a commit of
// the writer's, so that a writer held up by the copy shows whatever the
// machine's load (a wait of its own, bounded).
struct CommitAwaited {
  std::atomic<int>* committed;
  std::atomic<int>* failed_rc;
  std::atomic<bool> waited{false};
};

void AwaitACommit(void* argument) {
  auto* awaited = static_cast<CommitAwaited*>(argument);
  const int seen = awaited->committed->load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (awaited->committed->load() == seen && awaited->failed_rc->load() == SQLITE_OK &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  awaited->waited = true;
}

TEST_F(StoreBackupTest, AWriterIsNeverHeldUpAndTheCopyIsOneSnapshot) {
  FillStore(3000);  // a copy long enough for the writer to commit meanwhile
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store_.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(writer, 0);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<int> committed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failed_rc{SQLITE_OK};
  std::thread writing([&] {
    for (int n = 0; !stop.load(); ++n) {
      std::string sql =
          "BEGIN IMMEDIATE;"
          "INSERT INTO users VALUES('w" + std::to_string(n) + "','a','','',0,0,x'',x'');"
          "INSERT INTO aliases VALUES('wa" + std::to_string(n) + "','w" +
          std::to_string(n) + "');COMMIT";
      int rc = sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        failed_rc = rc;
        return;
      }
      committed = n + 1;
    }
  });
  while (committed.load() == 0 && failed_rc.load() == SQLITE_OK) std::this_thread::yield();

  std::string copy = dir_.File("copy.db");
  ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
  int before = committed.load();
  CollectedDiagnostics diagnostics;
  // The copy's third read of the store is well inside its one snapshot.
  CommitAwaited awaited{&committed, &failed_rc};
  platform::InjectAction(platform::FaultPoint::kStoreRead, 3, AwaitACommit, &awaited);
  std::pair<int, std::string> result = BackUp(copy, diagnostics);
  platform::ClearFaults();
  int after = committed.load();
  stop = true;
  writing.join();
  sqlite3_close(writer);

  EXPECT_EQ(failed_rc.load(), SQLITE_OK) << sqlite3_errstr(failed_rc.load());
  EXPECT_EQ(result, std::make_pair(0, std::string()));
  EXPECT_TRUE(awaited.waited.load()) << "the copy read the store fewer than 3 times";
  EXPECT_GT(after, before) << "the writer committed nothing during the copy";
  EXPECT_EQ(QueryText(copy, "PRAGMA integrity_check"), "ok");
  int users = std::stoi(QueryText(copy, "SELECT count(*) FROM users WHERE phone LIKE 'w%'"));
  EXPECT_GE(users, before);
  EXPECT_LE(users, after + 1);  // the last commit may not be counted yet
  EXPECT_EQ(QueryText(copy, "SELECT count(*) FROM aliases WHERE alias LIKE 'wa%'"),
            std::to_string(users));
  EXPECT_EQ(QueryText(copy,
                      "SELECT count(*) FROM users JOIN aliases ON aliases.phone = users.phone"
                      " WHERE users.phone LIKE 'w%'"),
            std::to_string(users));
  if (users > 0) {
    EXPECT_EQ(QueryText(copy, ("SELECT count(*) FROM users WHERE phone = 'w" +
                               std::to_string(users - 1) + "'").c_str()),
              "1");
  }
  EXPECT_EQ(QueryText(copy, "SELECT count(*) FROM users WHERE phone LIKE '555%'"), "3000");
}

}  // namespace
}  // namespace qira
