// The restore onto a PostgreSQL store: a backup file in the embedded
// store's format (as -backup writes it from either engine), checked and
// opened by the embedded engine exactly as its own restore does, then its
// rows, taken as they are or not at all, put in place of every user and
// alias in one write transaction of the store.
#ifndef QIRA_STORE_POSTGRESQL_PG_RESTORE_H_
#define QIRA_STORE_POSTGRESQL_PG_RESTORE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "store/postgresql/pg_store.h"
#include "store/status.h"

namespace qira::postgresql {

// Rows of the backup sent to the server in one COPY: a bound on the memory
// a restore holds, whatever the backup's size.
inline constexpr std::size_t kRestoreChunkRows = 4096;

// Replaces every user and alias of a store with the backup in
// `backup_file`, as UserStore::Restore says.
// 1. The backup is opened and checked (sqlite::OpenBackupFile, as the
//    embedded store's restore checks it): a refused one is kRefused, and
//    `connect` is never called.
// 2. `stop` (null: none) is asked: a stop ends the restore here
//    (sqlite::RestoreStopped, naming the store `label`). `connect` gives
//    the store (ok) or the failure the restore ends with.
// 3. One write transaction (Store::Begin: the writers' lock): every alias
//    and user deleted (Store::DeleteEverything: DELETE, so that a reader's
//    older snapshot keeps them; the store created when missing, even for
//    a backup of no users), the backup's users and then its
//    aliases added by COPY, kRestoreChunkRows rows at a time (`stop`
//    asked after each: a stop rolls the transaction back and ends the
//    restore as above), then the commit.
// A row is taken only as the store would keep it unchanged: texts of at
// most 50 bytes without a NUL byte, values that are integers in
// 0..4294967295, reserved areas that are blobs of their exact size.
// Anything else, and keys that the store's unique indexes refuse (two that
// differ only in the case of ASCII letters), is kRefused with a reason that
// names the backup (and the row's key); nothing of the backup is stored.
// Any other failure is the store's, with its reason; nothing of the backup
// is stored, unless the status is kUnknown (the connection was lost once
// the commit was sent). `users` (may be null) receives the number of users
// restored.
// A store whose mark says it is ours and that lacks some of its own tables
// is repaired when `connect` gives a Store that repairs them
// (Store::RepairMissingTables): DeleteEverything makes them anew in the
// same transaction. `note` (may be null) then receives, once committed,
// "<label>: damaged (missing table <names>); made anew"; it is emptied
// otherwise. Tables that exist but differ from the store's are refused
// as before.
store::Status RestoreFromBackup(const char* backup_file, const std::string& label,
                                bool (*stop)(),
                                const std::function<store::Status(Store**)>& connect,
                                std::uint64_t* users, std::string* note = nullptr);

// The note of a store whose missing tables the restore made anew. %s: the
// store, then the missing tables' words (pg_schema.h's kMissingTables and
// their names).
inline constexpr char kTablesMadeAnew[] = "%s: damaged (%s); made anew";
// Between the names of two tables in it.
inline constexpr char kTableNameJoint[] = ", ";

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_RESTORE_H_
