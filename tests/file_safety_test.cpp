// The platform's guarded file services, and the faults that every file call
// can be made to meet.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "test_support.h"

namespace qira {
namespace {

using platform::FaultPoint;
using platform::OutputOpen;
using platform::PathResult;
using testing::Exists;
using testing::OsFeature;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Each test gets its own temporary directory, and leaves behind no fault it injected into the
// platform's file calls.
class FileSafetyTest : public ::testing::Test {
 protected:
  // Runs after every test body, including one that ends early through a failed ASSERT or
  // GTEST_SKIP, so a sticky fault set by one test never reaches the next.
  ~FileSafetyTest() override { platform::ClearFaults(); }
  TempDir dir_;
};

// A file that chooses what the tool does counts only when root or the user
// running the tool owns it.
TEST(TrustedOwnerTest, OnlyRootOrTheRunnerOwnsAFileThatSteersTheTool) {
  // Each row is a file's owner id, the id of the user running the tool, and whether IsTrustedOwner
  // must accept that file. For example {0, 1000} is accepted because root owns the file, while
  // {1000, 0} is refused: a root run trusts no other user's file. The largest id is accepted only
  // when it owns the file and also runs the tool.
  struct Case {
    std::uint32_t owner;
    std::uint32_t runner;
    bool trusted;
  } cases[] = {
      {0, 0, true},          {0, 1000, true},      {1000, 1000, true},
      {1000, 0, false},      {65534, 0, false},    {1000, 1001, false},
      {1001, 1000, false},   {1, 0, false},        {4294967295u, 4294967295u, true},
      {4294967295u, 0, false},
  };
  for (const Case& c : cases) {
    // The streamed ids name the failing row, because one loop checks every case.
    EXPECT_EQ(platform::IsTrustedOwner(c.owner, c.runner), c.trusted)
        << "owner " << c.owner << ", runner " << c.runner;
  }
}

TEST_F(FileSafetyTest, EveryFileCallMeetsItsFault) {
  std::string path = dir_.File("data");
  WriteFile(path, "data");
  // call names the service in failure messages, point is the fault it is armed with, and fails
  // runs the service once on the shared path and returns true when it failed.
  struct Case {
    const char* call;
    FaultPoint point;
    bool (*fails)(const std::string& path);
  } cases[] = {
      {"OpenExistingFile", FaultPoint::kFileOpen,
       [](const std::string& p) { return !platform::OpenExistingFile(p.c_str()).IsOpen(); }},
      {"CreateOrReplaceFile", FaultPoint::kFileOpen,
       [](const std::string& p) {
         // The output goes to a separate name, so this case leaves the shared file's content
         // alone.
         return !platform::CreateOrReplaceFile((p + ".new").c_str()).IsOpen();
       }},
      {"File::Read", FaultPoint::kFileRead,
       [](const std::string& p) {
         char buffer[8];
         // A negative count is the read failure; a short or zero count would still be a success.
         return platform::OpenExistingFile(p.c_str()).Read(buffer, sizeof(buffer)) < 0;
       }},
      {"File::WriteAll", FaultPoint::kFileWrite,
       [](const std::string& p) {
         // Replacing the shared file empties it, and RemoveFile and DeleteEntry remove it, which
         // is why each round rewrites it at its end.
         return !platform::CreateOrReplaceFile(p.c_str()).WriteAll("x", 1);
       }},
      {"RemoveFile", FaultPoint::kFileRemove,
       [](const std::string& p) { return !platform::RemoveFile(p.c_str()); }},
      {"PathExists", FaultPoint::kFileStat,
       [](const std::string& p) { return !platform::PathExists(p.c_str()); }},
      {"DeleteEntry", FaultPoint::kFileRemove,
       [](const std::string& p) {
         return platform::DeleteEntry(p.c_str()) == PathResult::kFailed;
       }},
      {"OpenRegularFileNoFollow", FaultPoint::kFileStat,
       [](const std::string& p) {
         platform::File file;
         // This case fails under the stat fault, not the open fault, so the call has to stat the
         // path before it opens anything.
         return platform::OpenRegularFileNoFollow(p.c_str(), &file) == PathResult::kFailed;
       }},
      {"OpenOutputFile", FaultPoint::kFileOpen,
       [](const std::string& p) {
         platform::File file;
         bool created;
         // {} is an empty ProtectedFiles, so nothing is refused as protected and only the injected
         // fault can make it fail.
         return platform::OpenOutputFile(p.c_str(), {}, &file, &created) ==
                OutputOpen::kFailed;
       }},
      {"SyncFile", FaultPoint::kFileSync,
       [](const std::string& p) {
         platform::File file = platform::OpenExistingFile(p.c_str());
         // The open runs before any sync, so only the sync meets the fault.
         return !platform::SyncFile(file);
       }},
      {"SyncDirectoryOf", FaultPoint::kFileSync,
       [](const std::string& p) { return !platform::SyncDirectoryOf(p.c_str()); }},
  };
  for (const Case& c : cases) {
    // Unlike the later calls, this one does not pass sticky as true.
    platform::InjectFault(c.point, 1, ENOSPC);
    EXPECT_TRUE(c.fails(path)) << c.call;
    // The injected errno must reach LastErrorText as the system's own message, just as a real full
    // disk would report it.
    EXPECT_STREQ(platform::LastErrorText(), "No space left on device") << c.call;
    platform::ClearFaults();
    // The same call must now succeed, which shows that the failure came from the fault and not
    // from the path or its state.
    EXPECT_FALSE(c.fails(path)) << c.call << " without a fault";
    // Restores the file's name and content for the next case, whatever this case removed or
    // emptied.
    WriteFile(path, "data");
  }
}

// Each failure leaves its errno in LastError for the caller to report.
TEST_F(FileSafetyTest, FailuresNameTheirCause) {
  EXPECT_FALSE(platform::OpenExistingFile(dir_.File("missing").c_str()).IsOpen());
  EXPECT_EQ(platform::LastError(), ENOENT);
  // Removing a directory through RemoveFile fails with EISDIR rather than removing it.
  EXPECT_FALSE(platform::RemoveFile(dir_.path().c_str()));
  EXPECT_EQ(platform::LastError(), EISDIR);
  // The parent "no" does not exist, so creating the file fails with ENOENT.
  EXPECT_FALSE(platform::CreateOrReplaceFile(dir_.File("no/file").c_str()).IsOpen());
  EXPECT_EQ(platform::LastError(), ENOENT);
  // Where the OS has no device that is always full, the fault seam's
  // ENOSPC (EveryFileCallMeetsItsFault) stands in for it.
  if (testing::FullDevice() == nullptr) return;
  platform::File full = platform::CreateOrReplaceFile(testing::FullDevice());
  // The device may be present but not openable here; the test is skipped then rather than failed.
  if (!full.IsOpen()) GTEST_SKIP() << "no " << testing::FullDevice();
  EXPECT_FALSE(full.WriteAll("x", 1));
  // A real write to the full device reports the same ENOSPC that the injected fault does.
  EXPECT_EQ(platform::LastError(), ENOSPC);
}

// True when this OS has symbolic links that the tests can rely on.
bool HasSymlinks() {
  // A null reason means the feature is supported.
  return testing::UnsupportedReason(OsFeature::kSymbolicLinks) == nullptr;
}

TEST_F(FileSafetyTest, OpensOnlyARegularFileItself) {
  WriteFile(dir_.File("file"), "data");
  ASSERT_TRUE(platform::MakeDirectory(dir_.File("directory").c_str()));
  struct Case {
    std::string path;
    PathResult result;
  };
  // A directory, a missing name and a path that goes through a file all come back as kMissing:
  // anything that is not a regular file reads as absent rather than as a failure.
  std::vector<Case> cases = {
      {dir_.File("file"), PathResult::kDone},
      {dir_.File("directory"), PathResult::kMissing},
      {dir_.File("missing"), PathResult::kMissing},
      {dir_.File("file/below"), PathResult::kMissing},
  };
  if (HasSymlinks()) {
    // The final component is never followed, even when it points to a regular file, but a
    // directory link earlier in the path is followed.
    ASSERT_TRUE(testing::MakeSymlink(dir_.File("file"), dir_.File("link")));
    ASSERT_TRUE(testing::MakeSymlink("/dev/zero", dir_.File("device")));
    ASSERT_TRUE(testing::MakeSymlink(dir_.path(), dir_.File("linked-dir")));
    cases.push_back({dir_.File("linked-dir/file"), PathResult::kDone});  // links on the way are fine
    cases.push_back({dir_.File("link"), PathResult::kMissing});
    cases.push_back({dir_.File("device"), PathResult::kMissing});
  }
  // MakeFifoAt returns false where the OS cannot make one, and the case is then left out.
  if (testing::MakeFifoAt(dir_.File("fifo"))) {
    cases.push_back({dir_.File("fifo"), PathResult::kMissing});
  }
  testing::Fifo pipe(dir_);  // a named pipe, where Windows keeps them
  // An empty path means this OS has no named pipe for the test.
  if (!pipe.path().empty()) cases.push_back({pipe.path(), PathResult::kMissing});
  for (const std::string& device : testing::CharacterDevices()) {
    cases.push_back({device, PathResult::kMissing});
  }
  for (const Case& c : cases) {
    platform::File file;
    EXPECT_EQ(platform::OpenRegularFileNoFollow(c.path.c_str(), &file), c.result)
        << c.path;
    // A File is left open only for kDone, so a refused path holds no handle.
    EXPECT_EQ(file.IsOpen(), c.result == PathResult::kDone) << c.path;
  }
  // What is not a regular file is never opened: every open would fail now.
  platform::InjectFault(FaultPoint::kFileOpen, 1, EIO, /*sticky=*/true);
  // With every open now failing, each non-regular entry must still give kMissing; a kFailed here
  // would mean an open had been tried on it.
  for (const Case& c : cases) {
    if (c.result == PathResult::kDone) continue;
    platform::File file;
    EXPECT_EQ(platform::OpenRegularFileNoFollow(c.path.c_str(), &file),
              PathResult::kMissing)
        << c.path;
  }
}

TEST_F(FileSafetyTest, DeletesTheEntryItself) {
  WriteFile(dir_.File("target"), "data");
  // A second name of the file: deleting it leaves the file's other name.
  ASSERT_TRUE(testing::MakeHardLink(dir_.File("target"), dir_.File("hard")));
  // Only the name "hard" goes; the data stays reachable through "target".
  EXPECT_EQ(platform::DeleteEntry(dir_.File("hard").c_str()), PathResult::kDone);
  EXPECT_EQ(ReadFile(dir_.File("target")), "data");
  if (HasSymlinks()) {
    ASSERT_TRUE(testing::MakeSymlink(dir_.File("target"), dir_.File("link")));
    // The link itself is removed, not the file it points to.
    EXPECT_EQ(platform::DeleteEntry(dir_.File("link").c_str()), PathResult::kDone);
    EXPECT_TRUE(Exists(dir_.File("target")));
  }
  // A name already gone gives kMissing, not kFailed, so a repeated delete is not an error.
  EXPECT_EQ(platform::DeleteEntry(dir_.File("hard").c_str()), PathResult::kMissing);
  // A directory is not deleted by DeleteEntry; the call fails.
  EXPECT_EQ(platform::DeleteEntry(dir_.path().c_str()), PathResult::kFailed);
}

TEST_F(FileSafetyTest, OutputIsComparedByIdentityAndByEntry) {
  const std::string store = dir_.File("store");
  WriteFile(store, "store");
  ASSERT_TRUE(platform::MakeDirectory(dir_.File("sub").c_str()));
  ASSERT_TRUE(testing::MakeHardLink(store, dir_.File("hard")));
  // The journal is protected by its path alone, because there is no file yet whose identity could
  // match.
  const std::string journal = store + "-journal";  // does not exist
  platform::ProtectedFiles inputs;
  inputs.AddPath(store, "is the store");
  inputs.AddPath(journal, "is the journal");
  // Names compare as the file system compares them: exactly on POSIX,
  // without regard to case on Windows.
  const bool cases_fold = platform::FileNameKey("STORE") == platform::FileNameKey("store");
  struct Case {
    std::string path;
    const char* what;  // nullptr: opened
  };
  // The store is caught by name, by a ".." path and by a hard link, that is, by identity; the
  // absent journal is caught only by its entry in the directory, so "sub/store-journal" is free.
  std::vector<Case> cases = {
      {store, "is the store"},
      {dir_.File("sub/../store"), "is the store"},
      {dir_.File("hard"), "is the store"},
      {journal, "is the journal"},
      {dir_.File("sub/../store-JOURNAL"), cases_fold ? "is the journal" : nullptr},
      {dir_.File("STORE"), cases_fold ? "is the store" : nullptr},
      {dir_.File("sub/store-journal"), nullptr},
  };
  if (HasSymlinks()) {
    ASSERT_TRUE(testing::MakeSymlink(dir_.path(), dir_.File("sub/up")));
    ASSERT_TRUE(testing::MakeSymlink(store, dir_.File("link")));
    cases.push_back({dir_.File("sub/up/store"), "is the store"});
    cases.push_back({dir_.File("link"), "is the store"});
    cases.push_back({dir_.File("sub/up/store-journal"), "is the journal"});
  }
  for (const Case& c : cases) {
    platform::File file;
    bool created = true;
    const char* what = nullptr;
    // what receives the reason string given to AddPath, or stays null when the file was opened.
    EXPECT_EQ(platform::OpenOutputFile(c.path.c_str(), inputs, &file, &created, &what),
              c.what == nullptr ? OutputOpen::kOpened : OutputOpen::kProtected)
        << c.path;
    EXPECT_STREQ(what, c.what) << c.path;
    // Every output opened here is removed, so a later case starts from the same entries.
    if (c.what == nullptr) platform::DeleteEntry(c.path.c_str());
  }
  // No protected case truncated the store or created the journal.
  EXPECT_EQ(ReadFile(store), "store");
  EXPECT_FALSE(Exists(journal));
}

// A protected directory guards itself and every file in it, at any depth,
// under any name: the files of a run's quota directory.
TEST_F(FileSafetyTest, NothingInAProtectedDirectoryIsAnOutput) {
  constexpr char kItself[] = "is the directory";
  constexpr char kInside[] = "is in the directory";
  const std::string guarded = dir_.File("guarded");
  // The counter file, and a hard link to it from outside, must both be caught.
  const std::string counter = dir_.File("guarded/5551-2026.QTA");
  ASSERT_TRUE(platform::MakeDirectory(guarded.c_str()));
  ASSERT_TRUE(platform::MakeDirectory(dir_.File("guarded/deeper").c_str()));
  ASSERT_TRUE(platform::MakeDirectory(dir_.File("beside").c_str()));
  WriteFile(counter, "counters");
  WriteFile(dir_.File("guarded/deeper/old"), "old");
  ASSERT_TRUE(testing::MakeHardLink(counter, dir_.File("beside/hard")));
  ASSERT_TRUE(testing::MakeHardLink(dir_.File("guarded/deeper/old"),
                                    dir_.File("beside/hard-deeper")));
  platform::ProtectedFiles inputs;
  inputs.AddDirectory(guarded, kItself, kInside);
  // A directory that does not exist can still be protected, so nothing may be made at its path.
  inputs.AddDirectory(dir_.File("missing"), kItself, kInside);
  struct Case {
    std::string path;
    const char* what;  // nullptr: opened
  };
  std::vector<Case> cases = {
      {counter, kInside},
      {dir_.File("guarded/new"), kInside},
      {dir_.File("guarded/deeper/new"), kInside},
      {dir_.File("guarded/deeper/old"), kInside},
      {dir_.File("beside/../guarded/5551-2026.QTA"), kInside},
      {dir_.File("beside/hard"), kInside},
      {dir_.File("beside/hard-deeper"), kInside},
      {dir_.File("missing"), kItself},  // a file there would keep the directory out
      {guarded, kItself},
      {dir_.File("guarded-not"), nullptr},
      {dir_.File("beside/new"), nullptr},
  };
  if (HasSymlinks()) {
    ASSERT_TRUE(testing::MakeSymlink(guarded, dir_.File("beside/to-dir")));
    ASSERT_TRUE(testing::MakeSymlink(counter, dir_.File("beside/to-file")));
    cases.push_back({dir_.File("beside/to-dir/new"), kInside});
    cases.push_back({dir_.File("beside/to-dir/5551-2026.QTA"), kInside});
    cases.push_back({dir_.File("beside/to-file"), kInside});
  }
  for (const Case& c : cases) {
    platform::File file;
    // created starts false so that only files this loop really made are deleted afterwards.
    bool created = false;
    const char* what = nullptr;
    EXPECT_EQ(platform::OpenOutputFile(c.path.c_str(), inputs, &file, &created, &what),
              c.what == nullptr ? OutputOpen::kOpened : OutputOpen::kProtected)
        << c.path;
    EXPECT_STREQ(what, c.what) << c.path;
    // Match on the path alone must give the same verdict as the open, without opening anything.
    EXPECT_STREQ(inputs.Match(c.path.c_str()), c.what) << c.path;
    if (created) platform::DeleteEntry(c.path.c_str());
  }
  // A stream on a file in there, under its own name or another.
  for (const std::string& path : {counter, dir_.File("beside/hard")}) {
    // The stream is opened for appending, so the counter's content is left as it is.
    std::FILE* stream = std::fopen(path.c_str(), "ab");
    ASSERT_NE(stream, nullptr) << path;
    // MatchStream goes by the file behind the stream, so the outside hard link's name is caught
    // too.
    EXPECT_STREQ(inputs.MatchStream(stream), kInside) << path;
    std::fclose(stream);
  }
  // None of the refused opens wrote to, emptied or created any guarded file.
  EXPECT_EQ(ReadFile(counter), "counters");
  EXPECT_EQ(ReadFile(dir_.File("guarded/deeper/old")), "old");
  EXPECT_FALSE(Exists(dir_.File("guarded/new")));
  EXPECT_FALSE(Exists(dir_.File("missing")));
}

// An open file is guarded by identity, whatever its names, and so is the
// file behind a stream: the import file, and standard output.
TEST_F(FileSafetyTest, AnOpenFileAndAStreamAreMatchedByIdentity) {
  const std::string input = dir_.File("in.csv");
  WriteFile(input, "A,1\r\n");
  // The reject file's name is a second name of the import file itself.
  ASSERT_TRUE(testing::MakeHardLink(input, dir_.File("in.csv.rej")));
  platform::ProtectedFiles inputs;
  {
    platform::File open_input = platform::OpenExistingFile(input.c_str());
    ASSERT_TRUE(open_input.IsOpen());
    // The import file is registered through its open handle, not through a path.
    inputs.AddFile(open_input, "is the import file");
  }  // kept by identity once closed
  platform::File file;
  bool created = false;
  const char* what = nullptr;
  // Opened under its other name, the import file is still refused because the two names share one
  // identity.
  EXPECT_EQ(platform::OpenOutputFile(dir_.File("in.csv.rej").c_str(), inputs, &file,
                                     &created, &what),
            OutputOpen::kProtected);
  EXPECT_STREQ(what, "is the import file");
  EXPECT_EQ(ReadFile(input), "A,1\r\n");

  // Standard output appended to the import file, or to another file.
  for (const auto& [path, expected] :
       std::vector<std::pair<std::string, const char*>>{
           {input, "is the import file"}, {dir_.File("results.txt"), nullptr}}) {
    // An appended stream stands for standard output redirected onto that file.
    std::FILE* stream = std::fopen(path.c_str(), "ab");
    ASSERT_NE(stream, nullptr) << path;
    EXPECT_STREQ(inputs.MatchStream(stream), expected) << path;
    std::fclose(stream);
  }
}

TEST_F(FileSafetyTest, OutputEmptiesOnlyRegularFilesAndFollowsNoDanglingLink) {
  const std::string path = dir_.File("out");
  WriteFile(path, "old");
  platform::File file;
  bool created = true;
  // An existing regular file is opened and emptied, and created reports false.
  ASSERT_EQ(platform::OpenOutputFile(path.c_str(), {}, &file, &created), OutputOpen::kOpened);
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadFile(path), "");

  // A name that did not exist is created, and created reports true.
  ASSERT_EQ(platform::OpenOutputFile(dir_.File("new").c_str(), {}, &file, &created),
            OutputOpen::kOpened);
  EXPECT_TRUE(created);

  for (const std::string& device : testing::CharacterDevices()) {
    // A device opens as an output, but it is neither created nor counted as emptied.
    ASSERT_EQ(platform::OpenOutputFile(device.c_str(), {}, &file, &created),
              OutputOpen::kOpened)
        << device;
    EXPECT_FALSE(created) << device;
  }

  if (HasSymlinks()) {
    ASSERT_TRUE(testing::MakeSymlink(dir_.File("target"), dir_.File("dangling")));
    // A link to nothing is refused rather than followed, so no file appears at its target.
    EXPECT_EQ(platform::OpenOutputFile(dir_.File("dangling").c_str(), {}, &file, &created),
              OutputOpen::kFailed);
    EXPECT_FALSE(Exists(dir_.File("target")));
  }
  // A directory cannot be an output; the failure is EISDIR.
  EXPECT_EQ(platform::OpenOutputFile(dir_.path().c_str(), {}, &file, &created),
            OutputOpen::kFailed);
  EXPECT_EQ(platform::LastError(), EISDIR);
}

TEST_F(FileSafetyTest, FollowLinksEndsWhereTheLinksLead) {
  SKIP_WITHOUT(kSymbolicLinks);
  // The relative target "b" resolves beside the link, and b then points to c by absolute path, so
  // a leads to c.
  ASSERT_TRUE(testing::MakeSymlink("b", dir_.File("a").c_str()));
  ASSERT_TRUE(testing::MakeSymlink(dir_.File("c").c_str(), dir_.File("b").c_str()));
  ASSERT_TRUE(testing::MakeSymlink("loop", dir_.File("loop").c_str()));
  std::string out;
  ASSERT_TRUE(platform::FollowLinks(dir_.File("a").c_str(), &out));
  EXPECT_EQ(out, dir_.File("c"));
  // A path with no link in it, even one that does not exist, comes back unchanged and counts as
  // success.
  ASSERT_TRUE(platform::FollowLinks(dir_.File("plain").c_str(), &out));
  EXPECT_EQ(out, dir_.File("plain"));
  // A link that points to itself never ends, so FollowLinks returns false.
  EXPECT_FALSE(platform::FollowLinks(dir_.File("loop").c_str(), &out));
}

TEST_F(FileSafetyTest, SyncsOnlyRegularFiles) {
  // The sync fault is sticky, yet devices still sync without error, so SyncFile does not call the
  // sync for them; the regular file at the end does meet the fault.
  platform::InjectFault(FaultPoint::kFileSync, 1, EIO, /*sticky=*/true);
  for (const std::string& device : testing::CharacterDevices()) {
    platform::File null_device = platform::CreateOrReplaceFile(device.c_str());
    ASSERT_TRUE(null_device.IsOpen()) << device;
    EXPECT_TRUE(platform::SyncFile(null_device)) << device;
  }
  platform::File file = platform::CreateOrReplaceFile(dir_.File("file").c_str());
  EXPECT_FALSE(platform::SyncFile(file));
}

TEST_F(FileSafetyTest, GivesANewEntryToTheDirectorysOwner) {
  SKIP_WITHOUT(kUsers);
  // Changing an entry's owner needs the administrator's rights, so other runs skip the test.
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs the administrator's rights";
  ASSERT_TRUE(platform::MakeDirectory(dir_.File("made").c_str()));
  ASSERT_TRUE(testing::MakeSymlink(dir_.File("made").c_str(), dir_.File("link").c_str()));
  // A link to a directory is not opened as the directory.
  EXPECT_FALSE(platform::OpenDirectoryNoFollow(dir_.File("link").c_str()).IsOpen());

  platform::File made = platform::OpenDirectoryNoFollow(dir_.File("made").c_str());
  ASSERT_TRUE(made.IsOpen());
  EXPECT_TRUE(platform::GiveToDirectoryOwner(made, dir_.path().c_str()));  // root's own
  // The temporary directory was made by the administrator, so its owner, and now the new entry's
  // owner, is 0.
  EXPECT_EQ(testing::OwnerOf(dir_.File("made")), 0);

  // After the parent is handed to other ids, the entry must take both its user and its group.
  ASSERT_TRUE(testing::ChangeOwner(dir_.path().c_str(), 65534, 65533));
  EXPECT_TRUE(platform::GiveToDirectoryOwner(made, dir_.path().c_str()));
  EXPECT_EQ(testing::OwnerOf(dir_.File("made")), 65534);
  EXPECT_EQ(testing::GroupOf(dir_.File("made")), 65533);
}

}  // namespace
}  // namespace qira
