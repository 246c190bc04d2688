// The two existence queries.
#include "cli/queries.h"

#include <string>

#include "run/fatal_line.h"
#include "run/store_fatal_lines.h"

namespace qira {
namespace {

constexpr char kPhoneExists[] = "OK,%s exists\r\n";
constexpr char kAliasExists[] = "OK,%s=%s\r\n";
constexpr char kDoesNotExist[] = "ERROR,%s does not exist\r\n";

// The store could not answer: no answer is given.
int StoreCannotAnswer(const store::Status& status, std::FILE* out,
                      Diagnostics& diagnostics) {
  // The fatal line goes to the output and the diagnostics; the store's reason is reported only
  // when it has one.
  WriteFatalLine(out, diagnostics, kErrorOpeningUserFile);
  if (!status.reason().empty()) diagnostics.Report(status.reason().c_str());
  return kFatalStatus;
}

}  // namespace

int QueryPhoneNumber(const char* phone, store::UserStore& store, std::FILE* out,
                     Diagnostics& diagnostics) {
  UserRecord record;
  bool found = false;
  // found is read only after the status is checked, so its value on a failed lookup never matters.
  store::Status status = store.FindUser(phone, &record, &found);
  if (!status.ok()) return StoreCannotAnswer(status, out, diagnostics);
  // Both formats take the phone number as their only argument, so one call serves both answers;
  // the status ignores whether the write succeeded.
  std::fprintf(out, found ? kPhoneExists : kDoesNotExist, phone);
  return found ? kFoundStatus : kNotFoundStatus;
}

int QueryAlias(const char* alias, store::UserStore& store, std::FILE* out,
               Diagnostics& diagnostics) {
  std::string owner;
  bool found = false;
  store::Status status = store.FindAlias(alias, &owner, &found);
  if (!status.ok()) return StoreCannotAnswer(status, out, diagnostics);
  if (found) {
    // The owner's phone number follows the alias after "=".
    std::fprintf(out, kAliasExists, alias, owner.c_str());
    return kFoundStatus;
  }
  std::fprintf(out, kDoesNotExist, alias);
  return kNotFoundStatus;
}

}  // namespace qira
