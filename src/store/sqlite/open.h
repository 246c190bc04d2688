// Opening the store file: for reading (nothing created, read-only file
// systems read as they stand) or for writing (a missing store created under
// a temporary name and linked into place, so writers starting together on a
// missing store all end up with the same one).
#ifndef QIRA_STORE_SQLITE_OPEN_H_
#define QIRA_STORE_SQLITE_OPEN_H_

#include <string>

#include "store/sqlite/handles.h"
#include "store/sqlite/schema.h"
#include "store/status.h"

namespace qira::store::sqlite {

// The files the engine keeps beside the store file.
inline constexpr char kWalSuffix[] = "-wal";
inline constexpr char kSharedMemorySuffix[] = "-shm";
inline constexpr char kJournalSuffix[] = "-journal";

// How long a connection waits for another process's lock (milliseconds).
struct OpenOptions {
  int busy_wait_ms;
};

// Opens the store at `path` for reading only. kReady: `out` is open;
// kMissing: no store, or one with no users yet (`out` closed); kFailed:
// `status` says why. Nothing is created, not even the log's companion
// files, unless this user may own them (the store's owner, or root).
FileState OpenForReading(const std::string& path, const OpenOptions& options,
                         Database* out, Status* status);

// Opens the store for writing, set up to keep its companion files, its log
// small and every commit durable; with `create`, a missing store is made.
// kMissing (without `create`): no store yet. A `probe` connection only
// looks: it never checkpoints the log when it closes.
FileState OpenForWriting(const std::string& path, bool create,
                         const OpenOptions& options, Database* out, Status* status,
                         bool probe = false);

// Whether OpenForWriting (with `create`) would succeed now, found without
// writing anything or creating any file (UserStore::CheckWriteAccess).
Status CheckWritable(const std::string& path, bool create, const OpenOptions& options);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_OPEN_H_
