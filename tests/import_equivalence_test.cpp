// Batched imports give exactly the results of one transaction per line: the
// same result bytes, the same users and aliases, the same quota files left,
// also when a batch's commit fails and its lines are run again one by one.
// Written against the store interface, for every engine of store_engines.h.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_store.h"
#include "import/import_users.h"
#include "platform/fault_injection.h"
#include "platform/text.h"
#include "store/change_rules.h"
#include "store_engines.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::Engine;
using testing::TempDir;
using testing::WriteFile;

// Everything an import leaves behind, to compare two runs.
struct Outcome {
  int status = 0;
  std::string out;
  std::vector<std::string> err;
  std::string users;    // every record, field by field
  std::string aliases;  // every alias the file names, and its owner
  std::vector<std::string> quota_files;
};

// A store that passes every call to another, and fails the commit of its
// `fail_commit`th transaction as a store held locked by another writer
// does: nothing stored.
class FailingCommitStore final : public testing::ForwardingStore {
 public:
  FailingCommitStore(store::UserStore& inner, int fail_commit)
      : ForwardingStore(inner), fail_commit_(fail_commit) {}

  store::Status BeginBatch(std::unique_ptr<store::BatchWriter>* out) override {
    std::unique_ptr<store::BatchWriter> inner;
    store::Status status = inner_.BeginBatch(&inner);
    if (status.ok()) {
      *out = std::make_unique<Transaction>(std::move(inner), ++transactions_ == fail_commit_);
    }
    return status;
  }

 private:
  class Transaction final : public testing::ForwardingBatch {
   public:
    Transaction(std::unique_ptr<store::BatchWriter> inner, bool fails)
        : ForwardingBatch(std::move(inner)), fails_(fails) {}
    store::Status Commit() override {
      if (!fails_) return inner_->Commit();
      inner_.reset();  // rolled back
      return store::Status(store::StatusCode::kBusy, "user store: locked (test)");
    }

   private:
    bool fails_;
  };

  int fail_commit_;
  int transactions_ = 0;
};

// Every user of `users`, field by field, in the order of a walk.
std::string DumpUsers(store::UserStore& users) {
  std::string text;
  std::unique_ptr<store::UserWalk> walk;
  if (!users.NewWalk(&walk).ok()) return "(walk failed)";
  for (; walk->Valid(); walk->Next()) {
    const UserRecord& user = walk->record();
    text += std::string(user.phone) + '|' + user.alias + '|' + user.attr1 + '|' + user.attr2 +
            '|' + std::to_string(user.value1) + '|' + std::to_string(user.value2) + '|' +
            std::string(reinterpret_cast<const char*>(user.reserved1), sizeof(user.reserved1)) +
            std::string(reinterpret_cast<const char*>(user.reserved2), sizeof(user.reserved2)) +
            '\n';
  }
  if (!walk->status().ok()) text += "(walk failed)";
  return text;
}

// The owner of every alias that `contents` could name: each of its words.
std::string DumpAliases(store::UserStore& users, const std::string& contents) {
  std::set<std::string> words{"eve"};
  std::string word;
  for (char c : contents + "\n") {
    if (c == ',' || c == '"' || c == '\r' || c == '\n' || c == ' ') {
      if (!word.empty() && word.size() <= 50) words.insert(platform::FoldedKey(word));
      word.clear();
    } else {
      word += c;
    }
  }
  std::string text;
  for (const std::string& alias : words) {
    std::string owner;
    bool found = false;
    if (!users.FindAlias(alias, &owner, &found).ok()) return "(lookup failed)";
    if (found) text += alias + '=' + owner + '\n';
  }
  return text;
}

// Runs the import of `contents` on a fresh store of `engine` in a program
// directory holding a few quota files.
Outcome RunImportIn(const Engine& engine, const std::string& contents,
                    const BatchLimits& limits, int fail_commit = 0, int fail_write_at = 0) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("REDIZOVOD"));
  for (const char* name : {"5550001-2020.QTA", "abc-2021.QTA", "ABC-2022.QTA",
                           "5550002-QUOTA.ERR", "5550003-2019.QTA"}) {
    WriteFile(dir.File(std::string("REDIZOVOD/") + name), "x");
  }
  WriteFile(dir.File("import.csv"), contents);
  std::unique_ptr<store::UserStore> users = engine.open(dir);
  const store::Change seed{store::ChangeKind::kAdd, testing::MakeRecord("5550000", "eve")};
  std::vector<store::ChangeOutcome> outcomes;
  EXPECT_TRUE(users->Apply({&seed, 1}, {}, &outcomes).ok());
  FailingCommitStore store(*users, fail_commit);
  testing::FakeEnvironment environment(dir.File("qiractl"), 2026);
  testing::CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment, diagnostics);
  Outcome outcome;
  if (fail_write_at > 0) {
    platform::InjectFault(platform::FaultPoint::kStoreWrite, fail_write_at, ENOSPC);
  }
  outcome.out = testing::CaptureOutput([&](std::FILE* out) {
    outcome.status = ImportUsers(dir.File("import.csv").c_str(), store, quota_files, out,
                                 diagnostics, limits);
  });
  platform::ClearFaults();
  outcome.err = diagnostics.lines;
  // What the store holds, as another opening of it sees it.
  std::unique_ptr<store::UserStore> later = engine.keeps ? engine.open(dir) : nullptr;
  store::UserStore& seen = later ? *later : *users;
  outcome.users = DumpUsers(seen);
  outcome.aliases = DumpAliases(seen, contents);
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

class ImportEquivalenceTest : public ::testing::TestWithParam<Engine> {};

TEST_P(ImportEquivalenceTest, BatchesGiveTheResultsOfOneTransactionPerLine) {
  const BatchLimits batchings[] = {{7, std::chrono::milliseconds(100)}, {}};
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string file = testing::GenerateImportFile(seed, 120);
    Outcome per_line = RunImportIn(GetParam(), file, kPerLine);
    EXPECT_EQ(per_line.status, 0);
    for (const BatchLimits& limits : batchings) {
      SCOPED_TRACE("batches of " + std::to_string(limits.max_lines));
      ExpectSameOutcome(per_line, RunImportIn(GetParam(), file, limits));
    }
  }
}

// A batch whose commit fails and stores nothing told nothing, and its
// lines run again one by one give the same results.
TEST_P(ImportEquivalenceTest, BatchWhoseCommitFailsIsRunAgainLineByLine) {
  for (std::uint32_t seed = 11; seed <= 14; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string file = testing::GenerateImportFile(seed, 60);
    Outcome per_line = RunImportIn(GetParam(), file, kPerLine);
    for (int fail_commit : {1, 2, 5}) {
      SCOPED_TRACE("commit " + std::to_string(fail_commit) + " fails");
      ExpectSameOutcome(per_line, RunImportIn(GetParam(), file,
                                              {7, std::chrono::milliseconds(100)}, fail_commit));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ImportEquivalenceTest,
                         ::testing::ValuesIn(testing::StoreEngines()), testing::EngineName);

// The SQLite engine on a disk that is full while a batch is written: the
// batch stored nothing, told nothing, and its lines run again one by one
// give the same results.
TEST(SqliteImportEquivalenceTest, BatchWrittenOnAFullDiskIsRunAgainLineByLine) {
  const Engine sqlite = testing::StoreEngines()[1];
  for (std::uint32_t seed = 11; seed <= 14; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string file = testing::GenerateImportFile(seed, 60);
    Outcome per_line = RunImportIn(sqlite, file, kPerLine);
    for (int fail_at : {1, 3, 12}) {
      SCOPED_TRACE("write " + std::to_string(fail_at) + " fails");
      ExpectSameOutcome(per_line,
                        RunImportIn(sqlite, file, {7, std::chrono::milliseconds(100)}, 0, fail_at));
    }
  }
}

}  // namespace
}  // namespace qira
