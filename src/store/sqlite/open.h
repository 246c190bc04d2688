// Opening the store file: for reading (nothing created, read-only file
// systems read as they stand) or for writing (a missing store created under
// a temporary name and linked into place, so writers starting together on a
// missing store all end up with the same one).
#ifndef QIRA_STORE_SQLITE_OPEN_H_
#define QIRA_STORE_SQLITE_OPEN_H_

#include <functional>
#include <string>

#include "store/sqlite/handles.h"
#include "store/sqlite/schema.h"
#include "store/status.h"

namespace qira::store::sqlite {

// The files the engine keeps beside the store file.
inline constexpr char kWalSuffix[] = "-wal";
inline constexpr char kSharedMemorySuffix[] = "-shm";
inline constexpr char kJournalSuffix[] = "-journal";

// How long a connection waits for another process's lock (milliseconds),
// and whom a writer's wait of `long_wait_ms` or more is told (null: none).
struct OpenOptions {
  int busy_wait_ms = 0;
  std::function<void()> long_wait = nullptr;
  int long_wait_ms = 0;
};

// How long a connection waits for another process's lock, and whether a
// wait has run out. One belongs to each connection and must outlive it.
struct LockWait {
  int milliseconds = 0;
  // Set when a wait ran out: the store counts as locked from then on (the
  // run stops), and nothing that can be left undone asks for it again.
  bool ran_out = false;
  // Called once in each wait that has lasted `long_wait_ms` (null: never);
  // it must outlive the wait.
  const std::function<void()>* long_wait = nullptr;
  int long_wait_ms = 0;
  bool told = false;  // this wait was told
};

// A LockWait of `options` that tells a long wait.
inline LockWait WriterWait(const OpenOptions& options) {
  LockWait wait{options.busy_wait_ms};
  if (options.long_wait) wait.long_wait = &options.long_wait;
  wait.long_wait_ms = options.long_wait_ms;
  return wait;
}

// Every connection trusts nothing the file holds: it runs in the engine's
// defensive mode, uses no function or virtual table from the schema, and
// refuses any statement that a trigger or view would add to its own (one
// created by another process while the connection is open). A connection
// that only reads opens the store's existing log and journal read-only
// itself (ReadingVfsName), so reading changes no file's mode or owner.
// Each waits for another process's lock with `wait`, which must outlive it.

// Opens the store at `path` for reading only. kReady: `out` is open;
// kMissing: no store, or one with no users yet (`out` closed); kFailed:
// `status` says why. Nothing is created, not even the log's companion
// files, unless this user may own them (the store's owner, or root); those
// that exist are only read.
FileState OpenForReading(const std::string& path, LockWait* wait, Database* out,
                         Status* status);

// OpenForReading for a run that works on an existing store. Returns true
// with `out` open and `*exists` set; false with `*status` what the run ends
// with: ok with `*exists` clear when there is no store (nothing to do), the
// failure with `*exists` set otherwise.
bool OpenExistingForReading(const std::string& path, LockWait* wait, Database* out,
                            Status* status, bool* exists);

// Opens the file `file` (a copy of a store, to be read only) as a file
// nothing changes meanwhile: no lock is taken, no file is made beside it and
// nothing of it is written. kReady: a store of this version whose schema
// CheckSchema passed, open on `out`; kUnset: a database with no content;
// kFailed: anything else, with `status` (its reason about `file`).
FileState OpenCopyForReading(const std::string& file, LockWait* wait, Database* out,
                             Status* status);
// As above, with `status` about the file `label` instead: `file` is a copy
// of it.
FileState OpenCopyForReading(const std::string& file, const std::string& label,
                             LockWait* wait, Database* out, Status* status);

// Opens the store for writing, set up to keep its companion files, its log
// small and every commit durable; with `create`, a missing store is made
// (through a temporary file beside it, "<path>.new-<pid>-<n>"); temporary
// files that a writer killed meanwhile left there are removed first. A log
// file beside the store that this user may not write is named. kMissing
// (without `create`): no store yet. A `probe` connection only looks: it
// removes no file, changes no log file's mode or owner, and never
// checkpoints the log when it closes. A failure because the store file is
// damaged or not a database (IsDamageCode), or a store of this version
// that lacks some of its own tables and has nothing foreign, puts the
// engine's words for it into `damage` (may be null), which is emptied
// otherwise.
FileState OpenForWriting(const std::string& path, bool create, LockWait* wait,
                         Database* out, Status* status, bool probe = false,
                         std::string* damage = nullptr);

// Whether OpenForWriting (with `create`) would succeed now, found without
// writing anything or creating any file (UserStore::CheckWriteAccess).
Status CheckWritable(const std::string& path, bool create, const OpenOptions& options);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_OPEN_H_
