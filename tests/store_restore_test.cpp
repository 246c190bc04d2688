// The restore: a backup put in the store's place in one transaction, every
// byte of it; backups that are damaged, cut short, foreign or the store's
// own files refused with the store untouched; readers that keep their
// snapshot meanwhile; a missing store made; the store's old log harmless.
// Backups are damaged with SQL and byte edits here: these are the SQLite
// engine's tests.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/store_backup.h"
#include "cli/store_restore.h"
#include "platform/fault_injection.h"
#include "store/choice/open_store.h"
#include "store/sqlite/damaged_store.h"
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
using testing::RunSql;
using testing::TempDir;
using testing::WriteFile;

std::string UnableToOpen(const std::string& name) {
  return "Unable to open import file:  " + name + "\a\r\n";
}

// A record with every byte set: long texts, both numbers, reserved areas.
UserRecord FullRecord(int n) {
  std::string phone = "555" + std::to_string(1000 + n);
  std::string alias = "alias" + std::to_string(n);
  std::string text(50, static_cast<char>('a' + n % 26));
  UserRecord record =
      MakeRecord(phone.c_str(), alias.c_str(), text.c_str(), "x,y", 4294967295u - n, n);
  for (std::size_t i = 0; i < sizeof(record.reserved1); ++i) {
    record.reserved1[i] = static_cast<unsigned char>(0x80 + i + n);
  }
  for (std::size_t i = 0; i < sizeof(record.reserved2); ++i) {
    record.reserved2[i] = static_cast<unsigned char>(1 + (i * 7 + n) % 255);
  }
  return record;
}

// Diagnostics that also keep the summaries.
class SummaryDiagnostics final : public Diagnostics {
 public:
  void Report(const char* line) override { lines.emplace_back(line); }
  void Summary(const char* line) override { summaries.emplace_back(line); }
  std::vector<std::string> lines;
  std::vector<std::string> summaries;
};

TEST(RestoreCommandLineTest, RestoreAndCheckstoreComeAfterBackupAndBeforeVersion) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{"-restore", "b.db"}, Mode::kRestore},
      {{"/RESTORE", "b.db"}, Mode::kRestore},
      {{"-restore"}, Mode::kNone},
      {{"-restore", "-backup", "b.db"}, Mode::kBackup},
      {{"-checkstore", "-restore", "b.db"}, Mode::kRestore},
      {{"-checkstore"}, Mode::kCheckStore},
      {{"/CheckStore", "ignored"}, Mode::kCheckStore},
      {{"-version", "-checkstore"}, Mode::kCheckStore},
      {{"-checkstore", "-importrejects", "f"}, Mode::kImportRejects},
      {{"-checkstores"}, Mode::kNone},
  };
  for (const Case& c : cases) {
    std::string shown;
    EXPECT_EQ(testing::ScanArguments(c.args, &shown).mode, c.mode) << shown;
  }
}

class StoreRestoreTest : public ::testing::Test {
 protected:
  ~StoreRestoreTest() override {
    QIRASetBusyTimeout(30000);
    busy_wait_ms = 30000;
    QIRAUseStoreFile(nullptr);
  }

  // Makes the store `store` hold `count` full records, each with its alias,
  // and an alias of a missing user (the server may leave one).
  static void Fill(const std::string& store, int count, int first = 0) {
    ASSERT_TRUE(QIRAUseStoreFile(store.c_str()));
    ASSERT_TRUE(QIRABeginTransaction());
    for (int n = first; n < first + count; ++n) {
      UserRecord record = FullRecord(n);
      ASSERT_TRUE(QIRAAddUser(&record)) << QIRALastError();
      QIRAAddAlias(record.alias, record.phone);
    }
    QIRAAddAlias("ghost", "5550000");
    ASSERT_TRUE(QIRACommitTransaction()) << QIRALastError();
    QIRAUseStoreFile(nullptr);
  }

  // Writes a backup of the store `store` into `file`.
  static void BackUp(const std::string& store, const std::string& file) {
    ASSERT_TRUE(QIRAUseStoreFile(store.c_str()));
    CollectedDiagnostics diagnostics;
    int status = 0;
    std::string console = testing::CaptureOutput(
        [&](std::FILE* out) {
          auto users = testing::OpenStoreAt(store);
          status = BackUpStore(file.c_str(), nullptr, *users, diagnostics, out);
        });
    QIRAUseStoreFile(nullptr);
    ASSERT_EQ(status, 0) << console;
  }

  // Every user of the store `store` and the owners of a few aliases.
  static std::pair<std::vector<std::string>, std::string> Contents(const std::string& store) {
    EXPECT_TRUE(QIRAUseStoreFile(store.c_str()));
    std::vector<std::string> users;
    for (const UserRecord& record : AllUsers()) {
      users.emplace_back(reinterpret_cast<const char*>(&record), sizeof(record));
    }
    std::string owners;
    for (const char* alias : {"alias0", "alias1", "alias7", "ghost", "alias99"}) {
      char owner[QIRA_OWNER_SIZE] = {};
      owners += alias + std::string(QIRAFindAlias(alias, owner) ? "=" : " none ") + owner + ";";
    }
    QIRAUseStoreFile(nullptr);
    return {users, owners};
  }

  // The store `store`, waiting for locks as long as the C interface's
  // busy timeout says.
  static std::unique_ptr<store::UserStore> OpenStoreWithWait(const std::string& store) {
    std::unique_ptr<store::UserStore> opened;
    store::StoreOptions options;
    options.file = store;
    options.busy_wait = std::chrono::milliseconds(busy_wait_ms);
    EXPECT_TRUE(store::OpenUserStore(options, &opened).ok());
    return opened;
  }

  // Runs the restore of `file` in this process into the store `store`.
  static int Restore(const std::string& store, const std::string& file,
                     SummaryDiagnostics& diagnostics, std::string* console) {
    EXPECT_TRUE(QIRAUseStoreFile(store.c_str()));
    int status = 0;
    *console = testing::CaptureOutput(
        [&](std::FILE* out) {
          auto users = OpenStoreWithWait(store);
          status = RestoreStore(file.c_str(), *users, diagnostics, out);
        });
    QIRAUseStoreFile(nullptr);
    return status;
  }

  static inline int busy_wait_ms = 30000;
  TempDir dir_;
  std::string store_ = dir_.File("QIRAUSERS.DB");
  std::string backup_ = dir_.File("saved.db");
};

// The whole store comes back, every byte of every record, whatever the store
// held since, and the store stays the store: sound, in WAL mode, writable.
TEST_F(StoreRestoreTest, GoodBackupReplacesEverythingByteForByte) {
  Fill(store_, 30);
  BackUp(store_, backup_);
  const auto saved = Contents(store_);
  ASSERT_EQ(saved.first.size(), 30u);

  WriteFile(dir_.File("later.csv"), "D,5551000\r\nA,5559999,late\r\nM,5551001,moved\r\n");
  ASSERT_EQ(RunQiractlIn(dir_, {"-import", "later.csv"}).status, 0);
  ASSERT_NE(Contents(store_), saved);

  testing::RunResult restore = RunQiractlIn(dir_, {"-restore", "saved.db"});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(restore.out, "");
  EXPECT_EQ(restore.err, "");  // a summary only on a terminal
  EXPECT_EQ(Contents(store_), saved);
  EXPECT_EQ(QueryText(store_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(store_, "PRAGMA journal_mode"), "wal");
  WriteFile(dir_.File("more.csv"), "A,5558888,new\r\n");
  EXPECT_EQ(RunQiractlIn(dir_, {"-import", "more.csv"}).out, "A,5558888,OK\r\n");
}

// A backup whose page size is not the store's is copied row by row: the
// same users, and the store keeps its own page size.
TEST_F(StoreRestoreTest, BackupOfAnotherPageSizeIsCopiedRowByRow) {
  Fill(store_, 12);
  BackUp(store_, backup_);
  const auto saved = Contents(store_);
  RunSql(backup_, "PRAGMA journal_mode=DELETE; PRAGMA page_size=8192; VACUUM;"
                  "PRAGMA journal_mode=WAL");
  ASSERT_EQ(QueryText(backup_, "PRAGMA page_size"), "8192");
  const std::string page_size = QueryText(store_, "PRAGMA page_size");
  ASSERT_NE(page_size, "8192");
  Fill(store_, 5, 40);

  SummaryDiagnostics diagnostics;
  std::string console;
  EXPECT_EQ(Restore(store_, backup_, diagnostics, &console), 0);
  EXPECT_EQ(console, "");
  EXPECT_EQ(diagnostics.lines, std::vector<std::string>{});
  EXPECT_EQ(diagnostics.summaries, std::vector<std::string>{"restored 12 users"});
  EXPECT_EQ(Contents(store_), saved);
  EXPECT_EQ(QueryText(store_, "PRAGMA page_size"), page_size);
  EXPECT_EQ(QueryText(store_, "PRAGMA integrity_check"), "ok");
}

// No store yet: the restore makes it.
TEST_F(StoreRestoreTest, MissingStoreIsCreated) {
  Fill(store_, 4);
  BackUp(store_, backup_);
  const auto saved = Contents(store_);
  TempDir fresh;
  WriteFile(fresh.File("b.db"), ReadFile(backup_));
  testing::RunResult restore = RunQiractlIn(fresh, {"-restore", "b.db"});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(restore.out, "");
  ASSERT_TRUE(Exists(fresh.File("QIRAUSERS.DB")));
  EXPECT_EQ(Contents(fresh.File("QIRAUSERS.DB")), saved);
}

// A log that holds changes not yet in the store file is the store's own:
// the restore goes through it, and leaves it empty behind, so nothing of
// the old store can be replayed over the new one.
TEST_F(StoreRestoreTest, StoresLogWithOldChangesIsLeftEmpty) {
  Fill(store_, 6);
  BackUp(store_, backup_);
  const auto saved = Contents(store_);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.c_str(), &db), SQLITE_OK);
    int keep = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA wal_autocheckpoint=0;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 3000) INSERT INTO users SELECT 'stale' || i, '', '', '', "
                           "0, 0, zeroblob(50), zeroblob(250) FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_GT(std::filesystem::file_size(testing::FsPath(store_ + "-wal")), 0u);

  testing::RunResult restore = RunQiractlIn(dir_, {"-restore", "saved.db"});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(std::filesystem::file_size(testing::FsPath(store_ + "-wal")), 0u);
  EXPECT_EQ(Contents(store_), saved);
  EXPECT_EQ(QueryText(store_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(RunQiractlIn(dir_, {"-exist", "stale1"}).status, 1);
}

// A reader inside its snapshot reads the old store to its end while the
// restore commits, then sees the new one: never a mix.
TEST_F(StoreRestoreTest, ReaderKeepsItsSnapshotThenSeesTheNewStore) {
  for (bool same_page_size : {true, false}) {
    SCOPED_TRACE(same_page_size ? "page for page" : "row by row");
    TempDir dir;
    std::string store = dir.File("QIRAUSERS.DB");
    std::string backup = dir.File("b.db");
    Fill(store, 20, 100);
    BackUp(store, backup);
    if (!same_page_size) {
      // A page size that new stores do not get.
      RunSql(backup, "PRAGMA journal_mode=DELETE; PRAGMA page_size=8192; VACUUM;"
                     "PRAGMA journal_mode=WAL");
      ASSERT_NE(QueryText(store, "PRAGMA page_size"), QueryText(backup, "PRAGMA page_size"));
    }
    const auto saved = Contents(store);
    RunSql(store, "DELETE FROM users; DELETE FROM aliases");
    Fill(store, 50);
    const auto old = Contents(store);

    ASSERT_TRUE(QIRAUseStoreFile(store.c_str()));
    UserFileContext reader;
    ASSERT_TRUE(QIRAOpenUserFile(&reader, QIRA_GENERIC_READ));
    UserRecord record;
    ASSERT_TRUE(QIRAGetUserRecord(&reader, 0, &record));
    EXPECT_EQ(std::memcmp(&record, old.first[0].data(), sizeof(record)), 0);

    std::uint64_t users = 0;
    const store::Status restored =
        OpenStoreWithWait(store)->Restore(backup.c_str(), nullptr, &users, nullptr);
    ASSERT_TRUE(restored.ok()) << restored.reason();
    EXPECT_EQ(users, 20u);

    std::uint32_t read = 1;
    while (QIRAGetUserRecord(&reader, read, &record)) {
      ASSERT_LT(read, old.first.size());
      EXPECT_EQ(std::memcmp(&record, old.first[read].data(), sizeof(record)), 0) << read;
      ++read;
    }
    EXPECT_EQ(QIRAUserFileStatus(&reader), QIRA_OK);
    EXPECT_EQ(read, old.first.size());
    QIRACloseUserFile(&reader);
    QIRAUseStoreFile(nullptr);
    EXPECT_EQ(Contents(store), saved);
  }
}

// While another writer holds the store, the restore waits; when the wait
// runs out, it fails and the store holds nothing of the backup.
TEST_F(StoreRestoreTest, LockedStoreFailsWithNothingRestored) {
  Fill(store_, 3, 10);
  BackUp(store_, backup_);
  Fill(store_, 2);
  const auto before = Contents(store_);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  QIRASetBusyTimeout(50);
  busy_wait_ms = 50;
  SummaryDiagnostics diagnostics;
  std::string console;
  EXPECT_EQ(Restore(store_, backup_, diagnostics, &console), -1);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(console, "Error opening QIRA user file\a\r\n");
  EXPECT_EQ(diagnostics.lines.size(), 1u);
  EXPECT_EQ(diagnostics.summaries, std::vector<std::string>{});
  EXPECT_EQ(Contents(store_), before);
}

// Files that are no backup to restore are refused before the store is
// written: the store's files stay byte for byte as they were.
TEST_F(StoreRestoreTest, BadBackupsAreRefusedAndTheStoreIsUntouched) {
  Fill(store_, 200);
  BackUp(store_, backup_);
  const std::string good = ReadFile(backup_);
  ASSERT_GT(good.size(), 16u * 4096u);
  Fill(store_, 3, 500);

  const std::size_t page = testing::DatabasePageSize(good);
  ASSERT_GE(page, 512u);
  ASSERT_GE(good.size(), 4u * page);
  // A page in the middle of the file overwritten from its header on.
  std::string damaged = good;
  std::memset(damaged.data() + good.size() / page / 2 * page, 0x5A, 600);
  WriteFile(dir_.File("damaged.db"), damaged);
  WriteFile(dir_.File("truncated.db"), good.substr(0, good.size() / 2));
  WriteFile(dir_.File("header-only.db"), good.substr(0, 100));
  WriteFile(dir_.File("empty.db"), "");
  WriteFile(dir_.File("text.db"), "A,5551234,bob\r\n");
  WriteFile(dir_.File("logged.db"), good);
  WriteFile(dir_.File("logged.db-wal"), "a log of its own");
  WriteFile(dir_.File("wrong-version.db"), good);
  RunSql(dir_.File("wrong-version.db"), "PRAGMA user_version=2");
  WriteFile(dir_.File("other-app.db"), good);
  RunSql(dir_.File("other-app.db"), "PRAGMA application_id=7");
  ASSERT_TRUE(testing::MakeDirectoryWithMode(dir_.File("sub"), 0755));
  // Sound, but with something in it that this version never makes: it would
  // run, or be read, with the rights of whoever uses the store.
  const std::pair<const char*, const char*> foreign[] = {
      {"trigger.db", "CREATE TRIGGER t AFTER INSERT ON users BEGIN DELETE FROM aliases; END"},
      {"view.db", "CREATE VIEW v AS SELECT phone FROM users"},
      {"table.db", "CREATE TABLE extra(x)"},
      {"index.db", "CREATE INDEX i ON users(attr1)"},
      {"altered.db", "ALTER TABLE aliases ADD COLUMN note TEXT"},
  };
  for (const auto& [name, sql] : foreign) {
    WriteFile(dir_.File(name), good);
    RunSql(dir_.File(name), sql);
    ASSERT_EQ(QueryText(dir_.File(name), "PRAGMA integrity_check"), "ok") << name;
  }

  std::vector<std::string> names = {
      "damaged.db",  "truncated.db",     "header-only.db", "empty.db",
      "text.db",     "logged.db",        "wrong-version.db", "other-app.db",
      "sub",         "missing.db",       "QIRAUSERS.DB",   "./QIRAUSERS.DB",
      "QIRAUSERS.DB-wal", "QIRAUSERS.DB-shm"};
  for (const auto& entry : foreign) names.push_back(entry.first);
  if (testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) == nullptr) {
    ASSERT_TRUE(testing::MakeSymlink("QIRAUSERS.DB", dir_.File("link.db")));
    names.push_back("link.db");
  }
  const auto before = Contents(store_);
  const std::string store_bytes = ReadFile(store_);
  const std::string log_bytes = ReadFile(store_ + "-wal");
  for (const std::string& name : names) {
    testing::RunResult restore = RunQiractlIn(dir_, {"-restore", name});
    EXPECT_EQ(restore.status, 255) << name;
    EXPECT_EQ(restore.out, UnableToOpen(name));
    EXPECT_NE(restore.err, "") << name;
    EXPECT_EQ(restore.err.find('\n'), restore.err.size() - 1) << name << ": " << restore.err;
    // The reason names the file, never the store as damaged.
    EXPECT_NE(restore.err.rfind("user store ", 0), 0u) << restore.err;
    EXPECT_EQ(ReadFile(store_), store_bytes) << name;
    EXPECT_EQ(ReadFile(store_ + "-wal"), log_bytes) << name;
  }
  EXPECT_EQ(Contents(store_), before);
  EXPECT_EQ(ReadFile(dir_.File("damaged.db")), damaged);  // only read
  EXPECT_FALSE(Exists(dir_.File("damaged.db-wal")));
}

// Makes `file` a store of this version with the schema of the backup
// `model`, whose texts the engine keeps as UTF-16: a file that an older
// version's restore took as it was.
void MakeUtf16Store(const std::string& model, const std::string& file) {
  // The encoding is set by the first write of the same connection.
  std::string schema = "PRAGMA encoding = 'UTF-16le'";
  for (const char* table : {"users", "aliases"}) {
    const std::string sql =
        std::string("SELECT sql FROM sqlite_schema WHERE name = '") + table + "'";
    schema += ";" + QueryText(model, sql.c_str());
  }
  RunSql(file, schema);
  RunSql(file, "INSERT INTO users VALUES ('5550001', '', 'a', 'b', 1, 2,"
               " zeroblob(50), zeroblob(250));"
               "PRAGMA application_id = " + QueryText(model, "PRAGMA application_id") +
                   "; PRAGMA user_version = " + QueryText(model, "PRAGMA user_version"));
  ASSERT_EQ(QueryText(file, "PRAGMA encoding"), "UTF-16le");
}

// A backup whose file keeps its texts as UTF-16 would give the store texts
// that the engine converts (a byte that is not UTF-8 lost, keys that
// collide): refused with the words of the PostgreSQL store's restore. A
// store file already made so is store trouble in every mode, the check
// included, and is never written; nor is an empty database of that kind
// made a store.
TEST_F(StoreRestoreTest, TextsKeptAsUtf16AreRefusedInBackupAndStore) {
  Fill(store_, 3);
  BackUp(store_, backup_);
  MakeUtf16Store(backup_, dir_.File("utf16.db"));
  const std::string store_bytes = ReadFile(store_);
  testing::RunResult restore = RunQiractlIn(dir_, {"-restore", "utf16.db"});
  EXPECT_EQ(restore.status, 255);
  EXPECT_EQ(restore.out, UnableToOpen("utf16.db"));
  EXPECT_EQ(restore.err,
            "backup utf16.db: cannot restore from it: its texts are kept as UTF-16le,"
            " not as single bytes\r\n");
  EXPECT_TRUE(ReadFile(store_) == store_bytes) << "the store changed";

  TempDir other;
  const std::string store = other.File("QIRAUSERS.DB");
  WriteFile(store, ReadFile(dir_.File("utf16.db")));
  WriteFile(other.File("in.csv"), "A,XYZ\xe9,,\r\n");
  WriteFile(other.File("b.db"), ReadFile(backup_));
  const std::string bytes = ReadFile(store);
  const std::vector<std::vector<std::string>> runs = {
      {"-exist", "5550001"},      {"-existalias", "bob"},      {"-import", "in.csv"},
      {"-checkimport", "in.csv"}, {"-export", "out.csv"},      {"-quotareport", "out.csv"},
      {"-backup", "copy.db"},     {"-restore", "b.db"},        {"-checkstore"},
  };
  for (const std::vector<std::string>& args : runs) {
    testing::RunResult result = RunQiractlIn(other, args);
    EXPECT_EQ(result.status, 255) << args[0];
    EXPECT_NE(result.out.find("Error opening QIRA user file\a\r\n"), std::string::npos)
        << args[0] << ": " << result.out;
    EXPECT_NE(result.err.find("user store " + store +
                              ": cannot use: its texts are kept as UTF-16le\r\n"),
              std::string::npos)
        << args[0] << ": " << result.err;
  }
  EXPECT_TRUE(ReadFile(store) == bytes) << "the store changed";

  // An empty database whose texts would be kept so.
  TempDir empty;
  RunSql(empty.File("QIRAUSERS.DB"),
         "PRAGMA encoding = 'UTF-16le'; CREATE TABLE t(x); DROP TABLE t");
  WriteFile(empty.File("in.csv"), "A,5551234,,\r\n");
  testing::RunResult import = RunQiractlIn(empty, {"-import", "in.csv"});
  EXPECT_EQ(import.status, 255);
  EXPECT_NE(import.err.find("its texts are kept as UTF-16le"), std::string::npos)
      << import.err;
  EXPECT_EQ(QueryText(empty.File("QIRAUSERS.DB"), "SELECT count(*) FROM sqlite_schema"), "0");
}

// A store file's restore puts a backup back as it was taken, rows that no
// import writes included; the check then names each of them.
TEST_F(StoreRestoreTest, CheckNamesRowsNoImportWritesAfterARestore) {
  Fill(store_, 3);
  BackUp(store_, backup_);
  RunSql(backup_,
         "UPDATE users SET attr1 = 'a' || char(0) || 'b' WHERE phone = '5551000';"
         "UPDATE users SET attr2 = X'41' WHERE phone = '5551001';"
         "UPDATE users SET reserved1 = zeroblob(49) WHERE phone = '5551002'");
  testing::RunResult restore = RunQiractlIn(dir_, {"-restore", "saved.db"});
  ASSERT_EQ(restore.status, 0) << restore.err;
  testing::RunResult check = RunQiractlIn(dir_, {"-checkstore"});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(check.out,
            "user 5551000: attr1 holds a NUL byte\r\n"
            "user 5551001: attr2 not a text\r\n"
            "user 5551002: reserved1 not a blob of 50 bytes\r\n"
            "alias ghost: owner 5550000 missing\r\n");
}

// What a test's action overwrites in place: `size` bytes of `path` from
// `offset` on.
struct Overwrite {
  std::string path;
  std::size_t offset;
  std::size_t size;
};

void OverwriteInPlace(void* argument) {
  const auto* overwrite = static_cast<const Overwrite*>(argument);
  std::fstream file(testing::FsPath(overwrite->path),
                    std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(overwrite->offset));
  const std::string junk(overwrite->size, '\x5A');
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// A backup whose last 64 pages are overwritten in place while the restore
// runs, at one read after another of its run (the fault seam's counts: the
// store's reads, and the plain file reads): the restore either puts back
// the whole backup as it was, or fails with the store as it was; never
// success with a damaged store. No file of the restore's is left.
TEST_F(StoreRestoreTest, BackupChangedWhileRestoredNeverLeavesADamagedStore) {
  Fill(store_, 6000);
  BackUp(store_, backup_);
  const auto saved = Contents(store_);
  const std::string good = ReadFile(backup_);
  const std::size_t page = testing::DatabasePageSize(good);
  ASSERT_GE(page, 512u);
  ASSERT_GE(good.size(), 100 * page);
  Overwrite overwrite{backup_, good.size() - 64 * page, 64 * page};
  RunSql(store_, "DELETE FROM users WHERE phone > '5553000'");
  constexpr int kSteps = 16;
  for (const platform::FaultPoint point :
       {platform::FaultPoint::kStoreRead, platform::FaultPoint::kFileRead}) {
    SummaryDiagnostics diagnostics;
    std::string console;
    WriteFile(backup_, good);
    platform::ClearFaults();
    ASSERT_EQ(Restore(store_, backup_, diagnostics, &console), 0) << console;
    const int reads = platform::FaultCalls(point);
    platform::ClearFaults();
    const std::vector<std::string> entries = testing::Entries(dir_.path());
    RunSql(store_, "DELETE FROM users WHERE phone > '5553000'");
    for (int step = 1; step < kSteps && reads > 0; ++step) {
      const int nth = static_cast<int>(static_cast<long long>(reads) * step / kSteps);
      SCOPED_TRACE((point == platform::FaultPoint::kStoreRead ? "store read " : "file read ") +
                   std::to_string(nth) + " of " + std::to_string(reads));
      WriteFile(backup_, good);
      const auto before = Contents(store_);
      platform::InjectAction(point, nth, OverwriteInPlace, &overwrite);
      SummaryDiagnostics run_diagnostics;
      const int status = Restore(store_, backup_, run_diagnostics, &console);
      platform::ClearFaults();
      EXPECT_EQ(QueryText(store_, "PRAGMA integrity_check"), "ok");
      if (status == 0) {
        EXPECT_EQ(Contents(store_), saved);
      } else {
        EXPECT_EQ(console, UnableToOpen(backup_));
        EXPECT_EQ(Contents(store_), before);
      }
      EXPECT_EQ(testing::Entries(dir_.path()), entries);
    }
  }
}

// The store's files as they are now: each that exists, by its suffix.
std::vector<std::pair<std::string, std::string>> StoreFiles(const std::string& store) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (Exists(store + suffix)) files.emplace_back(suffix, ReadFile(store + suffix));
  }
  return files;
}

// The entries of `dir` that a damaged store was set aside as.
std::vector<std::string> SetAside(const TempDir& dir) {
  std::vector<std::string> found;
  for (const std::string& name : testing::Entries(dir.path())) {
    if (name.rfind("QIRAUSERS.DB.damaged-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Overwrites `size` bytes of `path` from `offset` with `byte`, in place.
void OverwriteBytes(const std::string& path, std::size_t offset, std::size_t size, char byte) {
  std::fstream file(testing::FsPath(path), std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  const std::string bytes(size, byte);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A store file that the engine finds damaged or not a database, or one of
// this version with a table of its own gone: the restore moves it and its
// companion files aside, byte for byte as they were, under a new name that
// it names on standard error, and puts the backup in the store's place.
TEST_F(StoreRestoreTest, DamagedStoreIsSetAsideAndTheBackupRestored) {
  struct Case {
    const char* name;
    std::function<void(const std::string& store)> damage;
    const char* reason;
  } cases[] = {
      {"truncated", [](const std::string& store) {
         std::filesystem::resize_file(testing::FsPath(store), 8192);
       }, "database disk image is malformed"},
      {"zeroed", [](const std::string& store) {
         WriteFile(store, std::string(ReadFile(store).size(), '\0'));
       }, "file is not a database"},
      {"table missing", [](const std::string& store) { RunSql(store, "DROP TABLE aliases"); },
       "missing table aliases"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string store = dir.File("QIRAUSERS.DB");
    Fill(store, 400);
    BackUp(store, dir.File("saved.db"));
    const auto saved = Contents(store);
    Fill(store, 30, 1000);
    ASSERT_EQ(RunQiractlIn(dir, {"-exist", "5552000"}).status, 0);
    c.damage(store);
    // A run that meets the store as it is (the companion files a closed
    // connection removed are made again).
    RunQiractlIn(dir, {"-exist", "5552000"});
    const auto damaged = StoreFiles(store);
    ASSERT_TRUE(Exists(store + "-wal"));

    testing::RunResult restore = RunQiractlIn(dir, {"-restore", "saved.db"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(restore.out, "");
    const std::vector<std::string> kept = SetAside(dir);
    ASSERT_FALSE(kept.empty());
    const std::string name = kept.front();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(QIRAUSERS\.DB\.damaged-\d{8}-\d{6})")))
        << name;
    EXPECT_EQ(restore.err, store + ": damaged (" + c.reason + "); kept as " + name + "\r\n");
    std::vector<std::string> expected_names;
    for (const auto& [suffix, bytes] : damaged) {
      expected_names.push_back(name + suffix);
      EXPECT_TRUE(ReadFile(dir.File(name + suffix)) == bytes) << suffix << " changed";
    }
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(kept, expected_names);
    EXPECT_EQ(Contents(store), saved);
    EXPECT_EQ(QueryText(store, "PRAGMA integrity_check"), "ok");
    testing::RunResult exported = RunQiractlIn(dir, {"-export", "out.csv"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    // A healthy store is never set aside.
    restore = RunQiractlIn(dir, {"-restore", "saved.db"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(restore.err, "");
    EXPECT_EQ(SetAside(dir), expected_names);
  }
}

// The new name of a damaged store never takes one that exists: "-2", "-3"
// follow the time stamp (UTC) when it is taken.
TEST_F(StoreRestoreTest, DamagedStoreTakesTheNextFreeNumber) {
  Fill(store_, 5);
  BackUp(store_, backup_);
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (std::time_t t = now - 2; t < now + 60; ++t) {
    const std::string name = "QIRAUSERS.DB.damaged-" + store::sqlite::DamagedStamp(t);
    WriteFile(dir_.File(name), "taken");
    taken.push_back(name);
  }
  WriteFile(store_, std::string(ReadFile(store_).size(), '\0'));
  testing::RunResult restore = RunQiractlIn(dir_, {"-restore", "saved.db"});
  EXPECT_EQ(restore.status, 0) << restore.err;
  std::string kept;
  for (const std::string& name : SetAside(dir_)) {
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) {
      EXPECT_EQ(ReadFile(dir_.File(name)), "taken") << name;
    } else if (name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos) {
      kept = name;
    }
  }
  EXPECT_TRUE(std::regex_match(kept, std::regex(R"(QIRAUSERS\.DB\.damaged-\d{8}-\d{6}-2)")))
      << kept;
  EXPECT_EQ(restore.err, store_ + ": damaged (file is not a database); kept as " + kept + "\r\n");
  ASSERT_EQ(std::string(2, '\0'), ReadFile(dir_.File(kept)).substr(0, 2));
  EXPECT_EQ(store::sqlite::DamagedStamp(0), "19700101-000000");
  EXPECT_EQ(store::sqlite::DamagedStamp(1797567300), "20261218-041500");
}

// A damaged store that another process has open (a server: its connection
// holds the engine's shared lock while it is open; on Windows the open file
// cannot be moved either) is left as it is, and the restore says to stop
// it. A sound store of someone else's is refused as before.
TEST_F(StoreRestoreTest, DamagedStoreOpenElsewhereAndForeignStoresAreLeftAlone) {
  Fill(store_, 20);
  BackUp(store_, backup_);
  {
    testing::OpenDatabaseHolder holder(store_);
    ASSERT_TRUE(holder.held());
    OverwriteBytes(store_, 0, 100, '\0');
    const auto damaged = StoreFiles(store_);
    testing::RunResult restore = RunQiractlIn(dir_, {"-restore", "saved.db"});
    EXPECT_EQ(restore.status, 255);
    EXPECT_EQ(restore.out, "Error opening QIRA user file\a\r\n");
    EXPECT_EQ(restore.err, store_ + ": damaged, and another process has it open; stop the "
                                    "server, then run -restore again\r\n");
    EXPECT_EQ(SetAside(dir_), std::vector<std::string>{});
    EXPECT_TRUE(StoreFiles(store_) == damaged) << "the store's files changed";
  }
  // Once the other process is gone, the same restore repairs it.
  testing::RunResult restore = RunQiractlIn(dir_, {"-restore", "saved.db"});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_FALSE(SetAside(dir_).empty());
  EXPECT_EQ(Contents(store_).first.size(), 20u);

  for (const char* sql : {"CREATE TABLE extra(x)", "PRAGMA application_id=7",
                          "PRAGMA user_version=2"}) {
    SCOPED_TRACE(sql);
    TempDir other;
    const std::string store = other.File("QIRAUSERS.DB");
    WriteFile(store, ReadFile(backup_));
    RunSql(store, sql);
    WriteFile(other.File("saved.db"), ReadFile(backup_));
    const auto files = StoreFiles(store);
    testing::RunResult refused = RunQiractlIn(other, {"-restore", "saved.db"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.out, "Error opening QIRA user file\a\r\n");
    EXPECT_EQ(refused.err.find("damaged"), std::string::npos) << refused.err;
    EXPECT_EQ(SetAside(other), std::vector<std::string>{});
    EXPECT_TRUE(StoreFiles(store) == files) << "the store's files changed";
  }
}

// A refused backup never makes the store it would have gone into.
TEST_F(StoreRestoreTest, RefusedBackupMakesNoStore) {
  TempDir fresh;
  WriteFile(fresh.File("text.db"), "not a store");
  testing::RunResult restore = RunQiractlIn(fresh, {"-restore", "text.db"});
  EXPECT_EQ(restore.status, 255);
  EXPECT_EQ(restore.out, UnableToOpen("text.db"));
  EXPECT_FALSE(Exists(fresh.File("QIRAUSERS.DB")));
}

}  // namespace
}  // namespace qira
