// The binary formats the engine speaks with the server: values and arrays
// bound as binary parameters, the rows of binary results, and the rows of
// a binary COPY, sent (the adds) and received (the walk). Numbers are
// big-endian on the wire.
#ifndef QIRA_STORE_POSTGRESQL_PG_COPY_H_
#define QIRA_STORE_POSTGRESQL_PG_COPY_H_

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "store/user_record.h"

namespace qira::postgresql {

// Type oids of the parameters.
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kTextArrayOid = 1009;
inline constexpr Oid kInt8ArrayOid = 1016;
inline constexpr Oid kByteaArrayOid = 1001;
inline constexpr int kBinary = 1;
inline constexpr int kTextFormat = 0;

// An alias and the phone number of its owner, as stored.
struct AliasLink {
  char alias[QIRA_TEXT_SIZE];
  char phone[QIRA_TEXT_SIZE];
};

// A one-dimensional array in the binary array format, built element by
// element: its header, then each element as its length and bytes.
class BinaryArray {
 public:
  BinaryArray(Oid element_type, std::size_t count);
  void Add(const void* data, std::size_t size);
  void AddText(const char* text);
  void AddValue(std::uint64_t value);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// `texts` as a binary text[] parameter.
std::string TextArray(std::span<const char* const> texts);

// Fills `record` from a binary row of the user columns (phone, alias,
// attr1, attr2, value1, value2, reserved1, reserved2; a NULL reserved area
// is zeros). False when the row does not fit the record.
bool ReadUserRow(const PGresult* result, int row, UserRecord* record);
// Fills `link` from a binary row of the alias columns (alias, phone).
bool ReadAliasRow(const PGresult* result, int row, AliasLink* link);

enum class CopyMessage { kRow, kEnd, kBad };

// Reads one message of a binary COPY of the user columns: the header first
// when `header_read` is still false, then one row (into `record`) or the
// end mark. The server sends every row, and the end mark, as a message of
// its own.
CopyMessage ReadUserCopyMessage(const char* data, std::size_t size, bool* header_read,
                                UserRecord* record);

// The data of a COPY ... FROM STDIN (FORMAT binary), appended to `data`:
// its header, one row of the user columns or of the alias columns (texts
// NUL-terminated), and its end mark.
void AppendCopyHeader(std::string* data);
void AppendUserCopyRow(std::string* data, const UserRecord& record);
void AppendAliasCopyRow(std::string* data, const char* alias, const char* phone);
void AppendCopyEnd(std::string* data);

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_COPY_H_
