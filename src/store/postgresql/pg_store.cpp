// The user store on PostgreSQL: connection, lookups, write transactions
// and the walk. Every statement has fixed text; what comes from outside
// (keys, records) travels only as bound parameters.
#include "store/postgresql/pg_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <string>

#include "platform/text.h"
#include "store/postgresql/pg_check.h"
#include "store/postgresql/pg_schema.h"

static_assert(std::endian::native == std::endian::little,
              "UserRecord numbers are little-endian; this host is not");

namespace qira::postgresql {
namespace {

// The texts of a record cross the connection as single bytes.
constexpr char kClientEncoding[] = "LATIN1";
// Server encodings that keep every byte of such a text.
constexpr const char* kUsableEncodings[] = {"UTF8", "LATIN1", "SQL_ASCII"};
constexpr char kApplicationName[] = "qiractl";
// A connection attempt that gets no answer ends after this many seconds,
// unless the connection string says otherwise.
constexpr char kConnectTimeoutSeconds[] = "10";

// The one key of the writers' lock ("QIRAUSER").
constexpr char kLockSql[] = "SELECT pg_catalog.pg_advisory_xact_lock(5857329706428466514)";
constexpr char kBeginSql[] = "BEGIN ISOLATION LEVEL READ COMMITTED, READ WRITE";
// The wait for the lock, for this transaction only; durable commits even
// where the database's or role's default says otherwise.
constexpr char kSetUpTransactionSql[] =
    "SELECT pg_catalog.set_config('lock_timeout', $1, true),"
    " CASE WHEN pg_catalog.current_setting('synchronous_commit') = 'off'"
    " THEN pg_catalog.set_config('synchronous_commit', 'on', true) END";
constexpr char kCommitSql[] = "COMMIT";
constexpr char kCommitTag[] = "COMMIT";
constexpr char kRollbackSql[] = "ROLLBACK";
constexpr char kDeleteAliasesSql[] = "DELETE FROM aliases";
constexpr char kDeleteUsersSql[] = "DELETE FROM users";

constexpr char kFindUserSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2"
    " FROM users WHERE lower(phone COLLATE \"C\") = lower($1 COLLATE \"C\")";
constexpr char kFindAliasSql[] =
    "SELECT alias, phone FROM aliases"
    " WHERE lower(alias COLLATE \"C\") = lower($1 COLLATE \"C\")";
// The reserved areas are zeros in most stores: the reads of many users
// (this and the walk) leave them out of the rows then (NULL), most of a
// row's bytes.
constexpr char kFindUsersSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2,"
    " NULLIF(reserved1, decode(repeat('00', 50), 'hex')),"
    " NULLIF(reserved2, decode(repeat('00', 250), 'hex'))"
    " FROM users WHERE lower(phone COLLATE \"C\") = ANY (ARRAY("
    "SELECT lower(k COLLATE \"C\") FROM unnest($1::text[]) AS k))";
constexpr char kFindAliasesSql[] =
    "SELECT alias, phone FROM aliases WHERE lower(alias COLLATE \"C\") = ANY (ARRAY("
    "SELECT lower(k COLLATE \"C\") FROM unnest($1::text[]) AS k))";

// The prepared writes: each applies a group of writes of one kind, whose
// keys are distinct, in one statement over arrays. Those that may leave a
// row unchanged return the 1-based positions of the writes that changed one.
constexpr char kPutUsersName[] = "qira_put_users";
constexpr char kPutUsersSql[] =
    "INSERT INTO users (phone, alias, attr1, attr2, value1, value2, reserved1, reserved2)"
    " SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::int8[],"
    " $6::int8[], $7::bytea[], $8::bytea[])"
    " ON CONFLICT ((lower(phone COLLATE \"C\"))) DO UPDATE SET"
    " phone = EXCLUDED.phone, alias = EXCLUDED.alias, attr1 = EXCLUDED.attr1,"
    " attr2 = EXCLUDED.attr2, value1 = EXCLUDED.value1, value2 = EXCLUDED.value2,"
    " reserved1 = EXCLUDED.reserved1, reserved2 = EXCLUDED.reserved2";
constexpr char kAddUsersName[] = "qira_add_users";
constexpr char kAddUsersSql[] =
    "INSERT INTO users (phone, alias, attr1, attr2, value1, value2, reserved1, reserved2)"
    " SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::int8[],"
    " $6::int8[], $7::bytea[], $8::bytea[])";
constexpr char kAddAliasesName[] = "qira_add_aliases";
constexpr char kAddAliasesSql[] =
    "INSERT INTO aliases (alias, phone) SELECT * FROM unnest($1::text[], $2::text[])";
// Adds go in by binary COPY: its signature, and how much is sent at once.
constexpr char kCopyUsersSql[] =
    "COPY users (phone, alias, attr1, attr2, value1, value2, reserved1, reserved2)"
    " FROM STDIN (FORMAT binary)";
constexpr char kCopyAliasesSql[] = "COPY aliases (alias, phone) FROM STDIN (FORMAT binary)";
// The binary format's signature, its closing NUL included (all 11 bytes).
constexpr char kCopyHeader[] = "PGCOPY\n\377\r\n";
constexpr std::size_t kCopyChunkBytes = 1 << 16;
constexpr char kInsertUsersName[] = "qira_insert_users";
constexpr char kInsertUsersSql[] =
    "WITH t AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[],"
    " $5::int8[], $6::int8[], $7::bytea[], $8::bytea[]) WITH ORDINALITY"
    " AS t(phone, alias, attr1, attr2, value1, value2, reserved1, reserved2, n)),"
    " added AS (INSERT INTO users (phone, alias, attr1, attr2, value1, value2, reserved1,"
    " reserved2) SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2"
    " FROM t ON CONFLICT ((lower(phone COLLATE \"C\"))) DO NOTHING"
    " RETURNING lower(phone COLLATE \"C\") AS k)"
    " SELECT t.n FROM t JOIN added ON added.k = lower(t.phone COLLATE \"C\")";
constexpr char kPutAliasesName[] = "qira_put_aliases";
constexpr char kPutAliasesSql[] =
    "INSERT INTO aliases (alias, phone) SELECT * FROM unnest($1::text[], $2::text[])"
    " ON CONFLICT ((lower(alias COLLATE \"C\"))) DO UPDATE SET"
    " alias = EXCLUDED.alias, phone = EXCLUDED.phone";
constexpr char kInsertAliasesName[] = "qira_insert_aliases";
constexpr char kInsertAliasesSql[] =
    "WITH t AS (SELECT * FROM unnest($1::text[], $2::text[]) WITH ORDINALITY"
    " AS t(alias, phone, n)),"
    " added AS (INSERT INTO aliases (alias, phone) SELECT alias, phone FROM t"
    " ON CONFLICT ((lower(alias COLLATE \"C\"))) DO NOTHING"
    " RETURNING lower(alias COLLATE \"C\") AS k)"
    " SELECT t.n FROM t JOIN added ON added.k = lower(t.alias COLLATE \"C\")";
constexpr char kDeleteUsersByKeyName[] = "qira_delete_users";
constexpr char kDeleteUsersByKeySql[] =
    "DELETE FROM users u USING unnest($1::text[]) WITH ORDINALITY AS k(key, n)"
    " WHERE lower(u.phone COLLATE \"C\") = lower(k.key COLLATE \"C\") RETURNING k.n";
constexpr char kDeleteAliasesByKeyName[] = "qira_delete_aliases";
constexpr char kDeleteAliasesByKeySql[] =
    "DELETE FROM aliases a USING unnest($1::text[]) WITH ORDINALITY AS k(key, n)"
    " WHERE lower(a.alias COLLATE \"C\") = lower(k.key COLLATE \"C\") RETURNING k.n";

// Type oids of the parameters.
constexpr Oid kTextOid = 25;
constexpr Oid kInt8Oid = 20;
constexpr Oid kByteaOid = 17;
constexpr Oid kTextArrayOid = 1009;
constexpr Oid kInt8ArrayOid = 1016;
constexpr Oid kByteaArrayOid = 1001;
constexpr int kBinary = 1;
constexpr int kTextFormat = 0;

// What the reasons say was being done.
constexpr char kCannotConnect[] = "cannot connect";
constexpr char kCannotLookUp[] = "cannot look up";
constexpr char kCannotLock[] = "cannot lock";
constexpr char kCannotCommit[] = "cannot commit";
constexpr char kCannotPrepare[] = "cannot prepare";
constexpr char kOtherEncoding[] =
    "the database's encoding is %s; the store needs UTF8, LATIN1 or SQL_ASCII, "
    "which keep every byte of a text";
constexpr char kNoClientEncoding[] = "the server does not take client_encoding LATIN1";
constexpr char kNoTransaction[] = "no write transaction is open";
constexpr char kCommitMayBeStored[] =
    "the connection was lost during the commit: the transaction may be stored";
constexpr char kCommitNotStored[] = "the transaction was rolled back";
constexpr char kLostBeforeCommit[] =
    "the connection was lost before the commit: nothing of the transaction is stored";
constexpr char kBadRow[] = "a row of the store does not fit a user record";
constexpr char kMillisecondsUnit[] = "ms";

constexpr char kMarkSql[] = "SAVEPOINT qira_mark";
constexpr char kReleaseMarkSql[] = "RELEASE SAVEPOINT qira_mark";
constexpr char kUndoToMarkSql[] = "ROLLBACK TO SAVEPOINT qira_mark";
constexpr char kCannotMark[] = "cannot mark";
constexpr char kNoMark[] = "no mark is open, or one is open already";

// Whether the role may write: a standby takes no writes; the store's
// tables need each of these rights (has_table_privilege with several
// rights asks for any one of them).
constexpr char kStoreWriteAccessSql[] =
    "SELECT pg_catalog.pg_is_in_recovery(),"
    " has_table_privilege('users', 'SELECT') AND has_table_privilege('users', 'INSERT')"
    " AND has_table_privilege('users', 'UPDATE') AND has_table_privilege('users', 'DELETE')"
    " AND has_table_privilege('aliases', 'SELECT')"
    " AND has_table_privilege('aliases', 'INSERT')"
    " AND has_table_privilege('aliases', 'UPDATE')"
    " AND has_table_privilege('aliases', 'DELETE'),"
    " current_user, current_schema()";
constexpr char kCreateAccessSql[] =
    "SELECT pg_catalog.pg_is_in_recovery(),"
    " has_schema_privilege(current_schema(), 'CREATE'), current_user, current_schema()";
constexpr char kStandby[] = "the server is a standby, which takes no writes";
constexpr char kNoTableRights[] =
    "the role %s lacks a right on the store's tables: it needs SELECT, INSERT, UPDATE "
    "and DELETE on users and aliases";
constexpr char kNoCreateRight[] =
    "the role %s lacks the CREATE right on the schema that would hold the store";

// The walk's statements.
constexpr char kWalkBeginSql[] = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
constexpr char kExportSnapshotSql[] = "SELECT pg_catalog.pg_export_snapshot()";
// Followed by the snapshot's name as a literal.
constexpr char kImportSnapshotSql[] = "SET TRANSACTION SNAPSHOT ";
constexpr char kWalkCopySql[] =
    "COPY (SELECT phone, alias, attr1, attr2, value1, value2,"
    " NULLIF(reserved1, decode(repeat('00', 50), 'hex')),"
    " NULLIF(reserved2, decode(repeat('00', 250), 'hex'))"
    " FROM users ORDER BY lower(phone COLLATE \"C\")) TO STDOUT (FORMAT binary)";
constexpr char kWalkCountSql[] = "SELECT count(*) FROM users";
constexpr char kAliasesDeclareSql[] =
    "DECLARE qira_aliases NO SCROLL CURSOR FOR"
    " SELECT alias, phone FROM aliases ORDER BY lower(alias COLLATE \"C\")";
constexpr char kAliasesFetchSql[] = "FETCH 1000 FROM qira_aliases";
static_assert(kWalkChunkRows == 1000, "kAliasesFetchSql fetches kWalkChunkRows rows");
constexpr char kCopyEndedEarly[] = "the server ended the users' copy before its end mark";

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

// A one-dimensional array in the binary array format, built element by
// element: its header, then each element as its length and bytes.
class BinaryArray {
 public:
  BinaryArray(Oid element_type, std::size_t count) {
    PutBigEndian32(&bytes_, 1);  // dimensions
    PutBigEndian32(&bytes_, 0);  // no NULL elements
    PutBigEndian32(&bytes_, element_type);
    PutBigEndian32(&bytes_, static_cast<std::uint32_t>(count));
    PutBigEndian32(&bytes_, 1);  // lower bound
  }
  void Add(const void* data, std::size_t size) {
    PutBigEndian32(&bytes_, static_cast<std::uint32_t>(size));
    bytes_.append(static_cast<const char*>(data), size);
  }
  void AddText(const char* text) { Add(text, std::strlen(text)); }
  void AddValue(std::uint64_t value) {
    char bytes[8];
    PutBigEndian64(bytes, value);
    Add(bytes, sizeof(bytes));
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string TextArray(std::span<const char* const> texts) {
  BinaryArray array(kTextOid, texts.size());
  for (const char* text : texts) array.AddText(text);
  return array.bytes();
}

// One binary value of a row: its bytes and length, -1 for NULL.
struct Field {
  const char* value = nullptr;
  int length = -1;
};
constexpr int kUserFields = 8;
constexpr int kAliasFields = 2;

Field FieldOf(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return Field{};
  return Field{PQgetvalue(result, row, column), PQgetlength(result, row, column)};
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

// Fills `record` from a binary row of the user columns. False when the row
// does not fit the record.
bool ReadUserRow(const PGresult* result, int row, UserRecord* record) {
  if (PQnfields(result) != kUserFields) return false;
  Field fields[kUserFields];
  for (int column = 0; column < kUserFields; ++column) {
    fields[column] = FieldOf(result, row, column);
  }
  return FillUserRecord(fields, record);
}

bool ReadAliasRow(const PGresult* result, int row, AliasLink* link) {
  return PQnfields(result) == kAliasFields &&
         CopyText(FieldOf(result, row, 0), link->alias, sizeof(link->alias)) &&
         CopyText(FieldOf(result, row, 1), link->phone, sizeof(link->phone));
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

enum class CopyMessage { kRow, kEnd, kBad };

// Reads one message of a binary COPY of the user columns: the header first
// when `header_read` is still false, then one row (into `record`) or the
// end mark. The server sends every row, and the end mark, as a message of
// its own.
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

// Connects as `options` say, texts as single bytes, and checks that the
// database keeps them.
Status ConnectTo(const Options& options, Connection* out) {
  // Later words win: the connection string may set its own timeout, never
  // the encoding.
  const char* keywords[] = {"connect_timeout", "dbname", "client_encoding",
                            "fallback_application_name", nullptr};
  const char* values[] = {kConnectTimeoutSeconds, options.conninfo.c_str(),
                          kClientEncoding, kApplicationName, nullptr};
  Connection connection(PQconnectdbParams(keywords, values, 1));
  if (!connection) return Failure(QIRA_IOERR, options.label, kCannotConnect, "out of memory");
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return Failure(QIRA_UNUSABLE, options.label, kCannotConnect,
                   ConnectionErrorText(connection.get()));
  }
  const char* encoding = PQparameterStatus(connection.get(), "server_encoding");
  if (encoding == nullptr) encoding = "";
  bool usable = std::any_of(std::begin(kUsableEncodings), std::end(kUsableEncodings),
                            [&](const char* name) { return std::strcmp(name, encoding) == 0; });
  if (!usable) {
    return Failure(QIRA_UNUSABLE, options.label, kCannotUse,
                   FillIn(kOtherEncoding, encoding));
  }
  const char* client = PQparameterStatus(connection.get(), "client_encoding");
  if ((client == nullptr || std::strcmp(client, kClientEncoding) != 0) &&
      PQsetClientEncoding(connection.get(), kClientEncoding) != 0) {
    return Failure(QIRA_UNUSABLE, options.label, kCannotUse, kNoClientEncoding);
  }
  *out = std::move(connection);
  return Status();
}

// The key a write names: a phone number for the users' writes, an alias
// for the aliases'.
bool WritesRecord(WriteKind kind) {
  return kind == WriteKind::kPutUser || kind == WriteKind::kInsertUser ||
         kind == WriteKind::kAddUser;
}

const char* KeyOf(const Write& write) {
  return WritesRecord(write.kind) ? write.record->phone : write.key;
}

bool IsUserWrite(WriteKind kind) {
  return WritesRecord(kind) || kind == WriteKind::kDeleteUser;
}

// The prepared statement of a group of writes of `kind`.
const char* StatementOf(WriteKind kind) {
  switch (kind) {
    case WriteKind::kPutUser:
      return kPutUsersName;
    case WriteKind::kInsertUser:
      return kInsertUsersName;
    case WriteKind::kAddUser:
      return kAddUsersName;
    case WriteKind::kPutAlias:
      return kPutAliasesName;
    case WriteKind::kInsertAlias:
      return kInsertAliasesName;
    case WriteKind::kAddAlias:
      return kAddAliasesName;
    case WriteKind::kDeleteUser:
      return kDeleteUsersByKeyName;
    case WriteKind::kDeleteAlias:
      return kDeleteAliasesByKeyName;
  }
  return kDeleteAliasesByKeyName;
}

struct NoCaseLess {
  bool operator()(const char* a, const char* b) const {
    return platform::CompareNoCase(a, b) < 0;
  }
};

// Sends the statement of one group, its writes' fields bound as arrays.
bool SendGroup(PGconn* connection, std::span<const Write> writes, const WriteGroup& group) {
  std::size_t count = group.writes.size();
  switch (group.kind) {
    case WriteKind::kPutUser:
    case WriteKind::kInsertUser:
    case WriteKind::kAddUser: {
      BinaryArray phones(kTextOid, count), aliases(kTextOid, count), attr1s(kTextOid, count),
          attr2s(kTextOid, count), value1s(kInt8Oid, count), value2s(kInt8Oid, count),
          reserved1s(kByteaOid, count), reserved2s(kByteaOid, count);
      for (std::size_t index : group.writes) {
        const UserRecord& record = *writes[index].record;
        phones.AddText(record.phone);
        aliases.AddText(record.alias);
        attr1s.AddText(record.attr1);
        attr2s.AddText(record.attr2);
        value1s.AddValue(record.value1);
        value2s.AddValue(record.value2);
        reserved1s.Add(record.reserved1, sizeof(record.reserved1));
        reserved2s.Add(record.reserved2, sizeof(record.reserved2));
      }
      const BinaryArray* arrays[] = {&phones,  &aliases, &attr1s,     &attr2s,
                                     &value1s, &value2s, &reserved1s, &reserved2s};
      const char* values[8];
      int lengths[8];
      int formats[8];
      for (int i = 0; i < 8; ++i) {
        values[i] = arrays[i]->bytes().data();
        lengths[i] = static_cast<int>(arrays[i]->bytes().size());
        formats[i] = kBinary;
      }
      return PQsendQueryPrepared(connection, StatementOf(group.kind), 8, values, lengths,
                                 formats, kTextFormat) == 1;
    }
    case WriteKind::kPutAlias:
    case WriteKind::kInsertAlias:
    case WriteKind::kAddAlias: {
      BinaryArray aliases(kTextOid, count), phones(kTextOid, count);
      for (std::size_t index : group.writes) {
        aliases.AddText(writes[index].key);
        phones.AddText(writes[index].phone);
      }
      const char* values[] = {aliases.bytes().data(), phones.bytes().data()};
      int lengths[] = {static_cast<int>(aliases.bytes().size()),
                       static_cast<int>(phones.bytes().size())};
      int formats[] = {kBinary, kBinary};
      return PQsendQueryPrepared(connection, StatementOf(group.kind), 2, values, lengths,
                                 formats, kTextFormat) == 1;
    }
    case WriteKind::kDeleteUser:
    case WriteKind::kDeleteAlias: {
      BinaryArray keys(kTextOid, count);
      for (std::size_t index : group.writes) keys.AddText(writes[index].key);
      const char* values[] = {keys.bytes().data()};
      int lengths[] = {static_cast<int>(keys.bytes().size())};
      int formats[] = {kBinary};
      return PQsendQueryPrepared(connection, StatementOf(group.kind), 1, values, lengths,
                                 formats, kTextFormat) == 1;
    }
  }
  return false;
}

}  // namespace

ConninfoCheck CheckConninfo(const std::string& conninfo) {
  ConninfoCheck check;
  char* raw_error = nullptr;
  ConninfoOptions options(PQconninfoParse(conninfo.c_str(), &raw_error));
  LibpqText error(raw_error);
  if (!options) {
    if (error) {
      // The parser's words, one line.
      std::string text = error.get();
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      std::replace(text.begin(), text.end(), '\n', ' ');
      check.error = text;
    }
    return check;
  }
  check.valid = true;
  for (PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
        option->val[0] != '\0') {
      check.has_password = true;
    }
  }
  return check;
}

std::vector<WriteGroup> GroupWrites(std::span<const Write> writes) {
  std::vector<WriteGroup> groups;
  // For each table, the group after the last one that holds each key.
  std::map<const char*, std::size_t, NoCaseLess> next_group[2];
  for (std::size_t index = 0; index < writes.size(); ++index) {
    const Write& write = writes[index];
    auto& next = next_group[IsUserWrite(write.kind) ? 0 : 1];
    auto [at, inserted] = next.try_emplace(KeyOf(write), 0);
    std::size_t group = at->second;
    while (group < groups.size() && groups[group].kind != write.kind) ++group;
    if (group == groups.size()) groups.push_back(WriteGroup{write.kind, {}});
    groups[group].writes.push_back(index);
    at->second = group + 1;
  }
  return groups;
}

Store::Store(const Options& options) : options_(options) {}

Store::~Store() { Rollback(); }

Status Store::Open(const Options& options, std::unique_ptr<Store>* out) {
  std::unique_ptr<Store> store(new Store(options));
  Status status = store->Connect();
  if (!status.ok()) return status;
  StoreState state;
  status = store->CheckIdentity(&state);
  if (!status.ok()) return status;
  *out = std::move(store);
  return Status();
}

Status Store::Connect() {
  connection_.reset();
  prepared_ = false;
  return ConnectTo(options_, &connection_);
}

// A connection lost between transactions is made anew: nothing was in
// flight on it.
Status Store::EnsureConnected() {
  if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return Status();
  return Connect();
}

// Runs a statement of a lookup. Outside a transaction, a connection that
// was lost while idle (a restarted server) is made anew and the statement
// run once more: nothing was in flight on it.
Result Store::Query(const char* sql, int count, const Oid* types, const char* const* values,
                    const int* lengths, const int* formats) {
  Result result(PQexecParams(connection_.get(), sql, count, types, values, lengths, formats,
                             kBinary));
  if (!in_transaction_ && PQresultStatus(result.get()) != PGRES_TUPLES_OK &&
      ConnectionLost(connection_.get(), result.get()) && Connect().ok()) {
    result.reset(PQexecParams(connection_.get(), sql, count, types, values, lengths, formats,
                              kBinary));
  }
  return result;
}

Status Store::CheckIdentity(StoreState* state) {
  Status status = EnsureConnected();
  if (!status.ok()) return status;
  SchemaState schema;
  status = CheckSchema(connection_.get(), options_.label, &schema);
  if (!status.ok() && !in_transaction_ && ConnectionLost(connection_.get(), nullptr)) {
    // Lost while idle: once more on a new connection.
    status = Connect();
    if (status.ok()) status = CheckSchema(connection_.get(), options_.label, &schema);
  }
  if (!status.ok()) return status;
  ready_ = schema == SchemaState::kStore;
  *state = ready_ ? StoreState::kReady : StoreState::kMissing;
  return Status();
}

// Before a read: whether there is a store yet (a missing one has no users).
Status Store::EnsureStore(bool* missing) {
  *missing = false;
  if (!in_transaction_) {
    Status status = EnsureConnected();
    if (!status.ok()) return status;
  } else if (!transaction_failure_.ok()) {
    return transaction_failure_;
  }
  if (ready_) return Status();
  StoreState state;
  Status status = CheckIdentity(&state);
  if (!status.ok()) return in_transaction_ ? FailTransaction(status) : status;
  *missing = state == StoreState::kMissing;
  return Status();
}

// Marks the open transaction failed: it can no longer commit.
Status Store::FailTransaction(Status status) {
  if (in_transaction_ && transaction_failure_.ok()) transaction_failure_ = status;
  return status;
}

Status Store::FindUser(const char* phone, UserRecord* record, bool* found) {
  *found = false;
  bool missing;
  Status status = EnsureStore(&missing);
  if (!status.ok() || missing) return status;
  const char* values[] = {phone};
  Result result = Query(kFindUserSql, 1, nullptr, values, nullptr, nullptr);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return FailTransaction(StatusOfResult(connection_.get(), result.get(), options_.label,
                                          kCannotLookUp));
  }
  if (PQntuples(result.get()) == 0) return Status();
  if (!ReadUserRow(result.get(), 0, record)) {
    return FailTransaction(Failure(QIRA_CORRUPT, options_.label, kCannotLookUp, kBadRow));
  }
  *found = true;
  return Status();
}

Status Store::FindAlias(const char* alias, char* owner, bool* found) {
  *found = false;
  bool missing;
  Status status = EnsureStore(&missing);
  if (!status.ok() || missing) return status;
  const char* values[] = {alias};
  Result result = Query(kFindAliasSql, 1, nullptr, values, nullptr, nullptr);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return FailTransaction(StatusOfResult(connection_.get(), result.get(), options_.label,
                                          kCannotLookUp));
  }
  if (PQntuples(result.get()) == 0) return Status();
  AliasLink link;
  if (!ReadAliasRow(result.get(), 0, &link)) {
    return FailTransaction(Failure(QIRA_CORRUPT, options_.label, kCannotLookUp, kBadRow));
  }
  std::memcpy(owner, link.phone, sizeof(link.phone));
  *found = true;
  return Status();
}

Status Store::FindUsers(std::span<const char* const> phones, std::vector<UserRecord>* found) {
  return FindMany(kFindUsersSql, phones, ReadUserRow, found);
}

Status Store::FindAliases(std::span<const char* const> aliases,
                          std::vector<AliasLink>* found) {
  return FindMany(kFindAliasesSql, aliases, ReadAliasRow, found);
}

template <typename Row>
Status Store::FindMany(const char* sql, std::span<const char* const> keys,
                       bool (*read_row)(const PGresult*, int, Row*), std::vector<Row>* found) {
  found->clear();
  bool missing;
  Status status = EnsureStore(&missing);
  if (!status.ok() || missing || keys.empty()) return status;
  std::string array = TextArray(keys);
  const char* values[] = {array.data()};
  int lengths[] = {static_cast<int>(array.size())};
  int formats[] = {kBinary};
  Oid types[] = {kTextArrayOid};
  Result result = Query(sql, 1, types, values, lengths, formats);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return FailTransaction(StatusOfResult(connection_.get(), result.get(), options_.label,
                                          kCannotLookUp));
  }
  int rows = PQntuples(result.get());
  found->resize(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    if (!read_row(result.get(), row, &(*found)[static_cast<std::size_t>(row)])) {
      found->clear();
      return FailTransaction(Failure(QIRA_CORRUPT, options_.label, kCannotLookUp, kBadRow));
    }
  }
  return Status();
}

Status Store::BeginWaiting(std::chrono::milliseconds lock_wait, bool* lock_timed_out) {
  *lock_timed_out = false;
  if (in_transaction_) {
    return Failure(QIRA_REFUSED, options_.label, kCannotLock, "a transaction is already open");
  }
  Status status = EnsureConnected();
  if (!status.ok()) return status;
  Result begun(PQexec(connection_.get(), kBeginSql));
  if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK &&
      ConnectionLost(connection_.get(), begun.get())) {
    // A connection lost while idle (a restarted server) held nothing: once
    // more on a new one.
    status = Connect();
    if (!status.ok()) return status;
    begun.reset(PQexec(connection_.get(), kBeginSql));
  }
  PGconn* connection = connection_.get();
  if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(connection, begun.get(), options_.label, kCannotLock);
  }
  in_transaction_ = true;
  transaction_failure_ = Status();
  created_here_ = false;
  marked_ = false;
  std::string wait = std::to_string(static_cast<long long>(lock_wait.count())) + kMillisecondsUnit;
  const char* values[] = {wait.c_str()};
  Result set_up(PQexecParams(connection, kSetUpTransactionSql, 1, nullptr, values, nullptr,
                             nullptr, kTextFormat));
  if (PQresultStatus(set_up.get()) != PGRES_TUPLES_OK) {
    status = StatusOfResult(connection, set_up.get(), options_.label, kCannotLock);
    Rollback();
    return status;
  }
  Result locked(PQexec(connection, kLockSql));
  if (PQresultStatus(locked.get()) != PGRES_TUPLES_OK) {
    status = StatusOfResult(connection, locked.get(), options_.label, kCannotLock);
    *lock_timed_out = status.code == QIRA_BUSY;
    Rollback();
    return status;
  }
  if (!ready_) {
    // An empty schema stays so until the transaction's first write (Apply).
    SchemaState schema;
    status = CheckSchema(connection, options_.label, &schema);
    if (!status.ok()) {
      Rollback();
      return status;
    }
    ready_ = schema == SchemaState::kStore;
  }
  return Status();
}

Status Store::CreateForWrites(std::span<const Write> writes, bool* nothing_to_do) {
  *nothing_to_do = false;
  if (ready_) return Status();
  bool deletes_only = true;
  for (const Write& write : writes) {
    if (write.kind != WriteKind::kDeleteUser && write.kind != WriteKind::kDeleteAlias) {
      deletes_only = false;
    }
  }
  if (deletes_only) {
    *nothing_to_do = true;
    return Status();
  }
  return CreateInTransaction();
}

Status Store::CreateInTransaction() {
  Status status = CreateSchema(connection_.get(), options_.label);
  if (!status.ok()) return status;
  ready_ = true;
  created_here_ = true;
  created_since_mark_ = marked_;
  return Status();
}

Status Store::Prepare() {
  if (prepared_) return Status();
  struct Statement {
    const char* name;
    const char* sql;
    int parameters;
    Oid types[8];
  };
  static constexpr Oid kUserArrays[8] = {kTextArrayOid, kTextArrayOid, kTextArrayOid,
                                         kTextArrayOid, kInt8ArrayOid, kInt8ArrayOid,
                                         kByteaArrayOid, kByteaArrayOid};
  static constexpr Statement kStatements[] = {
      {kPutUsersName, kPutUsersSql, 8,
       {kUserArrays[0], kUserArrays[1], kUserArrays[2], kUserArrays[3], kUserArrays[4],
        kUserArrays[5], kUserArrays[6], kUserArrays[7]}},
      {kInsertUsersName, kInsertUsersSql, 8,
       {kUserArrays[0], kUserArrays[1], kUserArrays[2], kUserArrays[3], kUserArrays[4],
        kUserArrays[5], kUserArrays[6], kUserArrays[7]}},
      {kAddUsersName, kAddUsersSql, 8,
       {kUserArrays[0], kUserArrays[1], kUserArrays[2], kUserArrays[3], kUserArrays[4],
        kUserArrays[5], kUserArrays[6], kUserArrays[7]}},
      {kPutAliasesName, kPutAliasesSql, 2, {kTextArrayOid, kTextArrayOid}},
      {kAddAliasesName, kAddAliasesSql, 2, {kTextArrayOid, kTextArrayOid}},
      {kInsertAliasesName, kInsertAliasesSql, 2, {kTextArrayOid, kTextArrayOid}},
      {kDeleteUsersByKeyName, kDeleteUsersByKeySql, 1, {kTextArrayOid}},
      {kDeleteAliasesByKeyName, kDeleteAliasesByKeySql, 1, {kTextArrayOid}},
  };
  for (const Statement& statement : kStatements) {
    Result result(PQprepare(connection_.get(), statement.name, statement.sql,
                            statement.parameters, statement.types));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return StatusOfResult(connection_.get(), result.get(), options_.label, kCannotPrepare);
    }
  }
  prepared_ = true;
  return Status();
}

Status Store::Apply(std::span<const Write> writes, std::vector<bool>* changed) {
  changed->assign(writes.size(), false);
  if (!in_transaction_) return Failure(QIRA_REFUSED, options_.label, kCannotWrite, kNoTransaction);
  if (!transaction_failure_.ok()) return transaction_failure_;
  if (writes.empty()) return Status();
  bool nothing_to_do = false;
  Status status = CreateForWrites(writes, &nothing_to_do);
  if (!status.ok() || nothing_to_do) return FailTransaction(status);
  status = Prepare();
  if (!status.ok()) return FailTransaction(status);
  return FailTransaction(ApplyGroups(writes, GroupWrites(writes), changed));
}

// Applies the groups in order: adds by COPY, the fastest way in, each on
// its own (COPY takes no part in a pipeline); the groups between them in
// one pipeline.
Status Store::ApplyGroups(std::span<const Write> writes, const std::vector<WriteGroup>& groups,
                          std::vector<bool>* changed) {
  std::size_t first = 0;
  for (std::size_t i = 0; i <= groups.size(); ++i) {
    bool copied = i < groups.size() && (groups[i].kind == WriteKind::kAddUser ||
                                        groups[i].kind == WriteKind::kAddAlias);
    if (i < groups.size() && !copied) continue;
    if (i > first) {
      Status status = PipelineGroups(
          writes, std::span<const WriteGroup>(groups).subspan(first, i - first), changed);
      if (!status.ok()) return status;
    }
    if (copied) {
      Status status = CopyGroup(writes, groups[i], changed);
      if (!status.ok()) return status;
    }
    first = i + 1;
  }
  return Status();
}

// Gives up a connection on which something sent may never be answered:
// the transaction on it is lost, and nothing of it is stored.
Status Store::LoseConnection() {
  connection_.reset();
  prepared_ = false;
  return Failure(QIRA_IOERR, options_.label, kCannotWrite, kLostBeforeCommit);
}

// Adds the group's users or aliases with one binary COPY.
Status Store::CopyGroup(std::span<const Write> writes, const WriteGroup& group,
                        std::vector<bool>* changed) {
  PGconn* connection = connection_.get();
  bool users = group.kind == WriteKind::kAddUser;
  Result started(PQexec(connection, users ? kCopyUsersSql : kCopyAliasesSql));
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
    if (ConnectionLost(connection, started.get())) return LoseConnection();
    return StatusOfResult(connection, started.get(), options_.label, kCannotWrite);
  }
  std::string data(kCopyHeader, sizeof(kCopyHeader));
  PutBigEndian32(&data, 0);  // flags
  PutBigEndian32(&data, 0);  // no header extension
  auto field = [&data](const void* bytes, std::size_t size) {
    PutBigEndian32(&data, static_cast<std::uint32_t>(size));
    data.append(static_cast<const char*>(bytes), size);
  };
  auto text = [&field](const char* value) { field(value, std::strlen(value)); };
  for (std::size_t index : group.writes) {
    const Write& write = writes[index];
    if (users) {
      const UserRecord& record = *write.record;
      PutBigEndian16(&data, 8);
      text(record.phone);
      text(record.alias);
      text(record.attr1);
      text(record.attr2);
      char value[8];
      PutBigEndian64(value, record.value1);
      field(value, sizeof(value));
      PutBigEndian64(value, record.value2);
      field(value, sizeof(value));
      field(record.reserved1, sizeof(record.reserved1));
      field(record.reserved2, sizeof(record.reserved2));
    } else {
      PutBigEndian16(&data, 2);
      text(write.key);
      text(write.phone);
    }
    if (data.size() >= kCopyChunkBytes) {
      if (PQputCopyData(connection, data.data(), static_cast<int>(data.size())) != 1) {
        return LoseConnection();
      }
      data.clear();
    }
  }
  PutBigEndian16(&data, 0xFFFF);  // the end of the tuples
  if (PQputCopyData(connection, data.data(), static_cast<int>(data.size())) != 1 ||
      PQputCopyEnd(connection, nullptr) != 1) {
    return LoseConnection();
  }
  Result done(PQgetResult(connection));
  Status status;
  if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) {
    if (ConnectionLost(connection, done.get())) return LoseConnection();
    status = StatusOfResult(connection, done.get(), options_.label, kCannotWrite);
  }
  while (Result rest{PQgetResult(connection)}) {
  }
  if (!status.ok()) return status;
  for (std::size_t index : group.writes) (*changed)[index] = true;
  return Status();
}

// Sends one statement per group in a pipeline, then reads their results.
Status Store::PipelineGroups(std::span<const Write> writes, std::span<const WriteGroup> groups,
                             std::vector<bool>* changed) {
  PGconn* connection = connection_.get();
  if (PQenterPipelineMode(connection) != 1) {
    return StatusOfResult(connection, nullptr, options_.label, kCannotWrite);
  }
  bool sent = true;
  for (const WriteGroup& group : groups) {
    if (!SendGroup(connection, writes, group)) {
      sent = false;
      break;
    }
  }
  if (!sent || PQpipelineSync(connection) != 1) {
    // What was sent may never be answered: the connection is given up.
    connection_.reset();
    prepared_ = false;
    return Failure(QIRA_IOERR, options_.label, kCannotWrite, kLostBeforeCommit);
  }
  // Every group's result, then the sync's. The first failure is the one
  // that counts; the groups after it were not run.
  Status failure;
  for (const WriteGroup& group : groups) {
    Result result(PQgetResult(connection));
    if (!result) {
      if (failure.ok()) failure = StatusOfResult(connection, nullptr, options_.label, kCannotWrite);
      break;
    }
    ExecStatusType type = PQresultStatus(result.get());
    if (type == PGRES_COMMAND_OK) {
      for (std::size_t index : group.writes) (*changed)[index] = true;
    } else if (type == PGRES_TUPLES_OK) {
      for (int row = 0; row < PQntuples(result.get()); ++row) {
        std::size_t position = std::strtoull(PQgetvalue(result.get(), row, 0), nullptr, 10);
        if (position >= 1 && position <= group.writes.size()) {
          (*changed)[group.writes[position - 1]] = true;
        }
      }
    } else if (failure.ok()) {
      failure = type == PGRES_PIPELINE_ABORTED
                    ? Failure(QIRA_IOERR, options_.label, kCannotWrite, kCommitNotStored)
                    : StatusOfResult(connection, result.get(), options_.label, kCannotWrite);
    }
    // The end of this group's results.
    Result end(PQgetResult(connection));
    if (PQstatus(connection) == CONNECTION_BAD) break;
  }
  if (PQstatus(connection) != CONNECTION_BAD) {
    Result sync(PQgetResult(connection));
    if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC && failure.ok()) {
      failure = StatusOfResult(connection, sync.get(), options_.label, kCannotWrite);
    }
  }
  // A pipeline that cannot be left has results that never came: the
  // connection is lost, and its transaction with it.
  if (PQexitPipelineMode(connection) != 1 || PQstatus(connection) == CONNECTION_BAD) {
    connection_.reset();
    prepared_ = false;
    failure = Failure(QIRA_IOERR, options_.label, kCannotWrite, kLostBeforeCommit);
  }
  return failure;
}

Status Store::DeleteEverything() {
  if (!in_transaction_) return Failure(QIRA_REFUSED, options_.label, kCannotWrite, kNoTransaction);
  if (!transaction_failure_.ok()) return transaction_failure_;
  // No store yet: nobody to remove, and the restore's store is made now.
  if (!ready_) return FailTransaction(CreateInTransaction());
  for (const char* sql : {kDeleteAliasesSql, kDeleteUsersSql}) {
    Result result(PQexec(connection_.get(), sql));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return FailTransaction(
          StatusOfResult(connection_.get(), result.get(), options_.label, kCannotWrite));
    }
  }
  return Status();
}

Status Store::Mark() {
  if (!in_transaction_ || marked_) {
    return Failure(QIRA_REFUSED, options_.label, kCannotMark, kNoMark);
  }
  if (!transaction_failure_.ok()) return transaction_failure_;
  Result result(PQexec(connection_.get(), kMarkSql));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return FailTransaction(
        StatusOfResult(connection_.get(), result.get(), options_.label, kCannotMark));
  }
  marked_ = true;
  created_since_mark_ = false;
  return Status();
}

Status Store::ReleaseMark() {
  if (!in_transaction_ || !marked_) {
    return Failure(QIRA_REFUSED, options_.label, kCannotMark, kNoMark);
  }
  marked_ = false;
  if (!transaction_failure_.ok()) return transaction_failure_;
  Result result(PQexec(connection_.get(), kReleaseMarkSql));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return FailTransaction(
        StatusOfResult(connection_.get(), result.get(), options_.label, kCannotMark));
  }
  return Status();
}

Status Store::UndoToMark() {
  if (!in_transaction_ || !marked_) {
    return Failure(QIRA_REFUSED, options_.label, kCannotMark, kNoMark);
  }
  marked_ = false;
  // Only a write refused for itself is undone; the rest lost the transaction.
  if (!transaction_failure_.ok() && transaction_failure_.code != QIRA_REFUSED) {
    return transaction_failure_;
  }
  for (const char* sql : {kUndoToMarkSql, kReleaseMarkSql}) {
    Result result(PQexec(connection_.get(), sql));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      transaction_failure_ = Status();
      return FailTransaction(
          StatusOfResult(connection_.get(), result.get(), options_.label, kCannotMark));
    }
  }
  transaction_failure_ = Status();
  // The store made since the mark is gone again.
  if (created_since_mark_) {
    ready_ = false;
    created_here_ = false;
    created_since_mark_ = false;
  }
  return Status();
}

Status Store::CheckWriteAccess(bool create) {
  if (in_transaction_) return Status();
  StoreState state;
  Status status = CheckIdentity(&state);
  if (!status.ok()) return status;
  if (state == StoreState::kMissing && !create) return Status();
  Result result(PQexec(connection_.get(),
                       state == StoreState::kReady ? kStoreWriteAccessSql : kCreateAccessSql));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
    return StatusOfResult(connection_.get(), result.get(), options_.label, kCannotWrite);
  }
  if (std::strcmp(PQgetvalue(result.get(), 0, 0), "t") == 0) {
    return Failure(QIRA_UNUSABLE, options_.label, kCannotWrite, kStandby);
  }
  if (std::strcmp(PQgetvalue(result.get(), 0, 1), "t") != 0) {
    const char* missing = state == StoreState::kReady ? kNoTableRights : kNoCreateRight;
    return Failure(QIRA_UNUSABLE, options_.label, kCannotWrite,
                   FillIn(missing, PQgetvalue(result.get(), 0, 2)));
  }
  return Status();
}

Status Store::Commit() {
  if (!in_transaction_) return Failure(QIRA_REFUSED, options_.label, kCannotCommit, kNoTransaction);
  PGconn* connection = connection_.get();
  if (!transaction_failure_.ok()) {
    Status failure = transaction_failure_;
    Rollback();
    return failure;
  }
  if (PQstatus(connection) == CONNECTION_BAD) {
    Rollback();
    return Failure(QIRA_IOERR, options_.label, kCannotCommit, kLostBeforeCommit);
  }
  if (PQtransactionStatus(connection) != PQTRANS_INTRANS) {
    Rollback();
    return Failure(QIRA_IOERR, options_.label, kCannotCommit, kCommitNotStored);
  }
  in_transaction_ = false;
  marked_ = false;
  bool created_here = created_here_;
  created_here_ = false;
  Result result(PQexec(connection, kCommitSql));
  if (PQresultStatus(result.get()) == PGRES_COMMAND_OK &&
      std::strcmp(PQcmdStatus(result.get()), kCommitTag) == 0) {
    return Status();
  }
  // Whether the store's creation was stored is not known: look again.
  if (created_here) ready_ = false;
  if (ConnectionLost(connection, result.get())) {
    return Failure(QIRA_UNKNOWN, options_.label, kCannotCommit, kCommitMayBeStored);
  }
  // The server answered: the transaction was rolled back.
  Status status = PQresultStatus(result.get()) == PGRES_COMMAND_OK
                      ? Failure(QIRA_IOERR, options_.label, kCannotCommit, kCommitNotStored)
                      : StatusOfResult(connection, result.get(), options_.label, kCannotCommit);
  if (PQtransactionStatus(connection) != PQTRANS_IDLE) {
    Result rolled_back(PQexec(connection, kRollbackSql));
  }
  return status;
}

void Store::Rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  marked_ = false;
  transaction_failure_ = Status();
  if (created_here_) ready_ = false;
  created_here_ = false;
  if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK &&
      PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) {
    Result result(PQexec(connection_.get(), kRollbackSql));
  }
}

Status Store::OpenWalk(std::unique_ptr<Walk>* out) {
  std::unique_ptr<Walk> walk(new Walk());
  Status status = walk->Start(options_);
  if (!status.ok()) return status;
  *out = std::move(walk);
  return Status();
}

Walk::~Walk() = default;

Status Walk::Check(const std::function<void(std::string_view)>& report) {
  if (!status_.ok() || missing_) return status_;
  PGconn* side = nullptr;
  Status status = SideConnection(&side);
  if (!status.ok()) return status;
  return CheckInSnapshot(side, options_.label, report);
}

Status Walk::Start(const Options& options) {
  options_ = options;
  Status status = ConnectTo(options, &connection_);
  if (!status.ok()) return status;
  PGconn* connection = connection_.get();
  Result begun(PQexec(connection, kWalkBeginSql));
  if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(connection, begun.get(), options_.label, kCannotRead);
  }
  SchemaState schema;
  status = CheckSchema(connection, options_.label, &schema);
  if (!status.ok()) return status;
  if (schema == SchemaState::kEmpty) {
    missing_ = true;
    return Status();
  }
  // Named now: once the users stream, this connection takes no other query.
  Result exported(PQexec(connection, kExportSnapshotSql));
  if (PQresultStatus(exported.get()) != PGRES_TUPLES_OK || PQntuples(exported.get()) != 1) {
    return StatusOfResult(connection, exported.get(), options_.label, kCannotRead);
  }
  snapshot_ = PQgetvalue(exported.get(), 0, 0);
  StartCopy();
  return status_;
}

// Starts the users' COPY and stands on its first user.
void Walk::StartCopy() {
  PGconn* connection = connection_.get();
  Result started(PQexecParams(connection, kWalkCopySql, 0, nullptr, nullptr, nullptr, nullptr,
                              kBinary));
  if (PQresultStatus(started.get()) != PGRES_COPY_OUT) {
    return Fail(connection, started.get(), kCannotRead);
  }
  copying_ = true;
  header_read_ = false;
  trailer_read_ = false;
  Next();
}

void Walk::Rewind() {
  if (!status_.ok() || missing_) return;
  valid_ = false;
  SkipRestOfCopy();
  if (!status_.ok()) return;
  // The same transaction, so the same snapshot.
  StartCopy();
}

// Reads what is left of the users' COPY, for a rewind: a COPY cannot be
// stopped without ending its transaction, and the snapshot with it.
void Walk::SkipRestOfCopy() {
  while (copying_) {
    char* data = nullptr;
    int size = PQgetCopyData(connection_.get(), &data, 0);
    // The rows skipped are not read: only the statement's outcome counts.
    if (size < 0) return FinishCopy(false);
    LibpqText row(data);
  }
}

// Ends the users' COPY once the server says it ended: with the statement's
// success, after the end mark when `end_mark` asks for it, or as a failure.
void Walk::FinishCopy(bool end_mark) {
  PGconn* connection = connection_.get();
  copying_ = false;
  Result result(PQgetResult(connection));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return Fail(connection, result.get(), kCannotRead);
  }
  while (Result(PQgetResult(connection))) {
  }
  if (end_mark && !trailer_read_) {
    status_ = Failure(QIRA_IOERR, options_.label, kCannotRead, kCopyEndedEarly);
  }
}

void Walk::Fail(PGconn* connection, const PGresult* result, const char* what) {
  status_ = StatusOfResult(connection, result, options_.label, what);
  valid_ = false;
  copying_ = false;
}

void Walk::Next() {
  valid_ = false;
  if (!status_.ok()) return;
  while (copying_) {
    char* data = nullptr;
    int size = PQgetCopyData(connection_.get(), &data, 0);
    if (size < 0) return FinishCopy(true);
    LibpqText row(data);
    CopyMessage message = trailer_read_ ? CopyMessage::kBad
                                        : ReadUserCopyMessage(data, static_cast<std::size_t>(size),
                                                              &header_read_, &record_);
    if (message == CopyMessage::kEnd) {
      trailer_read_ = true;
      continue;
    }
    if (message == CopyMessage::kBad) {
      status_ = Failure(QIRA_CORRUPT, options_.label, kCannotRead, kBadRow);
      copying_ = false;
      // Whatever else comes of it is of no use: the walk is over.
      connection_.reset();
      return;
    }
    valid_ = true;
    return;
  }
}

// The connection for queries beside the users' COPY: in the walk's
// snapshot, made at its first use.
Status Walk::SideConnection(PGconn** out) {
  if (side_) {
    *out = side_.get();
    return Status();
  }
  Connection side;
  Status status = ConnectTo(options_, &side);
  if (!status.ok()) return status;
  Result begun(PQexec(side.get(), kWalkBeginSql));
  if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(side.get(), begun.get(), options_.label, kCannotRead);
  }
  LibpqText literal(PQescapeLiteral(side.get(), snapshot_.data(), snapshot_.size()));
  if (!literal) return StatusOfResult(side.get(), nullptr, options_.label, kCannotRead);
  std::string sql = std::string(kImportSnapshotSql) + literal.get();
  Result imported(PQexec(side.get(), sql.c_str()));
  if (PQresultStatus(imported.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(side.get(), imported.get(), options_.label, kCannotRead);
  }
  side_ = std::move(side);
  *out = side_.get();
  return Status();
}

Status Walk::NextAliases(std::vector<AliasLink>* chunk) {
  chunk->clear();
  if (missing_) return Status();
  PGconn* side = nullptr;
  Status status = SideConnection(&side);
  if (!status.ok()) return status;
  if (!aliases_open_) {
    Result declared(PQexec(side, kAliasesDeclareSql));
    if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK) {
      return StatusOfResult(side, declared.get(), options_.label, kCannotRead);
    }
    aliases_open_ = true;
  }
  Result rows(PQexecParams(side, kAliasesFetchSql, 0, nullptr, nullptr, nullptr, nullptr,
                           kBinary));
  if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
    return StatusOfResult(side, rows.get(), options_.label, kCannotRead);
  }
  int count = PQntuples(rows.get());
  chunk->resize(static_cast<std::size_t>(count));
  for (int row = 0; row < count; ++row) {
    if (!ReadAliasRow(rows.get(), row, &(*chunk)[static_cast<std::size_t>(row)])) {
      chunk->clear();
      return Failure(QIRA_CORRUPT, options_.label, kCannotRead, kBadRow);
    }
  }
  return Status();
}

Status Walk::Count(std::uint64_t* count) {
  *count = 0;
  if (missing_) return Status();
  PGconn* side = nullptr;
  Status status = SideConnection(&side);
  if (!status.ok()) return status;
  Result result(PQexec(side, kWalkCountSql));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
    return StatusOfResult(side, result.get(), options_.label, kCannotRead);
  }
  *count = std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
  return Status();
}

}  // namespace qira::postgresql
