// Stop signals: the first asks for a stop, a second ends the process; an
// import stopped at exact points (a wrapper around the store delivers the
// signal in the middle of a chosen call) has told exactly what it stored;
// the export, the quota report and the backup leave no part of an output;
// and the built program, sent real signals during a large import.
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/store_backup.h"
#include "forwarding_store.h"
#include "import/dry_run_store.h"
#include "import/import_format.h"
#include "import/import_users.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "quota/quota_files.h"
#include "reports/output_file.h"
#include "reports/quota_report.h"
#include "reports/user_export.h"
#include "store/change_rules.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::Exists;
using testing::MakeRecord;
using testing::ReadFile;
using testing::ScopedStopSignals;
using testing::ScopedStore;
using testing::StopSignal;
using testing::StopSignals;
using testing::TempDir;
using testing::WriteFile;

using Lines = std::vector<std::string>;

// ---- the signals themselves ----------------------------------------------

TEST(StopSignalsTest, TheFirstSignalOnlyAsksForAStop) {
  for (const StopSignal& signal : StopSignals()) {
    SCOPED_TRACE(signal.name);
    {
      ScopedStopSignals catching;
      EXPECT_FALSE(platform::StopRequested());
      testing::SendStopSignal(signal.number);
      EXPECT_TRUE(platform::StopRequested());
    }
    EXPECT_FALSE(platform::StopRequested());  // forgotten with the handlers
  }
}

TEST(StopSignalsTest, ASecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<StopSignal> signals = StopSignals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // The same signal twice, and another one second.
    for (const StopSignal& second : {signals[i], signals[(i + 1) % signals.size()]}) {
      SCOPED_TRACE(std::string(signals[i].name) + " then " + second.name);
      const int first = signals[i].number;
      EXPECT_EXIT(
          {
            platform::CatchStopSignals();
            testing::SendStopSignal(first);
            testing::SendStopSignal(second.number);
            std::exit(0);  // reached only when the second signal was ignored
          },
          [&](int status) { return testing::EndedByStopSignal(status, second.number); },
          "");
    }
  }
}

// A run started with a stop signal ignored (nohup, a shell's background job)
// keeps ignoring it.
TEST(StopSignalsTest, ASignalIgnoredAtTheStartStaysIgnored) {
  for (const StopSignal& signal : StopSignals()) {
    SCOPED_TRACE(signal.name);
    if (!testing::SetStopSignalIgnored(signal.number, true)) {
      GTEST_SKIP() << "a process cannot be started with a stop signal ignored here";
    }
    {
      ScopedStopSignals catching;
      testing::SendStopSignal(signal.number);
      EXPECT_FALSE(platform::StopRequested());
    }
    testing::SendStopSignal(signal.number);  // still ignored once given back
    testing::SetStopSignalIgnored(signal.number, false);
  }
}

// ---- an import stopped at exact points -----------------------------------

// The store calls during which a test delivers a stop signal.
enum class StoreCall { kNone, kBegin, kAddUser, kCommit };

// Where a run gets its stop signal, and how its store behaves.
struct Trigger {
  StoreCall call = StoreCall::kNone;  // kNone: the signal came before the run
  int nth = 0;                        // during the nth call of that kind
  int failing_commit = 0;             // this commit fails, storing nothing
};

// A store that passes every call to another and delivers a stop signal in
// the middle of one chosen call, which then goes on to its end as a call
// does when a signal arrives while it runs. It can make one commit fail as
// a store held locked by another writer does: nothing stored. A user
// stored (inserted or put) is kAddUser.
class SignalingStore final : public testing::ForwardingStore {
 public:
  SignalingStore(store::UserStore& inner, const Trigger& trigger, int signal)
      : ForwardingStore(inner), trigger_(trigger), signal_(signal) {}

  store::Status BeginBatch(std::unique_ptr<store::BatchWriter>* out) override {
    Called(StoreCall::kBegin);
    std::unique_ptr<store::BatchWriter> inner;
    store::Status status = inner_.BeginBatch(&inner);
    if (status.ok()) *out = std::make_unique<Transaction>(*this, std::move(inner));
    return status;
  }

 private:
  class Transaction final : public testing::ForwardingBatch {
   public:
    Transaction(SignalingStore& store, std::unique_ptr<store::BatchWriter> inner)
        : ForwardingBatch(std::move(inner)), store_(store) {}
    store::Status InsertUser(const UserRecord& record, bool* inserted) override {
      store_.Called(StoreCall::kAddUser);
      return overlay_->InsertUser(record, inserted);
    }
    store::Status PutUser(const UserRecord& record) override {
      store_.Called(StoreCall::kAddUser);
      return overlay_->PutUser(record);
    }
    store::Status Commit() override {
      if (store_.Called(StoreCall::kCommit) == store_.trigger_.failing_commit) {
        inner_.reset();  // rolled back: nothing stored
        return store::Status(store::StatusCode::kBusy, "");
      }
      return inner_->Commit();
    }

   private:
    SignalingStore& store_;
  };

  // Counts a call of kind `call`; returns its number among its kind.
  int Called(StoreCall call) {
    int number = ++counts_[static_cast<int>(call)];
    if (call == trigger_.call && number == trigger_.nth) testing::SendStopSignal(signal_);
    return number;
  }

  Trigger trigger_;
  int signal_;
  int counts_[4] = {};
};

// Diagnostics that keep the reports and the summary, in order; the
// summary without its time.
class RunDiagnostics final : public Diagnostics {
 public:
  void Report(const char* line) override { lines.emplace_back(line); }
  void Summary(const char* line) override {
    std::string summary = line;
    lines.push_back(summary.substr(0, summary.rfind(", ")));
  }
  Lines lines;
};

// What an import run told and left.
struct ImportRun {
  int status = 0;
  std::string out;
  Lines err;
  std::string store;  // every user as an export line, then each alias's owner
  bool store_made = false;
  std::string rejects;
};

// Aliases that the lines of kStopFile use.
const char* const kAliases[] = {"ann", "bob", "again", "robert", "carl", "dora"};

// The store as an export shows it, and the owner of every alias.
std::string StoreContents() {
  std::string contents;
  for (const UserRecord& user : testing::AllUsers()) {
    char line[kExportLineCapacity];
    contents.append(line, FormatExportLine(user, line));
  }
  for (const char* alias : kAliases) {
    char owner[QIRA_OWNER_SIZE] = {};
    contents += std::string(alias) + "=" + (QIRAFindAlias(alias, owner) ? owner : "") + "\n";
  }
  return contents;
}

// Runs `contents` through the import (the dry run with `dry_run`) on a
// fresh store, with a rejects file, in batches as `limits` says, the stop
// signals caught and `signal` delivered at `trigger` (none without one).
ImportRun RunImport(const std::string& contents, bool dry_run, const BatchLimits& limits,
                    const Trigger* trigger = nullptr, int signal = 0) {
  ScopedStore scoped;
  const TempDir& dir = scoped.dir();
  std::string path = dir.File("import.csv");
  std::string rejects_path = path + ".rej";
  WriteFile(path, contents);
  testing::FakeEnvironment environment(dir.File("qiractl"), 2026);
  RunDiagnostics diagnostics;
  QuotaFiles quota_files(environment, diagnostics);
  DryRunStore dry_run_store(scoped.store());
  store::UserStore& base =
      dry_run ? static_cast<store::UserStore&>(dry_run_store) : scoped.store();
  SignalingStore store(base, trigger != nullptr ? *trigger : Trigger{}, signal);
  ImportOptions options(limits);
  options.rejects_path = rejects_path.c_str();
  options.delete_quota_files = !dry_run;
  ScopedStopSignals catching;
  if (trigger != nullptr && trigger->call == StoreCall::kNone) {
    testing::SendStopSignal(signal);
  }
  ImportRun run;
  run.out = testing::CaptureOutput([&](std::FILE* out) {
    run.status = ImportUsers(path.c_str(), store, quota_files, out, diagnostics, options);
  });
  run.err = diagnostics.lines;
  run.store_made = Exists(scoped.path());
  run.store = StoreContents();
  run.rejects = ReadFile(rejects_path);
  return run;
}

// Twelve lines: adds, modifies and deletes, lines that fail in the store
// and lines refused before it.
const Lines kStopFile = {
    "A,5550001,ann\r\n",   "A,5550002,bob\n",  "Q,5550003\r\n",       "A,5550001,again\r\n",
    "M,5550002,robert\n",  "D,5550001\r\n",    "A,5550004,robert\n",  "M,5550005\n",
    "X\n",                 "D,5559999\n",      "A,5550006,carl\r\n",  "M,5550006,dora",
};

std::string Join(const Lines& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to && i < lines.size(); ++i) text += lines[i];
  return text;
}

// A run stopped after its first k lines tells and stores exactly what a
// run of those k lines alone does, then names line k+1 as the first not
// applied; the rejects hold the failed lines and then the rest of the file.
// A signal that comes once every line was read leaves a complete run.
TEST(ImportStopTest, WhatIsPrintedIsExactlyWhatIsStored) {
  // Batches never ended by time, so that each call falls where it is meant.
  const BatchLimits per_line{1, std::chrono::hours(1)};
  const BatchLimits batched{10000, std::chrono::hours(1)};
  const BatchLimits fours{4, std::chrono::hours(1)};
  struct Case {
    const char* name;
    BatchLimits limits;
    Trigger trigger;
    std::size_t lines_applied;  // k
    bool completed;
  } cases[] = {
      {"before the first line", batched, {StoreCall::kNone, 0, 0}, 0, false},
      {"while line 2 is applied in a batch", batched, {StoreCall::kAddUser, 2, 0}, 2, false},
      // Users stored: lines 1, 2, 4 (a clash), 5, 7 (undone), 8, 11, 12.
      {"while line 11 is applied alone", per_line, {StoreCall::kAddUser, 7, 0}, 11, false},
      {"during the commit of line 2 alone", per_line, {StoreCall::kCommit, 2, 0}, 2, false},
      {"during the commit of a batch of four", fours, {StoreCall::kCommit, 1, 0}, 4, false},
      {"at the start of the second batch", fours, {StoreCall::kBegin, 2, 0}, 5, false},
      {"while a failed batch is run again line by line", fours,
       {StoreCall::kCommit, 2, 1}, 4, false},
      {"while the last line is applied", batched, {StoreCall::kAddUser, 8, 0}, 12, true},
      {"during the last commit, every line read", batched, {StoreCall::kCommit, 1, 0}, 12,
       true},
  };
  const std::string file = Join(kStopFile, 0, kStopFile.size());
  for (bool dry_run : {false, true}) {
    for (const StopSignal& signal : StopSignals()) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(dry_run ? "dry run, " : "import, ") + signal.name + ", " +
                     c.name);
        ImportRun expected = RunImport(Join(kStopFile, 0, c.lines_applied), dry_run,
                                       c.limits);
        ImportRun run = RunImport(file, dry_run, c.limits, &c.trigger, signal.number);
        EXPECT_EQ(run.out, expected.out);
        EXPECT_EQ(run.store, expected.store);
        EXPECT_EQ(run.store_made, !dry_run && c.lines_applied > 0);
        Lines err = expected.err;
        if (c.completed) {
          EXPECT_EQ(run.status, 0);
          EXPECT_EQ(run.rejects, expected.rejects);
        } else {
          EXPECT_EQ(run.status, -1);
          // The stop comes before the summary, which a terminal shows.
          err.insert(err.end() - 1, "import stopped: line " +
                                        std::to_string(c.lines_applied + 1) +
                                        " and later lines not applied");
          EXPECT_EQ(run.rejects,
                    expected.rejects + Join(kStopFile, c.lines_applied, kStopFile.size()));
        }
        EXPECT_EQ(run.err, err);
      }
    }
  }
}

// Lines too long around the stop: one that was told goes to the rejects as
// it was read, and one not reached goes there whole with the rest of the
// file, in the order of the input.
TEST(ImportStopTest, LinesTooLongAroundTheStopReachTheRejectsWhole) {
  const BatchLimits batched{10000, std::chrono::hours(1)};
  // Longer than a read window and than a block of the rest of the file.
  const std::string long_line = "A,5550009," + std::string(200000, 'x') + "\r\n";
  const Lines file_lines = {"A,5550001,ann\r\n", long_line, "A,5550002,bob\n", long_line,
                            "A,5550003,carl\n"};
  struct Case {
    const char* name;
    Trigger trigger;
    std::size_t lines_applied;
  } cases[] = {
      {"just before a line too long", {StoreCall::kAddUser, 1, 0}, 1},
      {"after a line too long was told", {StoreCall::kAddUser, 2, 0}, 3},
  };
  const std::string file = Join(file_lines, 0, file_lines.size());
  for (bool dry_run : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dry_run ? "dry run, " : "import, ") + c.name);
      const int signal = StopSignals().front().number;
      ImportRun expected = RunImport(Join(file_lines, 0, c.lines_applied), dry_run, batched);
      ImportRun run = RunImport(file, dry_run, batched, &c.trigger, signal);
      EXPECT_EQ(run.status, -1);
      EXPECT_EQ(run.out, expected.out);
      EXPECT_EQ(run.store, expected.store);
      EXPECT_EQ(run.rejects,
                expected.rejects + Join(file_lines, c.lines_applied, file_lines.size()));
      Lines err = expected.err;
      err.insert(err.end() - 1, "import stopped: line " + std::to_string(c.lines_applied + 1) +
                                    " and later lines not applied");
      EXPECT_EQ(run.err, err);
    }
  }
}

// ---- outputs --------------------------------------------------------------

// Three users; a stop signal is delivered when the walk comes to the user
// at `signal_at` (3: after the last one).
class SignalingUsers final : public store::UserStore {
 public:
  SignalingUsers(std::uint32_t signal_at, int signal) : signal_at_(signal_at), signal_(signal) {}

  store::Status FindUser(std::string_view, UserRecord*, bool* found) override {
    *found = false;
    return {};
  }
  store::Status FindAlias(std::string_view, std::string*, bool* found) override {
    *found = false;
    return {};
  }
  store::Status FindUsers(std::span<const std::string_view>, std::span<store::FoundUser>) override {
    return {};
  }
  store::Status BeginBatch(std::unique_ptr<store::BatchWriter>*) override { return Refused(); }
  store::Status CheckWriteAccess(bool) override { return Refused(); }
  store::Status NewWalk(std::unique_ptr<store::UserWalk>* out) override {
    *out = std::make_unique<Walk>(signal_at_, signal_);
    return {};
  }
  store::Status BackUp(const char*, bool (*)(), bool*) override { return Refused(); }
  store::Status Restore(const char*, bool (*)(), std::uint64_t*, std::string*) override {
    return Refused();
  }
  store::Status Check(const store::ProblemSink&, bool*) override { return Refused(); }
  store::Status CheckIdentity() override { return {}; }
  bool AfterImport() override { return true; }
  std::vector<std::string> LocalFiles() const override { return {}; }

 private:
  static store::Status Refused() { return store::Status(store::StatusCode::kRefused, ""); }

  class Walk final : public store::UserWalk {
   public:
    Walk(std::uint32_t signal_at, int signal) : signal_at_(signal_at), signal_(signal) {
      Arrive();
    }
    bool Valid() const override { return at_ < 3; }
    const UserRecord& record() const override { return record_; }
    void Next() override {
      ++at_;
      Arrive();
    }
    void Rewind() override {
      at_ = 0;
      Arrive();
    }
    store::Status status() const override { return {}; }
    store::Status Count(std::uint64_t* count) override {
      *count = 3;
      return {};
    }

   private:
    void Arrive() {
      if (at_ == signal_at_) testing::SendStopSignal(signal_);
      if (at_ < 3) record_ = MakeRecord(("555000" + std::to_string(at_)).c_str());
    }
    std::uint32_t signal_at_;
    int signal_;
    std::uint32_t at_ = 0;
    UserRecord record_{};
  };

  std::uint32_t signal_at_;
  int signal_;
};

bool WritePhone(const UserRecord& user, OutputFile& output, void*) {
  output.Print("%s\r\n", user.phone);
  return output.ok();
}

// A stop signal at any point of the walk, the last user included, leaves
// no output file, new or replaced, and never a success.
TEST(OutputStopTest, AStoppedWalkLeavesNoPartOfItsOutput) {
  const int signal = StopSignals().front().number;
  TempDir dir;
  testing::FakeEnvironment environment(dir.File("qiractl"), 2026);
  const std::string quota_directory = dir.File(kQuotaDirectoryName);
  struct Mode {
    const char* activity;
    bool quota_report;
  } modes[] = {{"export", false}, {"quota report", true}};
  for (const Mode& mode : modes) {
    for (std::uint32_t signal_at : {0u, 1u, 3u}) {
      for (bool existing : {false, true}) {
        SCOPED_TRACE(std::string(mode.activity) + ", signal at user " +
                     std::to_string(signal_at) + (existing ? ", existing file" : ""));
        std::string path = dir.File("out.txt");
        if (existing) WriteFile(path, "an older output\r\n");
        SignalingUsers users(signal_at, signal);
        testing::CollectedDiagnostics diagnostics;
        QuotaFiles quota_files(environment, diagnostics);
        ScopedStopSignals catching;
        int status = 0;
        std::string printed = testing::CaptureOutput([&](std::FILE* console) {
          status = mode.quota_report
                       ? WriteQuotaReport(path.c_str(), quota_directory.c_str(),
                                          quota_files, users, diagnostics, console)
                       : WriteUserReport(path.c_str(), quota_directory.c_str(), users,
                                         WritePhone, nullptr, diagnostics, console);
        });
        EXPECT_EQ(status, -1);
        EXPECT_EQ(printed, "");
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(diagnostics.lines,
                  Lines{std::string(mode.activity) + " stopped: " + path + " removed"});
      }
    }
  }
}

// An output that is not a regular file cannot be taken back: it is named
// incomplete.
TEST(OutputStopTest, AnOutputThatIsNoFileIsNamedIncomplete) {
  const std::string device = testing::CharacterDevices().front();
  SignalingUsers users(1, StopSignals().front().number);
  testing::CollectedDiagnostics diagnostics;
  ScopedStopSignals catching;
  int status = 0;
  std::string printed = testing::CaptureOutput([&](std::FILE* console) {
    status = WriteUserReport(device.c_str(), nullptr, users, WritePhone, nullptr, diagnostics,
                             console);
  });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(diagnostics.lines, Lines{"export stopped: " + device + " incomplete"});
}

// The copy is one step: a stop signal that came before it was put in place
// deletes it, and an earlier file of that name is left as it was.
TEST(OutputStopTest, AStoppedBackupLeavesNoCopy) {
  ScopedStore store;
  UserRecord user = MakeRecord("5551234", "bob");
  ASSERT_TRUE(QIRAAddUser(&user));
  std::string path = store.dir().File("copy.db");
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "new file");
    if (existing) WriteFile(path, "an earlier backup");
    testing::CollectedDiagnostics diagnostics;
    ScopedStopSignals catching;
    testing::SendStopSignal(StopSignals().front().number);
    int status = 0;
    std::string printed = testing::CaptureOutput(
        [&](std::FILE* console) {
          status = BackUpStore(path.c_str(), nullptr, store.store(), diagnostics, console);
        });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(printed, "");
    if (existing) {
      EXPECT_EQ(ReadFile(path), "an earlier backup");
    } else {
      EXPECT_FALSE(Exists(path));
    }
    EXPECT_EQ(diagnostics.lines, Lines{"backup stopped: " + path + " left as it was"});
    // No part of the copy is left beside it.
    for (const auto& entry :
         std::filesystem::directory_iterator(testing::FsPath(store.dir().path()))) {
      const std::string name = entry.path().filename().string();
      EXPECT_NE(name.rfind("copy.db.new-", 0), 0u) << name;
    }
  }
}

// A stop asked for before the run opens its output changes nothing of the
// refusal: the store and a file in the quota directory are never written,
// emptied or removed, and no stop line is given for an output never opened.
TEST(OutputStopTest, AStoppedRunNeverTouchesAnInput) {
  ScopedStore store;
  UserRecord user = MakeRecord("5551234", "bob");
  ASSERT_TRUE(QIRAAddUser(&user));
  const std::string quota_directory = store.dir().File(kQuotaDirectoryName);
  ASSERT_TRUE(platform::MakeDirectory(quota_directory.c_str()));
  const std::string quota_file = store.dir().File(std::string(kQuotaDirectoryName) +
                                                  "/5551234-2026.QTA");
  WriteFile(quota_file, "counters");
  const std::string store_bytes = ReadFile(store.path());
  struct Case {
    const char* mode;
    std::string output;
    const char* reason;
  } cases[] = {
      {"export", store.path(), "is the store"},
      {"export", quota_file, "is in the quota directory"},
      {"backup", store.path(), "is the store"},
      {"backup", quota_file, "is in the quota directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " to " + c.output);
    testing::CollectedDiagnostics diagnostics;
    ScopedStopSignals catching;
    testing::SendStopSignal(StopSignals().front().number);
    int status = 0;
    std::string printed = testing::CaptureOutput([&](std::FILE* console) {
      status = std::string(c.mode) == "export"
                   ? ExportUsers(c.output.c_str(), quota_directory.c_str(), store.store(),
                                 diagnostics, console)
                   : BackUpStore(c.output.c_str(), quota_directory.c_str(), store.store(),
                                 diagnostics, console);
    });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(printed, "Unable to open export file:  " + c.output + "\a\r\n");
    EXPECT_EQ(diagnostics.lines, Lines{c.output + ": " + c.reason});
    EXPECT_EQ(ReadFile(store.path()), store_bytes);
    EXPECT_EQ(ReadFile(quota_file), "counters");
  }
}

// A stopped run's output that has come to name one of the run's inputs
// since it was opened is left in place and named incomplete.
TEST(OutputStopTest, AStoppedOutputThatIsAnInputIsNeverRemoved) {
  TempDir dir;
  const std::string path = dir.File("store");
  WriteFile(path, "the store");
  platform::ProtectedFiles inputs;
  inputs.AddPath(path, "is the store");
  testing::CollectedDiagnostics diagnostics;
  DiscardStoppedOutput("export", path.c_str(), inputs, diagnostics);
  EXPECT_EQ(ReadFile(path), "the store");
  EXPECT_EQ(diagnostics.lines, Lines{"export stopped: " + path + " incomplete"});
}

// ---- the built program, sent real signals ---------------------------------

// The users of the store in `dir`, by phone number; none without a store.
Lines StoredPhones(const TempDir& dir) {
  Lines phones;
  if (!Exists(dir.File("QIRAUSERS.DB"))) return phones;
  QIRAUseStoreFile(dir.File("QIRAUSERS.DB").c_str());
  for (const UserRecord& user : testing::AllUsers()) phones.emplace_back(user.phone);
  QIRAUseStoreFile(nullptr);
  return phones;
}

// A large import stopped by a real signal once its first results are out:
// every result printed is stored, nothing else is, the stop names the
// first line not applied, and the rejects hold everything still to do.
TEST(StopSignalEndToEndTest, AStoppedImportToldExactlyWhatItStored) {
  SKIP_WITHOUT(kSignalsToPrograms);
  constexpr int kLines = 200000;
  Lines lines;
  Lines results;
  for (int i = 0; i < kLines; ++i) {
    std::string phone = std::to_string(5000000 + i);
    // One line in a thousand is refused.
    bool refused = i % 1000 == 999;
    lines.push_back((refused ? "Q," : "A,") + phone + ",alias" + std::to_string(i) + "\n");
    results.push_back(refused ? "Q," + phone + ",FAILED - Unknown command\r\n"
                              : "A," + phone + ",OK\r\n");
  }
  const std::string file = Join(lines, 0, lines.size());
  const char* const modes[] = {"-importrejects", "-import", "-checkimport"};
  const std::vector<StopSignal> signals = StopSignals();
  for (std::size_t m = 0; m < std::size(modes); ++m) {
    const StopSignal& signal = signals[m % signals.size()];
    SCOPED_TRACE(std::string(modes[m]) + ", " + signal.name);
    TempDir dir;
    WriteFile(dir.File("users.csv"), file);
    testing::RunResult result = testing::RunQiractlAndSignal(
        dir, {modes[m], "users.csv"}, {signal.number}, testing::SignalMoment::kFirstOutput);
    EXPECT_EQ(result.status, 255);
    std::size_t told = 0;
    for (std::size_t at = 0; (at = result.out.find("\r\n", at)) != std::string::npos; at += 2) {
      ++told;
    }
    ASSERT_GT(told, 0u);
    ASSERT_LT(told, lines.size());
    EXPECT_EQ(result.out, Join(results, 0, told));
    EXPECT_EQ(result.err, "import stopped: line " + std::to_string(told + 1) +
                              " and later lines not applied\r\n");
    Lines stored;
    std::string rejects;
    for (std::size_t i = 0; i < told; ++i) {
      if (lines[i][0] == 'Q') {
        rejects += lines[i];
      } else {
        stored.push_back(std::to_string(5000000 + i));
      }
    }
    if (std::string(modes[m]) == "-checkimport") stored.clear();
    EXPECT_EQ(StoredPhones(dir), stored);
    if (std::string(modes[m]) == "-importrejects") {
      EXPECT_EQ(ReadFile(dir.File("users.csv.rej")),
                rejects + Join(lines, told, lines.size()));
    }
  }
}

// A second signal ends the run at once, even while it waits for the store
// (held locked here by another writer): nothing printed, nothing stored,
// and the status of a process that the signal ended.
TEST(StopSignalEndToEndTest, ASecondSignalEndsTheImportAtOnce) {
  SKIP_WITHOUT(kSignalsToPrograms);
  const std::vector<StopSignal> signals = StopSignals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    for (const StopSignal& second : {signals[i], signals[(i + 1) % signals.size()]}) {
      SCOPED_TRACE(std::string(signals[i].name) + " then " + second.name);
      TempDir dir;
      std::string store = dir.File("QIRAUSERS.DB");
      ASSERT_TRUE(QIRAUseStoreFile(store.c_str()));
      UserRecord user = MakeRecord("5551234");
      ASSERT_TRUE(QIRAAddUser(&user));
      QIRAUseStoreFile(nullptr);
      WriteFile(dir.File("users.csv"), "A,5550001\nA,5550002\n");
      sqlite3* writer = nullptr;
      ASSERT_EQ(sqlite3_open(store.c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      testing::RunResult result = testing::RunQiractlAndSignal(
          dir, {"-import", "users.csv"}, {signals[i].number, second.number},
          testing::SignalMoment::kStoreOpen);
      sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(writer);
      EXPECT_EQ(result.status, 128 + second.number);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(StoredPhones(dir), Lines{"5551234"});
    }
  }
}

}  // namespace
}  // namespace qira
