// The binary formats of values, arrays, result rows and COPY rows.
#include "store/postgresql/pg_copy.h"

#include <bit>
#include <cstring>

#include "store/postgresql/pg_libpq.h"

static_assert(std::endian::native == std::endian::little,
              "UserRecord numbers are little-endian; this host is not");

namespace qira::postgresql {
namespace {

// The binary COPY format, its numbers big-endian:
//   header  the 11-byte signature, 32-bit flags, the 32-bit length of an
//           extension area and the area (before the first row)
//   row     a 16-bit field count, then each field: a 32-bit length (-1 for
//           NULL) and that many bytes
//   end     a 16-bit field count of -1
constexpr char kCopySignature[] = "PGCOPY\n\377\r\n";  // and its NUL: 11 bytes
constexpr std::size_t kCopySignatureSize = sizeof(kCopySignature);
static_assert(kCopySignatureSize == 11);

void PutBigEndian16(std::string* out, std::uint16_t value) {
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
  out->push_back(static_cast<char>(value & 0xFF));
}

void PutBigEndian32(std::string* out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

std::uint64_t BigEndian64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

void PutBigEndian64(char* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

// One binary value of a row: its bytes and length, -1 for NULL.
struct Field {
  const char* value = nullptr;
  int length = -1;
};
constexpr int kUserFields = 8;
constexpr int kAliasFields = 2;

Field FieldOf(const PGresult* result, int row, int column) {
  if (Pq().PQgetisnull(result, row, column)) return Field{};
  return Field{Pq().PQgetvalue(result, row, column), Pq().PQgetlength(result, row, column)};
}

// Copies a binary text into a field of `size` bytes. False when it does not
// fit.
bool CopyText(Field field, char* out, std::size_t size) {
  if (field.length < 0 || static_cast<std::size_t>(field.length) >= size) return false;
  std::memcpy(out, field.value, static_cast<std::size_t>(field.length));
  std::memset(out + field.length, 0, size - static_cast<std::size_t>(field.length));
  return true;
}

bool CopyValue(Field field, std::uint32_t* out) {
  if (field.length != 8) return false;
  std::uint64_t value = BigEndian64(field.value);
  if (value > 0xFFFFFFFFu) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// A reserved area: its bytes, or zeros for NULL.
bool CopyBytes(Field field, unsigned char* out, std::size_t size) {
  if (field.length == -1) {
    std::memset(out, 0, size);
    return true;
  }
  if (field.length != static_cast<int>(size)) return false;
  std::memcpy(out, field.value, size);
  return true;
}

// Fills `record` from the binary user columns, in table order. False when
// they do not fit the record.
bool FillUserRecord(const Field (&fields)[kUserFields], UserRecord* record) {
  std::memset(record, 0, sizeof(*record));
  // The record's numbers are unaligned: read into aligned ones first.
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  bool read = CopyText(fields[0], record->phone, sizeof(record->phone)) &&
              CopyText(fields[1], record->alias, sizeof(record->alias)) &&
              CopyText(fields[2], record->attr1, sizeof(record->attr1)) &&
              CopyText(fields[3], record->attr2, sizeof(record->attr2)) &&
              CopyValue(fields[4], &value1) && CopyValue(fields[5], &value2) &&
              CopyBytes(fields[6], record->reserved1, sizeof(record->reserved1)) &&
              CopyBytes(fields[7], record->reserved2, sizeof(record->reserved2));
  record->value1 = value1;
  record->value2 = value2;
  return read;
}

// Reads big-endian numbers and fields out of one message of a binary COPY.
class CopyReader {
 public:
  CopyReader(const char* data, std::size_t size) : at_(data), end_(data + size) {}
  bool Take(std::size_t size, const char** out) {
    if (static_cast<std::size_t>(end_ - at_) < size) return false;
    *out = at_;
    at_ += size;
    return true;
  }
  bool Int16(std::int16_t* out) {
    const char* bytes = nullptr;
    if (!Take(2, &bytes)) return false;
    *out = static_cast<std::int16_t>(static_cast<std::uint16_t>(
        (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1])));
    return true;
  }
  bool Int32(std::int32_t* out) {
    const char* bytes = nullptr;
    if (!Take(4, &bytes)) return false;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    *out = static_cast<std::int32_t>(value);
    return true;
  }
  bool ReadField(Field* field) {
    std::int32_t length = 0;
    if (!Int32(&length)) return false;
    *field = Field{};
    if (length == -1) return true;
    if (length < 0 || !Take(static_cast<std::size_t>(length), &field->value)) return false;
    field->length = length;
    return true;
  }
  bool AtEnd() const { return at_ == end_; }

 private:
  const char* at_;
  const char* end_;
};

// One field of a COPY row or element of an array: its length, then its
// bytes.
void PutField(std::string* out, const void* bytes, std::size_t size) {
  PutBigEndian32(out, static_cast<std::uint32_t>(size));
  out->append(static_cast<const char*>(bytes), size);
}

void PutText(std::string* out, const char* text) { PutField(out, text, std::strlen(text)); }

}  // namespace

BinaryArray::BinaryArray(Oid element_type, std::size_t count) {
  PutBigEndian32(&bytes_, 1);  // dimensions
  PutBigEndian32(&bytes_, 0);  // no NULL elements
  PutBigEndian32(&bytes_, element_type);
  PutBigEndian32(&bytes_, static_cast<std::uint32_t>(count));
  PutBigEndian32(&bytes_, 1);  // lower bound
}

void BinaryArray::Add(const void* data, std::size_t size) { PutField(&bytes_, data, size); }

void BinaryArray::AddText(const char* text) { Add(text, std::strlen(text)); }

void BinaryArray::AddValue(std::uint64_t value) {
  char bytes[8];
  PutBigEndian64(bytes, value);
  Add(bytes, sizeof(bytes));
}

std::string TextArray(std::span<const char* const> texts) {
  BinaryArray array(kTextOid, texts.size());
  for (const char* text : texts) array.AddText(text);
  return array.bytes();
}

bool ReadUserRow(const PGresult* result, int row, UserRecord* record) {
  if (Pq().PQnfields(result) != kUserFields) return false;
  Field fields[kUserFields];
  for (int column = 0; column < kUserFields; ++column) {
    fields[column] = FieldOf(result, row, column);
  }
  return FillUserRecord(fields, record);
}

bool ReadAliasRow(const PGresult* result, int row, AliasLink* link) {
  return Pq().PQnfields(result) == kAliasFields &&
         CopyText(FieldOf(result, row, 0), link->alias, sizeof(link->alias)) &&
         CopyText(FieldOf(result, row, 1), link->phone, sizeof(link->phone));
}

CopyMessage ReadUserCopyMessage(const char* data, std::size_t size, bool* header_read,
                                UserRecord* record) {
  CopyReader reader(data, size);
  if (!*header_read) {
    const char* signature = nullptr;
    std::int32_t flags = 0;
    std::int32_t extension = 0;
    const char* skipped = nullptr;
    if (!reader.Take(kCopySignatureSize, &signature) ||
        std::memcmp(signature, kCopySignature, kCopySignatureSize) != 0 ||
        !reader.Int32(&flags) || !reader.Int32(&extension) || extension < 0 ||
        !reader.Take(static_cast<std::size_t>(extension), &skipped)) {
      return CopyMessage::kBad;
    }
    *header_read = true;
  }
  std::int16_t count = 0;
  if (!reader.Int16(&count)) return CopyMessage::kBad;
  if (count == -1) return reader.AtEnd() ? CopyMessage::kEnd : CopyMessage::kBad;
  if (count != kUserFields) return CopyMessage::kBad;
  Field fields[kUserFields];
  for (Field& field : fields) {
    if (!reader.ReadField(&field)) return CopyMessage::kBad;
  }
  if (!reader.AtEnd() || !FillUserRecord(fields, record)) return CopyMessage::kBad;
  return CopyMessage::kRow;
}

void AppendCopyHeader(std::string* data) {
  data->append(kCopySignature, kCopySignatureSize);
  PutBigEndian32(data, 0);  // flags
  PutBigEndian32(data, 0);  // no header extension
}

void AppendUserCopyRow(std::string* data, const UserRecord& record) {
  PutBigEndian16(data, kUserFields);
  PutText(data, record.phone);
  PutText(data, record.alias);
  PutText(data, record.attr1);
  PutText(data, record.attr2);
  char value[8];
  PutBigEndian64(value, record.value1);
  PutField(data, value, sizeof(value));
  PutBigEndian64(value, record.value2);
  PutField(data, value, sizeof(value));
  PutField(data, record.reserved1, sizeof(record.reserved1));
  PutField(data, record.reserved2, sizeof(record.reserved2));
}

void AppendAliasCopyRow(std::string* data, const char* alias, const char* phone) {
  PutBigEndian16(data, kAliasFields);
  PutText(data, alias);
  PutText(data, phone);
}

void AppendCopyEnd(std::string* data) { PutBigEndian16(data, 0xFFFF); }

}  // namespace qira::postgresql
