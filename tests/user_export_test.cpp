/*
 * Tests that each user record becomes one comma-separated export line and that ExportUsers writes
 * the whole store to a file. Export runs a single export against the store the library resolves
 * and returns its status together with the console text. The remaining tests cover a missing
 * store, phone ordering, replacing existing file contents, and errors when opening or writing.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "import/import_format.h"
#include "reports/user_export.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::Exists;
using testing::MakeRecord;
using testing::ReadFile;
using testing::ScopedStore;
using testing::WriteFile;

TEST(FormatExportLineTest, QuotesOnlyTextsWithCommas) {
  // Filling every text field with commas forces each one to be quoted, which gives the widest line
  // the kExportLineCapacity buffer must hold.
  const std::string fifty_commas(50, ',');
  struct Case {
    UserRecord record;
    std::string line;
  } cases[] = {
      {MakeRecord("5551234", "bob", "x", "y", 10, 20), "M,5551234,bob,x,y,10,20\r\n"},
      {MakeRecord("5551234"), "M,5551234,,,,0,0\r\n"},
      {MakeRecord("5551234", "b,b"), "M,5551234,\"b,b\",,,0,0\r\n"},
      {MakeRecord("5551234", "b\"b", " lead", "tail "), "M,5551234,b\"b, lead,tail ,0,0\r\n"},
      {MakeRecord("1,2", "", "", "", 4294967295u, 4294967295u),
       "M,\"1,2\",,,,4294967295,4294967295\r\n"},
      {MakeRecord(fifty_commas.c_str(), fifty_commas.c_str(), fifty_commas.c_str(),
                  fifty_commas.c_str(), 4294967295u, 4294967295u),
       "M,\"" + fifty_commas + "\",\"" + fifty_commas + "\",\"" + fifty_commas +
           "\",\"" + fifty_commas + "\",4294967295,4294967295\r\n"},
  };
  for (const Case& c : cases) {
    char line[kExportLineCapacity];
    // The returned length, not a terminator, bounds the text that is compared.
    std::size_t length = FormatExportLine(c.record, line);
    EXPECT_EQ(std::string(line, length), c.line);
  }
}

// Runs the export to `path`; returns the status and what reached the console.
std::pair<int, std::string> Export(const std::string& path) {
  // The lambda captures this by reference and sets it, because CaptureOutput returns only the
  // printed text.
  int status = 0;
  std::string printed = testing::CaptureOutput(
      [&](std::FILE* console) {
        // The store that the library's calls use in this test.
        auto store = testing::OpenStoreAt(QIRAStoreFilePath());
        // The console stream is passed so that messages land in the captured text rather than on
        // the real console.
        status = ExportUsers(path.c_str(), nullptr, *store, testing::NullDiagnostics(),
                             console);
      });
  return {status, printed};
}

TEST(ExportUsersTest, WritesEveryUserInPhoneOrderReplacingTheFile) {
  ScopedStore store;
  std::string path = store.dir().File("users.csv");
  // These old contents must vanish even though the export writes no users.
  WriteFile(path, "old contents that must go\r\n");
  EXPECT_EQ(Export(path), std::make_pair(0, std::string()));
  EXPECT_EQ(ReadFile(path), "");  // no store yet: no users

  for (const UserRecord& user : {MakeRecord("5559999", "z,z", "a", "b", 1, 2),
                                 MakeRecord("5551234", "bob", "x", "y", 10, 20)}) {
    ASSERT_TRUE(QIRAAddUser(&user));
  }
  EXPECT_EQ(Export(path), std::make_pair(0, std::string()));
  // The user added second comes first because rows sort by phone, and only the text containing a
  // comma is quoted.
  EXPECT_EQ(ReadFile(path),
            "M,5551234,bob,x,y,10,20\r\n"
            "M,5559999,\"z,z\",a,b,1,2\r\n");
}

TEST(ExportUsersTest, FatalErrorsLeaveTheOutputEmpty) {
  ScopedStore store;
  std::string missing_dir = store.dir().File("no/such/dir/users.csv");
  // The expected message has two spaces before the path and ends with a bell and CRLF.
  EXPECT_EQ(Export(missing_dir),
            std::make_pair(-1, "Unable to open export file:  " + missing_dir + "\a\r\n"));

  // Replacing the store with plain text makes the library fail to open it.
  WriteFile(store.path(), "this is not a user store, only some text......");
  std::string path = store.dir().File("users.csv");
  WriteFile(path, "old contents\r\n");
  ::testing::internal::CaptureStderr();
  // The library's diagnostics on stderr are captured and dropped so they stay out of the test
  // output.
  auto result = Export(path);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, std::make_pair(-1, std::string("Error opening QIRA user file\a\r\n")));
  // The export file is truncated before the store fails, so it exists but is empty.
  ASSERT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "");
}

TEST(ExportUsersTest, FailedWriteIsAnError) {
  ScopedStore store;
  UserRecord user = MakeRecord("5551234");
  ASSERT_TRUE(QIRAAddUser(&user));
  const char* full = testing::FullDevice();
  // FullDevice returns null when the platform has no device on which writes fail.
  if (full == nullptr) GTEST_SKIP() << "the OS has no full device";
  EXPECT_EQ(Export(full), std::make_pair(-1, "Error writing export file:  " +
                                                 std::string(full) + "\a\r\n"));
}

}  // namespace
}  // namespace qira
