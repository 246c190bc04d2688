// Test support on Windows: temporary directories, runs of the executable
// with CreateProcessW and pipes (under a launcher, ended by TerminateProcess,
// or with a closed output), output captured in a temporary file opened
// in binary mode, named pipes, locked files and devices.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/stop_signals_windows.h"
#include <sqlite3.h>

#include "test_support.h"

namespace qira::testing {
namespace {

std::atomic<unsigned> unique_counter{0};

// The exit code of a killed run: 128 + SIGKILL, as a POSIX shell shows it.
constexpr UINT kKilledStatus = 137;

std::wstring Wide(const std::string& utf8) {
  return FsPath(utf8).wstring();
}

std::string Utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A name no other test process uses at the same time.
std::string UniqueName(const char* stem) {
  return std::string(stem) + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(::GetTickCount64()) + "-" +
         std::to_string(unique_counter++);
}

// Appends `argument` to a command line so that CommandLineToArgvW and the C
// runtime give it back unchanged: quoted, with backslashes doubled before a
// quote.
void AppendQuoted(const std::wstring& argument, std::wstring* command_line) {
  command_line->push_back(L' ');
  command_line->push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    command_line->append(backslashes, L'\\');
    backslashes = 0;
    command_line->push_back(c);
  }
  command_line->append(backslashes * 2, L'\\');
  command_line->push_back(L'"');
}

// Reads `pipe` until the child closes its end.
void Drain(HANDLE pipe, std::string* sink) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    sink->append(buffer, got);
  }
}

}  // namespace

TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    std::filesystem::path candidate = base / UniqueName("qiractl-test-");
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = Utf8(candidate);
      return;
    }
    if (error) std::abort();
  }
}

namespace {

constexpr int kStartAttempts = 5;
constexpr DWORD kStartRetryMilliseconds = 200;

// Runs `command` (its first element the program's path) in `dir`. With
// `close_output`, standard output is a pipe whose reading end is closed
// before the program starts. With `kill_after` above zero, the program is
// ended by TerminateProcess that many milliseconds after it started, as a
// crash or a power cut would end it. With `append_to`, standard output is
// that file, opened for appending.
RunResult RunIn(const TempDir& dir, const std::vector<std::string>& command,
                bool close_output, int kill_after = 0,
                const std::string* append_to = nullptr) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr;
  HANDLE err_read = nullptr, err_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) return result;
  if (!::CreatePipe(&err_read, &err_write, &inherit, 0)) return result;
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  if (close_output) {
    ::CloseHandle(out_read);
    out_read = nullptr;
  }
  HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
  HANDLE output = INVALID_HANDLE_VALUE;
  if (append_to != nullptr) {
    output = ::CreateFileW(Wide(*append_to).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) return result;
  }

  std::wstring application = Wide(command[0]);
  std::wstring command_line;
  AppendQuoted(application, &command_line);
  command_line.erase(0, 1);  // no blank before the program name
  for (std::size_t i = 1; i < command.size(); ++i) {
    AppendQuoted(Wide(command[i]), &command_line);
  }
  std::wstring directory = Wide(dir.path());

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = output != INVALID_HANDLE_VALUE ? output : out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  // A start that fails ran nothing: under wine it now and then fails for a
  // moment, so it is tried again a few times before the run counts as failed.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
    if (attempt > 0) ::Sleep(kStartRetryMilliseconds);
    started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                               TRUE, 0, nullptr, directory.c_str(), &startup, &process);
  }
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  if (null_in != INVALID_HANDLE_VALUE) ::CloseHandle(null_in);
  if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
  if (started) {
    std::thread killer;
    if (kill_after > 0) {
      killer = std::thread([&process, kill_after] {
        ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(kill_after));
        ::TerminateProcess(process.hProcess, kKilledStatus);
      });
    }
    std::thread err_reader(Drain, err_read, &result.err);
    if (out_read != nullptr) Drain(out_read, &result.out);
    err_reader.join();
    if (killer.joinable()) killer.join();
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    result.status = static_cast<int>(code & 0xFF);  // as a shell sees it
    result.process = process.dwProcessId;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  if (out_read != nullptr) ::CloseHandle(out_read);
  ::CloseHandle(err_read);
  return result;
}

// Copies the built qiractl into `dir` once; returns its path there.
std::string CopyProgramInto(const TempDir& dir) {
  std::string program = dir.File(kProgramName);
  if (!Exists(program)) {
    std::filesystem::copy_file(QIRACTL_PATH, FsPath(program));
  }
  return program;
}

std::vector<std::string> QiractlCommand(const TempDir& dir,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> command{CopyProgramInto(dir)};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace

RunResult RunQiractlIn(const TempDir& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& launcher) {
  std::vector<std::string> command = launcher;
  std::vector<std::string> qiractl = QiractlCommand(dir, args);
  command.insert(command.end(), qiractl.begin(), qiractl.end());
  return RunIn(dir, command, false);
}

RunResult RunQiractlWithClosedOutput(const TempDir& dir,
                                     const std::vector<std::string>& args) {
  return RunIn(dir, QiractlCommand(dir, args), true);
}

RunResult RunQiractlAndKill(const TempDir& dir, const std::vector<std::string>& args,
                            int milliseconds) {
  return RunIn(dir, QiractlCommand(dir, args), false, milliseconds);
}

RunResult RunQiractlAndSignal(const TempDir&, const std::vector<std::string>&,
                              const std::vector<int>&, SignalMoment) {
  return RunResult{};  // see UnsupportedReason(kSignalsToPrograms)
}

RunResult RunQiractlWithTerminalError(const TempDir&, const std::vector<std::string>&) {
  return RunResult{};  // see UnsupportedReason(kTerminals)
}

std::vector<StopSignal> StopSignals() {
  return {{"Ctrl-C", CTRL_C_EVENT}, {"Ctrl-Break", CTRL_BREAK_EVENT}};
}

void SendStopSignal(int number) {
  std::thread handler(
      [number] { platform::HandleConsoleControl(static_cast<DWORD>(number)); });
  handler.join();
}

bool EndedByStopSignal(int exit_status, int) {
  return static_cast<DWORD>(exit_status) == STATUS_CONTROL_C_EXIT;
}

bool SetStopSignalIgnored(int, bool) { return false; }

RunResult RunCommandIn(const TempDir& dir, const std::vector<std::string>& argv) {
  return RunIn(dir, argv, false);
}

RunResult RunQiractlAppendingTo(const TempDir& dir, const std::vector<std::string>& args,
                                const std::string& output) {
  return RunIn(dir, QiractlCommand(dir, args), false, 0, &output);
}

CapturedStream::CapturedStream() {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / UniqueName("qiractl-output-");
  path_ = Utf8(path);
  // Binary mode: the bytes written are the bytes read back.
  stream_ = ::_wfopen(path.c_str(), L"w+b");
  if (stream_ == nullptr) std::abort();
}

CapturedStream::~CapturedStream() {
  std::fclose(stream_);
  std::error_code ignored;
  std::filesystem::remove(FsPath(path_), ignored);
}

std::string CapturedStream::Written() {
  std::fflush(stream_);
  long end = std::ftell(stream_);
  std::rewind(stream_);
  std::string written;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), stream_)) > 0) {
    written.append(buffer, got);
  }
  std::fseek(stream_, end, SEEK_SET);
  return written;
}

const char* UnsupportedReason(OsFeature feature) {
  switch (feature) {
    case OsFeature::kSymbolicLinks:
      return "symbolic links under wine are unreliable (made and followed by "
             "the host, not as NTFS would)";
    case OsFeature::kFifos:
      return "Windows has no FIFOs in a directory (named pipes live in the "
             "pipe namespace)";
    case OsFeature::kUsers:
      return "user ids, root, ownership, permission bits and setpriv are POSIX-only";
    case OsFeature::kTerminals:
      return "pseudo-terminals are POSIX-only";
    case OsFeature::kSignalsToPrograms:
      return "a program run by the tests has no console that Ctrl-C or "
             "Ctrl-Break could be sent through (under wine not even one of its own)";
  }
  return "not on this OS";
}

bool MakeSymlink(const std::string&, const std::string&) { return false; }

bool MakeHardLink(const std::string& existing, const std::string& link) {
  return ::CreateHardLinkW(Wide(link).c_str(), Wide(existing).c_str(), nullptr) != 0;
}

bool MakeDirectoryWithMode(const std::string& path, unsigned) {
  return ::CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
}

bool IsAdministrator() { return false; }

bool PermissionsApply() { return false; }

bool ChangeMode(const std::string&, unsigned) { return false; }

unsigned SetFileCreationMask(unsigned) { return 0; }

bool ChangeOwner(const std::string&, unsigned, unsigned, bool) { return false; }

long OwnerOf(const std::string&) { return -1; }

long GroupOf(const std::string&) { return -1; }

Fifo::Fifo(const TempDir&) {
  std::string path = "\\\\.\\pipe\\" + UniqueName("qiractl-test-");
  HANDLE pipe = ::CreateNamedPipeW(Wide(path).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                   0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(pipe);
  path_ = path;
}

Fifo::~Fifo() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string Fifo::ReadAll() {
  std::string received;
  if (handle_ == -1) return received;
  HANDLE pipe = reinterpret_cast<HANDLE>(handle_);
  // A writer that came first is connected already, or even gone, its
  // bytes still in the pipe.
  if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED &&
      ::GetLastError() != ERROR_NO_DATA) {
    return received;
  }
  Drain(pipe, &received);
  ::DisconnectNamedPipe(pipe);
  return received;
}

bool MakeFifoAt(const std::string&) { return false; }

UnreadableFile::UnreadableFile(const TempDir& dir, const std::string& name)
    : path_(dir.File(name)) {
  WriteFile(path_, "A,5551234\r\n");
  HANDLE file = ::CreateFileW(Wide(path_).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // An exclusive lock on every byte: reads through any other handle fail.
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                    0, MAXDWORD, MAXDWORD, &whole)) {
    ::CloseHandle(file);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  HANDLE reader = ::CreateFileW(Wide(path_).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (reader == INVALID_HANDLE_VALUE) return;
  char byte = 0;
  DWORD got = 0;
  reads_fail_ = !::ReadFile(reader, &byte, 1, &got, nullptr);
  ::CloseHandle(reader);
}

UnreadableFile::~UnreadableFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::vector<std::string> CharacterDevices() {
  // CON opens only where the process has a console (not under CTest).
  HANDLE console = ::CreateFileW(L"CON", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return {"NUL"};
  ::CloseHandle(console);
  return {"NUL", "CON"};
}

const char* FullDevice() { return nullptr; }

OpenDatabaseHolder::OpenDatabaseHolder(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  connection_ = db;
  held_ = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) ==
          SQLITE_OK;
}

OpenDatabaseHolder::~OpenDatabaseHolder() {
  sqlite3_close(static_cast<sqlite3*>(connection_));
}

}  // namespace qira::testing
