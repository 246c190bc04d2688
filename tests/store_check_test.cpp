// The store check: a clean store is clean, and a store damaged in each way
// the check knows gives that problem's line. The damage is made with the
// store library where its C interface allows it (the server may do the
// same) and with SQL otherwise: these are the SQLite engine's tests.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/store_check.h"
#include "store_sql.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::CollectedDiagnostics;
using testing::MakeRecord;
using testing::RunQiractlIn;
using testing::RunSql;
using testing::RunSteps;
using testing::TempDir;
using testing::WithoutKeyFold;
using testing::WriteFile;

// Builds a record with the fixed attributes "x" and "y" and values 1 and 2, and adds it to the
// store in use. A failed ASSERT here returns only from this helper, with QIRALastError in the
// message.
void AddUser(const char* phone, const char* alias) {
  UserRecord record = MakeRecord(phone, alias, "x", "y", 1, 2);
  ASSERT_TRUE(QIRAAddUser(&record)) << QIRALastError();
}

// Each test starts from the sound store that SetUpStore builds in its own temporary directory. The
// destructor puts the busy timeout back to 30000 and lets go of the store file.
class StoreCheckTest : public ::testing::Test {
 protected:
  StoreCheckTest() { SetUpStore(); }
  ~StoreCheckTest() override {
    QIRASetBusyTimeout(30000);
    QIRAUseStoreFile(nullptr);
  }

  // Three users: 5551000 owns alias bob and 5553000 owns alias carol; 5552000 has none.
  // EachProblemGivesItsLine calls this again for every case, after wiping the directory.
  void SetUpStore() {
    QIRAUseStoreFile(store_.c_str());
    // A sound store: users with and without an alias.
    AddUser("5551000", "bob");
    QIRAAddAlias("bob", "5551000");
    AddUser("5552000", "");
    AddUser("5553000", "carol");
    QIRAAddAlias("carol", "5553000");
  }

  // Runs the check; returns its status, what it printed and its reasons.
  int Check(std::string* out, std::vector<std::string>* reasons = nullptr) {
    // The reasons are copied out only when the caller asks for them.
    CollectedDiagnostics diagnostics;
    int status = 0;
    *out = testing::CaptureOutput(
        [&](std::FILE* stream) {
          // The store is opened afresh on every call, so the check reads whatever a case's damage
          // left on disk.
          auto users = testing::OpenStoreAt(store_);
          status = CheckStore(*users, stream, diagnostics);
        });
    if (reasons != nullptr) *reasons = diagnostics.lines;
    return status;
  }

  TempDir dir_;
  // This is declared after dir_, so dir_ is already built when File is called.
  std::string store_ = dir_.File("QIRAUSERS.DB");
};

TEST_F(StoreCheckTest, SoundStoreIsClean) {
  std::string out;
  EXPECT_EQ(Check(&out), 0);
  EXPECT_EQ(out, "");
}

// Each way of damage gives its own lines, and status 1.
TEST_F(StoreCheckTest, EachProblemGivesItsLine) {
  // This is 51 characters, one more than the 50 the check allows.
  const std::string long_text(51, 'L');
  struct Case {
    const char* name;
    std::function<void()> damage;
    // This holds only the check's own lines; an empty value means the output is integrity lines or
    // nothing.
    const char* lines;        // the lines after those of the integrity check
    bool integrity = false;   // the integrity check finds the damage too
  } cases[] = {
      {"alias of a missing user", [] { QIRAAddAlias("ghost", "5559999"); },
       "alias ghost: owner 5559999 missing\r\n"},
      {"alias whose owner names another",
       [] { QIRAAddAlias("robert", "5551000"); },
       "alias robert: owner 5551000 names alias bob\r\n"},
      {"alias of a user without one", [] { QIRAAddAlias("solo", "5552000"); },
       "alias solo: owner 5552000 names alias \r\n"},
      {"user whose alias is missing", [] { AddUser("5554000", "dave"); },
       "user 5554000: alias dave not owned by 5554000\r\n"},
      {"user whose alias is another's",
       [] {
         // Alias bob already belongs to 5551000, so this user names an alias that it does not own.
         AddUser("5554000", "bob");
       },
       "user 5554000: alias bob not owned by 5554000\r\n"},
      {"two users whose keys fold to one",
       [&] {
         // 'ab' and 'AB' both land in users.phone through WithoutKeyFold. The line names the first
         // key, and the integrity check flags the damage as well.
         RunSteps(store_, WithoutKeyFold("users", "phone",
                                         "INSERT INTO users SELECT 'ab', '', '', '', 0, 0, "
                                         "reserved1, reserved2 FROM users LIMIT 1;"
                                         "INSERT INTO users SELECT 'AB', '', '', '', 0, 0, "
                                         "reserved1, reserved2 FROM users LIMIT 1"));
       },
       "user ab: same key as AB\r\n", true},
      {"two aliases whose keys fold to one",
       [&] {
         RunSteps(store_, WithoutKeyFold("aliases", "alias",
                                         "INSERT INTO aliases VALUES('Bob', '5551000')"));
       },
       "alias bob: same key as Bob\r\n", true},
      {"a damaged page",
       [&] {
         // The checkpoint moves the whole log into the main file, so the raw bytes edited below
         // are the entire database.
         RunSql(store_, "PRAGMA wal_checkpoint(TRUNCATE)");
         std::string bytes = testing::ReadFile(store_);
         const std::size_t page = testing::DatabasePageSize(bytes);
         ASSERT_GE(page, 512u);
         ASSERT_GE(bytes.size(), 3u * page);
         // This overwrites 64 bytes at offset `page`, the start of the second page (4096 to 4159
         // for a 4096-byte page). Only integrity lines are expected.
         std::memset(bytes.data() + page, 0x5A, 64);  // the second page's header
         WriteFile(store_, bytes);
       },
       "", true},
      {"texts over 50 characters",
       [&] {
         // Both attributes of one user are too long, and each gets its own line: attr1 first, then
         // attr2.
         RunSql(store_, "UPDATE users SET attr1 = '" + long_text + "', attr2 = '" + long_text +
                            "' WHERE phone = '5552000'");
       },
       "user 5552000: attr1 longer than 50 characters\r\n"
       "user 5552000: attr2 longer than 50 characters\r\n"},
      {"values out of range",
       [&] {
         // 4294967296 is 2^32, one past the largest 32-bit unsigned value, and -1 is below zero.
         // The last case shows that 4294967295 and 0 pass.
         RunSql(store_,
                "UPDATE users SET value1 = 4294967296 WHERE phone = '5551000';"
                "UPDATE users SET value2 = -1 WHERE phone = '5553000'");
       },
       "user 5551000: value1 out of range\r\n"
       "user 5553000: value2 out of range\r\n"},
      {"texts that no import writes",
       [&] {
         // The first update puts a NUL inside a text, and the second makes attr2 a blob rather
         // than a text. The alias's phone gains a trailing NUL, so it also matches no user; the
         // owner line shows that byte as '?'.
         RunSql(store_,
                "UPDATE users SET attr1 = 'a' || char(0) || 'b' WHERE phone = '5552000';"
                "UPDATE users SET attr2 = X'41' WHERE phone = '5553000';"
                "UPDATE aliases SET phone = '5551000' || char(0) WHERE alias = 'bob'");
       },
       "user 5552000: attr1 holds a NUL byte\r\n"
       "user 5553000: attr2 not a text\r\n"
       "alias bob: phone holds a NUL byte\r\n"
       "alias bob: owner 5551000? missing\r\n"},
      {"reserved areas not of their size",
       [&] {
         // 49 and 51 bytes sit on either side of the 50-byte size, and a text stands where a
         // 250-byte blob belongs.
         RunSql(store_,
                "UPDATE users SET reserved1 = zeroblob(49) WHERE phone = '5551000';"
                "UPDATE users SET reserved2 = 'x' WHERE phone = '5552000';"
                "UPDATE users SET reserved1 = zeroblob(51) WHERE phone = '5553000'");
       },
       "user 5551000: reserved1 not a blob of 50 bytes\r\n"
       "user 5552000: reserved2 not a blob of 250 bytes\r\n"
       "user 5553000: reserved1 not a blob of 50 bytes\r\n"},
      {"the largest value", [&] {
         RunSql(store_, "UPDATE users SET value1 = 4294967295, value2 = 0");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is let go before the directory is wiped, so no file is held open while it is
    // removed. Each case then damages a fresh sound store.
    QIRAUseStoreFile(nullptr);
    std::filesystem::remove_all(testing::FsPath(dir_.path()));
    std::filesystem::create_directories(testing::FsPath(dir_.path()));
    SetUpStore();
    c.damage();
    std::string out;
    int status = Check(&out);
    // The integrity check's lines come first, in the engine's words.
    std::string::size_type rest = 0;
    while (out.compare(rest, 11, "integrity: ") == 0) rest = out.find("\r\n", rest) + 2;
    // rest moves past each integrity line, so it is above zero exactly when at least one was
    // printed.
    EXPECT_EQ(rest > 0, c.integrity) << out;
    EXPECT_EQ(out.substr(rest), c.lines);
    // Status is 0 only when nothing is printed; "the largest value" prints nothing and expects 0.
    EXPECT_EQ(status, out.empty() ? 0 : 1);
  }
}

// The check only reads: it neither waits for nor takes the write lock,
// and it makes no file.
TEST_F(StoreCheckTest, CheckTakesNoLockAndMakesNoFile) {
  // The library keeps no connection of its own in the directory during this test.
  QIRAUseStoreFile(nullptr);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(testing::FsPath(dir_.path()))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // The `before` listing is taken after an ordinary run, so it already holds the files such a run
  // leaves.
  ASSERT_EQ(RunQiractlIn(dir_, {"-exist", "5551000"}).status, 0);  // the program is in place
  const std::vector<std::string> before = listing();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &writer), SQLITE_OK);
  int keep_log = 1;  // as the store's writers do
  sqlite3_file_control(writer, "main", SQLITE_FCNTL_PERSIST_WAL, &keep_log);
  // The writer holds the write lock with an uncommitted delete of every alias. A check that saw
  // the delete would report bob and carol; a check that needed the lock would fail.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; DELETE FROM aliases", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  testing::RunResult check = RunQiractlIn(dir_, {"-checkstore"});
  // The rollback brings the aliases back before the listing is compared.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(listing(), before);
}

// A store that is missing or cannot be read is never reported clean.
TEST(StoreCheckFailureTest, MissingOrUnreadableStoreIsAnError) {
  TempDir dir;
  // A missing store is an error, and the check does not create one.
  testing::RunResult missing = RunQiractlIn(dir, {"-checkstore"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.out, "Error opening QIRA user file\a\r\n");
  EXPECT_NE(missing.err, "");
  EXPECT_FALSE(testing::Exists(dir.File("QIRAUSERS.DB")));

  // 8192 bytes of 'x' are not a database, so opening fails with the same console line.
  WriteFile(dir.File("QIRAUSERS.DB"), std::string(8192, 'x'));
  testing::RunResult unreadable = RunQiractlIn(dir, {"-checkstore"});
  EXPECT_EQ(unreadable.status, 255);
  EXPECT_EQ(unreadable.out, "Error opening QIRA user file\a\r\n");
  EXPECT_NE(unreadable.err, "");
}

}  // namespace
}  // namespace qira
