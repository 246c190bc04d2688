// The import commands: an import line's add ("A"), modify ("M") or delete
// ("D") as a change of the store, and the result line it comes to. The
// import of a file is in import_users.h.
#ifndef QIRA_IMPORT_IMPORT_COMMANDS_H_
#define QIRA_IMPORT_IMPORT_COMMANDS_H_

#include <cstddef>

#include "import/line_parser.h"
#include "store/store.h"
#include "store/user_record.h"

namespace qira {

// Room for any result line: the command and phone fields of a 4095-byte
// line, an alias owner and the message.
inline constexpr std::size_t kResultCapacity = 3 * 4096;

enum class ImportOutcome {
  kUnchanged,    // nothing changed in the store
  kChanged,      // the line's changes are stored
  kUserDeleted,  // stored; the user's quota files are to be deleted
  kStoreFailed,  // the store failed the line: nothing of it is stored
};

// What one import line came to.
struct LineResult {
  ImportOutcome outcome = ImportOutcome::kUnchanged;
  bool ok = false;                        // the result line is an OK
  char text[kResultCapacity] = {};        // the result line
  char stored_phone[QIRA_TEXT_SIZE] = {};  // kUserDeleted: the phone as stored
};

// Writes into `result` the line of a request that is refused before the
// store is asked: no phone number, an unknown command, a text longer than 50
// characters, a number above 4294967295. Returns false for such a request,
// true (with `result` untouched) for one that goes to the store.
bool CheckImportRequest(const ImportRequest& request, char* result);

// The store change of a request that CheckImportRequest passed.
store::Change ChangeOf(const ImportRequest& request);

// Fills `result` with what a change of the command `command` for `phone`
// came to in the store.
void DescribeOutcome(char command, const char* phone,
                     const store::ChangeOutcome& outcome, LineResult* result);

// Carries out one request against `store` as a batch of its own and fills
// `result`. A store failure is never taken for "not found": the line then
// gets the command's "error updating user file" line and kStoreFailed, and
// `status` (when given) says how the store failed.
void ApplyImportLine(const ImportRequest& request, store::UserStore& store,
                     LineResult* result, store::Status* status = nullptr);

// Writes the "error updating user file" line of the request's command, for
// a line whose transaction could not be started or committed.
void FormatUpdateFailed(const ImportRequest& request, char* result);

// The same line for the command `command` and the phone number `phone`.
void FormatUpdateFailed(char command, const char* phone, char* result);

// Writes the "line too long" line of a line cut at the line capacity, whose
// first piece gave `request`.
void FormatLineTooLong(const ImportRequest& request, char* result);

}  // namespace qira

#endif  // QIRA_IMPORT_IMPORT_COMMANDS_H_
