// The two existence queries.
#include "cli/queries.h"

namespace qira {
namespace {

constexpr char kPhoneExists[] = "OK,%s exists\r\n";
constexpr char kAliasExists[] = "OK,%s=%s\r\n";
constexpr char kDoesNotExist[] = "ERROR,%s does not exist\r\n";

}  // namespace

int QueryPhoneNumber(const char* phone, UserStore& store, std::FILE* out) {
  UserRecord record;
  if (store.FindUserRecord(phone, &record)) {
    std::fprintf(out, kPhoneExists, phone);
    return kFoundStatus;
  }
  std::fprintf(out, kDoesNotExist, phone);
  return kNotFoundStatus;
}

int QueryAlias(const char* alias, UserStore& store, std::FILE* out) {
  char owner[QIRA_OWNER_SIZE];
  if (store.FindAlias(alias, owner)) {
    std::fprintf(out, kAliasExists, alias, owner);
    return kFoundStatus;
  }
  std::fprintf(out, kDoesNotExist, alias);
  return kNotFoundStatus;
}

}  // namespace qira
