// The backup: a copy of the whole store, taken while the server goes on
// writing, in a file that can later be put in the store's place.
#ifndef QIRA_REPORTS_STORE_BACKUP_H_
#define QIRA_REPORTS_STORE_BACKUP_H_

#include <cstdio>

#include "store/diagnostics.h"

namespace qira {

// Copies the store of the user-store library into the place of
// `file_name` as one consistent snapshot, made durable (see
// QIRABackupStore): the copy is written into a new file beside it and then
// put in its place, so a backup that fails, or is killed, leaves an earlier
// file of that name as it was. A link there is followed to the file it
// names, which the copy replaces.
// Returns kSuccessStatus, or kFatalStatus after one line on `console`:
// - there is no store: "Error opening QIRA user file"; nothing is created;
// - `file_name` is not a regular file (a database needs one) or a new name;
//   it is a link whose target is missing; it is the store or one of the
//   store's companion files, by any spelling; a journal, log or
//   shared-memory file of its own is beside it (whoever opened the copy
//   would take it for part of it); or the new file cannot be created in its
//   directory: "Unable to open export file"; nothing is created or changed;
// - the store cannot be read: "Error opening QIRA user file";
// - the copy cannot be written, synced or put in place: "Error writing
//   export file"; so is a copy put in place whose directory could not be
//   synced (it may be the old file again after a crash).
// In the last two cases the store's reason goes to `diagnostics` as one
// line.
int BackUpStore(const char* file_name, Diagnostics& diagnostics,
                std::FILE* console);

}  // namespace qira

#endif  // QIRA_REPORTS_STORE_BACKUP_H_
