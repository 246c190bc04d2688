// The store check on SQLite: the engine's integrity check, then the rules
// that tie users and aliases together and the limits of a record's fields,
// read over one connection. Nothing here writes, locks or opens a file.
#ifndef QIRA_VURADED_STORE_CHECK_H_
#define QIRA_VURADED_STORE_CHECK_H_

#include <sqlite3.h>

#include <functional>
#include <string>

namespace qira::vuraded {

// Receives one problem: a line of text without its line end.
using ProblemSink = std::function<void(const std::string& line)>;

// Checks the store open on `db`, which the caller keeps inside one read
// transaction so that every check sees the same snapshot, and hands each
// problem to `report` (the lines of QIRACheckStore in vuraded.h): the
// integrity check's messages first, then the users in key order, then the
// aliases in key order. A check that the engine stops as damaged gives an
// "integrity:" line with the engine's message and ends the checks.
// True when the checks ran to their end; false when the store could not be
// read for another reason: `rc` then holds the engine's extended code.
bool CheckStoreContents(sqlite3* db, const ProblemSink& report, int* rc);

}  // namespace qira::vuraded

#endif  // QIRA_VURADED_STORE_CHECK_H_
