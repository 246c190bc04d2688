/*
 * Tests the import of user lines at two levels. Single lines are parsed with ParseImportLine and
 * applied with ApplyImportLine against a FakeUserStore, whose fail_* fields make chosen store
 * calls fail. Whole files go through ImportUsers with a FakeEnvironment, QuotaFiles and collected
 * diagnostics. The checks cover the result lines written to the output stream, each line's
 * ImportOutcome, what the store holds afterwards, transaction and commit counts, standard error,
 * the quota files a delete removes and the rejects file. Most file runs are compared between one
 * transaction per line (kPerLine) and the default limits (kBatched); some use a real scoped store,
 * bare or under a DryRunStore.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_user_store.h"
#include "import/dry_run_store.h"
#include "import/import_commands.h"
#include "import/import_users.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::Exists;
using testing::FakeEnvironment;
using testing::FakeUserStore;
using testing::MakeRecord;
using testing::TempDir;
using testing::WriteFile;

// Parses and applies one line; returns its result line.
struct Applied {
  // The result line exactly as ApplyImportLine wrote it, CR LF included.
  std::string line;
  // Whether the line changed the store, deleted a user, changed nothing or failed in the store.
  ImportOutcome outcome;
};

// Copies `text` into a NUL-terminated buffer because ParseImportLine takes a char pointer, applies
// the parsed request to `store`, and returns the text and outcome the LineResult was given.
Applied Apply(const std::string& text, store::UserStore& store) {
  std::vector<char> line(text.begin(), text.end());
  // Without the terminator the parser would read past the copied characters.
  line.push_back('\0');
  ImportRequest request = ParseImportLine(line.data());
  auto result = std::make_unique<LineResult>();
  ApplyImportLine(request, store, result.get());
  return {result->text, result->outcome};
}

// An A line gives phone, alias, two attributes and two values; memcmp compares every byte of the
// stored record with MakeRecord's, so any unused part of the record must match too.
TEST(ApplyImportLineTest, AddsUserAndAlias) {
  FakeUserStore store;
  Applied applied = Apply("A,5551234,bob,x,y,10,20", store);
  EXPECT_EQ(applied.line, "A,5551234,OK\r\n");
  EXPECT_EQ(applied.outcome, ImportOutcome::kChanged);
  UserRecord expected = MakeRecord("5551234", "bob", "x", "y", 10, 20);
  ASSERT_TRUE(store.HasUser("5551234"));
  EXPECT_EQ(std::memcmp(&store.users["5551234"], &expected, sizeof(expected)), 0);
  EXPECT_EQ(store.Owner("bob"), "5551234");
}

TEST(ApplyImportLineTest, AddRefusesTakenPhoneOrAlias) {
  FakeUserStore store;
  store.PutLinked(MakeRecord("5551234", "bob"));
  // carol now belongs to 5557777 although no user has that phone, which sets up the last add
  // below.
  store.Link("carol", "5557777");  // linked to a phone with no user yet

  EXPECT_EQ(Apply("A,5551234,bob", store).line,
            "A,5551234,FAILED - user already exists\r\n");
  // BOB finds the alias bob, so alias matching ignores case here, and the message names the phone
  // that owns it.
  EXPECT_EQ(Apply("A,5559999,BOB", store).line,
            "A,5559999,FAILED - alias already in use by 5551234\r\n");
  EXPECT_FALSE(store.HasUser("5559999"));
  // An alias that already belongs to this phone number does not block.
  EXPECT_EQ(Apply("A,5557777,Carol", store).line, "A,5557777,OK\r\n");
}

// When the user cannot be stored, the alias is not linked either and the line counts as a store
// failure.
TEST(ApplyImportLineTest, AddThatCannotBeStoredLinksNoAlias) {
  FakeUserStore store;
  store.fail_add_user = QIRA_REFUSED;
  Applied applied = Apply("A,5551234,bob", store);
  EXPECT_EQ(applied.line, "A,5551234,FAILED - error updating user file\r\n");
  EXPECT_EQ(applied.outcome, ImportOutcome::kStoreFailed);
  EXPECT_EQ(store.Owner("bob"), "");
}

// An M line replaces the whole record, so fields it leaves out take MakeRecord's defaults, and the
// phone's old alias is unlinked for the new one.
TEST(ApplyImportLineTest, ModifyReplacesRecordAndMovesAlias) {
  FakeUserStore store;
  store.Put(MakeRecord("5551234", "bob", "old", "old", 5, 6));
  store.Link("bob", "5551234");
  Applied applied = Apply("M,5551234,robert", store);
  EXPECT_EQ(applied.line, "M,5551234,OK\r\n");
  EXPECT_EQ(applied.outcome, ImportOutcome::kChanged);
  UserRecord expected = MakeRecord("5551234", "robert");  // omitted values are gone
  EXPECT_EQ(std::memcmp(&store.users["5551234"], &expected, sizeof(expected)), 0);
  EXPECT_EQ(store.Owner("bob"), "");
  EXPECT_EQ(store.Owner("robert"), "5551234");

  // M on a phone with no user adds it, with the same OK line as an add.
  EXPECT_EQ(Apply("M,5550000,x", store).line, "M,5550000,OK\r\n");  // adds
  EXPECT_TRUE(store.HasUser("5550000"));
}

// The refused store call leaves the old alias on its phone and links no new one.
TEST(ApplyImportLineTest, ModifyKeepsAliasWhenStoreFails) {
  FakeUserStore store;
  store.PutLinked(MakeRecord("5551234", "bob"));
  store.fail_add_user = QIRA_REFUSED;
  Applied applied = Apply("M,5551234,robert", store);
  EXPECT_EQ(applied.line, "M,5551234,FAILED - error updating user file\r\n");
  EXPECT_EQ(applied.outcome, ImportOutcome::kStoreFailed);
  EXPECT_EQ(store.Owner("bob"), "5551234");
  EXPECT_EQ(store.Owner("robert"), "");
}

// Both aliases were moved to 5553333 after being given to these users, so they must survive: M and
// D unlink an alias only while it still names their own phone.
TEST(ApplyImportLineTest, ModifyAndDeleteLeaveAnAliasThatMovedToAnotherUser) {
  FakeUserStore store;
  store.Put(MakeRecord("5551111", "bob"));
  store.Put(MakeRecord("5552222", "ann"));
  store.Link("bob", "5553333");  // bob was moved to another user since
  store.Link("ann", "5553333");
  EXPECT_EQ(Apply("M,5551111,robert", store).line, "M,5551111,OK\r\n");
  EXPECT_EQ(Apply("D,5552222", store).line, "D,5552222,OK\r\n");
  EXPECT_EQ(store.Owner("bob"), "5553333");
  EXPECT_EQ(store.Owner("ann"), "5553333");
}

// Fields after the phone are ignored on a D line; deleting a phone with no user changes nothing
// and is kUnchanged, not a store failure.
TEST(ApplyImportLineTest, DeletesUserAndOwnAlias) {
  FakeUserStore store;
  store.PutLinked(MakeRecord("5551234", "bob"));
  Applied applied = Apply("D,5551234,ignored,fields", store);
  EXPECT_EQ(applied.line, "D,5551234,OK\r\n");
  EXPECT_EQ(applied.outcome, ImportOutcome::kUserDeleted);
  EXPECT_FALSE(store.HasUser("5551234"));
  EXPECT_EQ(store.Owner("bob"), "");

  applied = Apply("D,5550001", store);
  EXPECT_EQ(applied.line, "D,5550001,FAILED - user does not exist\r\n");
  EXPECT_EQ(applied.outcome, ImportOutcome::kUnchanged);
}

TEST(ApplyImportLineTest, DeleteThatFailsKeepsTheAlias) {
  FakeUserStore store;
  store.PutLinked(MakeRecord("5551234", "bob"));
  store.fail_delete_user = QIRA_REFUSED;
  Applied applied = Apply("D,5551234", store);
  EXPECT_EQ(applied.line, "D,5551234,FAILED - error updating user file\r\n");
  EXPECT_EQ(applied.outcome, ImportOutcome::kStoreFailed);
  EXPECT_EQ(store.Owner("bob"), "5551234");
}

// Each case is refused by the parser alone, in this order: no phone first (so "X" and the empty
// line say so, shown as "(null)"), then an unknown command (lower case included), then lengths,
// then value ranges. 4294967296 is one past 4294967295, the largest value accepted below, and the
// last case shows the alias length is checked before value2's range.
TEST(ApplyImportLineTest, RefusesLinesBeforeAskingTheStore) {
  const std::string fifty(50, 'p');
  const std::string fifty_one(51, 'p');
  struct Case {
    std::string line;
    std::string result;
  } cases[] = {
      {"X", "X,(null),FAILED - No phone number specified\r\n"},
      {"", ",(null),FAILED - No phone number specified\r\n"},
      {"A,,bob", "A,(null),FAILED - No phone number specified\r\n"},
      {"Q,5551234", "Q,5551234,FAILED - Unknown command\r\n"},
      {"a,5551234", "a,5551234,FAILED - Unknown command\r\n"},
      {",5551234", ",5551234,FAILED - Unknown command\r\n"},
      {"A," + fifty_one + ",bob", "A," + fifty_one +
                                      ",FAILED - phone number longer than 50 characters\r\n"},
      {"A,1," + fifty_one + "," + fifty_one, "A,1,FAILED - alias longer than 50 characters\r\n"},
      {"M,1,," + fifty_one, "M,1,FAILED - attr1 longer than 50 characters\r\n"},
      {"M,1,,,\"" + fifty_one + "\"", "M,1,FAILED - attr2 longer than 50 characters\r\n"},
      {"D," + fifty_one, "D," + fifty_one +
                             ",FAILED - phone number longer than 50 characters\r\n"},
      {"A,1,,,,4294967296,0", "A,1,FAILED - value1 out of range\r\n"},
      {"M,1,,,,1,99999999999", "M,1,FAILED - value2 out of range\r\n"},
      {"M,1," + fifty_one + ",,,99999999999", "M,1,FAILED - alias longer than 50 characters\r\n"},
  };
  for (const Case& c : cases) {
    FakeUserStore store;
    // Every store call would fail here, so any line that reached the store would get a store error
    // instead of the expected refusal.
    store.fail_add_user = store.fail_delete_user = QIRA_IOERR;  // never reached
    Applied applied = Apply(c.line, store);
    EXPECT_EQ(applied.line, c.result) << c.line;
    EXPECT_EQ(applied.outcome, ImportOutcome::kUnchanged) << c.line;
  }
  // Fifty characters fit, and "Add" is an add: only the first character counts.
  FakeUserStore store;
  // Four fields of exactly 50 characters and two values of 4294967295 all fit; the result line
  // echoes just "A", the one character read as the command.
  EXPECT_EQ(Apply("Add," + fifty + "," + fifty + "," + fifty + "," + fifty +
                      ",4294967295,4294967295",
                  store).line,
            "A," + fifty + ",OK\r\n");
}

// Runs the import of a file holding `contents`, with the program (and so
// the quota directory) in `program_dir`.
struct ImportRun {
  // The int ImportUsers returned: 0 on the successful runs below, -1 on the failed ones.
  int status;
  std::string out;
  // Each entry is one diagnostic line, without its line end.
  std::vector<std::string> err;  // the lines for standard error
};

// One transaction per line, and the batches of a normal run.
const BatchLimits kPerLine{1, std::chrono::milliseconds(100)};
const BatchLimits kBatched{};

// Writes `contents` to import.csv in `program_dir` and runs ImportUsers with the program placed at
// program_dir/qiractl in `year`, so the quota files are looked for there. The output is captured
// as a string and the diagnostics are returned as lines.
ImportRun RunImport(const TempDir& program_dir, const std::string& contents,
                    store::UserStore& store, int year = 2026,
                    const BatchLimits& limits = kBatched) {
  std::string path = program_dir.File("import.csv");
  WriteFile(path, contents);
  FakeEnvironment environment(program_dir.File("qiractl"), year);
  testing::CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment, diagnostics);
  // Value-initialised so status starts at 0 before ImportUsers sets it.
  ImportRun run{};
  run.out = testing::CaptureOutput([&](std::FILE* out) {
    run.status =
        ImportUsers(path.c_str(), store, quota_files, out, diagnostics, limits);
  });
  run.err = diagnostics.lines;
  return run;
}

TEST(ImportUsersTest, OneTransactionAndOneResultLinePerLine) {
  TempDir dir;
  // CR LF, lone LF and lone CR all end a line, and the empty line between two CR LFs is a line
  // too: six lines, six results.
  const std::string file = "A,1,a\r\nX\nM,2,b\rD,3\r\n\r\nA,1\r\n";
  const std::string results =
      "A,1,OK\r\n"
      "X,(null),FAILED - No phone number specified\r\n"
      "M,2,OK\r\n"
      "D,3,FAILED - user does not exist\r\n"
      ",(null),FAILED - No phone number specified\r\n"
      "A,1,FAILED - user already exists\r\n";
  FakeUserStore store;
  ImportRun run = RunImport(dir, file, store, 2026, kPerLine);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, results);
  // X and the empty line are refused by the parser, leaving 4 transactions; only the A,1 and M,2
  // lines change the store, matching the 2 commits.
  EXPECT_EQ(store.transactions, 4);  // lines refused before the store have none
  EXPECT_EQ(store.commits, 2);

  FakeUserStore batched;
  run = RunImport(dir, file, batched);
  EXPECT_EQ(run.out, results);
  // With the default limits, all six lines fit in one transaction and one commit, with the same
  // results.
  EXPECT_EQ(batched.transactions, 1);
  EXPECT_EQ(batched.commits, 1);
}

// An M line that takes an alias from another user stays "M,<phone>,OK";
// standard error names the line, the alias and both users, in the import
// and its dry run alike, for at most 100 lines and then one line with the
// count of the rest. Taking a free alias or one's own says nothing.
TEST(ImportUsersTest, AnAliasTakenFromAnotherUserIsToldOnStandardError) {
  TempDir dir;
  std::string file = "A,100,bob\r\nM,200,bob\r\nM,200,BOB\r\nM,300,free\r\nA,400\r\n"
                     "M,100,Bob\r\n";
  std::string out = "A,100,OK\r\nM,200,OK\r\nM,200,OK\r\nM,300,OK\r\nA,400,OK\r\nM,100,OK\r\n";
  std::vector<std::string> err = {"line 2: alias bob moved from 100 to 200",
                                  "line 6: alias Bob moved from 200 to 100"};
  // Runs all four mixes of batching and dry run on a fresh real store each time.
  for (const BatchLimits& limits : {kPerLine, kBatched}) {
    for (bool dry_run : {false, true}) {
      SCOPED_TRACE(std::string(dry_run ? "dry run" : "import") +
                   (limits.max_lines == 1 ? ", per line" : ", batched"));
      testing::ScopedStore scoped;
      // The dry run wraps the same kind of store and must tell the same moves as the import.
      DryRunStore checked(scoped.store());
      store::UserStore& store = dry_run ? static_cast<store::UserStore&>(checked)
                                        : scoped.store();
      ImportRun run = RunImport(dir, file, store, 2026, limits);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, out);
      EXPECT_EQ(run.err, err);
    }
  }

  // 150 aliases taken: 100 told, then the count of the other 50.
  file.clear();
  out.clear();
  err.clear();
  for (int i = 1; i <= 150; ++i) file += "A,1" + std::to_string(i) + ",a" + std::to_string(i) + "\n";
  for (int i = 1; i <= 150; ++i) {
    file += "M,2" + std::to_string(i) + ",a" + std::to_string(i) + "\n";
    if (i <= 100) {
      err.push_back("line " + std::to_string(150 + i) + ": alias a" + std::to_string(i) +
                    " moved from 1" + std::to_string(i) + " to 2" + std::to_string(i));
    }
  }
  // 150 moves, 100 told individually, so this single line counts the other 50.
  err.push_back("... and 50 more aliases moved");
  testing::ScopedStore scoped;
  ImportRun run = RunImport(dir, file, scoped.store());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, err);
}

// A commit refused by the store fails only its own line, so every applied line reads "error
// updating user file"; the Q line never reaches the store, the run ends with 0, and the store
// keeps bob.
TEST(ImportUsersTest, RefusedWriteFailsTheLineAndTheRunGoesOn) {
  TempDir dir;
  FakeUserStore store;
  store.PutLinked(MakeRecord("5551234", "bob"));
  store.fail_commit = QIRA_REFUSED;
  ImportRun run = RunImport(dir, "M,5551234,robert\nD,5551234\nA,7\nQ,7\n", store);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "M,5551234,FAILED - error updating user file\r\n"
            "D,5551234,FAILED - error updating user file\r\n"
            "A,7,FAILED - error updating user file\r\n"
            "Q,7,FAILED - Unknown command\r\n");
  EXPECT_EQ(store.Owner("bob"), "5551234");
  EXPECT_TRUE(store.HasUser("5551234"));
}

// Store trouble ends the run at the line it hits: that line gets its result
// (none when its commit may have been stored), then a fatal line, and
// standard error says why and where to resume. No later line is applied.
TEST(ImportUsersTest, StoreTroubleStopsTheRunOnce) {
  struct Case {
    const char* name;
    // Pointer to the FakeUserStore fail_* field set for the case; `status` is the code stored in
    // it.
    int FakeUserStore::*call;
    int status;
    const char* out;
    const char* stop;
  } cases[] = {
      {"lock not had", &FakeUserStore::fail_begin, QIRA_BUSY,
       "D,5551234,FAILED - error updating user file\r\n"
       "Error opening QIRA user file\a\r\n",
       "import stopped: line 1 and later lines not applied"},
      {"store unusable", &FakeUserStore::fail_begin, QIRA_UNUSABLE,
       "D,5551234,FAILED - error updating user file\r\n"
       "Error opening QIRA user file\a\r\n",
       "import stopped: line 1 and later lines not applied"},
      {"lookup I/O error", &FakeUserStore::fail_find_user, QIRA_IOERR,
       "D,5551234,FAILED - error updating user file\r\n"
       "Error writing QIRA user file\a\r\n",
       "import stopped: line 1 and later lines not applied"},
      {"damaged store", &FakeUserStore::fail_delete_alias, QIRA_CORRUPT,
       "D,5551234,FAILED - error updating user file\r\n"
       "Error writing QIRA user file\a\r\n",
       "import stopped: line 1 and later lines not applied"},
      {"commit busy", &FakeUserStore::fail_commit, QIRA_BUSY,
       "D,5551234,FAILED - error updating user file\r\n"
       "Error opening QIRA user file\a\r\n",
       "import stopped: line 1 and later lines not applied"},
      {"commit of unknown outcome", &FakeUserStore::fail_commit, QIRA_UNKNOWN,
       "Error writing QIRA user file\a\r\n",
       "import stopped: line 1 may be applied; later lines not applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeUserStore store;
    store.PutLinked(MakeRecord("5551234", "bob"));
    store.*c.call = c.status;
    // The failure hits the first line, so A,2 and D,1 must not be applied, and the run returns -1.
    ImportRun run = RunImport(dir, "D,5551234\nA,2\nD,1\n", store, 2026, kPerLine);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, c.out);
    ASSERT_EQ(run.err.size(), 2u);
    // The first diagnostic is the store's own message, naming the failure code.
    EXPECT_EQ(run.err[0], "user store fake: failure " + std::to_string(c.status));
    EXPECT_EQ(run.err[1], c.stop);
    EXPECT_FALSE(store.HasUser("2"));
    // A commit of unknown outcome may have deleted 5551234, so the user is checked only in the
    // other cases.
    if (c.status != QIRA_UNKNOWN) {
      EXPECT_TRUE(store.HasUser("5551234"));
    }

    // Batched, a failed commit that stored nothing is run again line by
    // line: the same results. One of unknown outcome may hold the batch.
    FakeUserStore batched;
    batched.PutLinked(MakeRecord("5551234", "bob"));
    batched.*c.call = c.status;
    run = RunImport(dir, "D,5551234\nA,2\nD,1\n", batched);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, c.out);
    ASSERT_EQ(run.err.size(), 2u);
    if (c.status == QIRA_UNKNOWN) {
      EXPECT_EQ(run.err[1],
                "import stopped: lines 1 to 3 may be applied; later lines not applied");
      continue;
    }
    EXPECT_EQ(run.err[1], c.stop);
    EXPECT_FALSE(batched.HasUser("2"));
    EXPECT_TRUE(batched.HasUser("5551234"));
  }
}

// QIRA_FULL on the add, cleared by shrinking the log, lets the retried line succeed, so both lines
// end OK with status 0.
TEST(ImportUsersTest, FullDiskCutsTheLogBackAndTriesTheLineOnce) {
  TempDir dir;
  FakeUserStore store;
  store.fail_add_user = QIRA_FULL;
  store.shrink_clears_full = true;
  ImportRun run = RunImport(dir, "A,1\nA,2\n", store, 2026, kPerLine);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "A,1,OK\r\nA,2,OK\r\n");

  // Still full after the log was cut back: the line fails and the run ends.
  FakeUserStore full;
  full.fail_commit = QIRA_FULL;
  run = RunImport(dir, "A,1\nA,2\n", full, 2026, kPerLine);
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.out,
            "A,1,FAILED - error updating user file\r\n"
            "Error writing QIRA user file\a\r\n");
  // A line still full after one retry is not tried again: one transaction for the line, one for
  // its retry.
  EXPECT_EQ(full.transactions, 2);  // the line and its one retry
  EXPECT_FALSE(full.HasUser("1"));
  EXPECT_FALSE(full.HasUser("2"));
}

// Writes the results to a device whose writes fail for lack of space: every line is still applied,
// then the run returns -1 with a single diagnostic for the lost output.
TEST(ImportUsersTest, LostResultsAreReportedAfterEveryLineIsApplied) {
  TempDir dir;
  std::string path = dir.File("import.csv");
  WriteFile(path, "A,1\nA,2\nA,3\n");
  FakeEnvironment environment(dir.File("qiractl"), 2026);
  testing::CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment, diagnostics);
  FakeUserStore store;
  // Tests are skipped on platforms without such a device, after the objects above are made.
  if (testing::FullDevice() == nullptr) {
    GTEST_SKIP() << "no device that is always full; lost results on Windows are "
                    "tested end to end (ClosedOutputIsNotASuccessButLosesNoWork)";
  }
  std::FILE* full = std::fopen(testing::FullDevice(), "w");
  ASSERT_NE(full, nullptr);
  int status = ImportUsers(path.c_str(), store, quota_files, full, diagnostics);
  std::fclose(full);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(store.HasUser("1") && store.HasUser("2") && store.HasUser("3"));
  ASSERT_EQ(diagnostics.lines.size(), 1u);
  EXPECT_EQ(diagnostics.lines[0],
            "standard output: results not written: No space left on device");
}

TEST(ImportUsersTest, LineTooLongIsOneRefusedLine) {
  TempDir dir;
  FakeUserStore store;
  store.Put(MakeRecord("5550000"));
  // The long line's second piece would read as a delete of 5550000.
  std::string long_line = "A,5551234,bob," + std::string(4081, 'x') + " D,5550000";
  ASSERT_GT(long_line.size(), 4095u);
  // 9000 characters with no comma: the result echoes the first 4095 of them as the command field,
  // and the phone shows as "(null)".
  std::string no_blank = std::string(9000, 'y');
  // The file ends with the long line and no line end, which must still give its refused result.
  ImportRun run = RunImport(
      dir, "A,1\r\n" + long_line + "\r\n" + no_blank + "\nA,2\r\n" + long_line,
      store);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "A,1,OK\r\n"
            "A,5551234,FAILED - line too long\r\n" + no_blank.substr(0, 4095) +
                ",(null),FAILED - line too long\r\n"
                "A,2,OK\r\n"
                "A,5551234,FAILED - line too long\r\n");
  // 5550000 still exists, so no piece of a long line was read as a delete.
  EXPECT_TRUE(store.HasUser("5550000"));
  EXPECT_FALSE(store.HasUser("5551234"));
}

// Each fatal line that names the file is followed on standard error by the
// file's name and why it could not be used.
TEST(ImportUsersTest, FilesThatCannotBeReadAreFatal) {
  FakeUserStore store;
  // No program directory exists here, and quota messages are discarded, since only the import
  // file's failures matter.
  FakeEnvironment environment("/nowhere/qiractl", 2026);
  QuotaFiles quota_files(environment, testing::NullDiagnostics());
  TempDir dir;
  testing::UnreadableFile unreadable(dir, "unreadable.csv");
  const std::string missing = dir.File("nonexistent/import.csv");
  const std::string directory = dir.path();
  struct Case {
    std::string path;
    std::string out;
    std::vector<std::string> err;  // "..." ends a line known only by its start
  };
  // A missing file, a directory and a file that opens but cannot be read; only the last is an
  // "Error reading" case with a stop line.
  std::vector<Case> cases = {
      {missing, "Unable to open import file:  " + missing + "\a\r\n",
       {missing + ": " + platform::ErrorText(ENOENT)}},
      {directory, "Unable to open import file:  " + directory + "\a\r\n",
       {directory + ": " + platform::ErrorText(EISDIR)}},
      {unreadable.path(), "Error reading import file:  " + unreadable.path() + "\a\r\n",
       {unreadable.path() + ": ...", "import stopped: line 1 and later lines not applied"}},
  };
  testing::Fifo fifo(dir);
  // The path is empty where no FIFO could be made, and that case is left out.
  if (!fifo.path().empty()) {
    cases.push_back({fifo.path(), "Unable to open import file:  " + fifo.path() + "\a\r\n",
                     {fifo.path() + ": is not a regular file"}});
  }
  for (const Case& c : cases) {
    // Where reads of the locked file succeed, its case would not fail, so it is skipped.
    if (c.path == unreadable.path() && !unreadable.reads_fail()) continue;
    testing::CollectedDiagnostics diagnostics;
    int status = 0;
    std::string out = testing::CaptureOutput([&](std::FILE* stream) {
      status = ImportUsers(c.path.c_str(), store, quota_files, stream, diagnostics);
    });
    EXPECT_EQ(status, -1) << c.path;
    EXPECT_EQ(out, c.out);
    ASSERT_EQ(diagnostics.lines.size(), c.err.size()) << c.path;
    for (std::size_t i = 0; i < c.err.size(); ++i) {
      const std::string& expected = c.err[i];
      // For an expected line ending in "...", only its start is compared, and something must
      // follow it.
      if (expected.ends_with("...")) {
        const std::string start = expected.substr(0, expected.size() - 3);
        EXPECT_EQ(diagnostics.lines[i].substr(0, start.size()), start) << c.path;
        EXPECT_GT(diagnostics.lines[i].size(), start.size()) << c.path;
      } else {
        EXPECT_EQ(diagnostics.lines[i], expected) << c.path;
      }
    }
  }
  // Skipping only after the other cases ran keeps their checks counted.
  if (!unreadable.reads_fail()) {
    GTEST_SKIP() << "reads of a locked file do not fail here (wine): "
                    "the unreadable case did not run";
  }
}

TEST(ImportUsersTest, DeleteRemovesQuotaFilesOnlyWhenCommitted) {
  TempDir dir;
  // Quota files are looked for under REDIZOVOD in the program directory, named by phone with a
  // year or QUOTA.ERR.
  ASSERT_TRUE(platform::MakeDirectory(dir.File("REDIZOVOD").c_str()));
  const std::string files[] = {"REDIZOVOD/5551234-2004.QTA",
                               "REDIZOVOD/5551234-QUOTA.ERR"};
  for (const std::string& file : files) WriteFile(dir.File(file), "x");

  FakeUserStore store;
  store.Put(MakeRecord("5551234"));
  // A busy commit stores no delete, so the quota files must stay.
  store.fail_commit = QIRA_BUSY;
  RunImport(dir, "D,5551234\n", store);
  for (const std::string& file : files) EXPECT_TRUE(Exists(dir.File(file))) << file;

  // With commits allowed, the same delete is stored and then removes both files.
  store.fail_commit = QIRA_OK;
  EXPECT_EQ(RunImport(dir, "D,5551234\n", store).out, "D,5551234,OK\r\n");
  for (const std::string& file : files) EXPECT_FALSE(Exists(dir.File(file))) << file;
}

// The server names quota files by the phone number as stored: a delete
// spelled in another case removes those, and those of its own spelling.
TEST(ImportUsersTest, DeleteRemovesTheQuotaFilesOfTheStoredSpelling) {
  TempDir dir;
  ASSERT_TRUE(platform::MakeDirectory(dir.File("REDIZOVOD").c_str()));
  const std::string deleted[] = {"REDIZOVOD/abc-2004.QTA", "REDIZOVOD/abc-QUOTA.ERR",
                                 "REDIZOVOD/ABC-2005.QTA"};
  const std::string kept = "REDIZOVOD/abd-2004.QTA";
  for (const std::string& file : deleted) WriteFile(dir.File(file), "x");
  WriteFile(dir.File(kept), "x");
  FakeUserStore store;
  store.Put(MakeRecord("abc"));
  EXPECT_EQ(RunImport(dir, "D,ABC\n", store).out, "D,ABC,OK\r\n");
  for (const std::string& file : deleted) EXPECT_FALSE(Exists(dir.File(file))) << file;
  EXPECT_TRUE(Exists(dir.File(kept)));
}

// A line too long goes to the rejects file in the order of the input, as it
// is read: the lines before it in the open batch are committed first.
TEST(ImportUsersTest, RejectsHoldALineTooLongInItsPlace) {
  // 9000 x's put the line well past the limit of 4095 characters.
  const std::string long_line = "A,5551234," + std::string(9000, 'x') + "\r\n";
  // Two unknown commands around the long line, with mixed line endings kept byte for byte in the
  // rejects file.
  const std::string file = "A,1\r\nQ,2\n" + long_line + "Q,3\r\nA,4\n";
  struct Case {
    const char* name;
    int commit_status;  // of every commit
    BatchLimits limits;
    int status;
    std::string out;
    std::string rejects;
  } cases[] = {
      {"batched", QIRA_OK, kBatched, 0,
       "A,1,OK\r\nQ,2,FAILED - Unknown command\r\nA,5551234,FAILED - line too long\r\n"
       "Q,3,FAILED - Unknown command\r\nA,4,OK\r\n",
       "Q,2\n" + long_line + "Q,3\r\n"},
      {"one line per transaction", QIRA_OK, kPerLine, 0,
       "A,1,OK\r\nQ,2,FAILED - Unknown command\r\nA,5551234,FAILED - line too long\r\n"
       "Q,3,FAILED - Unknown command\r\nA,4,OK\r\n",
       "Q,2\n" + long_line + "Q,3\r\n"},
      // The batch before the long line may be stored: the whole file is
      // still to do, the long line once.
      {"commit of unknown outcome before it", QIRA_UNKNOWN, kBatched, -1,
       "Error writing QIRA user file\a\r\n", file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("import.csv"), file);
    FakeEnvironment environment(dir.File("qiractl"), 2026);
    QuotaFiles quota_files(environment, testing::NullDiagnostics());
    FakeUserStore store;
    store.fail_commit = c.commit_status;
    std::string rejects_path = dir.File("import.csv.rej");
    // ImportOptions built from the case's limits, with the rejects file set below.
    ImportOptions options(c.limits);
    options.rejects_path = rejects_path.c_str();
    int status = 0;
    std::string out = testing::CaptureOutput([&](std::FILE* stream) {
      status = ImportUsers(dir.File("import.csv").c_str(), store, quota_files, stream,
                           testing::NullDiagnostics(), options);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(testing::ReadFile(rejects_path), c.rejects);
  }
}

// Makes a file write fail with ENOSPC: the lines are still applied (A,2 OK), then a fatal line
// names the rejects file, the diagnostic gives the reason, and the run returns -1.
TEST(ImportUsersTest, ARejectsFileThatCannotBeWrittenSaysWhy) {
  TempDir dir;
  const std::string import_path = dir.File("import.csv");
  WriteFile(import_path, "Q,1\r\nA,2\r\n");
  FakeEnvironment environment(dir.File("qiractl"), 2026);
  QuotaFiles quota_files(environment, testing::NullDiagnostics());
  FakeUserStore store;
  const std::string rejects_path = dir.File("import.csv.rej");
  ImportOptions options;
  options.rejects_path = rejects_path.c_str();
  testing::CollectedDiagnostics diagnostics;
  platform::InjectFault(platform::FaultPoint::kFileWrite, 1, ENOSPC);
  int status = 0;
  std::string out = testing::CaptureOutput([&](std::FILE* stream) {
    status = ImportUsers(import_path.c_str(), store, quota_files, stream, diagnostics,
                         options);
  });
  // Cleared at once so the injected fault does not reach later tests.
  platform::ClearFaults();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out, "Q,1,FAILED - Unknown command\r\nA,2,OK\r\n"
                 "Error writing export file:  " + rejects_path + "\a\r\n");
  EXPECT_EQ(diagnostics.lines,
            std::vector<std::string>{rejects_path + ": " + platform::ErrorText(ENOSPC)});
}

// After a stop, the rejects file holds every line still to do: the failed
// line, then the rest of the file as it is.
TEST(ImportUsersTest, RejectsAfterAStopHoldEverythingStillToDo) {
  // Q,2 is refused and D,3 then hits the failing delete, so the rejects file starts with Q,2, then
  // D,3, then A,4 and M,5 unread.
  const std::string file = "A,1\r\nQ,2\nD,3\r\nA,4\nM,5\r\n";
  struct Case {
    const char* name;
    int FakeUserStore::*call;
    int status;
    BatchLimits limits;
    std::string rejects;
  } cases[] = {
      {"lookup fails", &FakeUserStore::fail_delete_user, QIRA_IOERR, kPerLine,
       "Q,2\nD,3\r\nA,4\nM,5\r\n"},
      // Store trouble in a batch stops the run at the batch's first line.
      {"lookup fails in a batch", &FakeUserStore::fail_delete_user, QIRA_IOERR,
       kBatched, file},
      {"commit of unknown outcome", &FakeUserStore::fail_commit, QIRA_UNKNOWN,
       kBatched, file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("import.csv"), file);
    FakeEnvironment environment(dir.File("qiractl"), 2026);
    testing::CollectedDiagnostics diagnostics;
    QuotaFiles quota_files(environment, diagnostics);
    FakeUserStore store;
    // User 3 exists, so D,3 reaches the delete call set to fail.
    store.Put(MakeRecord("3"));
    store.*c.call = c.status;
    std::string rejects_path = dir.File("import.csv.rej");
    ImportOptions options(c.limits);
    options.rejects_path = rejects_path.c_str();
    int status = 0;
    testing::CaptureOutput([&](std::FILE* out) {
      status = ImportUsers(dir.File("import.csv").c_str(), store, quota_files, out,
                           diagnostics, options);
    });
    EXPECT_EQ(status, -1);
    // Batched runs stop at the batch's first line, so the rejects file repeats the whole input.
    EXPECT_EQ(testing::ReadFile(rejects_path), c.rejects);
  }
}

}  // namespace
}  // namespace qira
