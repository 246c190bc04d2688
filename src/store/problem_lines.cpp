// The words of the store check's problem lines.
#include "store/problem_lines.h"

namespace qira::store::problem_lines {

const char kUserLine[] = "user ";
const char kAliasLine[] = "alias ";
const char kAfterKey[] = ": ";
const char kAliasWord[] = "alias ";
const char kNotOwnedBy[] = " not owned by ";
const char kOwnerWord[] = "owner ";
const char kMissing[] = " missing";
const char kNamesAlias[] = " names alias ";
const char kSameKeyAs[] = "same key as ";
const char kLongerThan[] = " longer than 50 characters";
const char kOutOfRange[] = " out of range";

}  // namespace qira::store::problem_lines
