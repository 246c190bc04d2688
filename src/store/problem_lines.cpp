// The words of the store check's problem lines.
#include "store/problem_lines.h"

namespace qira::store::problem_lines {

// Each array is sized by its initializer, so every trailing space belongs to the text. A line
// starts with kUserLine or kAliasLine, then the key, then kAfterKey.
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
const char kNotAText[] = " not a text";
const char kHoldsNul[] = " holds a NUL byte";
// The %s takes the expected size as text, so whoever formats this line must pass a string, not a
// number.
const char kNotItsSize[] = " not a blob of %s bytes";

// Field names carry no spaces; the words around them come from the constants above.
const char kPhoneField[] = "phone";
const char kAliasField[] = "alias";
const char kAttr1Field[] = "attr1";
const char kAttr2Field[] = "attr2";
const char kValue1Field[] = "value1";
const char kValue2Field[] = "value2";
const char kReserved1Field[] = "reserved1";
const char kReserved2Field[] = "reserved2";

}  // namespace qira::store::problem_lines
