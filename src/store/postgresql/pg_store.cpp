// The user store on PostgreSQL: connection, lookups, write transactions
// and the walk. Every statement has fixed text; what comes from outside
// (keys, records) travels only as bound parameters.
#include "store/postgresql/pg_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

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
constexpr char kFindUsersSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2"
    " FROM users WHERE lower(phone COLLATE \"C\") = ANY (ARRAY("
    "SELECT lower(k COLLATE \"C\") FROM unnest($1::text[]) AS k))";
constexpr char kFindAliasesSql[] =
    "SELECT alias, phone FROM aliases WHERE lower(alias COLLATE \"C\") = ANY (ARRAY("
    "SELECT lower(k COLLATE \"C\") FROM unnest($1::text[]) AS k))";

// The prepared writes, one name each.
constexpr char kPutUserName[] = "qira_put_user";
constexpr char kPutUserSql[] =
    "INSERT INTO users (phone, alias, attr1, attr2, value1, value2, reserved1,"
    " reserved2) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
    " ON CONFLICT ((lower(phone COLLATE \"C\"))) DO UPDATE SET"
    " phone = EXCLUDED.phone, alias = EXCLUDED.alias, attr1 = EXCLUDED.attr1,"
    " attr2 = EXCLUDED.attr2, value1 = EXCLUDED.value1, value2 = EXCLUDED.value2,"
    " reserved1 = EXCLUDED.reserved1, reserved2 = EXCLUDED.reserved2";
constexpr char kPutAliasName[] = "qira_put_alias";
constexpr char kPutAliasSql[] =
    "INSERT INTO aliases (alias, phone) VALUES ($1, $2)"
    " ON CONFLICT ((lower(alias COLLATE \"C\"))) DO UPDATE SET"
    " alias = EXCLUDED.alias, phone = EXCLUDED.phone";
constexpr char kInsertUserName[] = "qira_insert_user";
constexpr char kInsertUserSql[] =
    "INSERT INTO users (phone, alias, attr1, attr2, value1, value2, reserved1,"
    " reserved2) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
    " ON CONFLICT ((lower(phone COLLATE \"C\"))) DO NOTHING";
constexpr char kInsertAliasName[] = "qira_insert_alias";
constexpr char kInsertAliasSql[] =
    "INSERT INTO aliases (alias, phone) VALUES ($1, $2)"
    " ON CONFLICT ((lower(alias COLLATE \"C\"))) DO NOTHING";
constexpr char kDeleteUserName[] = "qira_delete_user";
constexpr char kDeleteUserSql[] =
    "DELETE FROM users WHERE lower(phone COLLATE \"C\") = lower($1 COLLATE \"C\")";
constexpr char kDeleteAliasName[] = "qira_delete_alias";
constexpr char kDeleteAliasSql[] =
    "DELETE FROM aliases WHERE lower(alias COLLATE \"C\") = lower($1 COLLATE \"C\")";

// Writes sent before their results are read: few round trips, and never
// so many that the server's replies could fill the socket while this side
// still sends.
constexpr std::size_t kPipelineChunk = 512;

// Type oids of the parameters.
constexpr Oid kTextOid = 25;
constexpr Oid kInt8Oid = 20;
constexpr Oid kByteaOid = 17;
constexpr Oid kTextArrayOid = 1009;
constexpr int kBinary = 1;
constexpr int kTextFormat = 0;

// What the reasons say was being done.
constexpr char kCannotConnect[] = "cannot connect";
constexpr char kCannotUse[] = "cannot use";
constexpr char kCannotLookUp[] = "cannot look up";
constexpr char kCannotLock[] = "cannot lock";
constexpr char kCannotWrite[] = "cannot write";
constexpr char kCannotCommit[] = "cannot commit";
constexpr char kCannotRead[] = "cannot read";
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
constexpr char kCannotWriteAccess[] = "cannot write";
constexpr char kStandby[] = "the server is a standby, which takes no writes";
constexpr char kNoTableRights[] =
    "the role %s lacks a right on the store's tables: it needs SELECT, INSERT, UPDATE "
    "and DELETE on users and aliases";
constexpr char kNoCreateRight[] =
    "the role %s lacks the CREATE right on the schema that would hold the store";

// The walk's statements.
constexpr char kWalkBeginSql[] = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
constexpr char kWalkDeclareSql[] =
    "DECLARE qira_walk NO SCROLL CURSOR FOR"
    " SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2"
    " FROM users ORDER BY lower(phone COLLATE \"C\")";
constexpr char kWalkCloseSql[] = "CLOSE qira_walk";
constexpr char kWalkFetchSql[] = "FETCH 1000 FROM qira_walk";
constexpr char kWalkCountSql[] = "SELECT count(*) FROM users";
static_assert(kWalkChunkRows == 1000, "kWalkFetchSql fetches kWalkChunkRows rows");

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

// A one-dimensional text[] in the binary array format: its header, then
// each element as its length and bytes.
std::string TextArray(std::span<const char* const> texts) {
  std::string array;
  PutBigEndian32(&array, 1);  // dimensions
  PutBigEndian32(&array, 0);  // no NULL elements
  PutBigEndian32(&array, kTextOid);
  PutBigEndian32(&array, static_cast<std::uint32_t>(texts.size()));
  PutBigEndian32(&array, 1);  // lower bound
  for (const char* text : texts) {
    std::size_t length = strnlen(text, QIRA_TEXT_SIZE - 1);
    PutBigEndian32(&array, static_cast<std::uint32_t>(length));
    array.append(text, length);
  }
  return array;
}

// Copies a binary text column into a field of `size` bytes. False when it
// does not fit.
bool CopyText(const PGresult* result, int row, int column, char* out, std::size_t size) {
  int length = PQgetlength(result, row, column);
  if (PQgetisnull(result, row, column) || length < 0 ||
      static_cast<std::size_t>(length) >= size) {
    return false;
  }
  std::memcpy(out, PQgetvalue(result, row, column), static_cast<std::size_t>(length));
  std::memset(out + length, 0, size - static_cast<std::size_t>(length));
  return true;
}

bool CopyValue(const PGresult* result, int row, int column, std::uint32_t* out) {
  if (PQgetisnull(result, row, column) || PQgetlength(result, row, column) != 8) return false;
  std::uint64_t value = BigEndian64(PQgetvalue(result, row, column));
  if (value > 0xFFFFFFFFu) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

bool CopyBytes(const PGresult* result, int row, int column, unsigned char* out,
               std::size_t size) {
  if (PQgetisnull(result, row, column) ||
      PQgetlength(result, row, column) != static_cast<int>(size)) {
    return false;
  }
  std::memcpy(out, PQgetvalue(result, row, column), size);
  return true;
}

// Fills `record` from a binary row of the user columns, in table
// order. False when the row does not fit the record.
bool ReadUserRow(const PGresult* result, int row, UserRecord* record) {
  std::memset(record, 0, sizeof(*record));
  // The record's numbers are unaligned: read into aligned ones first.
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  bool read = PQnfields(result) == 8 &&
              CopyText(result, row, 0, record->phone, sizeof(record->phone)) &&
              CopyText(result, row, 1, record->alias, sizeof(record->alias)) &&
              CopyText(result, row, 2, record->attr1, sizeof(record->attr1)) &&
              CopyText(result, row, 3, record->attr2, sizeof(record->attr2)) &&
              CopyValue(result, row, 4, &value1) && CopyValue(result, row, 5, &value2) &&
              CopyBytes(result, row, 6, record->reserved1, sizeof(record->reserved1)) &&
              CopyBytes(result, row, 7, record->reserved2, sizeof(record->reserved2));
  record->value1 = value1;
  record->value2 = value2;
  return read;
}

bool ReadAliasRow(const PGresult* result, int row, AliasLink* link) {
  return PQnfields(result) == 2 &&
         CopyText(result, row, 0, link->alias, sizeof(link->alias)) &&
         CopyText(result, row, 1, link->phone, sizeof(link->phone));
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
  found->clear();
  bool missing;
  Status status = EnsureStore(&missing);
  if (!status.ok() || missing || phones.empty()) return status;
  std::string array = TextArray(phones);
  const char* values[] = {array.data()};
  int lengths[] = {static_cast<int>(array.size())};
  int formats[] = {kBinary};
  Oid types[] = {kTextArrayOid};
  Result result = Query(kFindUsersSql, 1, types, values, lengths, formats);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return FailTransaction(StatusOfResult(connection_.get(), result.get(), options_.label,
                                          kCannotLookUp));
  }
  int rows = PQntuples(result.get());
  found->resize(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    if (!ReadUserRow(result.get(), row, &(*found)[static_cast<std::size_t>(row)])) {
      found->clear();
      return FailTransaction(Failure(QIRA_CORRUPT, options_.label, kCannotLookUp, kBadRow));
    }
  }
  return Status();
}

Status Store::FindAliases(std::span<const char* const> aliases,
                          std::vector<AliasLink>* found) {
  found->clear();
  bool missing;
  Status status = EnsureStore(&missing);
  if (!status.ok() || missing || aliases.empty()) return status;
  std::string array = TextArray(aliases);
  const char* values[] = {array.data()};
  int lengths[] = {static_cast<int>(array.size())};
  int formats[] = {kBinary};
  Oid types[] = {kTextArrayOid};
  Result result = Query(kFindAliasesSql, 1, types, values, lengths, formats);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return FailTransaction(StatusOfResult(connection_.get(), result.get(), options_.label,
                                          kCannotLookUp));
  }
  int rows = PQntuples(result.get());
  found->resize(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    if (!ReadAliasRow(result.get(), row, &(*found)[static_cast<std::size_t>(row)])) {
      found->clear();
      return FailTransaction(Failure(QIRA_CORRUPT, options_.label, kCannotLookUp, kBadRow));
    }
  }
  return Status();
}

Status Store::Begin() {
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
  std::string wait =
      std::to_string(static_cast<long long>(options_.lock_wait.count())) + kMillisecondsUnit;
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
    Rollback();
    return status;
  }
  if (!ready_) {
    SchemaState schema;
    status = CheckSchema(connection, options_.label, &schema);
    if (status.ok() && schema == SchemaState::kEmpty) {
      status = CreateSchema(connection, options_.label);
      created_here_ = status.ok();
    }
    if (!status.ok()) {
      Rollback();
      return status;
    }
    ready_ = true;
  }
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
  static constexpr Statement kStatements[] = {
      {kPutUserName, kPutUserSql, 8,
       {kTextOid, kTextOid, kTextOid, kTextOid, kInt8Oid, kInt8Oid, kByteaOid, kByteaOid}},
      {kPutAliasName, kPutAliasSql, 2, {kTextOid, kTextOid}},
      {kInsertUserName, kInsertUserSql, 8,
       {kTextOid, kTextOid, kTextOid, kTextOid, kInt8Oid, kInt8Oid, kByteaOid, kByteaOid}},
      {kInsertAliasName, kInsertAliasSql, 2, {kTextOid, kTextOid}},
      {kDeleteUserName, kDeleteUserSql, 1, {kTextOid}},
      {kDeleteAliasName, kDeleteAliasSql, 1, {kTextOid}},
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
  Status status = Prepare();
  if (!status.ok()) return FailTransaction(status);
  for (std::size_t first = 0; first < writes.size(); first += kPipelineChunk) {
    std::size_t count = std::min(kPipelineChunk, writes.size() - first);
    status = ApplyChunk(writes.subspan(first, count), first, changed);
    if (!status.ok()) return FailTransaction(status);
  }
  return Status();
}

// Sends the writes of one chunk in a pipeline, then reads their results.
Status Store::ApplyChunk(std::span<const Write> writes, std::size_t first,
                         std::vector<bool>* changed) {
  PGconn* connection = connection_.get();
  if (PQenterPipelineMode(connection) != 1) {
    return StatusOfResult(connection, nullptr, options_.label, kCannotWrite);
  }
  bool sent = true;
  for (const Write& write : writes) {
    int ok = 0;
    switch (write.kind) {
      case WriteKind::kPutUser:
      case WriteKind::kInsertUser: {
        const UserRecord& record = *write.record;
        char value1[8];
        char value2[8];
        PutBigEndian64(value1, record.value1);
        PutBigEndian64(value2, record.value2);
        const char* values[] = {record.phone, record.alias, record.attr1, record.attr2,
                                value1, value2,
                                reinterpret_cast<const char*>(record.reserved1),
                                reinterpret_cast<const char*>(record.reserved2)};
        int lengths[] = {0, 0, 0, 0, 8, 8, sizeof(record.reserved1), sizeof(record.reserved2)};
        int formats[] = {kTextFormat, kTextFormat, kTextFormat, kTextFormat,
                         kBinary,     kBinary,     kBinary,     kBinary};
        ok = PQsendQueryPrepared(
            connection, write.kind == WriteKind::kPutUser ? kPutUserName : kInsertUserName, 8,
            values, lengths, formats, kTextFormat);
        break;
      }
      case WriteKind::kPutAlias:
      case WriteKind::kInsertAlias: {
        const char* values[] = {write.key, write.phone};
        ok = PQsendQueryPrepared(
            connection, write.kind == WriteKind::kPutAlias ? kPutAliasName : kInsertAliasName,
            2, values, nullptr, nullptr, kTextFormat);
        break;
      }
      case WriteKind::kDeleteUser:
      case WriteKind::kDeleteAlias: {
        const char* values[] = {write.key};
        ok = PQsendQueryPrepared(
            connection, write.kind == WriteKind::kDeleteUser ? kDeleteUserName : kDeleteAliasName,
            1, values, nullptr, nullptr, kTextFormat);
        break;
      }
    }
    if (ok != 1) {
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
  // Every write's result, then the sync's. The first failure is the one
  // that counts; the writes after it were not run.
  Status failure;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Result result(PQgetResult(connection));
    if (!result) {
      if (failure.ok()) failure = StatusOfResult(connection, nullptr, options_.label, kCannotWrite);
      break;
    }
    ExecStatusType type = PQresultStatus(result.get());
    if (type == PGRES_COMMAND_OK) {
      (*changed)[first + i] = std::strcmp(PQcmdTuples(result.get()), "0") != 0;
    } else if (type != PGRES_PIPELINE_ABORTED && failure.ok()) {
      failure = StatusOfResult(connection, result.get(), options_.label, kCannotWrite);
    } else if (failure.ok()) {
      failure = Failure(QIRA_IOERR, options_.label, kCannotWrite, kCommitNotStored);
    }
    // The end of this write's results.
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
    return StatusOfResult(connection_.get(), result.get(), options_.label, kCannotWriteAccess);
  }
  if (std::strcmp(PQgetvalue(result.get(), 0, 0), "t") == 0) {
    return Failure(QIRA_UNUSABLE, options_.label, kCannotWriteAccess, kStandby);
  }
  if (std::strcmp(PQgetvalue(result.get(), 0, 1), "t") != 0) {
    const char* missing = state == StoreState::kReady ? kNoTableRights : kNoCreateRight;
    return Failure(QIRA_UNUSABLE, options_.label, kCannotWriteAccess,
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

Status Walk::Start(const Options& options) {
  label_ = options.label;
  Status status = ConnectTo(options, &connection_);
  if (!status.ok()) return status;
  PGconn* connection = connection_.get();
  Result begun(PQexec(connection, kWalkBeginSql));
  if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(connection, begun.get(), label_, kCannotRead);
  }
  SchemaState schema;
  status = CheckSchema(connection, label_, &schema);
  if (!status.ok()) return status;
  if (schema == SchemaState::kEmpty) {
    missing_ = true;
    exhausted_ = true;
    return Status();
  }
  Declare();
  return status_;
}

// Opens the cursor from the first user and stands on it.
void Walk::Declare() {
  Result declared(PQexec(connection_.get(), kWalkDeclareSql));
  if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK) {
    return Fail(declared.get(), kCannotRead);
  }
  exhausted_ = false;
  Fetch();
  if (!status_.ok()) return;
  row_ = -1;
  Next();
}

void Walk::Rewind() {
  if (!status_.ok() || missing_) return;
  valid_ = false;
  rows_.reset();
  // The same transaction, so the same snapshot.
  Result closed(PQexec(connection_.get(), kWalkCloseSql));
  if (PQresultStatus(closed.get()) != PGRES_COMMAND_OK) return Fail(closed.get(), kCannotRead);
  Declare();
}

void Walk::Fail(const PGresult* result, const char* what) {
  status_ = StatusOfResult(connection_.get(), result, label_, what);
  valid_ = false;
  exhausted_ = true;
  rows_.reset();
}

// Reads the next chunk of rows; none at the end.
void Walk::Fetch() {
  rows_.reset();
  row_ = 0;
  if (exhausted_) return;
  Result rows(PQexecParams(connection_.get(), kWalkFetchSql, 0, nullptr, nullptr, nullptr,
                           nullptr, kBinary));
  if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) return Fail(rows.get(), kCannotRead);
  if (PQntuples(rows.get()) < kWalkChunkRows) exhausted_ = true;
  rows_ = std::move(rows);
}

void Walk::Next() {
  valid_ = false;
  if (!status_.ok()) return;
  ++row_;
  if (!rows_ || row_ >= PQntuples(rows_.get())) {
    Fetch();
    if (!status_.ok() || !rows_ || PQntuples(rows_.get()) == 0) return;
  }
  if (!ReadUserRow(rows_.get(), row_, &record_)) {
    status_ = Failure(QIRA_CORRUPT, label_, kCannotRead, kBadRow);
    exhausted_ = true;
    rows_.reset();
    return;
  }
  valid_ = true;
}

std::uint64_t Walk::Count() {
  if (missing_ || !connection_) return 0;
  Result result(PQexec(connection_.get(), kWalkCountSql));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) return 0;
  return std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
}

}  // namespace qira::postgresql
