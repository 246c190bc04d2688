#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/text.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::FakeEnvironment;
using testing::TempDir;

TEST(CompareNoCaseTest, FoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"export", "EXPORT", 0},  {"ExIsTaLiAs", "existalias", 0},
      {"exist", "existalias", -1}, {"b", "A", 1},
      {"", "", 0},              {"\xe9", "\xc9", 1},  // no folding beyond ASCII
      {"[", "a", -1},           {"a1", "A1", 0},
  };
  for (const Case& c : cases) {
    int result = platform::CompareNoCase(c.a, c.b);
    int sign = (result > 0) - (result < 0);
    EXPECT_EQ(sign, c.sign) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(FileTest, OpenExistingRefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(platform::OpenExistingFile(fifo.c_str()).IsOpen());  // no hang
  EXPECT_FALSE(platform::OpenExistingFile(dir.path().c_str()).IsOpen());
  EXPECT_FALSE(platform::OpenExistingFile(dir.File("missing").c_str()).IsOpen());
}

TEST(FileTest, ReadsWritesAndMovesThePosition) {
  TempDir dir;
  std::string path = dir.File("data");
  {
    platform::File file = platform::CreateOrReplaceFile(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.WriteAll("hello world", 11));
    EXPECT_TRUE(file.Close());
  }
  platform::File file = platform::OpenExistingFile(path.c_str());
  ASSERT_TRUE(file.IsOpen());
  char buffer[16] = {};
  EXPECT_EQ(platform::SetFilePosition(file, 6, platform::SeekOrigin::kBegin), 6);
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(platform::SetFilePosition(file, 0, platform::SeekOrigin::kCurrent), 11);
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0);
}

TEST(FileTest, WriteToAFullDeviceFails) {
  platform::File file = platform::CreateOrReplaceFile("/dev/full");
  if (!file.IsOpen()) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(file.WriteAll("x", 1));
}

TEST(ProgramDirectoryTest, CutsAfterTheLastSeparator) {
  char out[64];
  ASSERT_TRUE(platform::ProgramDirectory(FakeEnvironment("/srv/bin/qiractl", 2026),
                                         out, sizeof(out)));
  EXPECT_STREQ(out, "/srv/bin/");
  ASSERT_TRUE(platform::ProgramDirectory(FakeEnvironment("qiractl", 2026), out,
                                         sizeof(out)));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(platform::ProgramDirectory(
      FakeEnvironment("/" + std::string(100, 'x'), 2026), out, sizeof(out)));
  EXPECT_STREQ(out, "");
}

TEST(ProgramDirectoryTest, RealProgramPathIsAbsolute) {
  char out[4096];
  ASSERT_TRUE(platform::ProgramDirectory(platform::SystemEnvironment(), out,
                                         sizeof(out)));
  EXPECT_EQ(out[0], '/');
  EXPECT_EQ(out[std::string(out).size() - 1], '/');
}

}  // namespace
}  // namespace qira
