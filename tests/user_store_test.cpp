// The user-store library against real database files in a temporary
// directory.
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "import/import_users.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/temporary_file.h"
#include "quota/quota_files.h"
#include "store/choice/open_store.h"
#include "store/store.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::AllUsers;
using testing::Exists;
using testing::MakeRecord;
using testing::ReadFile;
using testing::ScopedStore;
using testing::WriteFile;

std::vector<std::string> Phones(const std::vector<UserRecord>& users) {
  std::vector<std::string> phones;
  for (const UserRecord& user : users) phones.emplace_back(user.phone);
  return phones;
}

// Runs SQL on its own connection to the store file, as another tool would.
void RunSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string QueryText(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      if (text != nullptr) result = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

// The rest of what reading a missing store does is in user_library_test.cpp.
TEST(UserStoreTest, TheFirstWriteMakesTheStoreFileInWalMode) {
  ScopedStore store;
  UserRecord record = MakeRecord("5551234");
  EXPECT_FALSE(QIRAFindUserRecord("5551234", &record));
  EXPECT_FALSE(Exists(store.path()));
  ASSERT_TRUE(QIRAAddUser(&record));
  EXPECT_TRUE(Exists(store.path()));
  EXPECT_EQ(QueryText(store.path(), "PRAGMA journal_mode"), "wal");
}

// Every store file's bytes, the log's included.
std::string StoreBytes(const std::string& path) {
  std::string bytes = ReadFile(path);
  if (Exists(path + "-wal")) bytes += ReadFile(path + "-wal");
  return bytes;
}

// A file that is not a store of this version, or a store whose schema is
// not exactly the one this version writes, is never used: no call reads or
// writes it, so nothing in its schema ever runs.
TEST(UserStoreTest, FileThatIsNotAStoreIsNeverUsed) {
  struct Case {
    const char* name;
    bool from_store;       // `sql` changes a store the library made
    const char* sql;       // makes an SQLite file, or nullptr
    const char* contents;  // or these bytes
    const char* reason;    // the reason every call gives, when it is exact
  } cases[] = {
      {"text", false, nullptr, "just some text, not a database at all.............",
       nullptr},
      {"foreign database", false, "CREATE TABLE users(x); INSERT INTO users VALUES(1);",
       nullptr, "cannot use: the file is not a user store"},
      {"unknown version", false,
       "PRAGMA application_id=1363759681; PRAGMA user_version=99;"
       "CREATE TABLE users(x);",
       nullptr, "cannot use: unknown schema version 99"},
      {"trigger that deletes users", true,
       "CREATE TRIGGER wipe AFTER INSERT ON users "
       "BEGIN DELETE FROM users WHERE phone <> new.phone; END",
       nullptr, "cannot use: foreign trigger wipe"},
      {"recursive view in the place of the users", true,
       "DROP TABLE users; CREATE VIEW users AS WITH RECURSIVE n(x) AS "
       "(SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) "
       "SELECT 'v' || x AS phone, '' AS alias, '' AS attr1, '' AS attr2, 0 AS value1, "
       "0 AS value2, x'' AS reserved1, x'' AS reserved2 FROM n",
       nullptr, "cannot use: foreign view users"},
      {"index", true, "CREATE INDEX by_alias ON users(alias)", nullptr,
       "cannot use: foreign index by_alias"},
      {"table of another text", true,
       "DROP TABLE aliases; CREATE TABLE aliases(alias TEXT PRIMARY KEY, phone TEXT)",
       nullptr, "cannot use: foreign table aliases"},
      {"table of someone else", true, "CREATE TABLE notes(x)", nullptr,
       "cannot use: foreign table notes"},
      {"name with a line end", true, "CREATE TABLE \"x\ny\"(z)", nullptr,
       "cannot use: foreign table x?y"},
      {"table missing", true, "DROP TABLE aliases", nullptr,
       "cannot use: missing table aliases"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedStore store;
    if (c.from_store) {
      for (const char* phone : {"100", "200"}) {
        UserRecord user = MakeRecord(phone);
        ASSERT_TRUE(QIRAAddUser(&user));
      }
      QIRAUseStoreFile(store.path().c_str());  // closes it
    }
    if (c.sql != nullptr) {
      RunSql(store.path(), c.sql);
    } else {
      WriteFile(store.path(), c.contents);
    }
    const std::string before = StoreBytes(store.path());

    // Every call fails as unusable and says why, naming the file.
    auto expect_unusable = [&](const char* call) {
      EXPECT_EQ(QIRALastStatus(), QIRA_UNUSABLE) << call;
      if (c.reason != nullptr) {
        EXPECT_EQ(QIRALastError(), "user store " + store.path() + ": " + c.reason) << call;
      } else {
        EXPECT_NE(std::string(QIRALastError()).find(store.path()), std::string::npos)
            << call << ": " << QIRALastError();
      }
    };
    UserRecord record = MakeRecord("5551234", "bob");
    char owner[QIRA_OWNER_SIZE];
    UserFileContext context;
    EXPECT_FALSE(QIRAAddUser(&record));
    expect_unusable("add user");
    QIRAAddAlias("bob", "5551234");
    expect_unusable("add alias");
    EXPECT_FALSE(QIRAFindUserRecord("5551234", &record));
    expect_unusable("find user");
    EXPECT_FALSE(QIRAFindAlias("bob", owner));
    expect_unusable("find alias");
    EXPECT_FALSE(QIRADeleteUser(&record));
    expect_unusable("delete user");
    EXPECT_FALSE(QIRAOpenUserFile(&context, QIRA_GENERIC_READ));
    expect_unusable("open user file");
    EXPECT_FALSE(QIRABeginTransaction());
    expect_unusable("begin");
    const std::string copy = store.dir().File("copy.db");
    EXPECT_FALSE(QIRABackupStore(copy.c_str()));
    expect_unusable("backup");
    EXPECT_FALSE(Exists(copy));

    EXPECT_EQ(StoreBytes(store.path()), before);
  }
}

// A trigger that another process adds while the store is open never runs:
// the statement it would join is refused, and says why.
TEST(UserStoreTest, ATriggerAddedWhileTheStoreIsOpenNeverRuns) {
  ScopedStore store;
  for (const char* phone : {"100", "200"}) {
    UserRecord user = MakeRecord(phone);
    ASSERT_TRUE(QIRAAddUser(&user));
  }
  RunSql(store.path(),
         "CREATE TRIGGER wipe AFTER INSERT ON users "
         "BEGIN DELETE FROM users WHERE phone <> new.phone; END");
  UserRecord added = MakeRecord("300");
  EXPECT_FALSE(QIRAAddUser(&added));
  EXPECT_EQ(QIRALastStatus(), QIRA_UNUSABLE);
  EXPECT_EQ(QIRALastError(),
            "user store " + store.path() + ": cannot use: foreign trigger wipe");
  RunSql(store.path(), "DROP TRIGGER wipe");
  EXPECT_EQ(Phones(AllUsers()), (std::vector<std::string>{"100", "200"}));
}

TEST(UserStoreTest, TransactionWaitsForAnotherWriter) {
  ScopedStore store;
  UserRecord first = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&first));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO users VALUES"
                                "('150','','','',0,0,x'',x'')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  bool began = QIRABeginTransaction();  // waits for the other writer
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(began);
  UserRecord second = MakeRecord("200");
  ASSERT_TRUE(QIRAAddUser(&second));
  ASSERT_TRUE(QIRACommitTransaction());
  EXPECT_EQ(Phones(AllUsers()), (std::vector<std::string>{"100", "150", "200"}));
}

// A failed or refused write inside a transaction stores none of it.
TEST(UserStoreTest, FailedWriteMakesTheCommitStoreNothing) {
  ScopedStore store;
  UserRecord seed = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&seed));
  // Added while the store is open: the alias write is refused.
  RunSql(store.path(),
         "CREATE TRIGGER no_carol BEFORE INSERT ON aliases WHEN new.alias = 'carol' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  ASSERT_TRUE(QIRABeginTransaction());
  UserRecord added = MakeRecord("200", "carol");
  ASSERT_TRUE(QIRAAddUser(&added));
  QIRAAddAlias("carol", "200");
  EXPECT_EQ(QIRALastStatus(), QIRA_UNUSABLE);
  EXPECT_FALSE(QIRACommitTransaction());
  RunSql(store.path(), "DROP TRIGGER no_carol");
  EXPECT_EQ(Phones(AllUsers()), std::vector<std::string>{"100"});

  ASSERT_TRUE(QIRABeginTransaction());
  ASSERT_TRUE(QIRAAddUser(&added));
  UserRecord unterminated = MakeRecord("300");
  std::memset(unterminated.alias, 'x', sizeof(unterminated.alias));
  EXPECT_FALSE(QIRAAddUser(&unterminated));
  EXPECT_FALSE(QIRACommitTransaction());
  EXPECT_EQ(Phones(AllUsers()), std::vector<std::string>{"100"});
}

// A commit that fails before its log is complete stored nothing; one whose
// log sync fails may be stored after a crash, and says so.
TEST(UserStoreTest, CommitFailuresTellCertainFromUnknown) {
  struct Case {
    const char* name;
    platform::FaultPoint point;
    int error;
    int status;
  } cases[] = {
      {"disk full", platform::FaultPoint::kStoreWrite, ENOSPC, QIRA_FULL},
      {"log sync fails", platform::FaultPoint::kStoreSync, EIO, QIRA_UNKNOWN},
      {"log write fails", platform::FaultPoint::kStoreWrite, EIO, QIRA_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedStore store;
    UserRecord seed = MakeRecord("100");
    ASSERT_TRUE(QIRAAddUser(&seed));
    ASSERT_TRUE(QIRABeginTransaction());
    UserRecord added = MakeRecord("200");
    ASSERT_TRUE(QIRAAddUser(&added));
    platform::InjectFault(c.point, 1, c.error);
    EXPECT_FALSE(QIRACommitTransaction());
    platform::ClearFaults();
    EXPECT_EQ(QIRALastStatus(), c.status);
    if (c.status == QIRA_FULL) {
      EXPECT_EQ(Phones(AllUsers()), std::vector<std::string>{"100"});
    }
    // The store is sound afterwards: the next transaction works.
    ASSERT_TRUE(QIRABeginTransaction());
    UserRecord next = MakeRecord("300");
    ASSERT_TRUE(QIRAAddUser(&next));
    ASSERT_TRUE(QIRACommitTransaction());
    EXPECT_EQ(QueryText(store.path(), "PRAGMA integrity_check"), "ok");
  }
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A read error is store trouble, never "not found" or "no more users", and
// is named as what it is: an I/O error, not a damaged store.
TEST(UserStoreTest, ReadErrorsAreFailuresNotAnswers) {
  ScopedStore store;
  ASSERT_TRUE(QIRABeginTransaction());
  for (int i = 0; i < 2000; ++i) {
    UserRecord user = MakeRecord(std::to_string(1000000 + i).c_str(), "",
                                 std::string(50, 'a').c_str(),
                                 std::string(50, 'b').c_str());
    ASSERT_TRUE(QIRAAddUser(&user));
  }
  ASSERT_TRUE(QIRACommitTransaction());
  QIRAUseStoreFile(store.path().c_str());  // fresh connections, cold caches

  UserFileContext context;
  ASSERT_TRUE(QIRAOpenUserFile(&context, QIRA_GENERIC_READ));
  platform::InjectFault(platform::FaultPoint::kStoreRead, 20, EIO, true);
  UserRecord record;
  std::uint32_t count = 0;
  while (QIRAGetUserRecord(&context, count, &record)) ++count;
  EXPECT_LT(count, 2000u);
  EXPECT_EQ(QIRAUserFileStatus(&context), QIRA_IOERR);
  EXPECT_EQ(QIRALastError(),
            "user store " + store.path() + ": cannot read: input/output error");
  QIRACloseUserFile(&context);

  // At every read of a lookup, from the store's header on.
  for (int nth = 1; nth <= 12; ++nth) {
    platform::ClearFaults();
    QIRAUseStoreFile(store.path().c_str());
    platform::InjectFault(platform::FaultPoint::kStoreRead, nth, EIO, true);
    bool found = QIRAFindUserRecord("1000001", &record);
    platform::ClearFaults();
    if (found) break;
    EXPECT_EQ(QIRALastStatus(), QIRA_IOERR) << nth;
    EXPECT_TRUE(EndsWith(QIRALastError(), ": input/output error")) << nth << ": "
                                                                   << QIRALastError();
  }

  // A store file whose lookup fails is not a missing store.
  platform::InjectFault(platform::FaultPoint::kFileStat, 1, EIO, true);
  QIRAUseStoreFile(store.path().c_str());
  EXPECT_FALSE(QIRAFindUserRecord("1000001", &record));
  EXPECT_EQ(QIRALastStatus(), QIRA_UNUSABLE);
  EXPECT_FALSE(QIRAOpenUserFile(&context, QIRA_GENERIC_READ));
  EXPECT_NE(std::string(QIRALastError()).find("Input/output error"), std::string::npos)
      << QIRALastError();
  platform::ClearFaults();
  EXPECT_TRUE(QIRAFindUserRecord("1000001", &record));
}

TEST(UserStoreTest, WritersKeepTheLogFilesForReaders) {
  ScopedStore store;
  UserRecord user = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&user));
  QIRAUseStoreFile(store.path().c_str());  // closes the writer
  EXPECT_TRUE(Exists(store.path() + "-wal"));
  EXPECT_TRUE(Exists(store.path() + "-shm"));
}

// A journal left by a writer that did not finish is rolled back only by a
// writer: reading refuses, and says so; the next writer takes it back.
TEST(UserStoreTest, AStaleJournalWaitsForAWriterAndSaysSo) {
  ScopedStore store;
  UserRecord user = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&user));
  QIRAUseStoreFile(store.path().c_str());
  WriteFile(store.path() + "-journal", std::string(600, '\xd9'));
  const std::string refused =
      "user store " + store.path() + ": cannot read: QIRAUSERS.DB-journal must be "
      "rolled back by a writer first";
  UserRecord found;
  EXPECT_FALSE(QIRAFindUserRecord("100", &found));
  EXPECT_EQ(QIRALastStatus(), QIRA_UNUSABLE);
  EXPECT_EQ(QIRALastError(), refused);
  UserFileContext context;
  EXPECT_FALSE(QIRAOpenUserFile(&context, QIRA_GENERIC_READ));
  EXPECT_EQ(QIRALastError(), refused);
  EXPECT_FALSE(QIRABackupStore(store.dir().File("copy.db").c_str()));
  EXPECT_EQ(QIRALastError(), refused);

  UserRecord added = MakeRecord("200");
  EXPECT_TRUE(QIRAAddUser(&added)) << QIRALastError();
  EXPECT_FALSE(Exists(store.path() + "-journal"));
  QIRAUseStoreFile(store.path().c_str());
  EXPECT_TRUE(QIRAFindUserRecord("100", &found)) << QIRALastError();
}

// A writer that may not write one of the store's log files names it.
TEST(UserStoreTest, AWriterNamesALogFileItMayNotWrite) {
  for (const char* name : {"QIRAUSERS.DB-wal", "QIRAUSERS.DB-shm"}) {
    SCOPED_TRACE(name);
    ScopedStore store;
    UserRecord user = MakeRecord("100");
    ASSERT_TRUE(QIRAAddUser(&user));
    QIRAUseStoreFile(store.path().c_str());
    const std::string file = store.dir().File(name);
    std::filesystem::permissions(testing::FsPath(file), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::group_read);
    if (platform::MayWriteFile(file.c_str())) {
      GTEST_SKIP() << "file permissions do not apply to this user";
    }
    UserRecord added = MakeRecord("200");
    EXPECT_FALSE(QIRAAddUser(&added));
    EXPECT_EQ(QIRALastStatus(), QIRA_UNUSABLE);
    EXPECT_EQ(QIRALastError(), "user store " + store.path() + ": cannot write: " + name +
                                   ": " + platform::ErrorText(EACCES));
    std::filesystem::permissions(testing::FsPath(file), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
  }
}

// The new files of a writer killed while it created the store are removed
// by the next writer when their process has ended; readers remove nothing.
TEST(UserStoreTest, WritersRemoveTheNewFilesOfKilledWriters) {
  ScopedStore store;
  const std::string ended = std::to_string(testing::RunQiractlIn(store.dir(), {}).process);
  const std::string running = std::to_string(platform::CurrentProcessId());
  const std::string stale = store.path() + ".new-" + ended + "-1";
  const std::string live = store.path() + ".new-" + running + "-9";
  WriteFile(stale, "half a store");
  WriteFile(live, "being made");
  UserRecord user = MakeRecord("100");
  EXPECT_FALSE(QIRAFindUserRecord("100", &user));
  EXPECT_TRUE(Exists(stale));
  ASSERT_TRUE(QIRAAddUser(&user));  // the first writer, which creates the store
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(live));

  WriteFile(stale, "half a store");
  QIRAUseStoreFile(store.path().c_str());
  ASSERT_TRUE(QIRAAddUser(&user));  // a writer of the store as it is
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(live));
}

// The store and its log files are the owner's and the group's alone,
// whatever the umask: the server's group writes them, nobody else reads
// them.
TEST(UserStoreTest, StoreFilesAreForOwnerAndGroupWhateverTheUmask) {
  SKIP_WITHOUT(kUsers);
  namespace fs = std::filesystem;
  const fs::perms owner_and_group = fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::group_write;
  for (unsigned umask : {022u, 077u, 0u}) {
    SCOPED_TRACE(umask);
    unsigned before = testing::SetFileCreationMask(umask);
    ScopedStore store;
    UserRecord user = MakeRecord("100");
    EXPECT_TRUE(QIRAAddUser(&user));
    QIRAUseStoreFile(store.path().c_str());
    const std::string copy = store.dir().File("copy.db");
    EXPECT_TRUE(QIRABackupStore(copy.c_str())) << QIRALastError();
    testing::SetFileCreationMask(before);
    for (const std::string& file : {store.path(), store.path() + "-wal",
                                    store.path() + "-shm", copy}) {
      EXPECT_EQ(fs::status(file).permissions(), owner_and_group) << file;
    }
  }
}

// Holds the store's lock as `sql` takes it, on a connection of its own.
class LockHolder {
 public:
  LockHolder(const std::string& path, const char* sql) {
    sqlite3_open(path.c_str(), &db_);
    held_ = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~LockHolder() { sqlite3_close(db_); }
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// An import that stops on a store locked past the wait has waited once:
// nothing after the stop waits again, the log's cut-back at the end
// included, and nothing tries the lock again. The waits are counted, so a
// retry on a busy store fails this test however short the wait.
TEST(UserStoreTest, AnImportStoppedByALockedStoreWaitedOnce) {
  struct Lock {
    const char* name;
    const char* sql;
  } locks[] = {
      {"another writer", "BEGIN IMMEDIATE"},
      {"another program that holds the store alone",
       "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
       "INSERT INTO aliases VALUES('x', 'y')"},
  };
  const BatchLimits per_line{1, std::chrono::milliseconds(100)};
  for (const Lock& lock : locks) {
    for (const BatchLimits& limits : {per_line, BatchLimits{}}) {
      SCOPED_TRACE(std::string(lock.name) + (limits.max_lines == 1 ? ", per line" : ", batched"));
      ScopedStore store;
      UserRecord seed = MakeRecord("100");
      ASSERT_TRUE(QIRAAddUser(&seed));
      QIRAUseStoreFile(store.path().c_str());
      LockHolder holder(store.path(), lock.sql);
      ASSERT_TRUE(holder.held());
      WriteFile(store.dir().File("in.csv"), "A,1\r\nA,2\r\n");
      testing::FakeEnvironment environment(store.dir().File("qiractl"), 2026);
      testing::CollectedDiagnostics diagnostics;
      QuotaFiles quota_files(environment, diagnostics);
      platform::ClearFaults();
      platform::InjectFault(platform::FaultPoint::kStoreWait, 1, ETIMEDOUT, /*sticky=*/true);
      int status = 0;
      std::string out = testing::CaptureOutput([&](std::FILE* stream) {
        status = ImportUsers(store.dir().File("in.csv").c_str(), store.store(),
                             quota_files, stream, diagnostics, limits);
      });
      int waits = platform::FaultCalls(platform::FaultPoint::kStoreWait);
      platform::ClearFaults();
      EXPECT_EQ(status, -1);
      EXPECT_EQ(out, "A,1,FAILED - error updating user file\r\nError opening QIRA user file\a\r\n");
      EXPECT_EQ(waits, 1);
    }
  }
}

// A writer's wait for the store's lock that lasts past the long-wait mark
// is told once, while it goes on, and the write goes through when the other
// writer lets go; a wait that runs out is told once, then busy; no wait
// tells nothing.
TEST(UserStoreTest, ALongWaitForTheWriteLockIsToldOnceWhileItGoesOn) {
  ScopedStore scoped;
  UserRecord seed = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&seed));
  QIRAUseStoreFile(scoped.path().c_str());
  int told = 0;
  store::StoreOptions options;
  options.file = scoped.path();
  options.busy_wait = std::chrono::milliseconds(5000);
  options.long_lock_wait_after = std::chrono::milliseconds(300);
  options.long_lock_wait = [&told] { ++told; };
  std::unique_ptr<store::UserStore> users;
  ASSERT_TRUE(store::OpenUserStore(options, &users).ok());
  auto add = [&users](const char* phone) {
    std::vector<store::ChangeOutcome> outcomes;
    store::Change change{store::ChangeKind::kAdd, MakeRecord(phone)};
    return users->Apply({&change, 1}, {}, &outcomes);
  };
  ASSERT_TRUE(add("200").ok());
  EXPECT_EQ(told, 0);

  auto holder = std::make_unique<LockHolder>(scoped.path(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(holder->held());
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    holder.reset();
  });
  store::Status status = add("300");
  release.join();
  EXPECT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(told, 1);

  options.busy_wait = std::chrono::milliseconds(700);
  ASSERT_TRUE(store::OpenUserStore(options, &users).ok());
  holder = std::make_unique<LockHolder>(scoped.path(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(holder->held());
  EXPECT_EQ(add("400").code(), store::StatusCode::kBusy);
  EXPECT_EQ(told, 2);
}

// Diagnostics that keep the summary without its time.
class SummaryKept final : public Diagnostics {
 public:
  void Report(const char*) override {}
  void Summary(const char* line) override {
    summary = line;
    summary.erase(summary.rfind(", "));
  }
  std::string summary;
};

// An import stopped by a store locked past the wait counts the line that
// met the lock as failed and the lines after it as not applied, never as
// failed; a run that was not stopped keeps its summary as it was.
TEST(UserStoreTest, AStoppedImportsSummaryCountsTheLinesNotApplied) {
  ScopedStore store;
  UserRecord seed = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&seed));
  QIRAUseStoreFile(store.path().c_str());
  WriteFile(store.dir().File("in.csv"), "X\r\nA,1\r\nA,2\r\nM,3\r\nD,4\r\nA,5\r\n");
  testing::FakeEnvironment environment(store.dir().File("qiractl"), 2026);
  QuotaFiles quota_files(environment, testing::NullDiagnostics());
  auto run = [&](SummaryKept* diagnostics) {
    return testing::CaptureOutput([&](std::FILE* stream) {
      ImportUsers(store.dir().File("in.csv").c_str(), store.store(), quota_files, stream,
                  *diagnostics);
    });
  };
  {
    LockHolder holder(store.path(), "BEGIN IMMEDIATE");
    ASSERT_TRUE(holder.held());
    platform::ClearFaults();
    platform::InjectFault(platform::FaultPoint::kStoreWait, 1, ETIMEDOUT, /*sticky=*/true);
    SummaryKept diagnostics;
    std::string out = run(&diagnostics);
    platform::ClearFaults();
    EXPECT_EQ(out,
              "X,(null),FAILED - No phone number specified\r\n"
              "A,1,FAILED - error updating user file\r\nError opening QIRA user file\a\r\n");
    EXPECT_EQ(diagnostics.summary,
              "import: 6 lines read, 0 added, 0 modified, 0 deleted, 2 failed, 4 not applied");
  }
  SummaryKept diagnostics;
  run(&diagnostics);
  EXPECT_EQ(diagnostics.summary,
            "import: 6 lines read, 3 added, 1 modified, 0 deleted, 2 failed");
}

// Once a call has waited for a locked store past the wait, the log's
// cut-back answers at once without asking the store, until the store file
// is chosen again; a store no one holds has its log cut back.
TEST(UserStoreTest, TheLogIsNotCutBackAfterAWaitRanOut) {
  ScopedStore store;
  UserRecord seed = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&seed));
  {
    LockHolder holder(store.path(), "BEGIN IMMEDIATE");
    ASSERT_TRUE(holder.held());
    platform::ClearFaults();
    platform::InjectFault(platform::FaultPoint::kStoreWait, 1, ETIMEDOUT, /*sticky=*/true);
    UserRecord user = MakeRecord("200");
    EXPECT_FALSE(QIRAAddUser(&user));
    EXPECT_EQ(QIRALastStatus(), QIRA_BUSY);
    EXPECT_EQ(QIRAShrinkLog(), 0);
    EXPECT_EQ(platform::FaultCalls(platform::FaultPoint::kStoreWait), 1);
    platform::ClearFaults();
  }
  EXPECT_EQ(QIRAShrinkLog(), 0);  // still: the wait ran out
  ASSERT_TRUE(QIRAUseStoreFile(store.path().c_str()));
  EXPECT_EQ(QIRAShrinkLog(), 1);
}

}  // namespace
}  // namespace qira
