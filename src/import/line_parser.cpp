// The import line parser. A cursor walks the line once; each field opens
// (blanks skipped, an optional opening quote), its value is scanned, and it
// closes at a comma, a closing quote or the end of the line.
#include "import/line_parser.h"

#include <cstring>

#include "import/import_format.h"

namespace qira {
namespace {

constexpr int kFieldCount = 7;
constexpr std::uint64_t kLargestValue = 0xFFFFFFFFu;

// Scans a text value from `cursor` to where it stops. The command field,
// unquoted, runs to a comma only; other unquoted fields also stop at a quote.
char* ScanText(char* cursor, bool quoted, bool is_command) {
  for (; *cursor != '\0'; ++cursor) {
    if (*cursor == kQuote && (quoted || !is_command)) break;
    if (*cursor == kFieldSeparator && !quoted) break;
  }
  return cursor;
}

// Closes a field at `cursor`. Returns where the next field opens, or
// nullptr when every later field is absent.
char* CloseField(char* cursor, bool quoted) {
  if (*cursor == '\0') return nullptr;
  if (quoted && *cursor == kQuote) {
    *cursor = '\0';
    char* comma = std::strchr(cursor + 1, kFieldSeparator);
    return comma == nullptr ? nullptr : comma + 1;
  }
  *cursor = '\0';
  return cursor + 1;
}

// Reads decimal digits: the value wraps modulo 2^32, and `out_of_range`
// tells that the digits stood for more than 4294967295.
char* ScanNumber(char* cursor, std::uint32_t* value, bool* out_of_range) {
  std::uint64_t exact = 0;
  std::uint32_t wrapped = 0;
  for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
    unsigned digit = static_cast<unsigned>(*cursor - '0');
    wrapped = wrapped * 10u + digit;
    if (exact <= kLargestValue) exact = exact * 10u + digit;
  }
  *value = wrapped;
  *out_of_range = exact > kLargestValue;
  return cursor;
}

void CopyText(char* field, const char* text) {
  if (text == nullptr) return;
  std::size_t length = strnlen(text, QIRA_TEXT_SIZE - 1);
  std::memcpy(field, text, length);
  field[length] = '\0';
}

}  // namespace

char* SkipSpaces(char* text) {
  while (*text == kFieldBlank) ++text;
  return text;
}

ImportRequest ParseImportLine(char* line) {
  ImportRequest request;
  const char** texts[] = {&request.command, &request.phone, &request.alias,
                          &request.attr1, &request.attr2};
  std::uint32_t* values[] = {&request.value1, &request.value2};
  bool* ranges[] = {&request.value1_out_of_range, &request.value2_out_of_range};

  char* cursor = line;
  for (int field = 0; field < kFieldCount && cursor != nullptr; ++field) {
    cursor = SkipSpaces(cursor);
    if (field > 0 && *cursor == '\0') break;  // this field and later absent
    bool quoted = *cursor == kQuote;
    if (quoted) ++cursor;
    if (field < 5) {
      *texts[field] = cursor;
      cursor = ScanText(cursor, quoted, field == 0);
    } else {
      cursor = ScanNumber(cursor, values[field - 5], ranges[field - 5]);
      cursor = ScanText(cursor, quoted, false);
    }
    if (field + 1 == kFieldCount) break;  // nothing after the seventh field
    cursor = CloseField(cursor, quoted);
  }

  CopyText(request.record.phone, request.phone);
  CopyText(request.record.alias, request.alias);
  CopyText(request.record.attr1, request.attr1);
  CopyText(request.record.attr2, request.attr2);
  request.record.value1 = request.value1;
  request.record.value2 = request.value2;
  return request;
}

}  // namespace qira
