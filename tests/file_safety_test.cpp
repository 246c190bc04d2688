// The platform's guarded file services, and the faults that every file call
// can be made to meet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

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
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class FileSafetyTest : public ::testing::Test {
 protected:
  ~FileSafetyTest() override { platform::ClearFaults(); }
  TempDir dir_;
};

TEST_F(FileSafetyTest, EveryFileCallMeetsItsFault) {
  std::string path = dir_.File("data");
  WriteFile(path, "data");
  struct Case {
    const char* call;
    FaultPoint point;
    bool (*fails)(const std::string& path);
  } cases[] = {
      {"OpenExistingFile", FaultPoint::kFileOpen,
       [](const std::string& p) { return !platform::OpenExistingFile(p.c_str()).IsOpen(); }},
      {"CreateOrReplaceFile", FaultPoint::kFileOpen,
       [](const std::string& p) {
         return !platform::CreateOrReplaceFile((p + ".new").c_str()).IsOpen();
       }},
      {"File::Read", FaultPoint::kFileRead,
       [](const std::string& p) {
         char buffer[8];
         return platform::OpenExistingFile(p.c_str()).Read(buffer, sizeof(buffer)) < 0;
       }},
      {"File::WriteAll", FaultPoint::kFileWrite,
       [](const std::string& p) {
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
         return platform::OpenRegularFileNoFollow(p.c_str(), &file) == PathResult::kFailed;
       }},
      {"OpenOutputFile", FaultPoint::kFileOpen,
       [](const std::string& p) {
         platform::File file;
         bool created;
         return platform::OpenOutputFile(p.c_str(), {}, &file, &created) ==
                OutputOpen::kFailed;
       }},
      {"SyncFile", FaultPoint::kFileSync,
       [](const std::string& p) {
         platform::File file = platform::OpenExistingFile(p.c_str());
         return !platform::SyncFile(file);
       }},
      {"SyncDirectoryOf", FaultPoint::kFileSync,
       [](const std::string& p) { return !platform::SyncDirectoryOf(p.c_str()); }},
  };
  for (const Case& c : cases) {
    platform::InjectFault(c.point, 1, ENOSPC);
    EXPECT_TRUE(c.fails(path)) << c.call;
    EXPECT_STREQ(platform::LastErrorText(), "No space left on device") << c.call;
    platform::ClearFaults();
    EXPECT_FALSE(c.fails(path)) << c.call << " without a fault";
    WriteFile(path, "data");
  }
}

TEST_F(FileSafetyTest, FailuresNameTheirCause) {
  EXPECT_FALSE(platform::OpenExistingFile(dir_.File("missing").c_str()).IsOpen());
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_FALSE(platform::RemoveFile(dir_.path().c_str()));
  EXPECT_EQ(platform::LastError(), EISDIR);
  EXPECT_FALSE(platform::CreateOrReplaceFile(dir_.File("no/file").c_str()).IsOpen());
  EXPECT_EQ(platform::LastError(), ENOENT);
  platform::File full = platform::CreateOrReplaceFile("/dev/full");
  if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(full.WriteAll("x", 1));
  EXPECT_EQ(platform::LastError(), ENOSPC);
}

TEST_F(FileSafetyTest, OpensOnlyARegularFileItself) {
  WriteFile(dir_.File("file"), "data");
  ASSERT_EQ(::symlink(dir_.File("file").c_str(), dir_.File("link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir_.File("device").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(platform::MakeDirectory(dir_.File("directory").c_str()));
  ASSERT_EQ(::symlink(dir_.path().c_str(), dir_.File("linked-dir").c_str()), 0);
  struct Case {
    const char* name;
    PathResult result;
  } cases[] = {
      {"file", PathResult::kDone},
      {"linked-dir/file", PathResult::kDone},  // links on the way are fine
      {"link", PathResult::kMissing},
      {"device", PathResult::kMissing},
      {"fifo", PathResult::kMissing},
      {"directory", PathResult::kMissing},
      {"missing", PathResult::kMissing},
      {"file/below", PathResult::kMissing},
  };
  for (const Case& c : cases) {
    platform::File file;
    EXPECT_EQ(platform::OpenRegularFileNoFollow(dir_.File(c.name).c_str(), &file), c.result)
        << c.name;
    EXPECT_EQ(file.IsOpen(), c.result == PathResult::kDone) << c.name;
  }
  // What is not a regular file is never opened: every open would fail now.
  platform::InjectFault(FaultPoint::kFileOpen, 1, EIO, /*sticky=*/true);
  for (const Case& c : cases) {
    if (c.result == PathResult::kDone) continue;
    platform::File file;
    EXPECT_EQ(platform::OpenRegularFileNoFollow(dir_.File(c.name).c_str(), &file),
              PathResult::kMissing)
        << c.name;
  }
}

TEST_F(FileSafetyTest, DeletesTheEntryItself) {
  WriteFile(dir_.File("target"), "data");
  ASSERT_EQ(::symlink(dir_.File("target").c_str(), dir_.File("link").c_str()), 0);
  EXPECT_EQ(platform::DeleteEntry(dir_.File("link").c_str()), PathResult::kDone);
  EXPECT_TRUE(Exists(dir_.File("target")));
  EXPECT_EQ(platform::DeleteEntry(dir_.File("link").c_str()), PathResult::kMissing);
  EXPECT_EQ(platform::DeleteEntry(dir_.path().c_str()), PathResult::kFailed);
}

TEST_F(FileSafetyTest, OutputIsComparedByIdentityAndByEntry) {
  const std::string store = dir_.File("store");
  WriteFile(store, "store");
  ASSERT_TRUE(platform::MakeDirectory(dir_.File("sub").c_str()));
  ASSERT_EQ(::symlink(dir_.path().c_str(), dir_.File("sub/up").c_str()), 0);
  ASSERT_EQ(::symlink(store.c_str(), dir_.File("link").c_str()), 0);
  const std::string journal = store + "-journal";  // does not exist
  const char* protected_paths[] = {store.c_str(), journal.c_str()};
  struct Case {
    std::string path;
    OutputOpen result;
  } cases[] = {
      {store, OutputOpen::kProtected},
      {dir_.File("sub/../store"), OutputOpen::kProtected},
      {dir_.File("sub/up/store"), OutputOpen::kProtected},
      {dir_.File("link"), OutputOpen::kProtected},
      {journal, OutputOpen::kProtected},
      {dir_.File("sub/up/store-journal"), OutputOpen::kProtected},
      {dir_.File("STORE"), OutputOpen::kOpened},  // names compare exactly here
      {dir_.File("sub/store-journal"), OutputOpen::kOpened},
  };
  for (const Case& c : cases) {
    platform::File file;
    bool created = true;
    EXPECT_EQ(platform::OpenOutputFile(c.path.c_str(), protected_paths, &file, &created),
              c.result)
        << c.path;
  }
  EXPECT_EQ(ReadFile(store), "store");
  EXPECT_FALSE(Exists(journal));
}

TEST_F(FileSafetyTest, OutputEmptiesOnlyRegularFilesAndFollowsNoDanglingLink) {
  const std::string path = dir_.File("out");
  WriteFile(path, "old");
  platform::File file;
  bool created = true;
  ASSERT_EQ(platform::OpenOutputFile(path.c_str(), {}, &file, &created), OutputOpen::kOpened);
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadFile(path), "");

  ASSERT_EQ(platform::OpenOutputFile(dir_.File("new").c_str(), {}, &file, &created),
            OutputOpen::kOpened);
  EXPECT_TRUE(created);

  ASSERT_EQ(platform::OpenOutputFile("/dev/null", {}, &file, &created), OutputOpen::kOpened);
  EXPECT_FALSE(created);

  ASSERT_EQ(::symlink(dir_.File("target").c_str(), dir_.File("dangling").c_str()), 0);
  EXPECT_EQ(platform::OpenOutputFile(dir_.File("dangling").c_str(), {}, &file, &created),
            OutputOpen::kFailed);
  EXPECT_FALSE(Exists(dir_.File("target")));
  EXPECT_EQ(platform::OpenOutputFile(dir_.path().c_str(), {}, &file, &created),
            OutputOpen::kFailed);
  EXPECT_EQ(platform::LastError(), EISDIR);
}

TEST_F(FileSafetyTest, FollowLinksEndsWhereTheLinksLead) {
  ASSERT_EQ(::symlink("b", dir_.File("a").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.File("c").c_str(), dir_.File("b").c_str()), 0);
  ASSERT_EQ(::symlink("loop", dir_.File("loop").c_str()), 0);
  std::string out;
  ASSERT_TRUE(platform::FollowLinks(dir_.File("a").c_str(), &out));
  EXPECT_EQ(out, dir_.File("c"));
  ASSERT_TRUE(platform::FollowLinks(dir_.File("plain").c_str(), &out));
  EXPECT_EQ(out, dir_.File("plain"));
  EXPECT_FALSE(platform::FollowLinks(dir_.File("loop").c_str(), &out));
}

TEST_F(FileSafetyTest, SyncsOnlyRegularFiles) {
  platform::InjectFault(FaultPoint::kFileSync, 1, EIO, /*sticky=*/true);
  platform::File null_device = platform::CreateOrReplaceFile("/dev/null");
  ASSERT_TRUE(null_device.IsOpen());
  EXPECT_TRUE(platform::SyncFile(null_device));
  platform::File file = platform::CreateOrReplaceFile(dir_.File("file").c_str());
  EXPECT_FALSE(platform::SyncFile(file));
}

TEST_F(FileSafetyTest, GivesANewEntryToTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator's rights";
  ASSERT_TRUE(platform::MakeDirectory(dir_.File("made").c_str()));
  ASSERT_EQ(::symlink(dir_.File("made").c_str(), dir_.File("link").c_str()), 0);
  EXPECT_FALSE(platform::OpenDirectoryNoFollow(dir_.File("link").c_str()).IsOpen());

  platform::File made = platform::OpenDirectoryNoFollow(dir_.File("made").c_str());
  ASSERT_TRUE(made.IsOpen());
  EXPECT_TRUE(platform::GiveToDirectoryOwner(made, dir_.path().c_str()));  // root's own
  struct stat info {};
  ASSERT_EQ(::stat(dir_.File("made").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);

  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65533), 0);
  EXPECT_TRUE(platform::GiveToDirectoryOwner(made, dir_.path().c_str()));
  ASSERT_EQ(::stat(dir_.File("made").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65533u);
}

}  // namespace
}  // namespace qira
