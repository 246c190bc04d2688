// The dry run of an import: the store that keeps writes in memory, and
// `-checkimport` run end to end beside `-import` on copies of one program
// directory: the same result bytes and status, and not one byte changed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "fake_user_store.h"
#include "forwarding_store.h"
#include "import/dry_run_store.h"
#include "import/import_users.h"
#include "platform/fault_injection.h"
#include "run/store_fatal_lines.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::FakeUserStore;
using testing::MakeRecord;
using testing::ReadFile;
using testing::RunQiractlIn;
using testing::TempDir;
using testing::WriteFile;

constexpr char kKeysInMemorySeam[] = "QIRA_TEST_DRY_RUN_KEYS_IN_MEMORY";

// Lines that depend on earlier lines of the same file.
struct DependentCase {
  const char* name;
  const char* lines;
};

const DependentCase kDependentCases[] = {
    {"add then modify", "A,5550001,ann\r\nM,5550001,bea\r\nA,5550002,ann\r\nA,5550003,bea\r\n"},
    {"alias moved twice",
     "A,5550001,ann\r\nM,5550002,ann\r\nM,5550003,ANN\r\nD,5550002\r\nM,5550001\r\n"
     "A,5550004,ann\r\nD,5550003\r\nA,5550004,ann\r\n"},
    {"delete then add", "D,5551234\r\nA,5551234,bob\r\nD,5551234\r\nD,5551234\r\nA,5551234\r\n"},
    {"case variants of phones",
     "A,abc,x\r\nA,ABC,y\r\nM,AbC,z\r\nD,aBc\r\nA,ABC,x\r\nA,ABC\r\nM,abc,ann\r\n"},
    {"case variants of aliases",
     "A,5550001,Bob\r\nA,5550002,carl\r\nM,5550002,BOB\r\nA,5550003,bOb\r\nM,5551234,\r\n"
     "A,5550003,BOB\r\n"},
    {"alias owned elsewhere kept", "M,5550001,bob\r\nD,5551234\r\nA,5550002,bob\r\nD,5550001\r\n"
                                   "A,5550002,bob\r\n"},
    {"lines refused before the store",
     "X,5550001\r\n,5550001\r\nA\r\nA,5550001,xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n"
     "M,5550001,,,,4294967296\r\nA,5550001\r\n"},
};

// ---- the store of the dry run, over an in-memory store -------------------

// A store as an earlier import left it: a user with an alias, and an alias
// whose owner moved it to another user.
void Fill(FakeUserStore& store) {
  store.PutLinked(MakeRecord("5551234", "bob", "x", "y", 10, 20));
  store.Put(MakeRecord("5550000", "eve"));
  store.Link("eve", "5559999");
}

struct InMemoryRun {
  int status = 0;
  std::string out;
  std::vector<std::string> err;
};

InMemoryRun RunImportOf(const TempDir& dir, const std::string& contents,
                        store::UserStore& store, const BatchLimits& limits = {}) {
  std::string path = dir.File("import.csv");
  WriteFile(path, contents);
  testing::FakeEnvironment environment(dir.File("qiractl"), 2026);
  testing::CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment, diagnostics);
  InMemoryRun run;
  run.out = testing::CaptureOutput([&](std::FILE* out) {
    run.status = ImportUsers(path.c_str(), store, quota_files, out, diagnostics, limits);
  });
  run.err = diagnostics.lines;
  return run;
}

// The dry run over a store gives the results of the import on a copy of
// it, and leaves the store as it was: not one write, not one transaction.
TEST(DryRunStoreTest, GivesTheImportsResultsAndLeavesTheStore) {
  TempDir dir;
  std::vector<std::string> files;
  for (const DependentCase& c : kDependentCases) files.emplace_back(c.lines);
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    files.push_back(testing::GenerateImportFile(seed, 150));
  }
  const BatchLimits batchings[] = {{1, std::chrono::milliseconds(100)},
                                   {7, std::chrono::milliseconds(100)}, {}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const BatchLimits& limits : batchings) {
      SCOPED_TRACE("file " + std::to_string(i) + ", batches of " +
                   std::to_string(limits.max_lines) + ": " + files[i].substr(0, 200));
      FakeUserStore imported;
      Fill(imported);
      InMemoryRun expected = RunImportOf(dir, files[i], imported, limits);
      FakeUserStore read;
      Fill(read);
      const auto users = read.users;
      const auto aliases = read.aliases;
      DryRunStore dry_run(read);
      InMemoryRun checked = RunImportOf(dir, files[i], dry_run, limits);
      EXPECT_EQ(checked.status, expected.status);
      EXPECT_EQ(checked.out, expected.out);
      EXPECT_EQ(checked.err, expected.err);
      EXPECT_EQ(read.transactions, 0);
      EXPECT_EQ(read.shrinks, 0);
      EXPECT_TRUE(read.users.size() == users.size() && read.aliases == aliases);
    }
  }
}

// With its keys moved to the temporary database at a tiny bound (after
// every batch, or every few keys), the dry run still gives the import's
// results byte for byte: the keys' folding, their states across batches,
// and batches undone exactly.
TEST(DryRunStoreTest, KeysMovedOutOfMemoryGiveTheSameResults) {
  TempDir dir;
  std::vector<std::string> files;
  for (const DependentCase& c : kDependentCases) files.emplace_back(c.lines);
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    files.push_back(testing::GenerateImportFile(seed, 150));
  }
  const BatchLimits batchings[] = {{1, std::chrono::milliseconds(100)},
                                   {7, std::chrono::milliseconds(100)}, {}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const BatchLimits& limits : batchings) {
      for (std::size_t bound : {std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE("file " + std::to_string(i) + ", batches of " +
                     std::to_string(limits.max_lines) + ", bound " + std::to_string(bound) +
                     ": " + files[i].substr(0, 200));
        FakeUserStore imported;
        Fill(imported);
        InMemoryRun expected = RunImportOf(dir, files[i], imported, limits);
        FakeUserStore read;
        Fill(read);
        DryRunStore dry_run(read, bound);
        InMemoryRun checked = RunImportOf(dir, files[i], dry_run, limits);
        EXPECT_EQ(checked.status, expected.status);
        EXPECT_EQ(checked.out, expected.out);
        EXPECT_EQ(checked.err, expected.err);
        EXPECT_EQ(read.transactions, 0);
        if (limits.max_lines == 1 && i >= std::size(kDependentCases)) {
          EXPECT_TRUE(dry_run.moved_keys());
        }
      }
    }
  }
}

// When the temporary database cannot be had (its file cannot be written:
// a full disk), the run stops as the import stops on store trouble: the
// batch's first line failed, the fatal line, the reason, the stop line, the
// store-trouble status; no line after it is said to be OK.
TEST(DryRunStoreTest, TemporarySpaceThatCannotBeHadStopsTheRun) {
  TempDir dir;
  std::string file;
  for (int i = 0; i < 3000; ++i) {
    file += "A,555" + std::to_string(1000000 + i) + ",alias" + std::to_string(i) + "\r\n";
  }
  FakeUserStore read;
  Fill(read);
  DryRunStore dry_run(read, 50);
  platform::InjectFault(platform::FaultPoint::kStoreWrite, 1, ENOSPC, true);
  InMemoryRun checked = RunImportOf(dir, file, dry_run, {50, std::chrono::milliseconds(100)});
  platform::ClearFaults();
  EXPECT_NE(checked.status, 0);
  const std::size_t fatal = checked.out.find(kErrorWritingUserFile);
  ASSERT_NE(fatal, std::string::npos) << checked.out;
  const std::string before = checked.out.substr(0, fatal);
  const std::size_t last_line = before.rfind("\r\n", before.size() - 3);
  EXPECT_NE(before.substr(last_line + 2).find("FAILED"), std::string::npos) << before;
  EXPECT_EQ(checked.out.find("OK", fatal), std::string::npos);
  EXPECT_LT(std::count(checked.out.begin(), checked.out.end(), '\n'), 3000);
  bool named = false;
  for (const std::string& line : checked.err) {
    named = named || line.find("dry run: temporary database: ") != std::string::npos;
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(checked.err);
}

// A lookup the store cannot answer is store trouble, exactly as in the
// import: the same lines, the same stop, the store's own reason.
TEST(DryRunStoreTest, LookupThatFailsStopsTheRunAsTheImport) {
  TempDir dir;
  const std::string file = "A,5550001,ann\r\nM,5550002,ann\r\nD,5551234\r\nA,5550003\r\n";
  struct Trouble {
    int FakeUserStore::*call;
    int status;
  };
  const Trouble troubles[] = {{&FakeUserStore::fail_find_user, QIRA_IOERR},
                              {&FakeUserStore::fail_find_user, QIRA_BUSY},
                              {&FakeUserStore::fail_find_alias, QIRA_CORRUPT},
                              {&FakeUserStore::fail_find_alias, QIRA_UNUSABLE}};
  for (const Trouble& trouble : troubles) {
    SCOPED_TRACE("status " + std::to_string(trouble.status));
    FakeUserStore imported;
    Fill(imported);
    imported.*trouble.call = trouble.status;
    InMemoryRun expected = RunImportOf(dir, file, imported);
    FakeUserStore read;
    Fill(read);
    read.*trouble.call = trouble.status;
    DryRunStore dry_run(read);
    InMemoryRun checked = RunImportOf(dir, file, dry_run);
    EXPECT_NE(expected.status, 0);
    EXPECT_EQ(checked.status, expected.status);
    EXPECT_EQ(checked.out, expected.out);
    EXPECT_EQ(checked.err, expected.err);
    EXPECT_NE(checked.out.find("\a\r\n"), std::string::npos) << checked.out;
  }
}

// A store this user may not write, or a missing one that cannot be made:
// the dry run stops where the import stops, with the same lines; lines
// refused before the store, and lookups of a missing store, keep their
// results. The store is asked once for each kind of access, not per batch.
TEST(DryRunStoreTest, StoreThisUserCannotWriteStopsTheRunAsTheImport) {
  TempDir dir;
  struct Case {
    const char* name;
    bool filled;  // false: a missing store
    std::vector<int FakeUserStore::*> import_fails;  // the import's store
    int FakeUserStore::*dry_run_fails;               // the dry run's store
    const char* lines;
    bool stops;
    int checks;  // how often the dry run asks the store for access, at most
  };
  const Case cases[] = {
      {"read-only store", true, {&FakeUserStore::fail_begin},
       &FakeUserStore::fail_write_access,
       "X\r\nA\r\nM,5550001,,,,4294967296\r\nD,5550009\r\nA,5550001\r\n", true, 1},
      // The add fails in its batch, then alone: asked once more then.
      {"missing store that cannot be made", false,
       {&FakeUserStore::fail_add_user, &FakeUserStore::fail_add_alias},
       &FakeUserStore::fail_make_store,
       "X\r\nD,5550009\r\nD,5550008\r\nA,5550001\r\nA,5550002,ann\r\n", true, 3},
      {"lookups alone of a missing store", false,
       {&FakeUserStore::fail_add_user, &FakeUserStore::fail_add_alias},
       &FakeUserStore::fail_make_store, "D,5550009\r\nX\r\nD,5550008\r\nD,5550007\r\n",
       false, 1},
  };
  const BatchLimits batchings[] = {{1, std::chrono::milliseconds(100)},
                                   {2, std::chrono::milliseconds(100)}, {}};
  for (const Case& c : cases) {
    for (const BatchLimits& limits : batchings) {
      SCOPED_TRACE(std::string(c.name) + ", batches of " +
                   std::to_string(limits.max_lines));
      FakeUserStore imported;
      if (c.filled) Fill(imported);
      for (int FakeUserStore::*call : c.import_fails) imported.*call = QIRA_UNUSABLE;
      InMemoryRun expected = RunImportOf(dir, c.lines, imported, limits);
      FakeUserStore read;
      if (c.filled) Fill(read);
      read.*c.dry_run_fails = QIRA_UNUSABLE;
      DryRunStore dry_run(read);
      InMemoryRun checked = RunImportOf(dir, c.lines, dry_run, limits);
      EXPECT_EQ(expected.status != 0, c.stops);
      EXPECT_EQ(checked.status, expected.status);
      EXPECT_EQ(checked.out, expected.out);
      EXPECT_EQ(checked.err, expected.err);
      EXPECT_EQ(read.transactions, 0);
      EXPECT_GE(read.write_access_checks, 1);
      EXPECT_LE(read.write_access_checks, c.checks);
    }
  }
}

// A reader whose lookup of one phone number fails.
class FailingLookup final : public testing::ForwardingStore {
 public:
  FailingLookup(store::UserStore& inner, std::string phone)
      : ForwardingStore(inner), phone_(std::move(phone)) {}
  store::Status FindUser(std::string_view phone, UserRecord* record, bool* found) override {
    if (phone == phone_) return store::Status(store::StatusCode::kIoError, "lookup (test)");
    return inner_.FindUser(phone, record, found);
  }

 private:
  std::string phone_;
};

// A batch that fails undoes the overlay exactly, and the overlay holds the
// keys written, not the keys read.
TEST(DryRunStoreTest, RollbacksLeaveNoTraceAndReadsAreNotKept) {
  FakeUserStore fake;
  Fill(fake);
  FailingLookup read(fake, "5559999");
  DryRunStore store(read);
  UserRecord record;
  std::string owner;
  bool found = false;
  std::vector<store::ChangeOutcome> outcomes;

  const std::vector<store::Change> failing = {
      {store::ChangeKind::kModify, MakeRecord("5550001", "ann")},
      {store::ChangeKind::kDelete, MakeRecord("5551234")},
      {store::ChangeKind::kModify, MakeRecord("5551234", "carl")},
      {store::ChangeKind::kModify, MakeRecord("5550002", "Ann")},
      {store::ChangeKind::kAdd, MakeRecord("5559999", "dan")},
  };
  EXPECT_EQ(store.Apply(failing, {}, &outcomes).code(), store::StatusCode::kIoError);

  ASSERT_TRUE(store.FindUser("5550001", &record, &found).ok());
  EXPECT_FALSE(found);
  ASSERT_TRUE(store.FindAlias("ann", &owner, &found).ok());
  EXPECT_FALSE(found);
  ASSERT_TRUE(store.FindUser("5551234", &record, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_STREQ(record.alias, "bob");
  EXPECT_EQ(std::uint32_t{record.value2}, 20u);  // a copy: the field is packed
  ASSERT_TRUE(store.FindAlias("Bob", &owner, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(owner, "5551234");
  EXPECT_EQ(store.touched_users(), 0u);
  EXPECT_EQ(store.touched_aliases(), 0u);

  // An add undone by its alias taken leaves no trace either.
  const std::vector<store::Change> taken = {{store::ChangeKind::kAdd, MakeRecord("5550003", "BOB")}};
  ASSERT_TRUE(store.Apply(taken, {}, &outcomes).ok());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, store::ChangeResult::kAliasInUse);
  EXPECT_EQ(store.touched_users(), 0u);
  EXPECT_EQ(store.touched_aliases(), 0u);

  // A committed write is kept whole, its spelling and reserved bytes too.
  UserRecord written = MakeRecord("ABC", "", "attr", "", 4294967295u, 1);
  written.reserved2[249] = 0x7f;
  const std::vector<store::Change> kept = {{store::ChangeKind::kModify, written}};
  ASSERT_TRUE(store.Apply(kept, {}, &outcomes).ok());
  ASSERT_TRUE(store.FindUser("abc", &record, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(std::memcmp(&record, &written, sizeof(record)), 0);
  EXPECT_EQ(store.touched_users(), 1u);
  EXPECT_EQ(fake.transactions, 0);
  EXPECT_FALSE(fake.HasUser("abc"));
}

// The keyword, in its place of precedence: after the queries.
TEST(CheckImportTest, KeywordComesAfterTheQueries) {
  struct Case {
    std::vector<const char*> args;
    Mode mode;
  };
  const Case cases[] = {
      {{"-checkimport", "x.csv"}, Mode::kCheckImport},
      {{"/CheckImport", "x.csv"}, Mode::kCheckImport},
      {{"-checkimport", "-existalias", "x.csv"}, Mode::kExistAlias},
      {{"-checkimport", "-exist", "x.csv"}, Mode::kExist},
      {{"-checkimport", "-import", "x.csv"}, Mode::kImport},
      {{"-checkimport"}, Mode::kNone},
      {{"-checkimports", "x.csv"}, Mode::kNone},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"qiractl"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine line = ScanCommandLine(static_cast<int>(argv.size()), argv.data());
    std::string shown;
    for (const char* arg : c.args) shown += std::string(" ") + arg;
    EXPECT_EQ(line.mode, c.mode) << "qiractl" << shown;
  }
}

// ---- -checkimport end to end, beside -import -----------------------------

// Every file under `root` and its bytes, the directories included.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).string();
    files[name] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "<dir>";
  }
  return files;
}

// A program directory with a store and quota files, as a server keeps it.
void MakeProgramDirectory(const TempDir& dir) {
  WriteFile(dir.File("seed.csv"),
            "A,5551234,bob,x,y,10,20\r\nA,5550000,eve\r\nA,5559999\r\nM,5559999,eve\r\n");
  ASSERT_EQ(RunQiractlIn(dir, {"-import", "seed.csv"}).status, 0);
  std::filesystem::create_directory(testing::FsPath(dir.File("REDIZOVOD")));
  for (const char* name : {"5551234-2024.QTA", "5551234-QUOTA.ERR", "abc-2021.QTA",
                           "ABC-2022.QTA", "5550001-2020.QTA"}) {
    WriteFile(dir.File(std::string("REDIZOVOD/") + name), std::string(1464, '\1'));
  }
}

// Copies `from` into a fresh `to`: the same program directory.
// Entry by entry: a recursive copy into an existing directory fails with
// MinGW's C++ library.
void CopyDirectory(const TempDir& from, const TempDir& to) {
  const std::filesystem::path source = testing::FsPath(from.path());
  const std::filesystem::path target = testing::FsPath(to.path());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
    std::filesystem::path copy = target / entry.path().lexically_relative(source);
    if (entry.is_directory()) {
      std::filesystem::create_directories(copy);
    } else {
      std::filesystem::copy_file(entry.path(), copy,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

// Runs `contents` through -checkimport and -import in copies of `base`
// and expects the same output and status, and nothing changed by the dry run.
void ExpectSameAsImport(const TempDir& base, const std::string& contents) {
  TempDir checked;
  TempDir imported;
  CopyDirectory(base, checked);
  CopyDirectory(base, imported);
  WriteFile(checked.File("in.csv"), contents);
  WriteFile(imported.File("in.csv"), contents);
  // The engine rebuilds its shared-memory index when a reader first opens
  // a store after the last writer closed it; any query does so.
  RunQiractlIn(checked, {"-exist", "0"});
  const auto before = Snapshot(checked.path());

  testing::RunResult dry = RunQiractlIn(checked, {"-checkimport", "in.csv"});
  testing::RunResult real = RunQiractlIn(imported, {"-import", "in.csv"});
  EXPECT_EQ(dry.status, real.status) << dry.err;
  EXPECT_EQ(dry.out, real.out);
  EXPECT_EQ(Snapshot(checked.path()), before);
}

TEST(CheckImportTest, PrintsTheImportsResultsAndChangesNothing) {
  TempDir base;
  MakeProgramDirectory(base);
  for (const DependentCase& c : kDependentCases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsImport(base, c.lines);
  }
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("generated file " + std::to_string(seed));
    ExpectSameAsImport(base, testing::GenerateImportFile(seed, 400));
  }
  // More lines than one batch holds.
  std::string many;
  for (int i = 0; i < 2500; ++i) {
    std::string phone = std::to_string(5560000 + i % 1700);
    many += (i % 3 == 2 ? "D," : "M,") + phone + ",a" + std::to_string(i % 50) + "\n";
  }
  ExpectSameAsImport(base, many);
}

// The same with the dry run's keys moved to its temporary database every
// few keys (the test seam's bound), whose file is made and used.
TEST(CheckImportTest, KeysMovedOutOfMemoryPrintTheSameResults) {
#ifdef _WIN32
  GTEST_SKIP() << "the bound is set through env(1)";
#endif
  TempDir base;
  MakeProgramDirectory(base);
  std::string many;
  for (const DependentCase& c : kDependentCases) many += c.lines;
  many += testing::GenerateImportFile(7, 400);
  for (int i = 0; i < 2500; ++i) {
    std::string phone = std::to_string(5560000 + i % 1700);
    many += (i % 3 == 2 ? "D," : i % 5 == 1 ? "A," : "M,") + phone + ",a" +
            std::to_string(i % 50) + (i % 2 ? "x\n" : "X\n");
  }
  TempDir checked;
  TempDir imported;
  CopyDirectory(base, checked);
  CopyDirectory(base, imported);
  WriteFile(checked.File("in.csv"), many);
  WriteFile(imported.File("in.csv"), many);
  RunQiractlIn(checked, {"-exist", "0"});
  const auto before = Snapshot(checked.path());
  const testing::RunResult in_memory = RunQiractlIn(checked, {"-checkimport", "in.csv"});
  const testing::RunResult moved = RunQiractlIn(
      checked, {"-checkimport", "in.csv"},
      {"/usr/bin/env", std::string(kKeysInMemorySeam) + "=3"});
  const testing::RunResult real = RunQiractlIn(imported, {"-import", "in.csv"});
  EXPECT_EQ(moved.status, real.status) << moved.err;
  EXPECT_EQ(moved.out, real.out);
  EXPECT_EQ(moved.err, in_memory.err);
  EXPECT_EQ(in_memory.out, real.out);
  EXPECT_EQ(Snapshot(checked.path()), before);
}

// The fatal lines and statuses of the import, and still no file made.
TEST(CheckImportTest, FailsAsTheImportAndCreatesNothing) {
  struct Case {
    const char* name;
    const char* store_bytes;  // nullptr: no store
    std::vector<std::string> args;
    const char* out;
  };
  const Case cases[] = {
      {"no store", nullptr, {"-checkimport", "in.csv"},
       "A,5550001,OK\r\nM,5550001,OK\r\nD,5550001,OK\r\nD,5550001,FAILED - user does not exist\r\n"},
      {"missing import file", nullptr, {"-checkimport", "none.csv"},
       "Unable to open import file:  none.csv\a\r\n"},
      {"the store as import file", "", {"/CHECKIMPORT", "QIRAUSERS.DB"},
       "Unable to open import file:  QIRAUSERS.DB\a\r\n"},
      {"not a store", "this is not a user store, not even a database file..........",
       {"-checkimport", "in.csv"},
       "A,5550001,FAILED - error updating user file\r\nError opening QIRA user file\a\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir checked;
    TempDir imported;
    for (const TempDir* dir : {&checked, &imported}) {
      WriteFile(dir->File("in.csv"), "A,5550001,ann\r\nM,5550001\r\nD,5550001\r\nD,5550001\r\n");
      if (c.store_bytes != nullptr) WriteFile(dir->File("QIRAUSERS.DB"), c.store_bytes);
    }
    RunQiractlIn(checked, {"-exist", "0"});
    const auto before = Snapshot(checked.path());
    testing::RunResult dry = RunQiractlIn(checked, c.args);
    std::vector<std::string> import_args = c.args;
    import_args[0] = "-import";
    testing::RunResult real = RunQiractlIn(imported, import_args);
    EXPECT_EQ(dry.out, c.out);
    EXPECT_EQ(dry.out, real.out);
    EXPECT_EQ(dry.status, real.status);
    EXPECT_EQ(dry.status, c.out[std::strlen(c.out) - 3] == '\a' ? 255 : 0);
    EXPECT_EQ(Snapshot(checked.path()), before);
  }
}

// Run by a user who may not write the store, the dry run prints exactly
// what that user's import prints, its reasons on standard error and its
// status too, and changes nothing; a user who may write it is not stopped.
TEST(CheckImportTest, AsAUserWhoCannotWriteTheStoreFailsAsTheImport) {
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs root to run as another user";
  const std::string setpriv = "/usr/bin/setpriv";
  if (!testing::Exists(setpriv)) GTEST_SKIP() << "no setpriv";
  const std::vector<std::string> as_user = {setpriv, "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
  struct Case {
    const char* name;
    bool store;         // root's import made the store
    unsigned store_mode;
    unsigned log_mode;  // of its -wal and -shm
    bool user_owns;     // the directory and the store are the user's
    const char* out;    // the first lines of both runs
  };
  const char* const kStoppedAtTheStore =
      "X,(null),FAILED - No phone number specified\r\n"
      "D,5559999,FAILED - error updating user file\r\n"
      "Error opening QIRA user file\a\r\n";
  const Case cases[] = {
      {"store read-only for the user", true, 0644, 0644, false, kStoppedAtTheStore},
      {"store unreadable for the user", true, 0600, 0600, false, kStoppedAtTheStore},
      {"log files read-only for the user", true, 0666, 0644, false, kStoppedAtTheStore},
      // The batch is store trouble as a whole: its first line stops the run.
      {"no store, and a directory the user cannot write", false, 0, 0, false,
       kStoppedAtTheStore},
      {"the user's own store", true, 0644, 0644, true,
       "X,(null),FAILED - No phone number specified\r\n"
       "D,5559999,FAILED - user does not exist\r\n"
       "A,5550001,OK\r\n"
       "M,5551234,OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(testing::ChangeMode(dir.path(), 0755));
    WriteFile(dir.File("seed.csv"), "A,5551234,bob\r\n");
    ASSERT_EQ(RunQiractlIn(dir, {c.store ? "-import" : "-version", "seed.csv"}).status, 0);
    const std::string store = dir.File("QIRAUSERS.DB");
    if (c.store) {
      ASSERT_TRUE(testing::ChangeMode(store, c.store_mode));
      for (const char* suffix : {"-wal", "-shm"}) {
        ASSERT_TRUE(testing::ChangeMode(store + suffix, c.log_mode));
      }
    }
    if (c.user_owns) {
      for (const std::string& path : {dir.path(), store, store + "-wal", store + "-shm"}) {
        ASSERT_TRUE(testing::ChangeOwner(path, 65534, 65534));
      }
    }
    WriteFile(dir.File("in.csv"), "X\r\nD,5559999\r\nA,5550001\r\nM,5551234,ann\r\n");
    ASSERT_TRUE(testing::ChangeMode(dir.File("in.csv"), 0644));
    // The first reader after the last writer rebuilds the log's index.
    RunQiractlIn(dir, {"-exist", "0"}, as_user);
    const auto before = Snapshot(dir.path());

    testing::RunResult dry = RunQiractlIn(dir, {"-checkimport", "in.csv"}, as_user);
    EXPECT_TRUE(Snapshot(dir.path()) == before) << "the dry run changed a file";
    testing::RunResult real = RunQiractlIn(dir, {"-import", "in.csv"}, as_user);
    EXPECT_EQ(dry.out, real.out);
    EXPECT_EQ(dry.err, real.err);
    EXPECT_EQ(dry.status, real.status);
    EXPECT_EQ(dry.out.substr(0, std::strlen(c.out)), c.out);
    EXPECT_EQ(dry.status, c.user_owns ? 0 : 255) << dry.err;
  }
}

// A store without its log files, in a directory anyone may write: another
// user's import would make them, but a dry run makes no file at all. It
// cannot read the store then, and says so as a query would.
TEST(CheckImportTest, AsAnotherUserMakesNoLogFiles) {
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs root to run as another user";
  const std::string setpriv = "/usr/bin/setpriv";
  if (!testing::Exists(setpriv)) GTEST_SKIP() << "no setpriv";
  TempDir dir;
  ASSERT_TRUE(testing::ChangeMode(dir.path(), 0777));
  WriteFile(dir.File("in.csv"), "A,5551234,bob\r\n");
  ASSERT_EQ(RunQiractlIn(dir, {"-import", "in.csv"}).status, 0);
  const std::string store = dir.File("QIRAUSERS.DB");
  for (const char* suffix : {"-wal", "-shm"}) {
    ASSERT_TRUE(std::filesystem::remove(testing::FsPath(store + suffix)));
  }
  ASSERT_TRUE(testing::ChangeMode(store, 0666));
  WriteFile(dir.File("in.csv"), "A,5550001\r\n");
  ASSERT_TRUE(testing::ChangeMode(dir.File("in.csv"), 0644));
  const auto before = Snapshot(dir.path());
  testing::RunResult dry = RunQiractlIn(
      dir, {"-checkimport", "in.csv"},
      {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_TRUE(Snapshot(dir.path()) == before) << "the dry run changed a file";
  EXPECT_EQ(dry.status, 255);
  EXPECT_EQ(dry.out, "A,5550001,FAILED - error updating user file\r\n"
                     "Error opening QIRA user file\a\r\n");
  EXPECT_EQ(dry.err.substr(0, dry.err.find("\r\n")),
            "user store " + store +
                ": cannot read: its log files (-wal, -shm) are missing, and only "
                "the store's owner may create them");
}

// The dry run takes no write lock: with another connection holding it, a
// -checkimport runs to its end (a writer would wait, then fail), sees what
// is committed, and the other connection's transaction still commits.
TEST(CheckImportTest, RunsWhileAnotherConnectionHoldsTheWriteLock) {
  TempDir dir;
  MakeProgramDirectory(dir);
  WriteFile(dir.File("in.csv"), "A,5550001,bob\r\nD,5551234\r\nA,5550001,bob\r\n");
  std::string store = dir.File("QIRAUSERS.DB");
  ASSERT_TRUE(QIRAUseStoreFile(store.c_str()));
  ASSERT_TRUE(QIRABeginTransaction());
  UserRecord pending = MakeRecord("5550001", "zed");
  ASSERT_TRUE(QIRAAddUser(&pending));

  testing::RunResult result = RunQiractlIn(dir, {"-checkimport", "in.csv"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "A,5550001,FAILED - alias already in use by 5551234\r\n"
            "D,5551234,OK\r\n"
            "A,5550001,OK\r\n");
  EXPECT_EQ(result.err, "");

  EXPECT_TRUE(QIRACommitTransaction());
  QIRAUseStoreFile(nullptr);
  EXPECT_EQ(RunQiractlIn(dir, {"-exist", "5550001"}).status, 0);
  EXPECT_EQ(RunQiractlIn(dir, {"-exist", "5551234"}).status, 0);
}

}  // namespace
}  // namespace qira
