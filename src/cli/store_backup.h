// The backup: a copy of the whole store, taken while the server goes on
// writing, in a file that can later be put in the store's place.
#ifndef QIRA_CLI_STORE_BACKUP_H_
#define QIRA_CLI_STORE_BACKUP_H_

#include <cstdio>

#include "run/diagnostics.h"
#include "store/store.h"

namespace qira {

// Copies the store `users` into the place of `file_name` as one consistent
// snapshot, made durable (see UserStore::BackUp): the copy is written into
// a new file beside it and then put in its place, so a backup that fails,
// is stopped or is killed leaves an earlier file of that name as it was. A
// link there is followed to the file it names, which the copy replaces;
// run as root, only when root owns each link of the chain
// (platform::FollowAllowedLinks): otherwise "Unable to open export file"
// and the refusal line on `diagnostics`, and nothing is created or changed.
// Returns kSuccessStatus, or kFatalStatus after one line on `console`:
// - there is no store: "Error opening QIRA user file"; nothing is created
//   or changed;
// - `file_name` is one of the run's inputs (RunInputs: the store or one of
//   the store's companion files, by any spelling; the quota directory
//   `quota_directory` or a file in it); it is not a regular file (a
//   database needs one) or a new name; it is a link whose target is
//   missing; a journal, log or shared-memory file of its own is beside it
//   (whoever opened the copy would take it for part of it); or the new file
//   cannot be created in its directory: "Unable to open export file", then
//   `<file_name>: <why>` on `diagnostics`; nothing is created or changed;
// - the store cannot be read: "Error opening QIRA user file";
// - the copy cannot be written, synced or put in place: "Error writing
//   export file"; so is a copy put in place whose directory could not be
//   synced (it may be the old file again after a crash).
// In the last two cases the store's reason goes to `diagnostics` as one
// line. When `console` is one of the run's inputs, nothing is written on it
// and `standard output: <what it is>` goes to `diagnostics`.
// A stop signal that arrives before the copy is in place removes the copy
// and returns kFatalStatus, with nothing on `console`, `file_name` as it
// was, and `backup stopped: <file_name> left as it was` on `diagnostics`.
// A copy already in place is a backup done: the stop changes nothing then.
int BackUpStore(const char* file_name, const char* quota_directory,
                store::UserStore& users, Diagnostics& diagnostics, std::FILE* console);

}  // namespace qira

#endif  // QIRA_CLI_STORE_BACKUP_H_
