// Splits one import line into its command and user values, and builds the
// UserRecord that the import hands to the user store.
#ifndef QIRA_IMPORT_LINE_PARSER_H_
#define QIRA_IMPORT_LINE_PARSER_H_

#include <cstdint>

#include "store/user_record.h"

namespace qira {

// One parsed import line. The texts point into the parsed line.
struct ImportRequest {
  const char* command = "";       // always present, possibly empty
  const char* phone = nullptr;    // nullptr: the field is absent
  const char* alias = nullptr;
  const char* attr1 = nullptr;
  const char* attr2 = nullptr;
  std::uint32_t value1 = 0;       // 0 when absent; wraps modulo 2^32
  std::uint32_t value2 = 0;
  bool value1_out_of_range = false;  // the digits gave more than 4294967295
  bool value2_out_of_range = false;
  UserRecord record = {};  // zero but for the fields above, texts cut at 50
};

// Parses `line` in place: writes NUL bytes into it, and the request's texts
// point into it. Never fails: any line, the empty one included, gives a
// request. Fields after the seventh are ignored.
// REQUIRES: line is NUL-terminated, writable, and outlives the request.
ImportRequest ParseImportLine(char* line);

// Returns the first position in `text` that is not a blank (0x20).
char* SkipSpaces(char* text);

}  // namespace qira

#endif  // QIRA_IMPORT_LINE_PARSER_H_
