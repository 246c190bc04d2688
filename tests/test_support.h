// Helpers for the tests: temporary directories, whole-file reads and writes,
// a fake environment, records, a store kept in a temporary directory, and
// runs of the built qiractl executable.
#ifndef QIRA_TESTS_TEST_SUPPORT_H_
#define QIRA_TESTS_TEST_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "platform/environment.h"
#include "run/diagnostics.h"
#include "store/store.h"
#include "vuraded/vuraded.h"

namespace qira::testing {

// A fresh directory, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` ("a/b" for a file in a subdirectory) inside the
  // directory, with the OS's own separator, as the tool builds paths.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// The file-system path of a UTF-8 path, as std::filesystem takes it on
// every OS (on Windows a plain std::string would be read in the ANSI code
// page).
std::filesystem::path FsPath(const std::string& utf8_path);

// The sorted names of the entries of the directory `path`.
std::vector<std::string> Entries(const std::string& path);

// What snprintf gives for `format` and `values`: the reference that the
// report writers are held to. A test failure when the line is cut.
template <typename... Values>
std::string Printed(const char* format, Values... values) {
  char line[256];
  int length = std::snprintf(line, sizeof(line), format, values...);
  EXPECT_GE(length, 0);
  EXPECT_LT(length, static_cast<int>(sizeof(line)));
  return std::string(line, static_cast<std::size_t>(length));
}

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// The page size that the header of the database file `bytes` gives (new
// stores and stores of earlier versions differ); 0 when it has no header.
std::size_t DatabasePageSize(const std::string& bytes);
bool Exists(const std::string& path);

// An Environment whose program file and year the test chooses; an empty
// program path is one the OS cannot find.
class FakeEnvironment final : public platform::Environment {
 public:
  FakeEnvironment(std::string program_path, int year)
      : program_path_(std::move(program_path)), year_(year) {}
  bool ProgramPath(char* out, std::size_t capacity) const override;
  int LocalYear() const override { return year_; }
  void set_year(int year) { year_ = year; }

 private:
  std::string program_path_;
  int year_;
};

// Diagnostics that keep every line for the test to compare.
class CollectedDiagnostics final : public Diagnostics {
 public:
  void Report(const char* line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Diagnostics that drop every line.
Diagnostics& NullDiagnostics();

UserRecord MakeRecord(const char* phone, const char* alias = "",
                      const char* attr1 = "", const char* attr2 = "",
                      std::uint32_t value1 = 0, std::uint32_t value2 = 0);

// Points the user-store library at "QIRAUSERS.DB" in a fresh temporary
// directory for the life of the object, then back to its default.
class ScopedStore {
 public:
  ScopedStore();
  ~ScopedStore();
  const TempDir& dir() const { return dir_; }
  std::string path() const { return dir_.File("QIRAUSERS.DB"); }
  // The same store through the store interface, as the tool's modes use it.
  store::UserStore& store() { return *store_; }

 private:
  TempDir dir_;
  std::unique_ptr<store::UserStore> store_;
};

// The store in the file `path` through the store interface, on the engine
// the tool chooses.
std::unique_ptr<store::UserStore> OpenStoreAt(const std::string& path);

// Every user of the store, in enumeration order.
std::vector<UserRecord> AllUsers();

// The result of one run of the executable.
struct RunResult {
  int status = -1;  // the exit status as a shell sees it (0..255)
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  std::uint64_t process = 0;  // the id the process had; it has ended
};

// The file name of the built program: "qiractl", "qiractl.exe" on Windows.
inline constexpr char kProgramName[] = QIRACTL_NAME;

// Copies the built qiractl into `dir` (once) and runs it there with `args`
// (UTF-8), so that its store and quota directory are in `dir`. A `launcher` (a full
// program path and its arguments, for example setpriv and its options) runs
// qiractl in its place.
RunResult RunQiractlIn(const TempDir& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& launcher = {});

// Runs qiractl as RunQiractlIn does and kills it (SIGKILL; TerminateProcess
// on Windows) `milliseconds`
// after it started, as a crash or a power cut would end it.
RunResult RunQiractlAndKill(const TempDir& dir, const std::vector<std::string>& args,
                            int milliseconds);

// Kills, after each of 20, 60, 150 and 400 ms, an -import of 20,000 new
// users with an alias each, run in a new directory that `prepare` has made
// ready (choosing its store), then checks the store beside the program on
// whichever engine the tool chose: `engine_checks` (the engine's own checks)
// first, then, through the store interface, that every user has its alias
// and every alias of the file its user, that every line reported OK is
// stored, and that a second run of the import completes and stores them all.
void ExpectKilledImportsLeaveSoundStores(
    const std::function<void(const TempDir& dir)>& prepare,
    const std::function<void(const TempDir& dir)>& engine_checks);

// A run of qiractl in `dir` with `args` that something ends `milliseconds`
// after it started; its output holds only the lines of results.
using InterruptedRun = std::function<RunResult(
    const TempDir& dir, const std::vector<std::string>& args, int milliseconds)>;

// The same checks for imports that `interrupted_run` ends: killed, or cut
// off from their store.
void ExpectInterruptedImportsLeaveSoundStores(
    const std::function<void(const TempDir& dir)>& prepare,
    const InterruptedRun& interrupted_run,
    const std::function<void(const TempDir& dir)>& engine_checks);

// Runs the command `argv` (argv[0] a path) in `dir`, as RunQiractlIn runs
// qiractl; for runs under another user (setpriv) and other wrappers.
RunResult RunCommandIn(const TempDir& dir, const std::vector<std::string>& argv);

// Runs qiractl as RunQiractlIn does, with standard output a pipe whose
// reading end is closed before the program starts; `out` stays empty.
RunResult RunQiractlWithClosedOutput(const TempDir& dir,
                                     const std::vector<std::string>& args);

// Runs qiractl as RunQiractlIn does, with standard error on a
// pseudo-terminal and standard output on a pipe. The terminal turns each LF
// into CR LF, so a line the program ends in CR LF arrives ending in
// CR CR LF. Only where UnsupportedReason(kTerminals) is nullptr.
RunResult RunQiractlWithTerminalError(const TempDir& dir,
                                      const std::vector<std::string>& args);

// Runs qiractl as RunQiractlIn does, with standard output appended to the
// file `output` (made when missing), as `>> output` in a shell; `out` stays
// empty.
RunResult RunQiractlAppendingTo(const TempDir& dir, const std::vector<std::string>& args,
                                const std::string& output);

// OS-specific things for the tests; each OS's test support file has them.

// A stop signal (platform/stop_signals.h) as the tests deliver it.
struct StopSignal {
  const char* name;  // "SIGINT", "Ctrl-C"
  int number;        // the OS's number: a signal number, a console event
};

// The stop signals of this OS: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C
// and Ctrl-Break on Windows.
std::vector<StopSignal> StopSignals();

// Delivers the stop signal `number` to this process as the OS does and
// returns once its handler has run: raise() on POSIX; on Windows the
// console control handler, called from a thread of its own as Windows
// calls it (a test runner may have no console to send Ctrl-C through).
void SendStopSignal(int number);

// True when `exit_status` (as a death test sees it) is that of a process
// that the stop signal `number` ended by its default action.
bool EndedByStopSignal(int exit_status, int number);

// Sets the stop signal `number` to be ignored, as nohup or a shell's
// background job does, or back to its default action. False where a
// process cannot have it ignored so (Windows).
bool SetStopSignalIgnored(int number, bool ignored);

// Catches the stop signals for the life of the object, as the tool does,
// then gives them back and forgets a stop asked for.
class ScopedStopSignals {
 public:
  ScopedStopSignals();
  ~ScopedStopSignals();
  ScopedStopSignals(const ScopedStopSignals&) = delete;
  ScopedStopSignals& operator=(const ScopedStopSignals&) = delete;
};

// When RunQiractlAndSignal sends its signals.
enum class SignalMoment {
  kFirstOutput,  // once the first bytes arrived on standard output
  kStoreOpen,    // once the program has its store open (an import then
                 // takes the store's write lock, waiting while another
                 // writer holds it)
};

// Runs qiractl as RunQiractlIn does, with the stop signals at their
// default actions whatever the test runner left them at, and sends it
// `signals` (OS numbers) at `moment`, each once the one before it was
// delivered. A run that a signal ended has status 128 + its number. Only
// where UnsupportedReason(kSignalsToPrograms) is nullptr.
RunResult RunQiractlAndSignal(const TempDir& dir, const std::vector<std::string>& args,
                              const std::vector<int>& signals, SignalMoment moment);

// A FIFO (a named pipe) that no writer opens, for the life of the object:
// in `dir` on POSIX, in the pipe namespace on Windows, where pipes live.
class Fifo {
 public:
  explicit Fifo(const TempDir& dir);
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  // Empty when the FIFO could not be made.
  const std::string& path() const { return path_; }
  // Waits for a writer and returns all it wrote until it closed its end.
  std::string ReadAll();

 private:
  std::string path_;
  std::intptr_t handle_ = -1;
};

// Makes a FIFO at `path`. False where FIFOs cannot live in a directory
// (Windows).
bool MakeFifoAt(const std::string& path);

// A file `name` in `dir` that opens like a regular file but whose every read
// fails, for the life of the object: a link to /proc/self/mem on Linux, a
// file that another handle has locked whole on Windows.
class UnreadableFile {
 public:
  UnreadableFile(const TempDir& dir, const std::string& name);
  ~UnreadableFile();
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;
  const std::string& path() const { return path_; }
  // False where reads of it do not fail after all: wine does not enforce
  // byte-range locks on reads.
  bool reads_fail() const { return reads_fail_; }

 private:
  std::string path_;
  std::intptr_t handle_ = -1;
  bool reads_fail_ = false;
};

// Devices that open but are not disk files: /dev/null on POSIX; NUL and the
// console CON on Windows.
std::vector<std::string> CharacterDevices();

// A device on which every write fails for want of space (/dev/full), or
// nullptr where the OS has none (Windows).
const char* FullDevice();

// A stream that keeps what is written to it, for tests that read it back
// while it stays open: in memory on POSIX, a temporary file opened in
// binary mode on Windows.
class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* get() const { return stream_; }
  // Everything written so far.
  std::string Written();

 private:
  std::FILE* stream_ = nullptr;
  char* text_ = nullptr;  // POSIX: the memory stream's buffer
  std::size_t size_ = 0;
  std::string path_;      // Windows: the temporary file
};

// Holds the database file `path` open, a read done on it, as a server's
// connection holds its store while it runs (in WAL mode: the engine's
// shared locks on the file and on its -shm), from another process for as
// long as the object lives: on POSIX a child process, since a lock there is
// the process's and any close of the file in this one would drop it; on
// Windows a connection of this process, whose locks and open file are its
// handle's. `held()` is false when the read failed.
class OpenDatabaseHolder {
 public:
  explicit OpenDatabaseHolder(const std::string& path);
  ~OpenDatabaseHolder();
  OpenDatabaseHolder(const OpenDatabaseHolder&) = delete;
  OpenDatabaseHolder& operator=(const OpenDatabaseHolder&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
  std::intptr_t process_ = -1;  // POSIX: the child; -1 when none
  int release_ = -1;            // POSIX: the pipe whose close ends the child
  void* connection_ = nullptr;  // Windows: the connection
};

// What some tests need that not every OS has. UnsupportedReason says why
// this OS has it not (nullptr when it has it); SKIP_WITHOUT skips the
// running test then.
enum class OsFeature {
  kSymbolicLinks,  // symbolic links (wine's are unreliable)
  kFifos,          // FIFOs that live in a directory
  kUsers,          // user ids, root, ownership, permission bits, setpriv
  kTerminals,      // pseudo-terminals
  kSignalsToPrograms,  // a stop signal sent to a program the test runs
};
const char* UnsupportedReason(OsFeature feature);

#define SKIP_WITHOUT(feature)                                            \
  do {                                                                   \
    if (const char* reason_ = ::qira::testing::UnsupportedReason(        \
            ::qira::testing::OsFeature::feature)) {                      \
      GTEST_SKIP() << reason_;                                           \
    }                                                                    \
  } while (0)

// True when the file system finds a name without regard to case (Windows):
// "qirausers.db" is then the store "QIRAUSERS.DB".
bool FileNamesIgnoreCase();

// Makes a symbolic link `link` to `target`. False where the OS (or wine)
// has none: tests SKIP_WITHOUT(kSymbolicLinks) first.
bool MakeSymlink(const std::string& target, const std::string& link);

// Gives the existing file `existing` the second name `link`.
bool MakeHardLink(const std::string& existing, const std::string& link);

// Makes a directory with the permission bits `mode` (ignored on Windows).
bool MakeDirectoryWithMode(const std::string& path, unsigned mode);

// POSIX users and permission bits; each is false (or 0) on Windows, where
// the tests that need them SKIP_WITHOUT(kUsers).
bool IsAdministrator();  // the process runs as root
// True when permission bits keep this process out of files: POSIX, not root.
bool PermissionsApply();
bool ChangeMode(const std::string& path, unsigned mode);
// Sets the file mode creation mask (umask) of this process and of the
// programs it starts; returns the one before. Does nothing on Windows.
unsigned SetFileCreationMask(unsigned mask);
// `follow` false changes a link itself.
bool ChangeOwner(const std::string& path, unsigned user, unsigned group,
                 bool follow = true);
// The owner (user id) of the entry `path` itself; -1 when it cannot be told.
long OwnerOf(const std::string& path);
long GroupOf(const std::string& path);

// Scans `args` as the arguments after the program name. `shown` receives
// them as a test message names them (each cut at 20 characters).
CommandLine ScanArguments(const std::vector<std::string>& args, std::string* shown);

// An import file of `lines` lines made from `seed`: adds, modifies and
// deletes of a few phone numbers and aliases (in both letter cases), with
// quotes, every kind of line end, empty and overlong lines, long texts and
// numbers out of range. The same seed gives the same file.
std::string GenerateImportFile(std::uint32_t seed, int lines);

// The usage text, byte for byte.
inline constexpr char kUsageText[] =
    "Usage:  QIRACTL -import filename\r\n"
    "         (Where filename contains a list of QIRA users to be added, modified or\r\n"
    "         deleted)\r\n"
    "        QIRACTL -export filename\r\n"
    "         (Where filename will contain a list of all QIRA users defined)\r\n"
    "        QIRACTL -quotareport filename\r\n"
    "         (Where filename will contain a quota report of messaging activity by\r\n"
    "          QIRA users)\r\n"
    "        QIRACTL -exist phonenumber\r\n"
    "         (Exits with error code 0 if phonenumber defined, error code 1 if not\r\n"
    "          defined)\r\n"
    "        QIRACTL -existalias alias\r\n"
    "         (Exits with error code 0 if alias defined, error code 1 if not defined)\r\n";

// Calls `write` with a stream and returns what it wrote.
std::string CaptureOutput(const std::function<void(std::FILE*)>& write);

// A quota file's bytes: 366 little-endian counters, `size` bytes of them.
std::string QuotaFileBytes(const std::vector<std::pair<int, std::uint32_t>>& counters,
                           std::size_t size = 1464);

}  // namespace qira::testing

#endif  // QIRA_TESTS_TEST_SUPPORT_H_
