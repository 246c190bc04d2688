// The files that make up a database file on disk: the file itself and the
// files its database keeps beside it. No file the tool is told to write, and
// no file it is told to read as an import, may be one of the store's
// (run/run_inputs.h); a backup is a database file too.
#ifndef QIRA_STORE_STORE_FILES_H_
#define QIRA_STORE_STORE_FILES_H_

#include <span>
#include <string>
#include <vector>

namespace qira {

// The endings of the files that the embedded engine's database keeps beside
// a database file of its format (the store file, a backup): its log, its
// shared memory and its rollback journal. A file of such a name beside a
// database is part of it. Only the SQLite engine names them; it defines
// these (store/sqlite).
std::span<const char* const> DatabaseCompanionSuffixes();
// Those of them that may hold part of a database's content: the log and
// the journal, in that order.
std::span<const char* const> DatabaseContentSuffixes();

// The file `path` and the companion files an engine keeps beside it, under
// `path` and under the path its links lead to (the engine keeps them beside
// the file the links lead to): an engine's LocalFiles().
std::vector<std::string> FileWithCompanions(const std::string& path,
                                            std::span<const char* const> suffixes);

}  // namespace qira

#endif  // QIRA_STORE_STORE_FILES_H_
