// The backup of a PostgreSQL store into the embedded store's file.
#include "store/postgresql/pg_backup.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "store/backup_file.h"

namespace qira::postgresql {
namespace {

// A failure to read the store, as BackUp reports it: never kRefused, which
// is a copy that could not be written (the server refuses as bad data a
// text that the connection's single bytes cannot carry).
Status ReadFailure(const Status& status) {
  if (status.code() != StatusCode::kRefused) return status;
  return Status(StatusCode::kUnusable, status.reason());
}

// Writes every user, then every alias, of the snapshot `walk` into the
// backup's `rows`. Between chunks of rows `stop` (null: none) may end the
// backup.
Status WriteRows(Walk& walk, bool (*stop)(), store::sqlite::BackupFileWriter& rows) {
  const auto stopped = [stop] { return stop != nullptr && stop(); };
  Status status;
  std::uint64_t written = 0;
  for (; status.ok() && walk.Valid(); walk.Next()) {
    status = rows.AddUser(walk.record());
    if (++written % kWalkChunkRows == 0 && stopped()) return rows.Stopped();
  }
  if (!status.ok()) return status;
  status = ReadFailure(walk.status());
  std::vector<AliasLink> chunk;
  while (status.ok()) {
    status = ReadFailure(walk.NextAliases(&chunk));
    if (!status.ok() || chunk.empty()) break;
    if (stopped()) return rows.Stopped();
    for (const AliasLink& link : chunk) {
      status = rows.AddAlias(link.alias, link.phone);
      if (!status.ok()) break;
    }
  }
  return status;
}

}  // namespace

store::Status BackUpStore(Store& store, const std::string& label, const char* destination,
                          bool (*stop)(), bool* exists) {
  *exists = false;
  Status status = store::sqlite::PrepareBackupFile(label, destination);
  if (!status.ok()) return status;
  std::unique_ptr<Walk> walk;
  status = ReadFailure(store.OpenWalk(&walk));
  if (!status.ok()) return status;
  // No store yet: nothing to copy, and no file is made.
  if (walk->missing()) return status;
  *exists = true;
  return store::sqlite::WriteBackupFile(
      label, destination, stop,
      [&](store::sqlite::BackupFileWriter& rows) { return WriteRows(*walk, stop, rows); },
      [&] { walk.reset(); });
}

}  // namespace qira::postgresql
