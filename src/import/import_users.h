// The import of a file: applies an import file of add ("A"), modify ("M")
// and delete ("D") lines to the user store, and writes exactly one result
// line per input line, in input order. A failure on one line never stops
// the run, and each line is all or nothing: all of its store changes are
// stored or none.
#ifndef QIRA_IMPORT_IMPORT_USERS_H_
#define QIRA_IMPORT_IMPORT_USERS_H_

#include <cstdio>

#include "import/import_run.h"
#include "quota/quota_files.h"
#include "run/diagnostics.h"
#include "store/store.h"

namespace qira {

struct ImportOptions {
  ImportOptions(BatchLimits batch_limits = {}) : limits(batch_limits) {}  // NOLINT
  BatchLimits limits;
  // When set, every input line whose result is a failure is written to this
  // file byte for byte, its line end included (a line too long whole, as
  // it is read: it is never held in memory whole). The file is created or
  // replaced before the first line is applied, refused like an export file
  // when it is one of the run's inputs (the import file among them), and
  // synced at the end. After a stop, the lines not applied (and those that
  // may be) are added to it, so it always holds everything still to do.
  const char* rejects_path = nullptr;
  // The quota directory, which no output of the run may be in (see
  // RunInputs); none when null.
  const char* quota_directory = nullptr;
  // False for a run that must leave every quota file in place (a dry run):
  // the quota files of the users it deletes are then kept.
  bool delete_quota_files = true;
};

// Runs the import of `file_name`: hands the store the lines in batches,
// which it applies whole under its write lock and commits, and writes the
// result lines to `out` once their batch is committed (so every OK is
// durable when it appears), then returns kSuccessStatus at the end of the
// file. A batch that fails and stored nothing is run again one transaction
// per line, so every line gets the result it would have had alone.
// Returns kFatalStatus, after a fatal line on `out`, when the file cannot be
// opened or read (or is one of the store's files), when the rejects file
// cannot be opened or written (or is one of the run's inputs, or, run as
// root, is reached through a link root does not own: the refusal line goes
// to `diagnostics`; no line is applied), or when the
// store lets the run down (it stays locked, it cannot be opened, an I/O
// error, a full disk even after its log was cut back, a commit whose
// outcome is unknown); the line where the run stopped is then named on
// `diagnostics`, and a fatal line that names a file is followed there by
// the file's name and why it could not be used. Returns kFatalStatus with
// nothing on `out`, after `standard output: <what it is>` on
// `diagnostics`, when `out` is one of the run's inputs (RunInputs and the
// import file). A run whose result lines could not all be written goes on
// to the end of the file and returns kFatalStatus.
// A stop signal (platform/stop_signals.h) ends the run before its next
// line: the lines read before it are committed and their results written,
// the line where the run stopped is named on `diagnostics` (and the rest of
// the file added to the rejects), and it returns kFatalStatus. A run that
// applied every line before it noticed the signal is complete.
int ImportUsers(const char* file_name, store::UserStore& store,
                const QuotaFiles& quota_files, std::FILE* out,
                Diagnostics& diagnostics, const ImportOptions& options = {});

}  // namespace qira

#endif  // QIRA_IMPORT_IMPORT_USERS_H_
