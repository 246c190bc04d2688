// The backup: a copy of the whole store, taken while the server goes on
// writing, in a file that can later be put in the store's place.
#ifndef QIRA_REPORTS_STORE_BACKUP_H_
#define QIRA_REPORTS_STORE_BACKUP_H_

#include <cstdio>

#include "store/diagnostics.h"

namespace qira {

// Copies the store of the user-store library into `file_name`, created or
// replaced, as one consistent snapshot (see QIRABackupStore), and makes the
// copy durable: the file, and its directory when this run created it.
// Returns kSuccessStatus, or kFatalStatus after one line on `console`:
// - there is no store: "Error opening QIRA user file"; nothing is created
//   or emptied;
// - the output cannot be opened; it is not a regular file (a database needs
//   one); it is one of the run's inputs (RunInputs: the store or one of the
//   store's companion files, by any spelling; the quota directory
//   `quota_directory` or a file in it); or a journal, log or shared-memory
//   file of its own is beside it (whoever opened the copy would take it for
//   part of it): "Unable to open export file", then `<file_name>: <why>` on
//   `diagnostics`; nothing is created or emptied;
// - the store cannot be read: "Error opening QIRA user file";
// - the copy cannot be written or synced: "Error writing export file", and
//   the OS's reason on `diagnostics` when the store gave none.
// When `console` is one of the run's inputs, nothing is written on it and
// `standard output: <what it is>` goes to `diagnostics`.
// In the last two cases the store's reason, when it gave one, goes to
// `diagnostics` as one line, and the file written is deleted: a file that a
// run leaves under `file_name` is always a whole, synced copy.
// A stop signal that arrives before the copy is durable deletes it too and
// returns kFatalStatus, with nothing on `console` and the stop on
// `diagnostics` (DiscardStoppedOutput).
int BackUpStore(const char* file_name, const char* quota_directory,
                Diagnostics& diagnostics, std::FILE* console);

}  // namespace qira

#endif  // QIRA_REPORTS_STORE_BACKUP_H_
