// The user store on PostgreSQL: the engine object, with its connection's
// upkeep, its lookups and its write transactions (their writes are in
// pg_writes.cpp, the walk in pg_walk.cpp). Every statement has fixed text;
// what comes from outside (keys, records) travels only as bound parameters.
#include "store/postgresql/pg_store.h"

#include <cstring>
#include <string>
#include <utility>

#include "store/postgresql/pg_schema.h"

namespace qira::postgresql {
namespace {

// No statement limit on the commit: a cancelled wait for a synchronous
// standby would return success with a warning only.
constexpr char kUnboundCommitSql[] =
    "SELECT pg_catalog.set_config('statement_timeout', '0', true)";
constexpr char kCommitSql[] = "COMMIT";
constexpr char kCommitTag[] = "COMMIT";
constexpr char kRollbackSql[] = "ROLLBACK";
constexpr char kDeleteAliasesSql[] = "DELETE FROM {schema}.aliases";
constexpr char kDeleteUsersSql[] = "DELETE FROM {schema}.users";

constexpr char kFindUserSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2"
    " FROM {schema}.users"
    " WHERE pg_catalog.lower(phone COLLATE \"C\") = pg_catalog.lower($1 COLLATE \"C\")";
constexpr char kFindAliasSql[] =
    "SELECT alias, phone FROM {schema}.aliases"
    " WHERE pg_catalog.lower(alias COLLATE \"C\") = pg_catalog.lower($1 COLLATE \"C\")";
// The reserved areas are zeros in most stores: the reads of many users
// (this and the walk) leave them out of the rows then (NULL), most of a
// row's bytes.
constexpr char kFindUsersSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2,"
    " NULLIF(reserved1, pg_catalog.decode(pg_catalog.repeat('00', 50), 'hex')),"
    " NULLIF(reserved2, pg_catalog.decode(pg_catalog.repeat('00', 250), 'hex'))"
    " FROM {schema}.users WHERE pg_catalog.lower(phone COLLATE \"C\") = ANY (ARRAY("
    "SELECT pg_catalog.lower(k COLLATE \"C\") FROM pg_catalog.unnest($1::text[]) AS k))";
constexpr char kFindAliasesSql[] =
    "SELECT alias, phone FROM {schema}.aliases"
    " WHERE pg_catalog.lower(alias COLLATE \"C\") = ANY (ARRAY("
    "SELECT pg_catalog.lower(k COLLATE \"C\") FROM pg_catalog.unnest($1::text[]) AS k))";

// What the reasons say was being done.
constexpr char kCannotLookUp[] = "cannot look up";
constexpr char kCannotCommit[] = "cannot commit";
constexpr char kCommitMayBeStored[] =
    "the connection was lost during the commit: the transaction may be stored";

constexpr char kMarkSql[] = "SAVEPOINT qira_mark";
constexpr char kReleaseMarkSql[] = "RELEASE SAVEPOINT qira_mark";
constexpr char kUndoToMarkSql[] = "ROLLBACK TO SAVEPOINT qira_mark";
constexpr char kCannotMark[] = "cannot mark";
constexpr char kNoMark[] = "no mark is open, or one is open already";

// Whether the role may write: a standby takes no writes; the store's
// tables need each of these rights (has_table_privilege with several
// rights asks for any one of them).
// The store's schema is the one parameter.
constexpr char kStoreWriteAccessSql[] =
    "SELECT pg_catalog.pg_is_in_recovery(),"
    " pg_catalog.bool_and(pg_catalog.has_table_privilege(c.oid, 'SELECT')"
    " AND pg_catalog.has_table_privilege(c.oid, 'INSERT')"
    " AND pg_catalog.has_table_privilege(c.oid, 'UPDATE')"
    " AND pg_catalog.has_table_privilege(c.oid, 'DELETE')), current_user"
    " FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " WHERE n.nspname = $1 AND c.relname IN ('users', 'aliases')";
constexpr char kCreateAccessSql[] =
    "SELECT pg_catalog.pg_is_in_recovery(),"
    " pg_catalog.has_schema_privilege($1::text, 'CREATE'), current_user";
constexpr char kStandby[] = "the server is a standby, which takes no writes";
constexpr char kNoTableRights[] =
    "the role %s lacks a right on the store's tables: it needs SELECT, INSERT, UPDATE "
    "and DELETE on users and aliases";
constexpr char kNoCreateRight[] =
    "the role %s lacks the CREATE right on the schema that would hold the store";

// Reads each row of `result` with `read_row` into `found`, in the order
// the query gives; false (and `found` empty) at a row that cannot be read.
template <typename Row>
bool ReadRows(const PGresult* result, bool (*read_row)(const PGresult*, int, Row*),
              std::vector<Row>* found) {
  int rows = Pq().PQntuples(result);
  found->resize(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    if (!read_row(result, row, &(*found)[static_cast<std::size_t>(row)])) {
      found->clear();
      return false;
    }
  }
  return true;
}

}  // namespace

Store::Store(const Options& options) : options_(options) {}

Store::~Store() { Rollback(); }

Status Store::Open(const Options& options, std::unique_ptr<Store>* out, bool repair) {
  std::unique_ptr<Store> store(new Store(options));
  store->repairs_ = repair;
  Status status = store->Connect();
  if (!status.ok()) return status;
  *out = std::move(store);
  return Status();
}

// Every new connection is checked before any use: its schema is looked at
// again, so a connection made anew is never taken on an earlier one's word.
Status Store::Connect() {
  connection_.reset();
  prepared_ = false;
  ready_ = false;
  Connection connection;
  Status status = ConnectTo(options_, &connection);
  if (!status.ok()) return status;
  SchemaState schema;
  status = CheckSchema(connection.get(), options_.label, &schema, true,
                       repairs_ ? &missing_tables_ : nullptr);
  if (!status.ok()) return status;
  connection_ = std::move(connection);
  ready_ = schema == SchemaState::kStore;
  return Status();
}

// A connection lost between transactions is made anew: nothing was in
// flight on it.
Status Store::EnsureConnected() {
  if (connection_ && Pq().PQstatus(connection_.get()) == CONNECTION_OK) return Status();
  return Connect();
}

// Runs a statement of a lookup. Outside a transaction, a connection that
// was lost while idle (a restarted server) is made anew and the statement
// run once more: nothing was in flight on it. A server that did not answer
// within the deadline is not asked again.
Result Store::Query(const char* sql, int count, const Oid* types, const char* const* values,
                    const int* lengths, const int* formats) {
  Result result(Pq().PQexecParams(connection_.get(), InStoreSchema(connection_.get(), sql).c_str(),
                             count, types, values, lengths, formats, kBinary));
  if (!in_transaction_ && Pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK &&
      ConnectionLost(connection_.get(), result.get()) &&
      !DroppedForNoAnswer(connection_.get()) && Connect().ok()) {
    result.reset(Pq().PQexecParams(connection_.get(), InStoreSchema(connection_.get(), sql).c_str(),
                              count, types, values, lengths, formats, kBinary));
  }
  return result;
}

Status Store::CheckIdentity(StoreState* state) {
  Status status = EnsureConnected();
  if (!status.ok()) return status;
  SchemaState schema;
  std::vector<std::string>* missing = repairs_ ? &missing_tables_ : nullptr;
  status = CheckSchema(connection_.get(), options_.label, &schema, true, missing);
  if (!status.ok() && !in_transaction_ && ConnectionLost(connection_.get(), nullptr) &&
      !DroppedForNoAnswer(connection_.get())) {
    // Lost while idle: once more on a new connection.
    status = Connect();
    if (status.ok()) status = CheckSchema(connection_.get(), options_.label, &schema, true, missing);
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
  if (Pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return FailTransaction(StatusOfResult(connection_.get(), result.get(), options_.label,
                                          kCannotLookUp));
  }
  if (Pq().PQntuples(result.get()) == 0) return Status();
  if (!ReadUserRow(result.get(), 0, record)) {
    return FailTransaction(Failure(StatusCode::kCorrupt, options_.label, kCannotLookUp, kBadRow));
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
  if (Pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return FailTransaction(StatusOfResult(connection_.get(), result.get(), options_.label,
                                          kCannotLookUp));
  }
  if (Pq().PQntuples(result.get()) == 0) return Status();
  AliasLink link;
  if (!ReadAliasRow(result.get(), 0, &link)) {
    return FailTransaction(Failure(StatusCode::kCorrupt, options_.label, kCannotLookUp, kBadRow));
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

Status Store::FindUsersAndAliases(std::span<const char* const> phones,
                                  std::span<const char* const> aliases,
                                  std::vector<UserRecord>* users, std::vector<AliasLink>* links) {
  users->clear();
  links->clear();
  // Outside a transaction each lookup may be made again on a new
  // connection: one at a time.
  if (!in_transaction_ || phones.empty() || aliases.empty()) {
    Status status = FindUsers(phones, users);
    return status.ok() ? FindAliases(aliases, links) : status;
  }
  bool missing;
  Status status = EnsureStore(&missing);
  if (!status.ok() || missing) return status;
  PGconn* connection = connection_.get();
  const std::string arrays[] = {TextArray(phones), TextArray(aliases)};
  const std::string statements[] = {InStoreSchema(connection, kFindUsersSql),
                                    InStoreSchema(connection, kFindAliasesSql)};
  if (Pq().PQenterPipelineMode(connection) != 1) {
    return FailTransaction(StatusOfResult(connection, nullptr, options_.label, kCannotLookUp));
  }
  bool sent = true;
  for (int i = 0; i < 2 && sent; ++i) {
    const char* values[] = {arrays[i].data()};
    int lengths[] = {static_cast<int>(arrays[i].size())};
    int formats[] = {kBinary};
    Oid types[] = {kTextArrayOid};
    sent = Pq().PQsendQueryParams(connection, statements[i].c_str(), 1, types, values, lengths,
                                  formats, kBinary) == 1;
  }
  if (!sent || Pq().PQpipelineSync(connection) != 1) {
    // What was sent may never be answered: the connection is given up.
    status = StatusOfResult(connection, nullptr, options_.label, kCannotLookUp);
    connection_.reset();
    prepared_ = false;
    return FailTransaction(status);
  }
  // Each lookup's rows, then the sync; the first failure is the one that
  // counts.
  Result results[2];
  for (Result& result : results) {
    result.reset(Pq().PQgetResult(connection));
    if (!result) break;
    Result end(Pq().PQgetResult(connection));
    if (Pq().PQstatus(connection) == CONNECTION_BAD) break;
  }
  bool synced = false;
  if (Pq().PQstatus(connection) != CONNECTION_BAD && results[1]) {
    Result sync(Pq().PQgetResult(connection));
    synced = Pq().PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
  }
  if (!synced || Pq().PQexitPipelineMode(connection) != 1) {
    const PGresult* failed = results[0] && Pq().PQresultStatus(results[0].get()) != PGRES_TUPLES_OK
                                 ? results[0].get()
                                 : results[1].get();
    status = StatusOfResult(connection, failed, options_.label, kCannotLookUp);
    connection_.reset();
    prepared_ = false;
    return FailTransaction(status);
  }
  for (const Result& result : results) {
    if (Pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      return FailTransaction(
          StatusOfResult(connection, result.get(), options_.label, kCannotLookUp));
    }
  }
  if (!ReadRows(results[0].get(), ReadUserRow, users) ||
      !ReadRows(results[1].get(), ReadAliasRow, links)) {
    return FailTransaction(Failure(StatusCode::kCorrupt, options_.label, kCannotLookUp, kBadRow));
  }
  return Status();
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
  if (Pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return FailTransaction(StatusOfResult(connection_.get(), result.get(), options_.label,
                                          kCannotLookUp));
  }
  if (!ReadRows(result.get(), read_row, found)) {
    return FailTransaction(Failure(StatusCode::kCorrupt, options_.label, kCannotLookUp, kBadRow));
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

Status Store::DeleteEverything() {
  if (!in_transaction_) {
    return Failure(StatusCode::kRefused, options_.label, kCannotWrite, kNoTransaction);
  }
  if (!transaction_failure_.ok()) return transaction_failure_;
  made_tables_.clear();
  // No store yet: nobody to remove, and the restore's store is made now.
  if (!ready_ && missing_tables_.empty()) return FailTransaction(CreateInTransaction());
  if (!ready_) {
    // A store of ours with tables missing: they are made anew, empty.
    Status status = CreateMissingTables(connection_.get(), options_.label, missing_tables_);
    if (!status.ok()) return FailTransaction(status);
    made_tables_ = std::move(missing_tables_);
    missing_tables_.clear();
    ready_ = true;
    created_here_ = true;
    created_since_mark_ = marked_;
  }
  for (const char* sql : {kDeleteAliasesSql, kDeleteUsersSql}) {
    Result result(Pq().PQexec(connection_.get(), InStoreSchema(connection_.get(), sql).c_str()));
    if (Pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return FailTransaction(
          StatusOfResult(connection_.get(), result.get(), options_.label, kCannotWrite));
    }
  }
  return Status();
}

Status Store::Mark() {
  if (!in_transaction_ || marked_) {
    return Failure(StatusCode::kRefused, options_.label, kCannotMark, kNoMark);
  }
  if (!transaction_failure_.ok()) return transaction_failure_;
  Result result(Pq().PQexec(connection_.get(), kMarkSql));
  if (Pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return FailTransaction(
        StatusOfResult(connection_.get(), result.get(), options_.label, kCannotMark));
  }
  marked_ = true;
  created_since_mark_ = false;
  return Status();
}

Status Store::ReleaseMark() {
  if (!in_transaction_ || !marked_) {
    return Failure(StatusCode::kRefused, options_.label, kCannotMark, kNoMark);
  }
  marked_ = false;
  if (!transaction_failure_.ok()) return transaction_failure_;
  Result result(Pq().PQexec(connection_.get(), kReleaseMarkSql));
  if (Pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return FailTransaction(
        StatusOfResult(connection_.get(), result.get(), options_.label, kCannotMark));
  }
  return Status();
}

Status Store::UndoToMark() {
  if (!in_transaction_ || !marked_) {
    return Failure(StatusCode::kRefused, options_.label, kCannotMark, kNoMark);
  }
  marked_ = false;
  // Only a write refused for itself is undone; the rest lost the transaction.
  if (!transaction_failure_.ok() && transaction_failure_.code() != StatusCode::kRefused) {
    return transaction_failure_;
  }
  for (const char* sql : {kUndoToMarkSql, kReleaseMarkSql}) {
    Result result(Pq().PQexec(connection_.get(), sql));
    if (Pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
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
  std::string schema = StoreSchema(connection_.get());
  const char* values[] = {schema.c_str()};
  Result result(Pq().PQexecParams(connection_.get(),
                             state == StoreState::kReady ? kStoreWriteAccessSql
                                                         : kCreateAccessSql,
                             1, nullptr, values, nullptr, nullptr, kTextFormat));
  if (Pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK || Pq().PQntuples(result.get()) != 1) {
    return StatusOfResult(connection_.get(), result.get(), options_.label, kCannotWrite);
  }
  if (std::strcmp(Pq().PQgetvalue(result.get(), 0, 0), "t") == 0) {
    return Failure(StatusCode::kUnusable, options_.label, kCannotWrite, kStandby);
  }
  if (std::strcmp(Pq().PQgetvalue(result.get(), 0, 1), "t") != 0) {
    const char* missing = state == StoreState::kReady ? kNoTableRights : kNoCreateRight;
    return Failure(StatusCode::kUnusable, options_.label, kCannotWrite,
                   FillIn(missing, Pq().PQgetvalue(result.get(), 0, 2)));
  }
  return Status();
}

Status Store::Commit() {
  if (!in_transaction_) {
    return Failure(StatusCode::kRefused, options_.label, kCannotCommit, kNoTransaction);
  }
  PGconn* connection = connection_.get();
  if (!transaction_failure_.ok()) {
    Status failure = transaction_failure_;
    Rollback();
    return failure;
  }
  if (Pq().PQstatus(connection) == CONNECTION_BAD) {
    Rollback();
    return Failure(StatusCode::kIoError, options_.label, kCannotCommit,
                   LostBeforeCommitText(connection));
  }
  if (Pq().PQtransactionStatus(connection) != PQTRANS_INTRANS) {
    Rollback();
    return Failure(StatusCode::kIoError, options_.label, kCannotCommit, kCommitNotStored);
  }
  if (options_.bounds.statement.count() != 0) {
    Result unbound(Pq().PQexec(connection, kUnboundCommitSql));
    if (Pq().PQresultStatus(unbound.get()) != PGRES_TUPLES_OK) {
      // Before the commit was sent: nothing of the transaction is stored.
      Status status = ConnectionLost(connection, unbound.get())
                          ? Failure(StatusCode::kIoError, options_.label, kCannotCommit,
                                    LostBeforeCommitText(connection))
                          : StatusOfResult(connection, unbound.get(), options_.label,
                                           kCannotCommit);
      Rollback();
      return status;
    }
  }
  in_transaction_ = false;
  marked_ = false;
  bool created_here = created_here_;
  created_here_ = false;
  Result result(Pq().PQexec(connection, kCommitSql));
  if (Pq().PQresultStatus(result.get()) == PGRES_COMMAND_OK &&
      std::strcmp(Pq().PQcmdStatus(result.get()), kCommitTag) == 0) {
    return Status();
  }
  // Whether the store's creation was stored is not known: look again.
  if (created_here) ready_ = false;
  if (ConnectionLost(connection, result.get())) {
    return Failure(StatusCode::kUnknown, options_.label, kCannotCommit, kCommitMayBeStored);
  }
  // The server answered: the transaction was rolled back.
  Status status = Pq().PQresultStatus(result.get()) == PGRES_COMMAND_OK
                      ? Failure(StatusCode::kIoError, options_.label, kCannotCommit,
                                kCommitNotStored)
                      : StatusOfResult(connection, result.get(), options_.label, kCannotCommit);
  if (Pq().PQtransactionStatus(connection) != PQTRANS_IDLE) {
    Result rolled_back(Pq().PQexec(connection, kRollbackSql));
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
  if (connection_ && Pq().PQstatus(connection_.get()) == CONNECTION_OK &&
      Pq().PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) {
    Result result(Pq().PQexec(connection_.get(), kRollbackSql));
  }
}

Status Store::OpenWalk(std::unique_ptr<Walk>* out) {
  std::unique_ptr<Walk> walk(new Walk());
  Status status = walk->Start(options_);
  if (!status.ok()) return status;
  *out = std::move(walk);
  return Status();
}

}  // namespace qira::postgresql
