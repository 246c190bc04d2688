#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "test_support.h"

namespace qira {
namespace {

using platform::ListResult;
using testing::Exists;
using testing::TempDir;
using testing::WriteFile;

// The sorted names of `path`, and how the listing went.
std::pair<ListResult, std::vector<std::string>> List(const std::string& path) {
  std::vector<std::string> names;
  ListResult result = platform::ListDirectory(
      path.c_str(), [&](const char* name) { names.emplace_back(name); });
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
  EXPECT_EQ(List(dir.File("sub")), std::make_pair(ListResult::kListed, std::vector<std::string>{}));
}

TEST(ListDirectoryTest, TellsMissingFromUnreadable) {
  TempDir dir;
  WriteFile(dir.File("file"), "");
  EXPECT_EQ(List(dir.File("missing")).first, ListResult::kMissing);
  EXPECT_EQ(List(dir.File("file")).first, ListResult::kMissing);  // not a directory
  platform::InjectFault(platform::FaultPoint::kFileRead, 1, EACCES);
  EXPECT_EQ(List(dir.path()).first, ListResult::kFailed);
  EXPECT_EQ(platform::LastError(), EACCES);
  platform::ClearFaults();
}

TEST(FileNameKeyTest, NamesCompareAsTheFileSystemComparesThem) {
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
    const bool same_file = Exists(dir.File(c.looked_up));
    EXPECT_EQ(platform::FileNameKey(c.written) == platform::FileNameKey(c.looked_up),
              same_file)
        << c.written;
    std::error_code ignored;
    std::filesystem::remove(testing::FsPath(dir.File(c.written)), ignored);
  }
}

}  // namespace
}  // namespace qira
