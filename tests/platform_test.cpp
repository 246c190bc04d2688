#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/shared_library.h"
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

// Every byte value: only 'A'..'Z' fold, to 'a'..'z', and every other byte
// stays itself; a byte and the one 0x20 away (a letter's other case) are
// one key only when both are ASCII letters, so '@' and '`', '[' and '{',
// and letters beyond ASCII stay apart.
TEST(FoldAsciiTest, OnlyAsciiCapitalsFold) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE("byte " + std::to_string(byte));
    const char c = static_cast<char>(byte);
    const bool capital = byte >= 'A' && byte <= 'Z';
    const bool small = byte >= 'a' && byte <= 'z';
    const char folded = capital ? static_cast<char>(byte - 'A' + 'a') : c;
    EXPECT_EQ(platform::FoldAscii(c), folded);
    EXPECT_EQ(platform::FoldedKey(std::string(1, c)), std::string(1, folded));
    const char other = static_cast<char>(byte ^ 0x20);
    EXPECT_EQ(platform::EqualNoCase(std::string_view(&c, 1), std::string_view(&other, 1)),
              capital || small);
    const char text[] = {c, '\0'};
    const char other_text[] = {other, '\0'};
    EXPECT_EQ(platform::CompareNoCase(text, other_text) == 0, capital || small);
  }
}

TEST(FileTest, OpenExistingRefusesWhatIsNotARegularFile) {
  TempDir dir;
  testing::Fifo fifo(dir);
  ASSERT_FALSE(fifo.path().empty());
  std::vector<std::string> refused = testing::CharacterDevices();
  refused.push_back(fifo.path());  // no hang
  refused.push_back(dir.path());
  refused.push_back(dir.File("missing"));
  for (const std::string& path : refused) {
    EXPECT_FALSE(platform::OpenExistingFile(path.c_str()).IsOpen()) << path;
  }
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
  if (testing::FullDevice() == nullptr) GTEST_SKIP() << "the OS has no full device";
  platform::File file = platform::CreateOrReplaceFile(testing::FullDevice());
  ASSERT_TRUE(file.IsOpen());
  EXPECT_FALSE(file.WriteAll("x", 1));
}

TEST(FileTest, NamesAreUtf8) {
  TempDir dir;
  const std::string name = "\xc3\xbc-\xe2\x82\xac.csv";  // "ü-€.csv"
  std::string path = dir.File(name);
  {
    platform::File file = platform::CreateOrReplaceFile(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.WriteAll("x", 1));
  }
  EXPECT_TRUE(platform::PathExists(path.c_str()));
  EXPECT_EQ(testing::ReadFile(path), "x");
  EXPECT_TRUE(platform::OpenExistingFile(path.c_str()).IsOpen());
  EXPECT_TRUE(platform::RemoveFile(path.c_str()));
  EXPECT_FALSE(testing::Exists(path));
}

// A move to a free name never replaces a file, and never moves when the
// name is taken; a file open for its locks can still be moved. The range
// lock is taken on an open file, past its end too, and its own second
// lock of the range is no other holder's (on POSIX a process's locks are
// one; on Windows a second handle's lock is another holder's).
TEST(FileLockTest, MovesOnlyToFreeNamesAndLocksRanges) {
  testing::TempDir dir;
  const std::string a = dir.File("a");
  const std::string b = dir.File("b");
  const std::string c = dir.File("c");
  testing::WriteFile(a, "first");
  testing::WriteFile(b, "second");
  EXPECT_EQ(platform::MoveToFreeName(a.c_str(), b.c_str()), platform::MoveResult::kNameTaken);
  EXPECT_EQ(testing::ReadFile(a), "first");
  EXPECT_EQ(testing::ReadFile(b), "second");
  platform::File locked = platform::OpenFileForLocking(a.c_str());
  ASSERT_TRUE(locked.IsOpen());
  EXPECT_EQ(platform::LockRangeExclusively(locked, 0x40000000, 512),
            platform::RangeLock::kLocked);
  EXPECT_EQ(platform::MoveToFreeName(a.c_str(), c.c_str()), platform::MoveResult::kMoved);
  EXPECT_FALSE(testing::Exists(a));
  EXPECT_EQ(testing::ReadFile(c), "first");
  platform::File second = platform::OpenFileForLocking(c.c_str());
  ASSERT_TRUE(second.IsOpen());
#ifdef _WIN32
  EXPECT_EQ(platform::LockRangeExclusively(second, 0x40000000, 1), platform::RangeLock::kHeld);
#else
  EXPECT_EQ(platform::LockRangeExclusively(second, 0x40000000, 1), platform::RangeLock::kLocked);
#endif
  EXPECT_FALSE(platform::OpenFileForLocking(a.c_str()).IsOpen());
  EXPECT_EQ(platform::MoveToFreeName(a.c_str(), dir.File("d").c_str()),
            platform::MoveResult::kFailed);
}

TEST(ProgramDirectoryTest, EverySeparatorOfTheOsEndsADirectory) {
  const bool backslash_separates =
      std::string(platform::kPathSeparators).find('\\') != std::string::npos;
  struct Case {
    const char* program_path;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"/srv/bin/qiractl", "/srv/bin/", "/srv/bin/"},
      {"C:\\srv\\bin\\qiractl.exe", "", "C:\\srv\\bin\\"},
      {"C:\\srv/bin\\qiractl.exe", "C:\\srv/", "C:\\srv/bin\\"},
      {"C:/srv\\bin/qiractl.exe", "C:/srv\\bin/", "C:/srv\\bin/"},
  };
  for (const Case& c : cases) {
    char out[64];
    ASSERT_TRUE(platform::ProgramDirectory(FakeEnvironment(c.program_path, 2026),
                                           out, sizeof(out)))
        << c.program_path;
    EXPECT_STREQ(out, backslash_separates ? c.windows : c.posix) << c.program_path;
  }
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
  EXPECT_TRUE(testing::FsPath(out).is_absolute()) << out;
  EXPECT_EQ(out[std::strlen(out) - 1], platform::kPathSeparator) << out;
}

// A library is opened by its soname from the system's paths alone: a name
// that is a path is never opened, and the test seam can only hide one.
TEST(SharedLibraryTest, OpensBySonameOnlyAndHidesWhatTheSeamNames) {
#ifdef _WIN32
  // This build opens no library at run time.
  EXPECT_EQ(platform::OpenSystemLibrary("kernel32.dll"), nullptr);
#else
  constexpr char kLibrary[] = "libm.so.6";  // with glibc on every Linux machine
  struct Case {
    const char* hidden;  // the seam's variable; nullptr: not set
    const char* name;
    bool opens;
  };
  const Case cases[] = {
      {nullptr, kLibrary, true},
      {"", kLibrary, true},
      {"libm.so", kLibrary, true},  // whole names only
      {"libpq.so.5:libz.so.1", kLibrary, true},
      {kLibrary, kLibrary, false},
      {"libpq.so.5:libm.so.6", kLibrary, false},
      {"libm.so.6:libpq.so.5", kLibrary, false},
      // A path is never opened, not even the library's own.
      {nullptr, "/lib/x86_64-linux-gnu/libm.so.6", false},
      {nullptr, "./libm.so.6", false},
      {nullptr, "", false},
      {nullptr, "libqira-no-such-library.so.1", false},
  };
  for (const Case& c : cases) {
    if (c.hidden == nullptr) {
      ::unsetenv(platform::kHiddenLibrariesVariable);
    } else {
      ::setenv(platform::kHiddenLibrariesVariable, c.hidden, 1);
    }
    void* library = platform::OpenSystemLibrary(c.name);
    EXPECT_EQ(library != nullptr, c.opens) << c.name << " hidden: " << (c.hidden ? c.hidden : "-");
    if (library != nullptr) {
      EXPECT_NE(platform::LibraryFunction(library, "cos"), nullptr);
      EXPECT_EQ(platform::LibraryFunction(library, "qira_no_such_function"), nullptr);
    }
  }
  ::unsetenv(platform::kHiddenLibrariesVariable);
#endif
}

}  // namespace
}  // namespace qira
