// Temporary files beside a file that is being made or replaced, and putting
// one in that file's place at once. Each is named after the file, the
// process that made it and a number ("<file>.new-<process id>-<number>"),
// so that a later run can tell the ones whose process is gone (killed before
// it could remove them) and remove them. This header is the same on every
// OS; each OS has its own implementation file of the process and rename
// services below.
#ifndef QIRA_PLATFORM_TEMPORARY_FILE_H_
#define QIRA_PLATFORM_TEMPORARY_FILE_H_

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace qira::platform {

// What comes between a file's name and the process id in the name of its
// temporary files.
inline constexpr char kTemporaryInfix[] = ".new-";

// Creates a new temporary file in the directory of `path`, named after it
// and this process, as CreateNewFile creates files: exclusively, never
// through a link, and on POSIX with mode 0660 whatever the umask. `name`
// receives its path. Returns a closed File on failure, with LastError().
File CreateTemporaryFileBeside(const char* path, std::string* name);

// Removes the temporary files of `path` (as CreateTemporaryFileBeside
// names them) whose process has ended: each directory entry itself, a link
// never followed. Files of a process that still runs, names of any other
// form, and files this process may not remove are left as they are;
// nothing is reported.
void RemoveStaleTemporaryFiles(const char* path);

// The process id that CreateTemporaryFileBeside puts into a name, for
// `process` or, with CurrentProcessId(), this process.
std::uint64_t CurrentProcessId();

// True when no process of that id runs any more. A process that runs but
// belongs to another user is running.
bool ProcessHasEnded(std::uint64_t process);

// Puts the file `from` in the place of `to`, replacing the directory entry
// `to` (a link there is replaced, not followed) in one step: a reader of
// `to` sees the old file or the new one, never a mix, and a failure leaves
// `to` as it was. Both are in the same directory. False on failure, with
// LastError().
bool PutFileInPlace(const char* from, const char* to);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_TEMPORARY_FILE_H_
