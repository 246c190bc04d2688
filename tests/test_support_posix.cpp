// Test support on POSIX: temporary directories, runs of the executable with
// fork and exec (under a launcher, killed, with a closed output, or with
// standard error on a pseudo-terminal), output
// captured in memory, FIFOs and devices.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sqlite3.h>

#include "test_support.h"

namespace qira::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "qiractl-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) std::abort();
  path_ = buffer.data();
}

namespace {

// Reads both pipes until the child closes them.
void Drain(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

namespace {

constexpr int kStopSignalNumbers[] = {SIGINT, SIGTERM, SIGHUP};

// Starts `command` (its first element the program) in `dir`, its standard
// output and error on the writing ends of `out_pipe` and `err_pipe`, which
// this process then closes, and the stop signals at their default actions
// whatever the test runner left them at. With `append_to`, standard output
// is that file, opened for appending, instead. Returns the child, or -1.
pid_t StartIn(const TempDir& dir, std::vector<std::string> command,
              int out_pipe[2], int err_pipe[2],
              const std::string* append_to = nullptr) {
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    if (append_to != nullptr) {
      int file = ::open(append_to->c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (file < 0) ::_exit(125);
      ::dup2(file, STDOUT_FILENO);
      ::close(file);
    }
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signal_number : kStopSignalNumbers) {
      ::signal(signal_number, SIG_DFL);
      sigaddset(&stop_signals, signal_number);
    }
    ::sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  return child;
}

// The status of a finished child as a POSIX shell shows it.
int ShellStatus(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `command` (its first element the program) in `dir`.
// With `kill_after` above zero, the program is killed (SIGKILL) that many
// milliseconds after it started. With `append_to`, standard output is that
// file, opened for appending.
RunResult RunIn(const TempDir& dir, std::vector<std::string> command,
                bool close_output, int kill_after = 0,
                const std::string* append_to = nullptr) {
  int out_pipe[2];
  int err_pipe[2];
  RunResult result;
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return result;
  if (close_output) {
    // Closed before the child starts: its first write already finds no
    // reader, however soon it comes.
    ::close(out_pipe[0]);
    out_pipe[0] = ::open("/dev/null", O_RDONLY);  // drained: reads nothing
  }
  pid_t child = StartIn(dir, std::move(command), out_pipe, err_pipe, append_to);
  std::thread killer;
  if (kill_after > 0) {
    killer = std::thread([child, kill_after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after));
      ::kill(child, SIGKILL);
    });
  }
  Drain(out_pipe[0], err_pipe[0], &result.out, &result.err);
  if (killer.joinable()) killer.join();
  result.process = static_cast<std::uint64_t>(child);
  result.status = ShellStatus(child);
  return result;
}

// What /proc tells of the signals of a process: those waiting to be
// delivered and those it catches, as masks (bit n-1 for signal n).
struct ProcessSignals {
  bool running = false;  // false once it has ended (a zombie) or is gone
  std::uint64_t pending = 0;
  std::uint64_t caught = 0;
};

ProcessSignals ReadProcessSignals(pid_t pid) {
  ProcessSignals signals;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::size_t colon = line.find(':');
    std::size_t start = line.find_first_not_of(" \t", colon + 1);
    if (colon == std::string::npos || start == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = line.substr(start);
    if (key == "State") {
      signals.running = value[0] != 'Z' && value[0] != 'X';
    } else if (key == "SigPnd" || key == "ShdPnd") {
      signals.pending |= std::stoull(value, nullptr, 16);
    } else if (key == "SigCgt") {
      signals.caught = std::stoull(value, nullptr, 16);
    }
  }
  return signals;
}

// Waits until `done` holds for the signals of `pid`, or it has ended.
template <typename Done>
void WaitForSignals(pid_t pid, Done done) {
  for (;;) {
    ProcessSignals signals = ReadProcessSignals(pid);
    if (!signals.running || done(signals)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::uint64_t SignalBit(int number) { return std::uint64_t{1} << (number - 1); }

// Waits until `pid` has a file named `name` open, or it has ended.
void WaitForOpenFile(pid_t pid, const std::string& name) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    std::error_code error;
    // Iterated without exceptions: the process may end meanwhile.
    for (std::filesystem::directory_iterator entry(fds, error), end;
         !error && entry != end; entry.increment(error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry->path(), unreadable).filename() == name) {
        return;
      }
    }
    if (!ReadProcessSignals(pid).running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reads `fd` into `sink` until at least one byte came or it was closed.
void ReadSome(int fd, std::string* sink) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got > 0) sink->append(buffer, static_cast<std::size_t>(got));
    if (got > 0 || got == 0 || errno != EINTR) return;
  }
}

}  // namespace

// Copies the built qiractl into `dir` once; returns its path there.
std::string CopyProgramInto(const TempDir& dir) {
  std::string program = dir.File(kProgramName);
  if (!Exists(program)) {
    std::filesystem::copy_file(QIRACTL_PATH, program);
  }
  return program;
}

// Copies the built qiractl into `dir` (once) and runs it there.
RunResult RunQiractl(const TempDir& dir, const std::vector<std::string>& args,
                     bool close_output) {
  std::vector<std::string> command{CopyProgramInto(dir)};
  command.insert(command.end(), args.begin(), args.end());
  return RunIn(dir, command, close_output);
}

RunResult RunQiractlIn(const TempDir& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& launcher) {
  std::vector<std::string> command = launcher;
  command.push_back(CopyProgramInto(dir));
  command.insert(command.end(), args.begin(), args.end());
  return RunIn(dir, command, false);
}

RunResult RunQiractlWithClosedOutput(const TempDir& dir,
                                     const std::vector<std::string>& args) {
  return RunQiractl(dir, args, true);
}

RunResult RunQiractlAndKill(const TempDir& dir, const std::vector<std::string>& args,
                            int milliseconds) {
  std::vector<std::string> command{CopyProgramInto(dir)};
  command.insert(command.end(), args.begin(), args.end());
  return RunIn(dir, command, false, milliseconds);
}

RunResult RunQiractlAndSignal(const TempDir& dir, const std::vector<std::string>& args,
                              const std::vector<int>& signals, SignalMoment moment) {
  std::vector<std::string> command{CopyProgramInto(dir)};
  command.insert(command.end(), args.begin(), args.end());
  int out_pipe[2];
  int err_pipe[2];
  RunResult result;
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return result;
  pid_t child = StartIn(dir, std::move(command), out_pipe, err_pipe);
  // The program catches them before it starts its mode's work.
  WaitForSignals(child, [](const ProcessSignals& now) {
    for (int number : kStopSignalNumbers) {
      if ((now.caught & SignalBit(number)) == 0) return false;
    }
    return true;
  });
  if (moment == SignalMoment::kFirstOutput) ReadSome(out_pipe[0], &result.out);
  if (moment == SignalMoment::kStoreOpen) WaitForOpenFile(child, "QIRAUSERS.DB");
  for (int number : signals) {
    ::kill(child, number);
    WaitForSignals(child, [number](const ProcessSignals& now) {
      return (now.pending & SignalBit(number)) == 0;
    });
  }
  std::string rest;
  Drain(out_pipe[0], err_pipe[0], &rest, &result.err);
  result.out += rest;
  result.status = ShellStatus(child);
  return result;
}

std::vector<StopSignal> StopSignals() {
  return {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
}

void SendStopSignal(int number) { ::raise(number); }

bool EndedByStopSignal(int exit_status, int number) {
  return WIFSIGNALED(exit_status) && WTERMSIG(exit_status) == number;
}

bool SetStopSignalIgnored(int number, bool ignored) {
  return ::signal(number, ignored ? SIG_IGN : SIG_DFL) != SIG_ERR;
}

RunResult RunQiractlWithTerminalError(const TempDir& dir,
                                      const std::vector<std::string>& args) {
  RunQiractlIn(dir, {});  // puts the program in `dir`
  RunResult result;
  int controller = -1;
  int terminal = -1;
  int out_pipe[2];
  if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0 ||
      ::pipe(out_pipe) != 0) {
    return result;
  }
  std::string program = dir.File(kProgramName);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(terminal, STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(controller);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    std::vector<char*> argv{program.data()};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(terminal);
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(out_pipe[0], buffer, sizeof(buffer))) > 0) {
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child is gone: read what it left on the terminal.
  pollfd fd{controller, POLLIN, 0};
  while (::poll(&fd, 1, 0) > 0 && (got = ::read(controller, buffer, sizeof(buffer))) > 0) {
    result.err.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  ::close(controller);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult RunCommandIn(const TempDir& dir, const std::vector<std::string>& argv) {
  return RunIn(dir, argv, false);
}

RunResult RunQiractlAppendingTo(const TempDir& dir, const std::vector<std::string>& args,
                                const std::string& output) {
  std::vector<std::string> command{CopyProgramInto(dir)};
  command.insert(command.end(), args.begin(), args.end());
  return RunIn(dir, command, false, 0, &output);
}

CapturedStream::CapturedStream() : stream_(open_memstream(&text_, &size_)) {
  if (stream_ == nullptr) std::abort();
}

CapturedStream::~CapturedStream() {
  std::fclose(stream_);
  std::free(text_);
}

std::string CapturedStream::Written() {
  std::fflush(stream_);
  return std::string(text_, size_);
}

const char* UnsupportedReason(OsFeature) { return nullptr; }

bool MakeSymlink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool MakeHardLink(const std::string& existing, const std::string& link) {
  return ::link(existing.c_str(), link.c_str()) == 0;
}

bool MakeDirectoryWithMode(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool IsAdministrator() { return ::geteuid() == 0; }

bool PermissionsApply() { return ::geteuid() != 0; }

bool ChangeMode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

unsigned SetFileCreationMask(unsigned mask) {
  return static_cast<unsigned>(::umask(static_cast<mode_t>(mask)));
}

bool ChangeOwner(const std::string& path, unsigned user, unsigned group,
                 bool follow) {
  return (follow ? ::chown(path.c_str(), user, group)
                 : ::lchown(path.c_str(), user, group)) == 0;
}

long OwnerOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_uid) : -1;
}

long GroupOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_gid) : -1;
}

Fifo::Fifo(const TempDir& dir) {
  std::string path = dir.File("fifo");
  if (MakeFifoAt(path)) path_ = path;
}

Fifo::~Fifo() = default;

std::string Fifo::ReadAll() {
  std::string received;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return received;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return received;
}

bool MakeFifoAt(const std::string& path) {
  return ::mkfifo(path.c_str(), 0600) == 0;
}

UnreadableFile::UnreadableFile(const TempDir& dir, const std::string& name)
    : path_(dir.File(name)) {
  // Each process that opens the link reads its own memory, which fails at
  // offset 0.
  std::error_code error;
  std::filesystem::create_symlink("/proc/self/mem", path_, error);
  reads_fail_ = !error;
}

UnreadableFile::~UnreadableFile() = default;

std::vector<std::string> CharacterDevices() { return {"/dev/null"}; }

const char* FullDevice() { return "/dev/full"; }

OpenDatabaseHolder::OpenDatabaseHolder(const std::string& path) {
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    sqlite3* db = nullptr;
    char held = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
                                     nullptr) == SQLITE_OK
                    ? 1
                    : 0;
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    char byte;
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);  // the connection ends with the process
  }
  ::close(ready[1]);
  ::close(release[0]);
  if (child < 0) {
    ::close(ready[0]);
    ::close(release[1]);
    return;
  }
  process_ = child;
  release_ = release[1];
  char held = 0;
  held_ = ::read(ready[0], &held, 1) == 1 && held == 1;
  ::close(ready[0]);
}

OpenDatabaseHolder::~OpenDatabaseHolder() {
  if (release_ >= 0) ::close(release_);
  if (process_ > 0) {
    int status = 0;
    ::waitpid(static_cast<pid_t>(process_), &status, 0);
  }
}

}  // namespace qira::testing
