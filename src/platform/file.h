// Files and directories as the tool uses them: open an existing file, create
// or replace one, read, write, move the position, delete, create a directory
// and ask whether a path exists. Every file is opened so that other processes
// may read and write it meanwhile. This header is the same on every OS; each
// OS has its own implementation file.
#ifndef QIRA_PLATFORM_FILE_H_
#define QIRA_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>

namespace qira::platform {

// Directory separator of the OS, used when paths are built, and every
// character that ends a directory name in a path the OS is given.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathSeparators[] = "\\/";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr char kPathSeparators[] = "/";
#endif

enum class SeekOrigin { kBegin, kCurrent };

// An open file. Move-only; the destructor closes it. A default-constructed
// File is not open.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return handle_ >= 0; }

  // Reads up to `size` bytes at the current position. Returns the number of
  // bytes read (0 at end of file), or -1 on a read error. Retries reads that
  // a signal interrupted and short reads before the end of the file.
  std::int64_t Read(void* buffer, std::size_t size);

  // Writes all `size` bytes. Returns false on any write error (disk full,
  // I/O error); how much was written is then unknown.
  bool WriteAll(const void* data, std::size_t size);

  // Closes the file. Returns false when the OS reports an error at close
  // (for example a delayed write error). Closing a closed File returns true.
  bool Close();

 private:
  friend File OpenExistingFile(const char* path);
  friend File CreateOrReplaceFile(const char* path);
  friend File CreateNewFile(const char* path);
  friend std::uint64_t FileSize(File& file);
  friend std::int64_t ReadFileAt(File& file, std::uint64_t offset, void* buffer,
                                 std::size_t size);
  friend bool WriteFileAt(File& file, std::uint64_t offset, const void* data,
                          std::size_t size);
  friend std::int64_t SetFilePosition(File& file, std::int64_t distance,
                                      SeekOrigin origin);
  friend class FileHandleAccess;  // the platform layer's other services
  explicit File(std::intptr_t handle) : handle_(handle) {}

  std::intptr_t handle_ = -1;
};

// Opens an existing regular file for reading. Returns a closed File when the
// path does not exist, cannot be read, or is not a regular file (a directory,
// a FIFO, a device): opening never blocks on a FIFO.
File OpenExistingFile(const char* path);

// Creates the file for reading and writing, or empties an existing one.
// Returns a closed File on failure.
File CreateOrReplaceFile(const char* path);

// Moves the position of `file` and returns the new position from the start
// of the file, or -1 when the OS reports a failure.
std::int64_t SetFilePosition(File& file, std::int64_t distance,
                             SeekOrigin origin);

// The size of the open file in bytes; 0 when it cannot be told.
std::uint64_t FileSize(File& file);

// Reads up to `size` bytes at `offset` from the start of the file: fewer
// only at the end of the file. Returns the number of bytes read, or -1 on a
// read error (LastError()). The file's position afterwards is unspecified.
// Unlike File::Read, asks no fault point: for callers that ask their own.
std::int64_t ReadFileAt(File& file, std::uint64_t offset, void* buffer,
                        std::size_t size);

// Writes all `size` bytes at `offset` from the start of the file. False on
// any write error (LastError()). The file's position afterwards is
// unspecified. Unlike File::WriteAll, asks no fault point.
bool WriteFileAt(File& file, std::uint64_t offset, const void* data,
                 std::size_t size);

// Deletes a file. Returns false when it is missing or cannot be deleted.
bool RemoveFile(const char* path);

// Creates a directory with default permissions. Returns false on failure,
// including when the path already exists.
bool MakeDirectory(const char* path);

// True when the path names an existing entry, file or directory.
bool PathExists(const char* path);

enum class PathKind {
  kMissing,    // nothing of that name
  kRegular,    // a regular file
  kDirectory,
  kOther,      // a link (when not followed), a device, a FIFO, a socket
  kFailed,     // the OS could not tell (I/O error, no access): LastError()
};

// What `path` names; with `follow_links`, a symbolic link is looked through.
PathKind QueryPathKind(const char* path, bool follow_links);

// Creates a new, empty regular file for reading and writing, failing when
// anything of that name exists (a dangling link included: it is never
// followed). On POSIX its mode is 0660 (owner and group read and write)
// whatever the umask: the files made this way hold users, and the server's
// group must write them. Returns a closed File on failure, with LastError()
// set.
File CreateNewFile(const char* path);

enum class LinkResult { kLinked, kNameTaken, kFailed };

// Gives the existing file `existing` the second name `new_name`, atomically
// and only when `new_name` is free: kNameTaken when it exists.
LinkResult LinkNewName(const char* existing, const char* new_name);

// True when the running user may create files in the existing directory
// `directory`, as the OS's access rules answer without anything being
// created. False, with LastError() as a creation there would set it (no
// access, a read-only file system, no such directory), when it may not.
bool MayCreateFileIn(const char* directory);

// True when the running user may open the existing file `path` for
// writing, as the OS's access rules (and a read-only file system) answer;
// nothing is written and nothing stays open. False, with LastError() as
// such an open would set it, when it may not or the file cannot be looked
// at.
bool MayWriteFile(const char* path);

// True when the running user owns the existing file `path`, or is the
// administrator (root): files it creates beside `path` then get the right
// owner.
bool IsOwnerOrAdministrator(const char* path);

// True when `path` (an existing entry) is on a file system mounted
// read-only, where no file can be created or changed.
bool IsOnReadOnlyFileSystem(const char* path);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_FILE_H_
