// The import file format, shared by the import (which reads it) and the
// export (which writes it): comma-separated lines of up to seven fields,
// command, phone number, alias, attr1, attr2, value1, value2, where a field
// may be enclosed in double quotes.
#ifndef QIRA_IMPORT_IMPORT_FORMAT_H_
#define QIRA_IMPORT_IMPORT_FORMAT_H_

#include <cstddef>

#include "store/user_record.h"

namespace qira {

inline constexpr char kFieldSeparator = ',';
inline constexpr char kQuote = '"';
inline constexpr char kFieldBlank = ' ';
inline constexpr char kAddCommand = 'A';
inline constexpr char kModifyCommand = 'M';
inline constexpr char kDeleteCommand = 'D';

// The longest line the export writes: four quoted 50-character texts, two
// ten-digit numbers, the command, the separators and CR LF.
inline constexpr std::size_t kExportLineCapacity = 256;

// Writes the modify line of `record`, "M,phone,alias,attr1,attr2,v1,v2\r\n",
// into `out` and returns its length. A text holding a comma is enclosed in
// double quotes; nothing else is escaped.
// REQUIRES: out has kExportLineCapacity bytes; the record's texts end
// within their fields.
std::size_t FormatExportLine(const UserRecord& record, char* out);

}  // namespace qira

#endif  // QIRA_IMPORT_IMPORT_FORMAT_H_
