// Files of the store's database engine that this library opens itself,
// through the platform layer, instead of letting the engine's own file
// layer open them by name:
// - the copy of a backup, which must be the very file this run created: the
//   engine's layer opens names, and even resolves a name such as
//   /proc/self/fd/N back to the file's own name, which another process may
//   meanwhile have given to another file;
// - the log and journal that a reading connection reads, which it must not
//   change: the engine's layer gives an empty one the store's mode, and
//   when run as root the store's owner, whenever it opens one.
// Reads, writes and syncs of these files ask the fault-injection seam, as
// those of the store's own files do (fault_vfs.h).
#ifndef QIRA_STORE_SQLITE_ENGINE_FILE_H_
#define QIRA_STORE_SQLITE_ENGINE_FILE_H_

#include <sqlite3.h>

#include "platform/file.h"

namespace qira::store::sqlite {

// The room (the engine's szOsFile) an engine file of this module takes.
int EngineFileSize();

// Makes `out`, the room the engine gave for a file, an engine file over
// `file`, which the caller keeps open and alive until the engine has closed
// the file. It takes no locks: such a file is this run's own.
void AttachEngineFile(sqlite3_file* out, platform::File* file);

// As AttachEngineFile, for a file that the engine file takes over and
// closes when the engine closes it; for reading only.
void AttachOwnedEngineFile(sqlite3_file* out, platform::File file);

// A file layer for one connection whose main database file is the open
// `file` (whatever name the connection is opened with) and which opens,
// finds and deletes no other file: the copy is made in the very file this
// run created, and nothing beside it is taken for part of it. Registered
// with the engine for the life of the object, under a name of its own.
// REQUIRES: the connection is closed before the object is destroyed, and
// it keeps no journal (journal_mode=OFF) and needs no temporary files.
class HandedFileVfs {
 public:
  explicit HandedFileVfs(platform::File* file);
  ~HandedFileVfs();
  HandedFileVfs(const HandedFileVfs&) = delete;
  HandedFileVfs& operator=(const HandedFileVfs&) = delete;

  // The layer's name, to open the connection with; null when it could not
  // be registered.
  const char* name() const { return registered_ ? name_ : nullptr; }

 private:
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* out,
                  int flags, int* out_flags);

  sqlite3_vfs vfs_{};
  platform::File* file_;
  char name_[40] = {};
  bool registered_ = false;
};

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_ENGINE_FILE_H_
