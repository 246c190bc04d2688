// Writing the import format.
#include "import/import_format.h"

#include <cstdio>
#include <cstring>

namespace qira {
namespace {

// Both values are cast to unsigned before being printed as decimal.
constexpr char kNumbersFormat[] = "%u,%u\r\n";

char* AppendText(char* out, const char* text) {
  // The bound means a text that fills its field without a NUL copies at most QIRA_TEXT_SIZE - 1
  // bytes.
  std::size_t length = strnlen(text, QIRA_TEXT_SIZE - 1);
  // Only a comma causes quoting. A text holding a double quote is written unchanged. For example,
  // alias a,b becomes "a,b".
  bool quoted = std::memchr(text, kFieldSeparator, length) != nullptr;
  if (quoted) *out++ = kQuote;
  std::memcpy(out, text, length);
  out += length;
  if (quoted) *out++ = kQuote;
  *out++ = kFieldSeparator;
  return out;
}

}  // namespace

std::size_t FormatExportLine(const UserRecord& record, char* out) {
  char* end = out;
  *end++ = kModifyCommand;
  *end++ = kFieldSeparator;
  end = AppendText(end, record.phone);
  end = AppendText(end, record.alias);
  end = AppendText(end, record.attr1);
  end = AppendText(end, record.attr2);
  std::size_t used = static_cast<std::size_t>(end - out);
  // The numbers get whatever room of the line capacity the texts left.
  int length = std::snprintf(end, kExportLineCapacity - used, kNumbersFormat,
                             static_cast<unsigned>(record.value1),
                             static_cast<unsigned>(record.value2));
  return used + static_cast<std::size_t>(length);
}

}  // namespace qira
