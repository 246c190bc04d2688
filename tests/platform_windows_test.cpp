// The Windows side of the platform layer: the UTF-8/UTF-16 boundary, the
// extended-length form of long paths, error codes, and the program path.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "import/line_reader.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/windows_boundary.h"
#include "quota/quota_files.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::TempDir;

std::string Narrow(const std::wstring& text) {
  std::string result;
  platform::WideToUtf8(text, &result);
  return result;
}

TEST(ExtendedLengthPathTest, FullPathsTakeThePrefix) {
  struct Case {
    const wchar_t* full_path;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\srv\\qiractl", L"\\\\?\\C:\\srv\\qiractl"},
      {L"d:/srv/bin\\qiractl", L"\\\\?\\d:\\srv\\bin\\qiractl"},
      {L"\\\\server\\share\\qiractl", L"\\\\?\\UNC\\server\\share\\qiractl"},
      {L"//server/share/qiractl", L"\\\\?\\UNC\\server\\share\\qiractl"},
      // Already extended, a device, or not a full path: unchanged.
      {L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\.\\pipe\\qiractl", L"\\\\.\\pipe\\qiractl"},
      {L"C:relative", L"C:relative"},
      {L"relative\\name", L"relative\\name"},
      {L"\\rooted", L"\\rooted"},
      {L"", L""},
  };
  // Narrow turns each wide input into UTF-8 only so that a failing case names its path in the
  // message.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ExtendedLengthPath(c.full_path), c.expected)
        << Narrow(c.full_path);
  }
}

// The reverse of ExtendedLengthPath: "\\?\C:\" loses its four-character prefix, "\\?\UNC\server"
// goes back to "\\server", and paths without the prefix, device paths included, come back
// unchanged.
TEST(ExtendedLengthPathTest, PrefixComesOffForDisplay) {
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;
  } cases[] = {
      {L"\\\\?\\C:\\srv\\qiractl.exe", L"C:\\srv\\qiractl.exe"},
      {L"\\\\?\\UNC\\server\\share\\qiractl.exe", L"\\\\server\\share\\qiractl.exe"},
      {L"C:\\srv\\qiractl.exe", L"C:\\srv\\qiractl.exe"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::WithoutExtendedPrefix(c.path), c.expected) << Narrow(c.path);
  }
}

// Short names keep their exact form, reserved device names and forward slashes included, since the
// narrowed result must equal the input byte for byte.
TEST(ToWindowsPathTest, OnlyLongPathsChangeForm) {
  TempDir dir;
  std::wstring wide;
  for (const char* kept : {"users.csv", "NUL", "CON", "sub/users.csv"}) {
    ASSERT_TRUE(platform::ToWindowsPath(kept, &wide)) << kept;
    EXPECT_EQ(Narrow(wide), kept);
  }
  // Relative to the current directory, and absolute: both become the full
  // path in the extended form once they pass the classic limit.
  const std::string long_name(platform::kClassicPathLimit, 'x');
  for (const std::string& path : {long_name, dir.File(long_name)}) {
    ASSERT_TRUE(platform::ToWindowsPath(path.c_str(), &wide));
    std::string converted = Narrow(wide);
    EXPECT_EQ(converted.rfind("\\\\?\\", 0), 0u) << converted;
    EXPECT_EQ(converted.find('/'), std::string::npos) << converted;
    EXPECT_EQ(converted.substr(converted.size() - long_name.size()), long_name);
  }
}

// Each name is rejected before any system call with EILSEQ, and neither the create nor the
// existence check finds a file under some other name.
TEST(ToWindowsPathTest, InvalidUtf8NamesNoFile) {
  TempDir dir;
  for (const char* name : {"\xfc.csv", "\xc3", "\xed\xa0\x80.csv"}) {
    std::wstring wide;
    EXPECT_FALSE(platform::ToWindowsPath(name, &wide)) << name;
    EXPECT_EQ(platform::LastError(), EILSEQ) << name;
    std::string path = dir.File(name);
    EXPECT_FALSE(platform::CreateOrReplaceFile(path.c_str()).IsOpen()) << name;
    EXPECT_FALSE(platform::PathExists(path.c_str())) << name;
  }
}

// Wine takes paths of any length, so this shows the long paths working end
// to end; ToWindowsPathTest shows the form that Windows itself needs.
TEST(LongPathTest, FilesBeyondTheClassicLimitWork) {
  TempDir dir;
  std::string path = dir.path();
  // Components of 60 repeated letters ('a', then 'b', and so on) are appended until the path
  // reaches 400 characters, each level made before the next is appended under it.
  for (int level = 0; path.size() < 400; ++level) {
    path += "/" + std::string(60, static_cast<char>('a' + level));
    ASSERT_TRUE(platform::MakeDirectory(path.c_str())) << path.size();
  }
  const std::string file = path + "/5551234-2026.QTA";
  {
    platform::File out = platform::CreateOrReplaceFile(file.c_str());
    ASSERT_TRUE(out.IsOpen());
    EXPECT_TRUE(out.WriteAll("counters", 8));
    EXPECT_TRUE(out.Close());
  }
  EXPECT_TRUE(platform::PathExists(file.c_str()));
  platform::File in = platform::OpenExistingFile(file.c_str());
  ASSERT_TRUE(in.IsOpen());
  char buffer[16] = {};
  // The read returns the 8 bytes written; the 16-byte buffer shows that nothing more follows them.
  EXPECT_EQ(in.Read(buffer, sizeof(buffer)), 8);
  EXPECT_EQ(std::string(buffer, 8), "counters");
  in.Close();
  EXPECT_TRUE(platform::RemoveFile(file.c_str()));
  EXPECT_FALSE(platform::PathExists(file.c_str()));
}

// The table groups codes: both not-found codes give ENOENT, the access, sharing and lock
// violations give EACCES, and both disk-full codes give ENOSPC; ERROR_GEN_FAILURE stands for a
// code the mapping has no entry for, which falls to EIO.
TEST(ErrorTest, WindowsCodesBecomeErrnoValues) {
  struct Case {
    DWORD windows_error;
    int error;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},   {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_ACCESS_DENIED, EACCES},    {ERROR_SHARING_VIOLATION, EACCES},
      {ERROR_LOCK_VIOLATION, EACCES},   {ERROR_ALREADY_EXISTS, EEXIST},
      {ERROR_DISK_FULL, ENOSPC},        {ERROR_HANDLE_DISK_FULL, ENOSPC},
      {ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
      {ERROR_GEN_FAILURE, EIO},  // no closer match
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ErrnoFromWindowsError(c.windows_error), c.error)
        << c.windows_error;
  }
}

// LastError reports the errno-style value of the last failed call: ENOENT for a missing file,
// EEXIST for making a directory a second time.
TEST(ErrorTest, FailedCallsSayWhy) {
  TempDir dir;
  EXPECT_FALSE(platform::OpenExistingFile(dir.File("missing").c_str()).IsOpen());
  EXPECT_EQ(platform::LastError(), ENOENT);
  ASSERT_TRUE(platform::MakeDirectory(dir.File("sub").c_str()));
  EXPECT_FALSE(platform::MakeDirectory(dir.File("sub").c_str()));
  EXPECT_EQ(platform::LastError(), EEXIST);
}

// Wine does not fail reads of a locked file, so the read errors of the
// Windows file are shown through the fault seam.
TEST(FaultSeamTest, WindowsFileCallsFailAsPlanned) {
  // The destructor clears every planned fault even when an ASSERT returns early, so none carries
  // over into later tests.
  struct ClearOnExit {
    ~ClearOnExit() { platform::ClearFaults(); }
  } clear_on_exit;
  TempDir dir;
  const std::string path = dir.File("users.csv");
  testing::WriteFile(path, "A,5551234\r\n");

  platform::File file = platform::OpenExistingFile(path.c_str());
  ASSERT_TRUE(file.IsOpen());
  // The second argument picks which call fails: here the first read fails with EIO.
  platform::InjectFault(platform::FaultPoint::kFileRead, 1, EIO);
  char out[kLineCapacity];
  EXPECT_EQ(ReadImportLine(file, out, sizeof(out)), LineRead::kReadError);
  EXPECT_EQ(platform::LastError(), EIO);
  // The failed read lost no input: the next call returns the whole line with its CR LF removed.
  EXPECT_EQ(ReadImportLine(file, out, sizeof(out)), LineRead::kLine);  // one call only
  EXPECT_STREQ(out, "A,5551234");

  // With 2, the first WriteAll succeeds and only the second fails with ENOSPC.
  platform::InjectFault(platform::FaultPoint::kFileWrite, 2, ENOSPC);
  platform::File output = platform::CreateOrReplaceFile(dir.File("out").c_str());
  ASSERT_TRUE(output.IsOpen());
  EXPECT_TRUE(output.WriteAll("x", 1));
  EXPECT_FALSE(output.WriteAll("y", 1));
  EXPECT_EQ(platform::LastError(), ENOSPC);

  platform::InjectFault(platform::FaultPoint::kFileOpen, 1, EACCES);
  EXPECT_FALSE(platform::OpenExistingFile(path.c_str()).IsOpen());
  platform::InjectFault(platform::FaultPoint::kFileRemove, 1, EACCES);
  EXPECT_FALSE(platform::RemoveFile(path.c_str()));
  // The file is still there, so the planned remove failure fired before anything was deleted.
  EXPECT_TRUE(testing::Exists(path));
}

TEST(ProgramPathTest, IsTheFullPathWithoutTheExtendedPrefix) {
  char path[4096];
  ASSERT_TRUE(platform::SystemEnvironment().ProgramPath(path, sizeof(path)));
  std::string program(path);
  EXPECT_EQ(program.rfind("\\\\?\\", 0), std::string::npos) << program;
  EXPECT_TRUE(testing::FsPath(program).is_absolute()) << program;
  EXPECT_TRUE(testing::Exists(program)) << program;
  EXPECT_EQ(program.substr(program.size() - 4), ".exe") << program;
}

TEST(QuotaFilesWindowsTest, PhonesOutsideAsciiNameNoQuotaFile) {
  TempDir dir;
  testing::FakeEnvironment environment(dir.File("qiractl.exe"), 2026);
  testing::CollectedDiagnostics diagnostics;
  ASSERT_TRUE(platform::MakeDirectory(dir.File("REDIZOVOD").c_str()));
  // "\xfc" is "ü" in the ANSI code page, not UTF-8; "\xc3\xbc" is "ü" in
  // UTF-8, whose case NTFS folds: neither names the file, which stays.
  const std::string file = dir.File("REDIZOVOD/\xc3\xbc-2004.QTA");
  testing::WriteFile(file, testing::QuotaFileBytes({{0, 7}}));
  QuotaFiles quota_files(environment, diagnostics);
  // No spelling of the phone names the file written above, so each read reports kMissing;
  // DeleteQuotaFiles still reports success with nothing to delete.
  for (const char* phone : {"\xfc", "\xc3\xbc", "\xc3\x9c"}) {
    QuotaCounters counters{};
    EXPECT_EQ(quota_files.ReadQuotaFile(phone, 2004, &counters), QuotaFileRead::kMissing)
        << phone;
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(phone)) << phone;
  }
  EXPECT_TRUE(testing::Exists(file));
  // The file survives every delete, and no diagnostic line is collected for any of the three
  // phones.
  EXPECT_EQ(diagnostics.lines, std::vector<std::string>());
}

}  // namespace
}  // namespace qira
