// The two existence queries.
#include "cli/queries.h"

#include "store/fatal_line.h"

namespace qira {
namespace {

constexpr char kPhoneExists[] = "OK,%s exists\r\n";
constexpr char kAliasExists[] = "OK,%s=%s\r\n";
constexpr char kDoesNotExist[] = "ERROR,%s does not exist\r\n";

// The store could not answer: no answer is given.
int StoreCannotAnswer(UserStore& store, std::FILE* out, Diagnostics& diagnostics) {
  WriteFatalLine(out, diagnostics, kErrorOpeningUserFile);
  if (store.error()[0] != '\0') diagnostics.Report(store.error());
  return kFatalStatus;
}

}  // namespace

int QueryPhoneNumber(const char* phone, UserStore& store, std::FILE* out,
                     Diagnostics& diagnostics) {
  UserRecord record;
  switch (store.FindUserRecord(phone, &record)) {
    case Lookup::kFound:
      std::fprintf(out, kPhoneExists, phone);
      return kFoundStatus;
    case Lookup::kNotFound:
      std::fprintf(out, kDoesNotExist, phone);
      return kNotFoundStatus;
    case Lookup::kFailed:
      break;
  }
  return StoreCannotAnswer(store, out, diagnostics);
}

int QueryAlias(const char* alias, UserStore& store, std::FILE* out,
               Diagnostics& diagnostics) {
  char owner[QIRA_OWNER_SIZE];
  switch (store.FindAlias(alias, owner)) {
    case Lookup::kFound:
      std::fprintf(out, kAliasExists, alias, owner);
      return kFoundStatus;
    case Lookup::kNotFound:
      std::fprintf(out, kDoesNotExist, alias);
      return kNotFoundStatus;
    case Lookup::kFailed:
      break;
  }
  return StoreCannotAnswer(store, out, diagnostics);
}

}  // namespace qira
