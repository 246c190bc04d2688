/*
 * Tests of the platform directory code: listing by path, a DirectoryHandle that opens, lists,
 * reads and deletes only single entries of one directory and stays bound to it after its path
 * changes, the rule by which the administrator follows links, and file-name keys that compare as
 * the file system does. Two List helpers gather names through a callback and sort them, so
 * expectations do not depend on the order a listing gives. Tests that inject a fault call
 * ClearFaults at their end so later tests run without it.
 */
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "test_support.h"

namespace qira {
namespace {

using platform::DirectoryHandle;
using platform::DirectoryOpen;
using platform::ListResult;
using platform::PathResult;
using testing::Exists;
using testing::TempDir;
using testing::WriteFile;

// The sorted names of `path`, and how the listing went.
std::pair<ListResult, std::vector<std::string>> List(const std::string& path) {
  std::vector<std::string> names;
  // The callback is called once per name, and each name is copied into the vector.
  ListResult result = platform::ListDirectory(
      path.c_str(), [&](const char* name) { names.emplace_back(name); });
  // Sorting makes the comparison byte-wise alphabetical, whatever order the listing produced.
  std::sort(names.begin(), names.end());
  return {result, names};
}

TEST(ListDirectoryTest, GivesEveryNameButDotAndDotDot) {
  TempDir dir;
  WriteFile(dir.File("b.QTA"), "");
  WriteFile(dir.File("a"), "");
  ASSERT_TRUE(platform::MakeDirectory(dir.File("sub").c_str()));
  EXPECT_EQ(List(dir.path()),
            std::make_pair(ListResult::kListed, std::vector<std::string>{"a", "b.QTA", "sub"}));
  // An empty directory is still kListed with no names, which keeps it apart from a missing one.
  EXPECT_EQ(List(dir.File("sub")), std::make_pair(ListResult::kListed, std::vector<std::string>{}));
}

TEST(ListDirectoryTest, TellsMissingFromUnreadable) {
  TempDir dir;
  WriteFile(dir.File("file"), "");
  EXPECT_EQ(List(dir.File("missing")).first, ListResult::kMissing);
  // A regular file gets the same kMissing as a path that does not exist.
  EXPECT_EQ(List(dir.File("file")).first, ListResult::kMissing);  // not a directory
  // With a read fault of EACCES injected, an existing directory gives kFailed rather than
  // kMissing, and LastError reports that errno.
  platform::InjectFault(platform::FaultPoint::kFileRead, 1, EACCES);
  EXPECT_EQ(List(dir.path()).first, ListResult::kFailed);
  EXPECT_EQ(platform::LastError(), EACCES);
  platform::ClearFaults();
}

// The sorted names of an open directory, and how the listing went.
std::pair<ListResult, std::vector<std::string>> List(const DirectoryHandle& handle) {
  std::vector<std::string> names;
  ListResult result = handle.List([&](const char* name) { names.emplace_back(name); });
  std::sort(names.begin(), names.end());
  return {result, names};
}

TEST(DirectoryHandleTest, OpensADirectoryAndNothingElse) {
  TempDir dir;
  WriteFile(dir.File("file"), "");
  ASSERT_TRUE(platform::MakeDirectory(dir.File("sub").c_str()));
  struct Case {
    std::string path;
    DirectoryOpen expected;
  };
  std::vector<Case> cases = {
      {dir.File("sub"), DirectoryOpen::kOpened},
      {dir.File("missing"), DirectoryOpen::kMissing},
      {dir.File("file"), DirectoryOpen::kMissing},
      {dir.File("missing/sub"), DirectoryOpen::kMissing},
  };
  // Link cases are added only where the OS supports symbolic links; UnsupportedReason returns
  // nullptr in that case.
  if (testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) == nullptr) {
    ASSERT_TRUE(testing::MakeSymlink(dir.File("sub"), dir.File("to-sub")));
    ASSERT_TRUE(testing::MakeSymlink(dir.File("gone"), dir.File("dangling")));
    // A link to itself must give kFailed, not kMissing, so a loop is told apart from a dangling
    // link.
    ASSERT_TRUE(testing::MakeSymlink(dir.File("loop"), dir.File("loop")));
    cases.insert(cases.end(), {{dir.File("to-sub"), DirectoryOpen::kOpened},
                               {dir.File("dangling"), DirectoryOpen::kMissing},
                               {dir.File("loop"), DirectoryOpen::kFailed}});
  }
  for (const Case& c : cases) {
    DirectoryHandle handle;
    std::string refusal;
    EXPECT_EQ(DirectoryHandle::Open(c.path.c_str(), &handle, &refusal), c.expected)
        << c.path;
    EXPECT_EQ(handle.IsOpen(), c.expected == DirectoryOpen::kOpened) << c.path;
    // None of these paths is refused, so refusal stays empty in every case.
    EXPECT_EQ(refusal, "") << c.path;
  }
}

TEST(DirectoryHandleTest, ReadsListsAndDeletesItsOwnEntriesOnly) {
  TempDir dir;
  ASSERT_TRUE(platform::MakeDirectory(dir.File("sub").c_str()));
  WriteFile(dir.File("sub/a"), "abc");
  WriteFile(dir.File("sub/b"), "");
  WriteFile(dir.File("outside"), "keep");
  DirectoryHandle handle;
  std::string refusal;
  ASSERT_EQ(DirectoryHandle::Open(dir.File("sub").c_str(), &handle, &refusal),
            DirectoryOpen::kOpened);
  EXPECT_EQ(List(handle),
            std::make_pair(ListResult::kListed, std::vector<std::string>{"a", "b"}));

  platform::File file;
  ASSERT_EQ(handle.OpenRegularFile("a", &file), PathResult::kDone);
  // Eight zeroed bytes leave a terminator after the three bytes read, so std::string(bytes) stops
  // at "abc".
  char bytes[8] = {};
  EXPECT_EQ(file.Read(bytes, sizeof(bytes)), 3);
  EXPECT_EQ(std::string(bytes), "abc");
  EXPECT_EQ(handle.OpenRegularFile("c", &file), PathResult::kMissing);
  // A name is one entry of this directory: nothing beyond it is reached.
  for (const char* name : {"../outside", "", "."}) {
    EXPECT_NE(handle.OpenRegularFile(name, &file), PathResult::kDone) << name;
    EXPECT_NE(handle.DeleteEntry(name), PathResult::kDone) << name;
  }
  EXPECT_TRUE(Exists(dir.File("outside")));

  EXPECT_EQ(handle.DeleteEntry("b"), PathResult::kDone);
  // A second delete of the same entry finds nothing and gives kMissing.
  EXPECT_EQ(handle.DeleteEntry("b"), PathResult::kMissing);
  EXPECT_FALSE(Exists(dir.File("sub/b")));
  platform::InjectFault(platform::FaultPoint::kFileRead, 1, EACCES);
  EXPECT_EQ(List(handle).first, ListResult::kFailed);
  EXPECT_EQ(platform::LastError(), EACCES);
  platform::ClearFaults();
}

// Renamed, or replaced by a link to another directory, after it was opened:
// the handle still reads, lists and deletes in the directory it opened.
TEST(DirectoryHandleTest, StaysWithTheDirectoryItOpenedWhateverItsPathBecomes) {
  SKIP_WITHOUT(kSymbolicLinks);
  TempDir dir;
  TempDir other;
  ASSERT_TRUE(platform::MakeDirectory(dir.File("sub").c_str()));
  WriteFile(dir.File("sub/f"), "mine");
  WriteFile(other.File("f"), "theirs");
  WriteFile(other.File("g"), "theirs");
  DirectoryHandle handle;
  std::string refusal;
  ASSERT_EQ(DirectoryHandle::Open(dir.File("sub").c_str(), &handle, &refusal),
            DirectoryOpen::kOpened);
  // The opened directory is moved away and its old path now links to another directory; the handle
  // must keep working in the moved one.
  std::filesystem::rename(testing::FsPath(dir.File("sub")), testing::FsPath(dir.File("moved")));
  ASSERT_TRUE(testing::MakeSymlink(other.path(), dir.File("sub")));

  platform::File file;
  ASSERT_EQ(handle.OpenRegularFile("f", &file), PathResult::kDone);
  char bytes[8] = {};
  EXPECT_EQ(file.Read(bytes, sizeof(bytes)), 4);
  EXPECT_EQ(std::string(bytes), "mine");
  EXPECT_EQ(List(handle),
            std::make_pair(ListResult::kListed, std::vector<std::string>{"f"}));
  // "g" exists only in the other directory, so kMissing shows that the handle did not follow the
  // new link.
  EXPECT_EQ(handle.DeleteEntry("g"), PathResult::kMissing);
  EXPECT_EQ(handle.DeleteEntry("f"), PathResult::kDone);
  EXPECT_FALSE(Exists(dir.File("moved/f")));
  // Both files of the other directory keep their bytes, so the delete of "f" reached only the
  // moved directory.
  EXPECT_EQ(testing::ReadFile(other.File("f")), "theirs");
  EXPECT_EQ(testing::ReadFile(other.File("g")), "theirs");
}

// Run by root, a link at the end of a path is followed only when root owns
// it, and so is every link it leads to; a refusal names the first link of
// another user. Others' links on the way to the path's directory are not
// looked at.
TEST(MayFollowLinkTest, TheAdministratorFollowsOnlyItsOwnLinks) {
  SKIP_WITHOUT(kSymbolicLinks);
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "the rule is for the administrator";
  TempDir dir;
  WriteFile(dir.File("file"), "x");
  ASSERT_TRUE(platform::MakeDirectory(dir.File("sub").c_str()));
  WriteFile(dir.File("sub/file"), "x");
  // The test expects kNobody to be shown by name and kNameless by its number.
  constexpr unsigned kNobody = 65534;
  constexpr unsigned kNameless = 54321;  // no user has this number
  const struct {
    const char* name;
    const char* target;
    unsigned owner;
  } links[] = {
      {"root-link", "file", 0},
      {"root-to-root", "root-link", 0},
      {"root-dangling", "gone", 0},
      {"nobody-link", "file", kNobody},
      {"nameless-link", "file", kNameless},
      {"root-to-nobody", "nobody-link", 0},
      {"nobody-dangling", "gone", kNobody},
      {"nobody-dir", "sub", kNobody},
  };
  for (const auto& link : links) {
    ASSERT_TRUE(testing::MakeSymlink(link.target, dir.File(link.name))) << link.name;
    // Each link is given the owner from the table after it is made.
    ASSERT_TRUE(testing::ChangeOwner(dir.File(link.name), link.owner, link.owner, false))
        << link.name;
  }
  const struct {
    const char* path;
    const char* refused_link;  // nullptr: followed
    const char* owner_shown;
  } cases[] = {
      {"file", nullptr, nullptr},
      {"missing", nullptr, nullptr},
      {"root-link", nullptr, nullptr},
      {"root-to-root", nullptr, nullptr},
      {"root-dangling", nullptr, nullptr},
      {"nobody-dir/file", nullptr, nullptr},
      {"nobody-link", "nobody-link", "nobody"},
      {"nameless-link", "nameless-link", "54321"},
      {"root-to-nobody", "nobody-link", "nobody"},
      {"nobody-dangling", "nobody-dangling", "nobody"},
      {"nobody-dir", "nobody-dir", "nobody"},
  };
  for (const auto& c : cases) {
    std::string refusal;
    EXPECT_EQ(platform::MayFollowLink(dir.File(c.path).c_str(), &refusal),
              c.refused_link == nullptr)
        << c.path;
    std::string expected;
    if (c.refused_link != nullptr) {
      // The refusal names the first link of another owner in the chain: for "root-to-nobody" it
      // names "nobody-link", owned by "nobody"; "nobody-dir/file" passes because that link is on
      // the way to the directory, not at the end.
      expected = dir.File(c.refused_link) + ": cannot use: a link owned by " + c.owner_shown;
    }
    EXPECT_EQ(refusal, expected) << c.path;

    DirectoryHandle handle;
    refusal.clear();
    DirectoryOpen opened = DirectoryHandle::Open(dir.File(c.path).c_str(), &handle, &refusal);
    if (c.refused_link != nullptr) {
      // Open keeps the same rule, gives the same refusal text and leaves the handle closed.
      EXPECT_EQ(opened, DirectoryOpen::kRefused) << c.path;
      EXPECT_EQ(refusal, expected) << c.path;
      EXPECT_FALSE(handle.IsOpen()) << c.path;
    } else {
      // A path that is followed may still be missing or fail to open, so only kRefused is ruled
      // out.
      EXPECT_NE(opened, DirectoryOpen::kRefused) << c.path;
    }
  }
}

TEST(FileNameKeyTest, NamesCompareAsTheFileSystemComparesThem) {
  // This name comes back from FileNameKey unchanged.
  EXPECT_EQ(platform::FileNameKey("5551234-2004.QTA"), "5551234-2004.QTA");
  // Each name is written to disk and looked up under the other spelling.
  TempDir dir;
  const struct {
    const char* written;
    const char* looked_up;
  } cases[] = {
      {"abc.QTA", "ABC.qta"},
      {"\xc3\xa9-2004.QTA", "\xc3\x89-2004.QTA"},  // e acute, E acute
  };
  for (const auto& c : cases) {
    WriteFile(dir.File(c.written), "x");
    // What counts as the same file is taken from the file system itself, so the test holds whether
    // or not lookups there ignore case.
    const bool same_file = Exists(dir.File(c.looked_up));
    EXPECT_EQ(platform::FileNameKey(c.written) == platform::FileNameKey(c.looked_up),
              same_file)
        << c.written;
    std::error_code ignored;
    // Each written file is removed so the next case starts without it; a failed removal is
    // ignored.
    std::filesystem::remove(testing::FsPath(dir.File(c.written)), ignored);
  }
}

}  // namespace
}  // namespace qira
