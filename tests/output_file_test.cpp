// The walk shared by the export and the quota report, over a fake user
// source: what a walk that fails part-way, a store that cannot be opened, a
// failed sync and outputs that are not regular files give.
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/fault_injection.h"
#include "fake_user_store.h"
#include "reports/output_file.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::CollectedDiagnostics;
using testing::Exists;
using testing::MakeRecord;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Lines = std::vector<std::string>;

bool WritePhone(const UserRecord& user, OutputFile& output, void*) {
  output.Print("%s\r\n", user.phone);
  return output.ok();
}

class WriteUserReportTest : public ::testing::Test {
 protected:
  WriteUserReportTest() {
    for (const char* phone : {"5550001", "5550002", "5550003"}) {
      users_.Put(MakeRecord(phone));
    }
  }
  ~WriteUserReportTest() override { platform::ClearFaults(); }

  // Runs the walk into `path`; returns the status and the console's text.
  std::pair<int, std::string> Run(const std::string& path) {
    int status = 0;
    std::string printed = testing::CaptureOutput([&](std::FILE* console) {
      status = WriteUserReport(path.c_str(), quota_directory_.c_str(), users_, WritePhone,
                               nullptr, diagnostics_, console);
    });
    return {status, printed};
  }

  TempDir dir_;
  // The quota directory: no output may be in it, whether or not it exists.
  std::string quota_directory_ = dir_.File("REDIZOVOD");
  testing::FakeUserStore users_;
  CollectedDiagnostics diagnostics_;
};

TEST_F(WriteUserReportTest, WritesEveryUserAndSaysNothing) {
  std::string path = dir_.File("out.txt");
  EXPECT_EQ(Run(path), std::make_pair(0, std::string()));
  EXPECT_EQ(ReadFile(path), "5550001\r\n5550002\r\n5550003\r\n");
  EXPECT_EQ(diagnostics_.lines, Lines());
  EXPECT_EQ(users_.walks_closed, 1);
}

TEST_F(WriteUserReportTest, AWalkThatFailsPartWayIsNotTheEndOfTheUsers) {
  users_.fail_walk_at = 2;
  std::string path = dir_.File("out.txt");
  EXPECT_EQ(Run(path), std::make_pair(-1, std::string("Error reading QIRA user file\a\r\n")));
  EXPECT_EQ(ReadFile(path), "5550001\r\n5550002\r\n");  // kept as far as written
  EXPECT_EQ(diagnostics_.lines,
            Lines{"user store fake: failure 3"});
  EXPECT_EQ(users_.walks_closed, 1);
}

TEST_F(WriteUserReportTest, AStoreThatCannotBeOpenedSaysWhy) {
  users_.fail_walk_open = QIRA_UNUSABLE;
  std::string path = dir_.File("out.txt");
  WriteFile(path, "old contents\r\n");
  EXPECT_EQ(Run(path), std::make_pair(-1, std::string("Error opening QIRA user file\a\r\n")));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(diagnostics_.lines,
            Lines{"user store fake: failure 5"});
}

TEST_F(WriteUserReportTest, AFailedSyncIsAFailedWrite) {
  // A new file is synced, then its directory; an existing file only itself.
  struct Case {
    bool exists;
    int failing_sync;
    int status;
  } cases[] = {
      {false, 1, -1},
      {false, 2, -1},
      {true, 1, -1},
      {true, 2, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("out.txt");
    if (c.exists) WriteFile(path, "old contents\r\n");
    platform::InjectFault(platform::FaultPoint::kFileSync, c.failing_sync, EIO);
    auto [status, printed] = Run(path);
    platform::ClearFaults();
    std::string name = std::string(c.exists ? "existing" : "new") + " file, sync " +
                       std::to_string(c.failing_sync);
    EXPECT_EQ(status, c.status) << name;
    EXPECT_EQ(printed, c.status == 0 ? "" : "Error writing export file:  " + path + "\a\r\n")
        << name;
    EXPECT_EQ(diagnostics_.lines,
              c.status == 0 ? Lines() : Lines{path + ": " + platform::ErrorText(EIO)})
        << name;
    diagnostics_.lines.clear();
  }
}

TEST_F(WriteUserReportTest, OutputsThatAreNotRegularFilesAreNeitherEmptiedNorSynced) {
  // Every sync would fail: none is asked for.
  platform::InjectFault(platform::FaultPoint::kFileSync, 1, EIO, /*sticky=*/true);
  for (const std::string& device : testing::CharacterDevices()) {
    if (device == "CON") continue;  // the console would show the report
    EXPECT_EQ(Run(device), std::make_pair(0, std::string())) << device;
  }

  // A FIFO in the directory (POSIX), a named pipe (Windows).
  testing::Fifo fifo(dir_);
  ASSERT_FALSE(fifo.path().empty());
  std::string received;
  std::thread reader([&] { received = fifo.ReadAll(); });
  auto result = Run(fifo.path());
  reader.join();
  EXPECT_EQ(result, std::make_pair(0, std::string()));
  EXPECT_EQ(received, "5550001\r\n5550002\r\n5550003\r\n");
}

TEST_F(WriteUserReportTest, TheStoreAndItsCompanionsAreNeverOutputs) {
  users_.store_path = dir_.File("QIRAUSERS.DB");
  WriteFile(users_.store_path, "the store");
  WriteFile(users_.store_path + "-wal", "its log");
  ASSERT_TRUE(platform::MakeDirectory(dir_.File("sub").c_str()));
  ASSERT_TRUE(testing::MakeHardLink(users_.store_path, dir_.File("hard")));
  std::vector<std::string> outputs = {
      dir_.File("QIRAUSERS.DB"),         dir_.File("sub/../QIRAUSERS.DB"),
      dir_.File("hard"),                 dir_.File("QIRAUSERS.DB-wal"),
      dir_.File("sub/../QIRAUSERS.DB-shm"), dir_.File("QIRAUSERS.DB-journal"),
  };
  if (testing::FileNamesIgnoreCase()) {
    outputs.push_back(dir_.File("qirausers.db"));
    outputs.push_back(dir_.File("QIRAUSERS.DB-SHM"));
  }
  if (testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) == nullptr) {
    ASSERT_TRUE(testing::MakeSymlink(users_.store_path, dir_.File("link")));
    ASSERT_TRUE(testing::MakeSymlink(dir_.File("QIRAUSERS.DB-shm"), dir_.File("dangling")));
    outputs.push_back(dir_.File("link"));
    outputs.push_back(dir_.File("dangling"));
  }
  for (const std::string& output : outputs) {
    EXPECT_EQ(Run(output),
              std::make_pair(-1, "Unable to open export file:  " + output + "\a\r\n"))
        << output;
    ASSERT_EQ(diagnostics_.lines.size(), 1u) << output;
    EXPECT_TRUE(diagnostics_.lines[0] == output + ": is the store" ||
                diagnostics_.lines[0] == output + ": is one of the store's files")
        << diagnostics_.lines[0];
    diagnostics_.lines.clear();
  }
  EXPECT_EQ(ReadFile(users_.store_path), "the store");
  EXPECT_EQ(ReadFile(users_.store_path + "-wal"), "its log");
  EXPECT_FALSE(Exists(dir_.File("QIRAUSERS.DB-shm")));
  EXPECT_FALSE(Exists(dir_.File("QIRAUSERS.DB-journal")));
  EXPECT_EQ(users_.walks_closed, 0);  // refused before the store was opened

  EXPECT_EQ(Run(dir_.File("QIRAUSERS.DB.bak")).first, 0);  // a name near by is fine
}

TEST_F(WriteUserReportTest, AStoreReachedThroughALinkIsProtectedUnderBothNames) {
  SKIP_WITHOUT(kSymbolicLinks);
  TempDir data;
  users_.store_path = dir_.File("QIRAUSERS.DB");
  // The store file does not exist yet: its link points where it will be.
  ASSERT_TRUE(testing::MakeSymlink(data.File("users.db").c_str(), users_.store_path.c_str()));
  for (const std::string& output :
       {data.File("users.db"), data.File("users.db-wal"), dir_.File("QIRAUSERS.DB-wal")}) {
    EXPECT_EQ(Run(output).first, -1) << output;
    EXPECT_FALSE(Exists(output)) << output;
  }
}

}  // namespace
}  // namespace qira
