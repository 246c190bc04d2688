// Batched imports against the real store give exactly the results of one
// transaction per line: the same result bytes, the same users and aliases,
// the same quota files left, also when a batch's commit fails and its lines
// are run again one by one.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/import_commands.h"
#include "platform/fault_injection.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Everything an import leaves behind, to compare two runs.
struct Outcome {
  int status = 0;
  std::string out;
  std::vector<std::string> err;
  std::string users;    // every record, field by field
  std::string aliases;  // every alias and its owner
  std::vector<std::string> quota_files;
};

std::string Dump(const std::string& store, const char* sql) {
  sqlite3* db = nullptr;
  std::string text;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
          const unsigned char* value = sqlite3_column_text(statement, c);
          text += value != nullptr ? reinterpret_cast<const char*>(value) : "NULL";
          text += '|';
        }
        text += '\n';
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return text;
}

// Runs the import of `contents` in a fresh program directory holding a few
// quota files.
Outcome RunImportIn(const std::string& contents, const BatchLimits& limits,
                    int fail_write_at = 0) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("REDIZOVOD"));
  for (const char* name : {"5550001-2020.QTA", "abc-2021.QTA", "ABC-2022.QTA",
                           "5550002-QUOTA.ERR", "5550003-2019.QTA"}) {
    WriteFile(dir.File(std::string("REDIZOVOD/") + name), "x");
  }
  WriteFile(dir.File("import.csv"), contents);
  std::string store = dir.File("QIRAUSERS.DB");
  QIRAUseStoreFile(store.c_str());
  UserRecord seed = testing::MakeRecord("5550000", "eve");
  QIRAAddUser(&seed);
  QIRAAddAlias("eve", "5550000");
  testing::FakeEnvironment environment(dir.File("qiractl"), 2026);
  testing::CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment, diagnostics);
  Outcome outcome;
  if (fail_write_at > 0) {
    platform::InjectFault(platform::FaultPoint::kStoreWrite, fail_write_at, ENOSPC);
  }
  outcome.out = testing::CaptureOutput([&](std::FILE* out) {
    std::unique_ptr<store::UserStore> user_store = testing::OpenStoreAt(store);
    outcome.status = ImportUsers(dir.File("import.csv").c_str(), *user_store,
                                 quota_files, out, diagnostics, limits);
  });
  platform::ClearFaults();
  QIRAUseStoreFile(nullptr);
  outcome.err = diagnostics.lines;
  outcome.users = Dump(store, "SELECT phone, alias, attr1, attr2, value1, value2, "
                              "hex(reserved1), hex(reserved2) FROM users ORDER BY phone");
  outcome.aliases = Dump(store, "SELECT alias, phone FROM aliases ORDER BY alias");
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("REDIZOVOD"))) {
    outcome.quota_files.push_back(entry.path().filename().string());
  }
  std::sort(outcome.quota_files.begin(), outcome.quota_files.end());
  return outcome;
}

void ExpectSameOutcome(const Outcome& per_line, const Outcome& batched) {
  EXPECT_EQ(batched.status, per_line.status);
  EXPECT_EQ(batched.out, per_line.out);
  EXPECT_EQ(batched.err, per_line.err);
  EXPECT_EQ(batched.users, per_line.users);
  EXPECT_EQ(batched.aliases, per_line.aliases);
  EXPECT_EQ(batched.quota_files, per_line.quota_files);
}

const BatchLimits kPerLine{1, std::chrono::milliseconds(100)};

TEST(ImportEquivalenceTest, BatchesGiveTheResultsOfOneTransactionPerLine) {
  const BatchLimits batchings[] = {{7, std::chrono::milliseconds(100)}, {}};
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string file = testing::GenerateImportFile(seed, 120);
    Outcome per_line = RunImportIn(file, kPerLine);
    EXPECT_EQ(per_line.status, 0);
    for (const BatchLimits& limits : batchings) {
      SCOPED_TRACE("batches of " + std::to_string(limits.max_lines));
      ExpectSameOutcome(per_line, RunImportIn(file, limits));
    }
  }
}

// A full disk while a batch commits: the batch stored nothing, told
// nothing, and its lines run again one by one give the same results.
TEST(ImportEquivalenceTest, BatchWhoseCommitFailsIsRunAgainLineByLine) {
  for (std::uint32_t seed = 11; seed <= 14; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string file = testing::GenerateImportFile(seed, 60);
    Outcome per_line = RunImportIn(file, kPerLine);
    for (int fail_at : {1, 3, 12}) {
      SCOPED_TRACE("write " + std::to_string(fail_at) + " fails");
      ExpectSameOutcome(per_line,
                        RunImportIn(file, {7, std::chrono::milliseconds(100)}, fail_at));
    }
  }
}

}  // namespace
}  // namespace qira
