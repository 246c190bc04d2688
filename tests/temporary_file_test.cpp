// Temporary files beside a file: their names, the removal of those whose
// process has ended, and putting one in a file's place.
#include "platform/temporary_file.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qira {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The id of a process that has ended: one run of the program.
std::uint64_t EndedProcess(const TempDir& dir) {
  testing::RunResult run = testing::RunQiractlIn(dir, {});
  EXPECT_NE(run.process, 0u);
  return run.process;
}

// The directory iterator gives no set order, so the names are sorted before tests compare them
// with a list.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(testing::FsPath(dir.path()))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each call takes the lowest number after the stem that no file has yet: "-1" already exists, so
// the first call gets "-2" and the second, seeing "-2" now made, gets "-3".
TEST(TemporaryFileTest, NamesCarryTheProcessAndANumberNotTaken) {
  TempDir dir;
  const std::string path = dir.File("b.db");
  // For a process id of 4321 the stem is "<dir>/b.db.new-4321-", and each temporary file name is
  // the stem plus a number.
  const std::string stem = path + ".new-" + std::to_string(platform::CurrentProcessId()) + "-";
  WriteFile(stem + "1", "taken");
  std::string first;
  std::string second;
  platform::File a = platform::CreateTemporaryFileBeside(path.c_str(), &first);
  platform::File b = platform::CreateTemporaryFileBeside(path.c_str(), &second);
  ASSERT_TRUE(a.IsOpen());
  ASSERT_TRUE(b.IsOpen());
  EXPECT_EQ(first, stem + "2");
  EXPECT_EQ(second, stem + "3");
  EXPECT_EQ(ReadFile(stem + "1"), "taken");
  // Making temporary files beside "b.db" never creates "b.db" itself.
  EXPECT_FALSE(Exists(path));
}

// Only names of the exact form "b.db.new-<id of an ended process>-<digits>" are removed; a missing
// or extra part, a suffix, or another file's prefix keeps the file.
TEST(TemporaryFileTest, OnlyThoseOfEndedProcessesAreRemoved) {
  TempDir dir;
  const std::string ended = std::to_string(EndedProcess(dir));
  const std::string running = std::to_string(platform::CurrentProcessId());
  // Both premises are checked first, so that a kept file cannot pass only because the id taken as
  // ended is in fact running.
  ASSERT_TRUE(platform::ProcessHasEnded(std::stoull(ended)));
  ASSERT_FALSE(platform::ProcessHasEnded(platform::CurrentProcessId()));
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"b.db.new-" + ended + "-1", true},
      {"b.db.new-" + ended + "-27", true},
      {"b.db.new-" + running + "-1", false},    // its process runs
      {"b.db.new-" + ended, false},             // other forms of name
      {"b.db.new-" + ended + "-", false},
      {"b.db.new-" + ended + "-1x", false},
      {"b.db.new-" + ended + "-1.rej", false},
      {"b.db.new--1", false},
      {"b.db.new-" + ended + "1234567890123456789012-1", false},
      {"c.db.new-" + ended + "-1", false},      // another file's
      {"xb.db.new-" + ended + "-1", false},
      {"b.db", false},
  };
  // "b.db" itself is written too, so the test also shows that the file the temporaries stand
  // beside survives.
  for (const Case& c : cases) WriteFile(dir.File(c.name), "x");
  platform::RemoveStaleTemporaryFiles(dir.File("b.db").c_str());
  for (const Case& c : cases) {
    // The case's name goes with each failure, so the form that was misjudged is shown.
    EXPECT_EQ(Exists(dir.File(c.name)), !c.removed) << c.name;
  }
}

TEST(TemporaryFileTest, AStaleLinkIsRemovedNotFollowed) {
  SKIP_WITHOUT(kSymbolicLinks);
  TempDir dir;
  const std::string link = dir.File("b.db.new-" + std::to_string(EndedProcess(dir)) + "-1");
  WriteFile(dir.File("precious"), "keep");
  ASSERT_TRUE(testing::MakeSymlink(dir.File("precious"), link));
  platform::RemoveStaleTemporaryFiles(dir.File("b.db").c_str());
  // The link's own entry is looked at without following it: it must be gone, while the file it
  // named keeps its bytes.
  EXPECT_EQ(platform::QueryPathKind(link.c_str(), false), platform::PathKind::kMissing);
  EXPECT_EQ(ReadFile(dir.File("precious")), "keep");
}

TEST(TemporaryFileTest, AFilePutInPlaceReplacesTheEntry) {
  TempDir dir;
  WriteFile(dir.File("new"), "new bytes");
  WriteFile(dir.File("old"), "old bytes");
  // The new file takes the old one's name and its bytes, and its own name is gone afterwards.
  ASSERT_TRUE(platform::PutFileInPlace(dir.File("new").c_str(), dir.File("old").c_str()));
  EXPECT_EQ(ReadFile(dir.File("old")), "new bytes");
  EXPECT_FALSE(Exists(dir.File("new")));
  WriteFile(dir.File("new"), "newer");
  // A destination that does not exist yet is simply created.
  ASSERT_TRUE(platform::PutFileInPlace(dir.File("new").c_str(), dir.File("fresh").c_str()));
  EXPECT_EQ(ReadFile(dir.File("fresh")), "newer");
  // A missing source fails and leaves the destination as it was.
  EXPECT_FALSE(platform::PutFileInPlace(dir.File("gone").c_str(), dir.File("old").c_str()));
  EXPECT_EQ(ReadFile(dir.File("old")), "new bytes");

  // A link in the place is replaced itself; what it named stays.
  if (testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) != nullptr) return;
  ASSERT_TRUE(testing::MakeSymlink(dir.File("old"), dir.File("link")));
  WriteFile(dir.File("new"), "copy");
  // The link's entry is replaced by a regular file; the file the link named keeps its old bytes.
  ASSERT_TRUE(platform::PutFileInPlace(dir.File("new").c_str(), dir.File("link").c_str()));
  EXPECT_EQ(platform::QueryPathKind(dir.File("link").c_str(), false),
            platform::PathKind::kRegular);
  EXPECT_EQ(ReadFile(dir.File("link")), "copy");
  EXPECT_EQ(ReadFile(dir.File("old")), "new bytes");
  // Exactly these three names remain: no source and no temporary file is left behind.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"fresh", "link", "old"}));
}

}  // namespace
}  // namespace qira
