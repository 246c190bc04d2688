// The restore on SQLite: a backup file checked by the engine, then put in
// the store's place inside one write transaction of the store's own
// connection, so that readers keep the snapshot they hold and the store's
// log stays the store's.
#ifndef QIRA_STORE_SQLITE_RESTORE_H_
#define QIRA_STORE_SQLITE_RESTORE_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "store/sqlite/open.h"
#include "store/status.h"

namespace qira::store::sqlite {

// Replaces the content of the store at `path` with the backup in
// `backup_file`, as UserStore::Restore says: the backup copied into a
// private file beside the store (PrivateCopy), that copy checked by
// OpenCheckedBackup and then put in the store's place on a writing
// connection of the store's own (OpenForWriting: a missing store created,
// its write lock waited for with `options`), and the log folded into the
// store afterwards when no reader holds it. What is put in place is what
// was checked, whatever is done to `backup_file` meanwhile; the copy is
// removed before the call returns.
// `stop` (null: none) is asked once the backup is checked, before the
// store is opened for writing (RestoreStopped).
// A store file that is damaged or not a database (OpenForWriting's
// `damage`, or the replacement's failure on the store's side with
// IsDamageCode) is set aside (SetDamagedStoreAside: only when no other
// process has it open, kBusy otherwise) and the store made anew from the
// backup; `note` (may be null) then receives the line that says so, and is
// emptied otherwise. The set-aside files are never written or removed,
// whatever follows.
Status RestoreStore(const std::string& path, const OpenOptions& options,
                    const char* backup_file, bool (*stop)(), std::uint64_t* users,
                    std::string* note = nullptr);

// What a refused backup file's reason says could not be done with it.
inline constexpr char kCannotRestoreFrom[] = "cannot restore from it";
inline constexpr char kCannotReadBackup[] = "cannot read";
// What a failure to put the backup in the store says before its reason.
inline constexpr char kCannotRestore[] = "cannot restore";

// A refusal (kRefused) of the backup file `backup_file`, with a reason that
// names it as the backup it is: "backup <file>: <what>: <why>".
Status RefuseBackup(const std::string& backup_file, const char* what, const std::string& why);

// A backup file open for reading only, checked. Neither copied nor moved:
// its connection holds the address of its wait.
struct CheckedBackup {
  CheckedBackup() = default;
  CheckedBackup(const CheckedBackup&) = delete;
  CheckedBackup& operator=(const CheckedBackup&) = delete;

  LockWait wait;            // the connection's; outlives `db`
  Database db;              // the backup, read-only
  std::uint32_t users = 0;  // how many users it holds
};

// Opens `backup_file` as a copy that nothing changes meanwhile
// (OpenCopyForReading: no lock taken, no file made beside it, nothing
// written; the header and the store's exact schema checked by
// CheckDatabase), checks that it keeps its texts as the store's single
// bytes (kBytesEncoding), runs the integrity check (BackupIsIntact) and
// counts its users. Ok: `out` holds it open. Otherwise kRefused, with a
// reason that names the backup, never a store, and `out` closed.
// `busy_wait_ms` is the connection's wait for a lock (an open that takes
// none never waits).
Status OpenCheckedBackup(const std::string& backup_file, int busy_wait_ms, CheckedBackup* out);
// As above, reading `read_from`, a copy of `backup_file` (PrivateCopy),
// which every reason names instead.
Status OpenCheckedBackup(const std::string& backup_file, const std::string& read_from,
                         int busy_wait_ms, CheckedBackup* out);

// Runs the engine's integrity check on the backup open on `backup`.
// True when it passed; otherwise `reason` receives the engine's first
// message (or the error that stopped the check).
bool BackupIsIntact(sqlite3* backup, std::string* reason);

// Counts the users of the backup open on `backup` into `users`. False when
// it cannot be read; `reason` then says why.
bool CountBackupUsers(sqlite3* backup, std::uint32_t* users, std::string* reason);

// Which side a failed replacement failed on.
enum class RestoreFault {
  kNone,    // replaced
  kBackup,  // the backup could not be read: the store is as it was
  kStore,   // the store could not be locked or written: it is as it was
};

struct RestoreOutcome {
  RestoreFault fault = RestoreFault::kNone;
  int rc = SQLITE_OK;  // the engine's extended code of the failure
  std::string reason;  // the engine's words for it
};

// Replaces everything in the store open on `store` (a writing connection
// with no transaction open, waiting for the write lock as the store's
// writers do) with the content of the backup open on `backup`, in one
// write transaction. Page for page with the engine's backup when the page
// sizes match (the header, application id and version included); row for
// row, every column's value as it is, when they differ or the engine's
// backup refuses. Nothing of a replacement that fails stays in the store.
RestoreOutcome ReplaceStoreContent(sqlite3* backup, sqlite3* store);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_RESTORE_H_
