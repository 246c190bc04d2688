// The restore: a backup file that -backup wrote, put in the store's place
// while the server runs.
#ifndef QIRA_CLI_STORE_RESTORE_H_
#define QIRA_CLI_STORE_RESTORE_H_

#include <cstdio>

#include "run/diagnostics.h"
#include "store/store.h"

namespace qira {

// Replaces the content of the store `users` with the backup in `file_name`
// (see UserStore::Restore): one write transaction, so a reader sees the old
// store or the new one; a missing store is created.
// Returns kSuccessStatus, with "restored <n> users" as a summary on
// `diagnostics` and nothing on `console`; or kFatalStatus after one line on
// `console`, with the reason as one line on `diagnostics`:
// - `file_name` is the store or one of its companion files, by any
//   spelling or link; it cannot be opened or is not a regular file; a log
//   or journal of its own is beside it (it may hold part of the backup);
//   or the store refuses it (damaged, truncated, not a user store
//   of this version, or with anything in it that this version does not
//   make): "Unable to open import file"; the store is not touched;
// - the store cannot be opened, locked or written: the store's fatal line
//   (StoreFatalLine); nothing of the backup is in it.
// A damaged store that the store repairs (a store file set aside, tables
// made anew) gets its line on `diagnostics` first, whatever follows; a
// damaged store that another process has open is the store's failure, the
// reason saying to stop that process first.
int RestoreStore(const char* file_name, store::UserStore& users, Diagnostics& diagnostics,
                 std::FILE* console);

}  // namespace qira

#endif  // QIRA_CLI_STORE_RESTORE_H_
