// The user-store library's C calls, as the messaging server makes them, on
// every engine: the store beside a program in a temporary directory (its
// QIRAUSERS.DB, or the PostgreSQL store that a QIRAUSERS.CONF there names,
// in the tests that run on a throwaway server). The calls answer alike on
// every engine: the same results, statuses and records; each write waits
// for the writers' lock of its store.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "test_support.h"
#include "vuraded/vuraded.h"
#if QIRA_TEST_WITH_POSTGRES
#include "postgres_test_support.h"
#endif

namespace qira {
namespace {

using testing::AllUsers;
using testing::MakeRecord;
using testing::TempDir;

// Another writer of the store that holds the writers' lock until it ends.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};

// An engine as the library meets it in a program's directory.
struct LibraryEngine {
  const char* name;
  bool needs_server;
  // Readies `dir` for a new, empty store of this engine.
  std::function<void(const TempDir& dir)> prepare;
  // The first value of the first row of `sql`, on a connection of its own to
  // the store of `dir`; "" when there is none.
  std::function<std::string(const TempDir& dir, const std::string& sql)> query;
  // Runs `sql` on a connection of its own: "" or the error.
  std::function<std::string(const TempDir& dir, const std::string& sql)> run;
  // Whether the store of `dir` has been made.
  std::function<bool(const TempDir& dir)> made;
  // Takes the writers' lock of the store of `dir` (made already), held until
  // the object ends; null when it could not be had.
  std::function<std::unique_ptr<HeldLock>(const TempDir& dir)> hold_lock;
  // Whether another writer could take the writers' lock now, without waiting.
  std::function<bool(const TempDir& dir)> lock_free;
};

void PrintTo(const LibraryEngine& engine, std::ostream* out) { *out << engine.name; }

std::string StoreFileOf(const TempDir& dir) { return dir.File("QIRAUSERS.DB"); }

// An SQLite connection of its own to the store file of `dir`.
class SqliteConnection {
 public:
  explicit SqliteConnection(const TempDir& dir, int busy_milliseconds = 5000) {
    sqlite3_open(StoreFileOf(dir).c_str(), &db_);
    sqlite3_busy_timeout(db_, busy_milliseconds);
  }
  ~SqliteConnection() { sqlite3_close(db_); }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  std::string Run(const std::string& sql) {
    char* error = nullptr;
    std::string reason;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      reason = error != nullptr ? error : "failed";
    }
    sqlite3_free(error);
    return reason;
  }
  std::string Query(const std::string& sql) {
    std::string text;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(statement, 0);
      if (value != nullptr) text = reinterpret_cast<const char*>(value);
    }
    sqlite3_finalize(statement);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteLock final : public HeldLock {
 public:
  explicit SqliteLock(const TempDir& dir) : connection_(dir, 0) {}
  bool Take() { return connection_.Run("BEGIN IMMEDIATE").empty(); }

 private:
  SqliteConnection connection_;
};

#if QIRA_TEST_WITH_POSTGRES
// The database of the throwaway server that the store of `dir` lives in.
std::string DatabaseOf(const TempDir& dir) {
  char name[64];
  std::snprintf(name, sizeof(name), "qira_library_%zx", std::hash<std::string>()(dir.path()));
  return name;
}

class PostgresLock final : public HeldLock {
 public:
  explicit PostgresLock(const TempDir& dir) : holder_(DatabaseOf(dir)) {}
  const std::string& error() const { return holder_.error(); }

 private:
  testing::WritersLockHolder holder_;
};
#endif

std::vector<LibraryEngine> LibraryEngines() {
  return {
      {"sqlite", false, [](const TempDir&) {},
       [](const TempDir& dir, const std::string& sql) {
         return SqliteConnection(dir).Query(sql);
       },
       [](const TempDir& dir, const std::string& sql) {
         return SqliteConnection(dir).Run(sql);
       },
       [](const TempDir& dir) { return testing::Exists(StoreFileOf(dir)); },
       [](const TempDir& dir) -> std::unique_ptr<HeldLock> {
         auto lock = std::make_unique<SqliteLock>(dir);
         return lock->Take() ? std::move(lock) : nullptr;
       },
       [](const TempDir& dir) {
         SqliteLock lock(dir);
         return lock.Take();
       }},
#if QIRA_TEST_WITH_POSTGRES
      {"postgresql", true,
       [](const TempDir& dir) {
         ASSERT_EQ(testing::CreateDatabase(DatabaseOf(dir)), "");
         testing::ChoosePostgres(dir, "dbname=" + DatabaseOf(dir));
       },
       [](const TempDir& dir, const std::string& sql) {
         return testing::QuerySuperuser(sql, DatabaseOf(dir));
       },
       [](const TempDir& dir, const std::string& sql) {
         return testing::RunSuperuserSql(sql, DatabaseOf(dir));
       },
       [](const TempDir& dir) {
         return testing::QuerySuperuser(
                    "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'",
                    DatabaseOf(dir)) != "0";
       },
       [](const TempDir& dir) -> std::unique_ptr<HeldLock> {
         auto lock = std::make_unique<PostgresLock>(dir);
         EXPECT_EQ(lock->error(), "");
         return lock->error().empty() ? std::move(lock) : nullptr;
       },
       [](const TempDir& dir) {
         return testing::HoldWritersLockBriefly(DatabaseOf(dir),
                                                std::chrono::milliseconds(100))
             .empty();
       }},
#endif
  };
}

std::string EngineName(const ::testing::TestParamInfo<LibraryEngine>& info) {
  return info.param.name;
}

std::vector<std::string> Phones(const std::vector<UserRecord>& users) {
  std::vector<std::string> phones;
  for (const UserRecord& user : users) phones.emplace_back(user.phone);
  return phones;
}

// Points the library at the store beside a program in a fresh directory,
// then back to its default.
class UserLibraryTest : public ::testing::TestWithParam<LibraryEngine> {
 protected:
  void SetUp() override {
    if (GetParam().needs_server) {
#if QIRA_TEST_WITH_POSTGRES
      QIRA_REQUIRE_POSTGRES();
#endif
    }
    GetParam().prepare(dir_);
    ASSERT_TRUE(QIRAUseStoreDirectory((dir_.path() + platform::kPathSeparator).c_str()));
  }
  void TearDown() override {
    QIRARollbackTransaction();
    QIRASetBusyTimeout(30000);
    QIRAUseStoreFile(nullptr);
  }

  std::string Query(const std::string& sql) { return GetParam().query(dir_, sql); }
  std::string Run(const std::string& sql) { return GetParam().run(dir_, sql); }
  bool Made() { return GetParam().made(dir_); }
  std::unique_ptr<HeldLock> HoldLock() { return GetParam().hold_lock(dir_); }
  bool LockFree() { return GetParam().lock_free(dir_); }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Engines, UserLibraryTest, ::testing::ValuesIn(LibraryEngines()),
                         EngineName);

TEST_P(UserLibraryTest, StoresAndFindsWholeRecordsByCaseInsensitivePhone) {
  UserRecord record = MakeRecord("555abc", "bob", "x", "y", 10, 4294967295u);
  for (std::size_t i = 0; i < sizeof(record.reserved1); ++i) {
    record.reserved1[i] = static_cast<unsigned char>(i + 1);
  }
  for (std::size_t i = 0; i < sizeof(record.reserved2); ++i) {
    record.reserved2[i] = static_cast<unsigned char>(255 - i);
  }
  ASSERT_TRUE(QIRAAddUser(&record));

  UserRecord found;
  ASSERT_TRUE(QIRAFindUserRecord("555ABC", &found));
  EXPECT_EQ(std::memcmp(&found, &record, sizeof(record)), 0);
  EXPECT_FALSE(QIRAFindUserRecord("555ab", &found));

  // A second add of the same phone, in any case, replaces the whole record.
  UserRecord replacement = MakeRecord("555ABC", "", "z");
  ASSERT_TRUE(QIRAAddUser(&replacement));
  ASSERT_TRUE(QIRAFindUserRecord("555abc", &found));
  EXPECT_EQ(std::memcmp(&found, &replacement, sizeof(found)), 0);
  EXPECT_EQ(AllUsers().size(), 1u);

  // Real columns, so other tools can query the store with SQL.
  EXPECT_EQ(Query("SELECT attr1 || '/' || value1 FROM users"), "z/0");
}

TEST_P(UserLibraryTest, RefusesRecordsWhoseTextsDoNotEnd) {
  UserRecord record = MakeRecord("5551234");
  std::memset(record.attr2, 'x', sizeof(record.attr2));
  EXPECT_FALSE(QIRAAddUser(&record));
  UserRecord found;
  EXPECT_FALSE(QIRAFindUserRecord("5551234", &found));
}

TEST_P(UserLibraryTest, LinksRelinksAndDeletesAliases) {
  char owner[QIRA_OWNER_SIZE];
  QIRAAddAlias("bob", "5551234");
  ASSERT_TRUE(QIRAFindAlias("BOB", owner));
  EXPECT_STREQ(owner, "5551234");

  QIRAAddAlias("Bob", "5559999");  // relinked to another user
  ASSERT_TRUE(QIRAFindAlias("bob", owner));
  EXPECT_STREQ(owner, "5559999");

  QIRADeleteAlias("");          // does nothing
  QIRADeleteAlias("unknown");   // does nothing
  QIRAAddAlias("", "5551234");  // links nothing
  EXPECT_FALSE(QIRAFindAlias("", owner));
  EXPECT_TRUE(QIRAFindAlias("bob", owner));

  QIRADeleteAlias("BOB");
  EXPECT_FALSE(QIRAFindAlias("bob", owner));
}

TEST_P(UserLibraryTest, DeleteUserLeavesTheAlias) {
  UserRecord record = MakeRecord("5551234", "bob");
  ASSERT_TRUE(QIRAAddUser(&record));
  QIRAAddAlias("bob", "5551234");
  UserRecord key = MakeRecord("5551234");
  EXPECT_TRUE(QIRADeleteUser(&key));
  EXPECT_FALSE(QIRADeleteUser(&key));
  UserRecord found;
  EXPECT_FALSE(QIRAFindUserRecord("5551234", &found));
  char owner[QIRA_OWNER_SIZE];
  EXPECT_TRUE(QIRAFindAlias("bob", owner));
}

TEST_P(UserLibraryTest, EnumeratesInPhoneOrderByAnyIndex) {
  for (const char* phone : {"300", "1b", "200", "1A", "100"}) {
    UserRecord record = MakeRecord(phone);
    ASSERT_TRUE(QIRAAddUser(&record));
  }
  EXPECT_EQ(Phones(AllUsers()),
            (std::vector<std::string>{"100", "1A", "1b", "200", "300"}));

  UserFileContext context;
  ASSERT_TRUE(QIRAOpenUserFile(&context, QIRA_GENERIC_READ));
  UserRecord record;
  const std::pair<std::uint32_t, const char*> steps[] = {
      {3, "200"}, {3, "200"}, {4, "300"}, {0, "100"}, {2, "1b"}, {1, "1A"}};
  for (const auto& [index, phone] : steps) {
    ASSERT_TRUE(QIRAGetUserRecord(&context, index, &record)) << index;
    EXPECT_STREQ(record.phone, phone) << index;
  }
  EXPECT_FALSE(QIRAGetUserRecord(&context, 5, &record));
  EXPECT_FALSE(QIRAGetUserRecord(&context, 1000, &record));
  EXPECT_EQ(QIRAUserFileStatus(&context), QIRA_OK);  // the end, not a failure
  ASSERT_TRUE(QIRAGetUserRecord(&context, 4, &record));  // back after the end
  EXPECT_STREQ(record.phone, "300");
  std::uint32_t count = 0;
  ASSERT_TRUE(QIRACountUsers(&context, &count));
  EXPECT_EQ(count, 5u);
  QIRACloseUserFile(&context);
  EXPECT_FALSE(QIRAGetUserRecord(&context, 0, &record));  // closed
}

TEST_P(UserLibraryTest, EnumerationSeesOneSnapshotWhileOthersWrite) {
  for (const char* phone : {"200", "300"}) {
    UserRecord record = MakeRecord(phone);
    ASSERT_TRUE(QIRAAddUser(&record));
  }
  UserFileContext context;
  ASSERT_TRUE(QIRAOpenUserFile(&context, QIRA_GENERIC_READ));

  // Another writer adds a user that sorts first and deletes one; both the
  // library's own connection and a foreign one must not wait for the reader.
  UserRecord early = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&early));
  ASSERT_EQ(Run("DELETE FROM users WHERE phone = '300'"), "");

  UserRecord record;
  std::vector<std::string> seen;
  for (std::uint32_t i = 0; QIRAGetUserRecord(&context, i, &record); ++i) {
    seen.emplace_back(record.phone);
  }
  std::uint32_t count = 0;
  ASSERT_TRUE(QIRACountUsers(&context, &count));
  QIRACloseUserFile(&context);
  EXPECT_EQ(seen, (std::vector<std::string>{"200", "300"}));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Phones(AllUsers()), (std::vector<std::string>{"100", "200"}));
}

TEST_P(UserLibraryTest, MissingStoreIsEmptyAndNotCreatedByReading) {
  UserRecord record = MakeRecord("5551234");
  char owner[QIRA_OWNER_SIZE];
  EXPECT_FALSE(QIRAFindUserRecord("5551234", &record));
  EXPECT_FALSE(QIRAFindAlias("bob", owner));
  EXPECT_FALSE(QIRADeleteUser(&record));
  QIRADeleteAlias("bob");
  EXPECT_TRUE(AllUsers().empty());
  EXPECT_TRUE(QIRACheckWriteAccess(0));
  EXPECT_TRUE(QIRACheckWriteAccess(1));
  ASSERT_TRUE(QIRABeginTransaction());
  EXPECT_TRUE(QIRACommitTransaction());  // wrote nothing
  EXPECT_FALSE(Made());

  ASSERT_TRUE(QIRAAddUser(&record));  // the first write creates it
  EXPECT_TRUE(Made());
}

TEST_P(UserLibraryTest, TransactionStoresAllOrNothing) {
  UserRecord first = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&first));

  ASSERT_TRUE(QIRABeginTransaction());
  EXPECT_FALSE(QIRABeginTransaction());  // no nesting
  UserRecord second = MakeRecord("200", "bob");
  ASSERT_TRUE(QIRAAddUser(&second));
  QIRAAddAlias("bob", "200");
  ASSERT_TRUE(QIRADeleteUser(&first));
  QIRARollbackTransaction();
  EXPECT_EQ(Phones(AllUsers()), std::vector<std::string>{"100"});
  char owner[QIRA_OWNER_SIZE];
  EXPECT_FALSE(QIRAFindAlias("bob", owner));

  ASSERT_TRUE(QIRABeginTransaction());
  ASSERT_TRUE(QIRAAddUser(&second));
  ASSERT_TRUE(QIRACommitTransaction());
  EXPECT_EQ(Phones(AllUsers()), (std::vector<std::string>{"100", "200"}));
}

TEST_P(UserLibraryTest, TransactionTakesTheWriteLockAtBegin) {
  UserRecord first = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&first));
  ASSERT_TRUE(QIRABeginTransaction());
  EXPECT_FALSE(LockFree());  // refused while we hold it
  QIRARollbackTransaction();
  EXPECT_TRUE(LockFree());
}

TEST_P(UserLibraryTest, StoreLockedPastTheWaitIsBusyAndReadersStillAnswer) {
  UserRecord first = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&first));
  std::unique_ptr<HeldLock> other = HoldLock();
  ASSERT_TRUE(other);
  QIRASetBusyTimeout(50);
  EXPECT_FALSE(QIRABeginTransaction());
  EXPECT_EQ(QIRALastStatus(), QIRA_BUSY);
  EXPECT_NE(std::string(QIRALastError()).find("cannot lock"), std::string::npos)
      << QIRALastError();
  UserRecord found;
  EXPECT_TRUE(QIRAFindUserRecord("100", &found));  // readers do not wait
}

// A savepoint drops only the writes after it; dropping the write that made
// the store leaves the transaction able to make it again.
TEST_P(UserLibraryTest, SavepointsDropOnlyTheWritesAfterThem) {
  ASSERT_TRUE(QIRABeginTransaction());
  ASSERT_TRUE(QIRASavepoint());
  EXPECT_FALSE(QIRASavepoint());  // one at a time
  EXPECT_EQ(QIRALastStatus(), QIRA_REFUSED);
  UserRecord dropped = MakeRecord("100");
  ASSERT_TRUE(QIRAAddUser(&dropped));
  ASSERT_TRUE(QIRARollbackToSavepoint());
  UserRecord found;
  EXPECT_FALSE(QIRAFindUserRecord("100", &found));
  UserRecord kept = MakeRecord("200", "bob");
  ASSERT_TRUE(QIRAAddUser(&kept));
  ASSERT_TRUE(QIRASavepoint());
  QIRAAddAlias("bob", "200");
  ASSERT_TRUE(QIRAReleaseSavepoint());
  ASSERT_TRUE(QIRASavepoint());
  ASSERT_TRUE(QIRADeleteUser(&kept));
  ASSERT_TRUE(QIRARollbackToSavepoint());
  EXPECT_TRUE(QIRATransactionIsOpen());
  ASSERT_TRUE(QIRACommitTransaction());
  EXPECT_FALSE(QIRATransactionIsOpen());
  EXPECT_EQ(Phones(AllUsers()), std::vector<std::string>{"200"});
  char owner[QIRA_OWNER_SIZE];
  ASSERT_TRUE(QIRAFindAlias("bob", owner));
  EXPECT_STREQ(owner, "200");
}

// Each call alone, in the order a server might make them: what it returns,
// the status it leaves and whether it names a reason are the same on every
// engine (these are the embedded store's answers).
TEST_P(UserLibraryTest, SingleCallsAnswerAlikeOnEveryEngine) {
  const std::string longest(50, '7');
  const std::string too_long(51, '7');
  UserRecord bob = MakeRecord("555abc", "bob", "first", "second", 1, 4294967295u);
  UserRecord accented = MakeRecord("555\xc9", "\xe9t\xe9", "\xff\x80", "x", 7, 0);
  UserRecord widest = MakeRecord(longest.c_str(), longest.c_str(), longest.c_str(),
                                 longest.c_str(), 4294967295u, 4294967295u);
  UserRecord unterminated = MakeRecord("5550001");
  std::memset(unterminated.attr1, 'x', sizeof(unterminated.attr1));
  UserRecord unterminated_phone = MakeRecord("");
  std::memset(unterminated_phone.phone, '7', sizeof(unterminated_phone.phone));
  UserRecord found;
  char owner[QIRA_OWNER_SIZE];
  constexpr int kNoResult = -1;  // a call that returns nothing
  auto none = [](auto call) {
    return [call] {
      call();
      return kNoResult;
    };
  };
  const struct {
    const char* call;
    std::function<int()> run;
    int result;
    int status;
  } calls[] = {
      {"find a user in no store", [&] { return QIRAFindUserRecord("555abc", &found); }, 0,
       QIRA_OK},
      {"find an alias in no store", [&] { return QIRAFindAlias("bob", owner); }, 0, QIRA_OK},
      {"delete a user from no store", [&] { return QIRADeleteUser(&bob); }, 0, QIRA_OK},
      {"delete an alias from no store", none([] { QIRADeleteAlias("bob"); }), kNoResult,
       QIRA_OK},
      {"add a user", [&] { return QIRAAddUser(&bob); }, 1, QIRA_OK},
      {"find it in another case", [&] { return QIRAFindUserRecord("555ABC", &found); }, 1,
       QIRA_OK},
      {"find a prefix of it", [&] { return QIRAFindUserRecord("555ab", &found); }, 0,
       QIRA_OK},
      {"add a user whose text does not end", [&] { return QIRAAddUser(&unterminated); }, 0,
       QIRA_REFUSED},
      {"find the user that was refused", [&] { return QIRAFindUserRecord("5550001", &found); },
       0, QIRA_OK},
      {"add the widest user", [&] { return QIRAAddUser(&widest); }, 1, QIRA_OK},
      {"find it", [&] { return QIRAFindUserRecord(longest.c_str(), &found); }, 1, QIRA_OK},
      {"find a phone too long", [&] { return QIRAFindUserRecord(too_long.c_str(), &found); },
       0, QIRA_OK},
      {"find no phone", [&] { return QIRAFindUserRecord(nullptr, &found); }, 0, QIRA_OK},
      {"add a user with bytes above 0x7f", [&] { return QIRAAddUser(&accented); }, 1,
       QIRA_OK},
      {"find it by those bytes", [&] { return QIRAFindUserRecord("555\xc9", &found); }, 1,
       QIRA_OK},
      {"find it by other case of them", [&] { return QIRAFindUserRecord("555\xe9", &found); },
       0, QIRA_OK},
      {"link an alias", none([] { QIRAAddAlias("bob", "555abc"); }), kNoResult, QIRA_OK},
      {"find it in another case", [&] { return QIRAFindAlias("BOB", owner); }, 1, QIRA_OK},
      {"link the longest alias", none([&] { QIRAAddAlias(longest.c_str(), "555abc"); }),
       kNoResult, QIRA_OK},
      {"find it", [&] { return QIRAFindAlias(longest.c_str(), owner); }, 1, QIRA_OK},
      {"link an alias too long", none([&] { QIRAAddAlias(too_long.c_str(), "555abc"); }),
       kNoResult, QIRA_OK},
      {"find it", [&] { return QIRAFindAlias(too_long.c_str(), owner); }, 0, QIRA_OK},
      {"link an empty alias", none([] { QIRAAddAlias("", "555abc"); }), kNoResult, QIRA_OK},
      {"find an empty alias", [&] { return QIRAFindAlias("", owner); }, 0, QIRA_OK},
      {"link an alias with bytes above 0x7f", none([] { QIRAAddAlias("\xe9t\xe9", "555\xc9"); }),
       kNoResult, QIRA_OK},
      {"find it", [&] { return QIRAFindAlias("\xe9t\xe9", owner); }, 1, QIRA_OK},
      {"find it by other case of them", [&] { return QIRAFindAlias("\xc9T\xc9", owner); }, 0,
       QIRA_OK},
      {"relink the alias to a user not there", none([] { QIRAAddAlias("Bob", "5559999"); }),
       kNoResult, QIRA_OK},
      {"find it", [&] { return QIRAFindAlias("bob", owner); }, 1, QIRA_OK},
      {"delete the alias in another case", none([] { QIRADeleteAlias("BOB"); }), kNoResult,
       QIRA_OK},
      {"find it", [&] { return QIRAFindAlias("bob", owner); }, 0, QIRA_OK},
      {"delete an unknown alias", none([] { QIRADeleteAlias("nobody"); }), kNoResult, QIRA_OK},
      {"delete the user", [&] { return QIRADeleteUser(&bob); }, 1, QIRA_OK},
      {"delete the user again", [&] { return QIRADeleteUser(&bob); }, 0, QIRA_OK},
      {"delete a user whose phone does not end",
       [&] { return QIRADeleteUser(&unterminated_phone); }, 0, QIRA_OK},
      {"ask whether a write could be made", [] { return QIRACheckWriteAccess(0); }, 1, QIRA_OK},
      {"commit with no transaction", [] { return QIRACommitTransaction(); }, 0, QIRA_REFUSED},
      {"savepoint with no transaction", [] { return QIRASavepoint(); }, 0, QIRA_REFUSED},
      {"begin", [] { return QIRABeginTransaction(); }, 1, QIRA_OK},
      {"a transaction is open", [] { return QIRATransactionIsOpen(); }, 1, QIRA_OK},
      {"begin again", [] { return QIRABeginTransaction(); }, 0, QIRA_REFUSED},
      {"add a user whose text does not end", [&] { return QIRAAddUser(&unterminated); }, 0,
       QIRA_REFUSED},
      {"the transaction is lost", [] { return QIRATransactionIsOpen(); }, 0, QIRA_REFUSED},
      {"add a user in it", [&] { return QIRAAddUser(&bob); }, 0, QIRA_REFUSED},
      {"commit it", [] { return QIRACommitTransaction(); }, 0, QIRA_REFUSED},
      {"find the user it added", [&] { return QIRAFindUserRecord("555abc", &found); }, 0,
       QIRA_OK},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(c.run(), c.result) << c.call;
    EXPECT_EQ(QIRALastStatus(), c.status) << c.call;
    EXPECT_EQ(std::string(QIRALastError()).empty(), c.status == QIRA_OK)
        << c.call << ": " << QIRALastError();
  }
  // Every byte of the records as they were added.
  ASSERT_TRUE(QIRAFindUserRecord("555\xc9", &found));
  EXPECT_EQ(std::memcmp(&found, &accented, sizeof(found)), 0);
  ASSERT_TRUE(QIRAFindUserRecord(longest.c_str(), &found));
  EXPECT_EQ(std::memcmp(&found, &widest, sizeof(found)), 0);
  ASSERT_TRUE(QIRAFindAlias("\xe9t\xe9", owner));
  EXPECT_STREQ(owner, "555\xc9");
  EXPECT_EQ(Phones(AllUsers()), (std::vector<std::string>{"555\xc9", longest}));
}

// Every single write takes the writers' lock, as a transaction does: held
// by another writer past the wait, each fails as busy and stores nothing,
// while reads answer; held for a moment, each waits for it and succeeds.
TEST_P(UserLibraryTest, EverySingleWriteWaitsForTheWritersLock) {
  UserRecord seed = MakeRecord("100", "ann");
  ASSERT_TRUE(QIRAAddUser(&seed));
  QIRAAddAlias("ann", "100");
  UserRecord added = MakeRecord("200", "bob");
  constexpr int kNoResult = -1;
  const struct {
    const char* call;
    std::function<int()> run;
  } writes[] = {
      {"add a user", [&] { return QIRAAddUser(&added); }},
      {"replace a user", [&] { return QIRAAddUser(&seed); }},
      {"link an alias",
       [] {
         QIRAAddAlias("bob", "200");
         return kNoResult;
       }},
      {"delete a user", [&] { return QIRADeleteUser(&seed); }},
      {"delete an alias",
       [] {
         QIRADeleteAlias("ann");
         return kNoResult;
       }},
      {"begin a transaction", [] { return QIRABeginTransaction(); }},
  };
  {
    std::unique_ptr<HeldLock> other = HoldLock();
    ASSERT_TRUE(other);
    QIRASetBusyTimeout(100);
    for (const auto& write : writes) {
      EXPECT_NE(write.run(), 1) << write.call;
      EXPECT_EQ(QIRALastStatus(), QIRA_BUSY) << write.call;
      EXPECT_NE(std::string(QIRALastError()).find("cannot lock"), std::string::npos)
          << write.call << ": " << QIRALastError();
    }
    UserRecord found;
    EXPECT_TRUE(QIRAFindUserRecord("100", &found));
    EXPECT_FALSE(QIRAFindUserRecord("200", &found));
    char owner[QIRA_OWNER_SIZE];
    EXPECT_TRUE(QIRAFindAlias("ann", owner));
    EXPECT_FALSE(QIRAFindAlias("bob", owner));
    EXPECT_EQ(Phones(AllUsers()), std::vector<std::string>{"100"});
  }
  QIRASetBusyTimeout(30000);
  for (const auto& write : writes) {
    std::unique_ptr<HeldLock> other = HoldLock();
    ASSERT_TRUE(other);
    std::thread release([&other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      other.reset();
    });
    const int result = write.run();
    release.join();
    EXPECT_NE(result, 0) << write.call;
    EXPECT_EQ(QIRALastStatus(), QIRA_OK) << write.call << ": " << QIRALastError();
  }
  ASSERT_TRUE(QIRACommitTransaction());
  EXPECT_EQ(Phones(AllUsers()), std::vector<std::string>{"200"});
}

}  // namespace
}  // namespace qira
