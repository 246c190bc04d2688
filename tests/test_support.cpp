// Test support that is the same on every OS; test_support_posix.cpp and
// test_support_windows.cpp hold the rest.
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include "store/choice/open_store.h"

#include "platform/directory.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/stop_signals.h"

namespace qira::testing {

// The error code keeps a failed removal from throwing out of the destructor; whatever cannot be
// removed stays on disk.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(FsPath(path_), ignored);
}

// Every '/' in the whole result is replaced, the directory part included: on Windows "a/b" becomes
// "<path>\a\b".
std::string TempDir::File(const std::string& name) const {
  std::string path = path_ + platform::kPathSeparator + name;
  for (char& c : path) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return path;
}

// Copying the bytes into a u8string makes std::filesystem read them as UTF-8 instead of in the
// narrow encoding of the OS.
std::filesystem::path FsPath(const std::string& utf8_path) {
  return std::filesystem::path(std::u8string(utf8_path.begin(), utf8_path.end()));
}

std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(path))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The file is written in binary mode so line ends are not translated; the ASSERT fails the test
// and returns from this helper only.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A missing file inserts nothing into the string stream, so it reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A header needs at least 100 bytes. Bytes 0x10 and 0x00 give 16 * 256 + 0 = 4096; the stored
// value 1 gives 65536.
std::size_t DatabasePageSize(const std::string& bytes) {
  // Bytes 16 and 17 of the header, big-endian; 1 stands for 65536.
  if (bytes.size() < 100) return 0;
  const std::size_t size = static_cast<unsigned char>(bytes[16]) * 256u +
                           static_cast<unsigned char>(bytes[17]);
  return size == 1 ? 65536u : size;
}

// symlink_status does not follow a link, so a link whose target is missing still counts as
// existing; an error counts as absent.
bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(
      std::filesystem::symlink_status(FsPath(path), ignored));
}

// The path must fit with its terminating NUL: a 10-character path needs a capacity of at least 11.
// On failure an empty string is written whenever there is room for one byte.
bool FakeEnvironment::ProgramPath(char* out, std::size_t capacity) const {
  if (program_path_.empty()) {  // as when the OS cannot tell
    if (capacity > 0) out[0] = '\0';
    platform::SetLastError(ENOENT);
    return false;
  }
  if (program_path_.size() >= capacity) {
    if (capacity > 0) out[0] = '\0';
    return false;
  }
  std::memcpy(out, program_path_.c_str(), program_path_.size() + 1);
  return true;
}

ScopedStopSignals::ScopedStopSignals() { platform::CatchStopSignals(); }

ScopedStopSignals::~ScopedStopSignals() { platform::ReleaseStopSignals(); }

// One static collector is shared by every caller; its lines are cleared at each call, so earlier
// reports do not pile up.
Diagnostics& NullDiagnostics() {
  static CollectedDiagnostics diagnostics;
  diagnostics.lines.clear();
  return diagnostics;
}

// The record is zeroed whole first, and each text copies at most QIRA_TEXT_SIZE - 1 bytes. A
// longer text is cut, and its last byte stays NUL.
UserRecord MakeRecord(const char* phone, const char* alias, const char* attr1,
                      const char* attr2, std::uint32_t value1,
                      std::uint32_t value2) {
  UserRecord record;
  std::memset(&record, 0, sizeof(record));
  std::strncpy(record.phone, phone, QIRA_TEXT_SIZE - 1);
  std::strncpy(record.alias, alias, QIRA_TEXT_SIZE - 1);
  std::strncpy(record.attr1, attr1, QIRA_TEXT_SIZE - 1);
  std::strncpy(record.attr2, attr2, QIRA_TEXT_SIZE - 1);
  record.value1 = value1;
  record.value2 = value2;
  return record;
}

// dir_ is declared before store_, so the directory already exists when path() is used here.
ScopedStore::ScopedStore() : store_(OpenStoreAt(path())) {
  QIRAUseStoreFile(path().c_str());
}

std::unique_ptr<store::UserStore> OpenStoreAt(const std::string& path) {
  std::unique_ptr<store::UserStore> opened;
  store::StoreOptions options;
  options.file = path;
  EXPECT_TRUE(store::OpenUserStore(options, &opened).ok());
  return opened;
}

// Any transaction a test left open is rolled back while the library still points at this store.
// After this body, store_ is destroyed before dir_, so the store is closed before its directory is
// removed.
ScopedStore::~ScopedStore() {
  QIRARollbackTransaction();
  QIRAUseStoreFile(nullptr);
}

// Records are read by index from 0 until a read fails; a store that cannot be opened gives no
// users.
std::vector<UserRecord> AllUsers() {
  std::vector<UserRecord> users;
  UserFileContext context;
  if (!QIRAOpenUserFile(&context, QIRA_GENERIC_READ)) return users;
  UserRecord record;
  for (std::uint32_t i = 0; QIRAGetUserRecord(&context, i, &record); ++i) {
    users.push_back(record);
  }
  QIRACloseUserFile(&context);
  return users;
}

bool FileNamesIgnoreCase() {
  return platform::FileNameKey("qirausers.db") == platform::FileNameKey("QIRAUSERS.DB");
}

std::string CaptureOutput(const std::function<void(std::FILE*)>& write) {
  CapturedStream stream;
  write(stream.get());
  return stream.Written();
}

// Counter index i fills bytes 4i to 4i+3, lowest byte first: index 2 with count 0x01020304 sets
// bytes 8 to 11 to 04 03 02 01. The buffer is then cut to `size`, or padded with zeros up to it.
std::string QuotaFileBytes(const std::vector<std::pair<int, std::uint32_t>>& counters,
                           std::size_t size) {
  std::string bytes(1464, '\0');
  for (const auto& [index, count] : counters) {
    for (int b = 0; b < 4; ++b) {
      bytes[static_cast<std::size_t>(index) * 4 + static_cast<std::size_t>(b)] =
          static_cast<char>((count >> (8 * b)) & 0xFF);
    }
  }
  bytes.resize(size, '\0');
  return bytes;
}

// argv points into the strings of `args`, so `args` must outlive the scan. The 20-character cut
// counts bytes.
CommandLine ScanArguments(const std::vector<std::string>& args, std::string* shown) {
  std::vector<const char*> argv = {"qiractl"};
  shown->clear();
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
    *shown += " «" + arg.substr(0, 20) + "»";
  }
  return ScanCommandLine(static_cast<int>(argv.size()), argv.data());
}

namespace {

// The import has 20000 lines, and each run is killed once for each moment in kKillMoments, in
// milliseconds.
constexpr int kKilledImportUsers = 20000;
constexpr int kKillMoments[] = {20, 60, 150, 400};

// Phones start at 5000000, so subtracting that number gives back a phone's line number.
std::string KilledImportPhone(int i) { return std::to_string(5000000 + i); }
std::string KilledImportAlias(int i) { return "alias" + std::to_string(i); }

// The store beside the program in `dir`, on the engine the tool chooses there.
std::unique_ptr<store::UserStore> OpenStoreBesideProgram(const TempDir& dir) {
  store::StoreOptions options;
  options.file = dir.File("QIRAUSERS.DB");
  options.program_directory = dir.path() + platform::kPathSeparator;
  std::unique_ptr<store::UserStore> opened;
  EXPECT_TRUE(store::OpenUserStore(options, &opened).ok());
  return opened;
}

// The complete lines of `out`, without their line ends.
std::vector<std::string> OutputLines(const std::string& out) {
  // Only pieces ended by CR LF count, so a line cut off by the kill is dropped: "A,1,OK\r\nA,2"
  // gives only "A,1,OK".
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos;
       at = end + 2) {
    lines.push_back(out.substr(at, end - at));
  }
  return lines;
}

// Every user has the alias of its line and every alias of the file that is
// linked has its user (the store's own check, -checkstore, then looks at
// every alias); every line of `out` reported OK names a stored user.
// Returns how many users are stored.
std::size_t ExpectNoLineHalfApplied(const TempDir& dir, const std::string& out) {
  // The braces close the store before -checkstore runs qiractl on the same file.
  std::size_t stored = 0;
  {
    std::unique_ptr<store::UserStore> users = OpenStoreBesideProgram(dir);
    if (!users) return 0;
    EXPECT_TRUE(users->CheckIdentity().ok());
    std::unique_ptr<store::UserWalk> walk;
    EXPECT_TRUE(users->NewWalk(&walk).ok());
    if (!walk) return 0;
    for (; walk->Valid(); walk->Next(), ++stored) {
      const UserRecord& user = walk->record();
      const int line = static_cast<int>(std::strtol(user.phone, nullptr, 10) - 5000000);
      EXPECT_STREQ(user.alias, KilledImportAlias(line).c_str()) << user.phone;
    }
    EXPECT_TRUE(walk->status().ok()) << walk->status().reason();
    // A sample: -checkstore below looks at every alias.
    for (int i = 0; i < kKilledImportUsers; i += 101) {
      std::string owner;
      bool found = false;
      EXPECT_TRUE(users->FindAlias(KilledImportAlias(i), &owner, &found).ok());
      UserRecord user;
      bool has_user = false;
      EXPECT_TRUE(users->FindUser(KilledImportPhone(i), &user, &has_user).ok());
      EXPECT_EQ(found, has_user) << i;
      if (found) {
        EXPECT_EQ(owner, KilledImportPhone(i));
      }
    }
    std::vector<std::string> reported;
    for (const std::string& line : OutputLines(out)) {
      // A result line has the form "A,<phone>,OK". For "A,5000007,OK" (12 bytes), substr(2, 7)
      // gives "5000007".
      if (line.size() < 5 || line.substr(0, 2) != "A," ||
          line.substr(line.size() - 3) != ",OK") {
        ADD_FAILURE() << "not a line of an added user: " << line;
        continue;
      }
      reported.push_back(line.substr(2, line.size() - 5));
    }
    // The views point into `reported`, which lives until the end of the block.
    std::vector<std::string_view> phones(reported.begin(), reported.end());
    std::vector<store::FoundUser> found(phones.size());
    EXPECT_TRUE(users->FindUsers(phones, found).ok());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_TRUE(found[i].found) << "reported OK, not stored: " << reported[i];
    }
    // A killed run may store users whose OK lines never reached its output, so the store can hold
    // more users than were reported, never fewer.
    EXPECT_LE(reported.size(), stored);
  }
  if (stored > 0) {
    const RunResult check = RunQiractlIn(dir, {"-checkstore"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "");
  }
  return stored;
}

}  // namespace

void ExpectKilledImportsLeaveSoundStores(
    const std::function<void(const TempDir& dir)>& prepare,
    const std::function<void(const TempDir& dir)>& engine_checks) {
  // This is the interrupted-import check with a kill as the interruption.
  ExpectInterruptedImportsLeaveSoundStores(prepare, RunQiractlAndKill, engine_checks);
}

void ExpectInterruptedImportsLeaveSoundStores(
    const std::function<void(const TempDir& dir)>& prepare,
    const InterruptedRun& interrupted_run,
    const std::function<void(const TempDir& dir)>& engine_checks) {
  // The file is built once for every kill moment; its first line is "A,5000000,alias0".
  std::string lines;
  for (int i = 0; i < kKilledImportUsers; ++i) {
    lines += "A," + KilledImportPhone(i) + "," + KilledImportAlias(i) + "\n";
  }
  for (int kill_after : kKillMoments) {
    SCOPED_TRACE("killed after " + std::to_string(kill_after) + " ms");
    TempDir dir;
    prepare(dir);
    WriteFile(dir.File("users.csv"), lines);
    const RunResult killed = interrupted_run(dir, {"-import", "users.csv"}, kill_after);
    // The engine's own checks run before the store is opened through the store interface.
    engine_checks(dir);
    const std::size_t stored = ExpectNoLineHalfApplied(dir, killed.out);
    // The store takes the next import: the users stored are refused as
    // there already, every other one is added.
    const RunResult again = RunQiractlIn(dir, {"-import", "users.csv"});
    EXPECT_EQ(again.status, 0) << again.err;
    std::vector<std::string> outcomes = OutputLines(again.out);
    std::size_t refused = 0;
    // The loop stops at the lines that exist, so a short output is never indexed past its end. The
    // first unexpected line ends the checks for this moment.
    for (int i = 0; i < kKilledImportUsers && static_cast<std::size_t>(i) < outcomes.size();
         ++i) {
      const std::string added = "A," + KilledImportPhone(i) + ",OK";
      const std::string there = "A," + KilledImportPhone(i) + ",FAILED - user already exists";
      if (outcomes[static_cast<std::size_t>(i)] == there) {
        ++refused;
      } else {
        ASSERT_EQ(outcomes[static_cast<std::size_t>(i)], added);
      }
    }
    EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(kKilledImportUsers));
    // Each user the killed run stored must be refused once: with 3000 stored, 3000 lines are
    // refused and 17000 are added.
    EXPECT_EQ(refused, stored);
    // An empty output means no reported lines are checked; all 20000 users must now be stored.
    EXPECT_EQ(ExpectNoLineHalfApplied(dir, ""), static_cast<std::size_t>(kKilledImportUsers));
  }
}

// A seeded mt19937 makes the file repeatable, and pick(n) takes random() modulo n. Cases 0 to 3
// each come up in 1 of 24 lines; the other 20 in 24 lines are ordinary commands.
std::string GenerateImportFile(std::uint32_t seed, int lines) {
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* phones[] = {"5551234", "5550001", "5550002", "abc", "ABC", "5550003"};
  const char* aliases[] = {"bob", "BOB", "ann", "Ann", "", "eve"};
  const char* commands[] = {"A", "M", "D", "A", "M", "D", "X", "a", "Add"};
  const char* ends[] = {"\r\n", "\n", "\r", "\r\r\n"};
  std::string file;
  for (int i = 0; i < lines; ++i) {
    std::string line;
    switch (pick(24)) {
      case 0:
        line = "";  // an empty line
        break;
      case 1:  // longer than a read window
        line = std::string("A,5550009,x,") + std::string(4200, 'y');
        break;
      case 2:
        line = std::string("M,5550001,") + std::string(51, 'z');
        break;
      case 3:
        // 4294967296 is 2^32, one above the largest 32-bit unsigned value.
        line = "A,5550005,,,,4294967296,1";
        break;
      default:
        line = std::string(commands[pick(9)]) + "," + phones[pick(6)];
        // A quoted alias is added in 3 of 4 ordinary lines, and attributes and numbers in 1 of 3.
        if (pick(4) != 0) line += std::string(",\"") + aliases[pick(6)] + "\"";
        if (pick(3) == 0) line += ",\"x,y\", attr2 ," + std::to_string(pick(1000)) + ",7";
        break;
    }
    file += line + ends[pick(4)];
  }
  return file;
}

}  // namespace qira::testing
