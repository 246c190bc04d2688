// The words of the lines that -checkstore prints, one per problem, shared by
// every engine so that both give the same bytes: "user <key>: ...",
// "alias <key>: ...". Defined in their own file: the program carries them as
// text, never folded into the code that copies them.
#ifndef QIRA_STORE_PROBLEM_LINES_H_
#define QIRA_STORE_PROBLEM_LINES_H_

namespace qira::store::problem_lines {

extern const char kUserLine[];    // "user "
extern const char kAliasLine[];   // "alias "
extern const char kAfterKey[];    // ": "
extern const char kAliasWord[];   // "alias "
extern const char kNotOwnedBy[];  // " not owned by "
extern const char kOwnerWord[];   // "owner "
extern const char kMissing[];     // " missing"
extern const char kNamesAlias[];  // " names alias "
extern const char kSameKeyAs[];   // "same key as "
extern const char kLongerThan[];  // " longer than 50 characters"
extern const char kOutOfRange[];  // " out of range"
// Rows that no import writes (a restore may put them back as they were).
extern const char kNotAText[];    // " not a text"
extern const char kHoldsNul[];    // " holds a NUL byte"
extern const char kNotItsSize[];  // " not a blob of %s bytes": the size

// The names of a record's fields, as the lines give them.
extern const char kPhoneField[];      // "phone"
extern const char kAliasField[];      // "alias"
extern const char kAttr1Field[];      // "attr1"
extern const char kAttr2Field[];      // "attr2"
extern const char kValue1Field[];     // "value1"
extern const char kValue2Field[];     // "value2"
extern const char kReserved1Field[];  // "reserved1"
extern const char kReserved2Field[];  // "reserved2"

}  // namespace qira::store::problem_lines

#endif  // QIRA_STORE_PROBLEM_LINES_H_
