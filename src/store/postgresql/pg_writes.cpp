// The writes of the PostgreSQL store: a batch of writes grouped by kind
// and key, each group one prepared statement over binary arrays, the
// groups in one pipeline, and adds by binary COPY.
#include "store/postgresql/pg_writes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/text.h"
#include "store/postgresql/pg_copy.h"
#include "store/postgresql/pg_store.h"

namespace qira::postgresql {
namespace {

// The prepared writes: each applies a group of writes of one kind, whose
// keys are distinct, in one statement over arrays. Those that may leave a
// row unchanged return the 1-based positions of the writes that changed one.
constexpr char kPutUsersName[] = "qira_put_users";
// An upsert on the phone folded by lower() under the "C" collation: a match overwrites every
// column, the phone's own spelling too. No rows come back, so PipelineGroups marks every write of
// the group changed. The eight arrays are unnested side by side and are equally long, since
// SendGroup adds one element per write to each.
constexpr char kPutUsersSql[] =
    "INSERT INTO {schema}.users"
    " (phone, alias, attr1, attr2, value1, value2, reserved1, reserved2)"
    " SELECT * FROM ROWS FROM (pg_catalog.unnest($1::text[]),"
    " pg_catalog.unnest($2::text[]), pg_catalog.unnest($3::text[]),"
    " pg_catalog.unnest($4::text[]), pg_catalog.unnest($5::int8[]),"
    " pg_catalog.unnest($6::int8[]), pg_catalog.unnest($7::bytea[]),"
    " pg_catalog.unnest($8::bytea[]))"
    " ON CONFLICT ((pg_catalog.lower(phone COLLATE \"C\"))) DO UPDATE SET"
    " phone = EXCLUDED.phone, alias = EXCLUDED.alias, attr1 = EXCLUDED.attr1,"
    " attr2 = EXCLUDED.attr2, value1 = EXCLUDED.value1, value2 = EXCLUDED.value2,"
    " reserved1 = EXCLUDED.reserved1, reserved2 = EXCLUDED.reserved2";
// A plain insert with no conflict clause: a phone already stored fails the statement, and the
// pipeline's later statements come back aborted.
constexpr char kAddUsersName[] = "qira_add_users";
constexpr char kAddUsersSql[] =
    "INSERT INTO {schema}.users"
    " (phone, alias, attr1, attr2, value1, value2, reserved1, reserved2)"
    " SELECT * FROM ROWS FROM (pg_catalog.unnest($1::text[]),"
    " pg_catalog.unnest($2::text[]), pg_catalog.unnest($3::text[]),"
    " pg_catalog.unnest($4::text[]), pg_catalog.unnest($5::int8[]),"
    " pg_catalog.unnest($6::int8[]), pg_catalog.unnest($7::bytea[]),"
    " pg_catalog.unnest($8::bytea[]))";
// As kAddUsersSql for aliases: a duplicate alias fails the statement instead of being skipped.
constexpr char kAddAliasesName[] = "qira_add_aliases";
constexpr char kAddAliasesSql[] =
    "INSERT INTO {schema}.aliases (alias, phone) SELECT * FROM ROWS FROM"
    " (pg_catalog.unnest($1::text[]), pg_catalog.unnest($2::text[]))";
// Adds go in by binary COPY: its statements, and how much is sent at once.
constexpr char kCopyUsersSql[] =
    "COPY {schema}.users (phone, alias, attr1, attr2, value1, value2, reserved1, reserved2)"
    " FROM STDIN (FORMAT binary)";
// Both COPY statements list their columns in the order in which the rows written by pg_copy.h must
// carry their fields.
constexpr char kCopyAliasesSql[] =
    "COPY {schema}.aliases (alias, phone) FROM STDIN (FORMAT binary)";
// 65536 bytes: CopyGroup sends its buffer once it reaches at least this much, so memory held stays
// near one chunk plus one row, whatever the group's size.
constexpr std::size_t kCopyChunkBytes = 1 << 16;
constexpr char kInsertUsersName[] = "qira_insert_users";
// WITH ORDINALITY numbers the writes from 1 in group order. DO NOTHING skips a phone already
// stored, and the join maps each inserted row back to its write's number. Example: phones "A",
// "B", where "b" is stored, returns only 1. The keys of a group are distinct, so each added row
// matches one write.
constexpr char kInsertUsersSql[] =
    "WITH t AS (SELECT * FROM ROWS FROM (pg_catalog.unnest($1::text[]),"
    " pg_catalog.unnest($2::text[]), pg_catalog.unnest($3::text[]),"
    " pg_catalog.unnest($4::text[]), pg_catalog.unnest($5::int8[]),"
    " pg_catalog.unnest($6::int8[]), pg_catalog.unnest($7::bytea[]),"
    " pg_catalog.unnest($8::bytea[])) WITH ORDINALITY"
    " AS t(phone, alias, attr1, attr2, value1, value2, reserved1, reserved2, n)),"
    " added AS (INSERT INTO {schema}.users (phone, alias, attr1, attr2, value1, value2,"
    " reserved1, reserved2) SELECT phone, alias, attr1, attr2, value1, value2, reserved1,"
    " reserved2 FROM t ON CONFLICT ((pg_catalog.lower(phone COLLATE \"C\"))) DO NOTHING"
    " RETURNING pg_catalog.lower(phone COLLATE \"C\") AS k)"
    " SELECT t.n FROM t JOIN added ON added.k = pg_catalog.lower(t.phone COLLATE \"C\")";
// Upsert of aliases: an existing alias, matched with case folded, takes the new spelling and the
// new owning phone.
constexpr char kPutAliasesName[] = "qira_put_aliases";
constexpr char kPutAliasesSql[] =
    "INSERT INTO {schema}.aliases (alias, phone) SELECT * FROM ROWS FROM"
    " (pg_catalog.unnest($1::text[]), pg_catalog.unnest($2::text[]))"
    " ON CONFLICT ((pg_catalog.lower(alias COLLATE \"C\"))) DO UPDATE SET"
    " alias = EXCLUDED.alias, phone = EXCLUDED.phone";
// As kInsertUsersSql for aliases: the numbers returned are those of the aliases that were not
// already stored.
constexpr char kInsertAliasesName[] = "qira_insert_aliases";
constexpr char kInsertAliasesSql[] =
    "WITH t AS (SELECT * FROM ROWS FROM (pg_catalog.unnest($1::text[]),"
    " pg_catalog.unnest($2::text[])) WITH ORDINALITY AS t(alias, phone, n)),"
    " added AS (INSERT INTO {schema}.aliases (alias, phone) SELECT alias, phone FROM t"
    " ON CONFLICT ((pg_catalog.lower(alias COLLATE \"C\"))) DO NOTHING"
    " RETURNING pg_catalog.lower(alias COLLATE \"C\") AS k)"
    " SELECT t.n FROM t JOIN added ON added.k = pg_catalog.lower(t.alias COLLATE \"C\")";
// Returns the number of each key that deleted a row; a key with no row returns nothing, so its
// write stays unchanged.
constexpr char kDeleteUsersByKeyName[] = "qira_delete_users";
constexpr char kDeleteUsersByKeySql[] =
    "DELETE FROM {schema}.users u"
    " USING pg_catalog.unnest($1::text[]) WITH ORDINALITY AS k(key, n)"
    " WHERE pg_catalog.lower(u.phone COLLATE \"C\") = pg_catalog.lower(k.key COLLATE \"C\")"
    " RETURNING k.n";
// The same for aliases, matched by their folded spelling.
constexpr char kDeleteAliasesByKeyName[] = "qira_delete_aliases";
constexpr char kDeleteAliasesByKeySql[] =
    "DELETE FROM {schema}.aliases a"
    " USING pg_catalog.unnest($1::text[]) WITH ORDINALITY AS k(key, n)"
    " WHERE pg_catalog.lower(a.alias COLLATE \"C\") = pg_catalog.lower(k.key COLLATE \"C\")"
    " RETURNING k.n";
constexpr char kCannotPrepare[] = "cannot prepare";

// The key a write names: a phone number for the users' writes, an alias
// for the aliases'.
bool WritesRecord(WriteKind kind) {
  // True for the user writes that carry a whole record; a user's delete carries only a key.
  return kind == WriteKind::kPutUser || kind == WriteKind::kInsertUser ||
         kind == WriteKind::kAddUser;
}

// A user's delete is not a record write, so it takes its phone from `key`, as alias writes do.
const char* KeyOf(const Write& write) {
  return WritesRecord(write.kind) ? write.record->phone : write.key;
}

// Chooses the table, and so which NextGroups table in GroupWrites: a phone and an alias with the
// same text are different keys.
bool IsUserWrite(WriteKind kind) {
  return WritesRecord(kind) || kind == WriteKind::kDeleteUser;
}

// The prepared statement of a group of writes of `kind`.
const char* StatementOf(WriteKind kind) {
  // Each kind maps to the name under which Prepare registered its statement.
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
  // Reached only by a value outside the enumerators.
  return kDeleteAliasesByKeyName;
}

// The keys' next groups, by key folded as the store compares keys (ASCII
// letters in one case): a table of open addressing, sized once for a
// batch, which neither sorts nor allocates per key.
class NextGroups {
 public:
  // Power of two so that a mask picks the slot, and at least twice the keys so the table is at
  // most half full and a probe always meets an empty slot. Example: 10 keys give 16, then 32.
  explicit NextGroups(std::size_t keys) {
    std::size_t size = 16;
    while (size < 2 * keys) size *= 2;
    slots_.resize(size);
  }

  // The next group of `key`: 0 for a key not seen yet, which is added.
  std::size_t& operator[](const char* key) {
    // Linear probing from the hash's low bits; nothing is ever removed, so an empty slot ends the
    // search.
    const std::uint64_t hash = Hash(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.key == nullptr) {
        // The caller's pointer is kept, not copied: the keys must outlive the table.
        slot.key = key;
        slot.hash = hash;
        return slot.next_group;
      }
      // The hash is compared first, so the case-folding comparison runs only on likely matches.
      if (slot.hash == hash && platform::EqualNoCase(slot.key, key)) return slot.next_group;
    }
  }

 private:
  struct Slot {
    const char* key = nullptr;
    std::uint64_t hash = 0;
    std::size_t next_group = 0;
  };

  // FNV-1a over the folded bytes.
  static std::uint64_t Hash(const char* key) {
    // The 64-bit FNV-1a offset basis and prime; each byte is folded first, so keys that differ
    // only in ASCII case hash alike.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char* at = key; *at != '\0'; ++at) {
      hash ^= static_cast<unsigned char>(platform::FoldAscii(*at));
      hash *= 1099511628211ull;
    }
    // Mixes high bits into the low ones, which alone pick the slot.
    return hash ^ (hash >> 29);
  }

  std::vector<Slot> slots_;
};

// Sends the statement of one group, its writes' fields bound as arrays.
bool SendGroup(PGconn* connection, std::span<const Write> writes, const WriteGroup& group) {
  // Every array gets one element per write in group.writes order, so element n (counted from 1) is
  // group.writes[n - 1], which PipelineGroups relies on when it reads returned positions.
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
        // The reserved fields go whole, at their fixed sizes.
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
      // Results come as text (kTextFormat), which is why PipelineGroups reads positions with
      // strtoull. 1 means queued, not run.
      return Pq().PQsendQueryPrepared(connection, StatementOf(group.kind), 8, values, lengths,
                                 formats, kTextFormat) == 1;
    }
    case WriteKind::kPutAlias:
    case WriteKind::kInsertAlias:
    case WriteKind::kAddAlias: {
      BinaryArray aliases(kTextOid, count), phones(kTextOid, count);
      for (std::size_t index : group.writes) {
        // An alias write's key is the alias; its phone is the owner.
        aliases.AddText(writes[index].key);
        phones.AddText(writes[index].phone);
      }
      const char* values[] = {aliases.bytes().data(), phones.bytes().data()};
      int lengths[] = {static_cast<int>(aliases.bytes().size()),
                       static_cast<int>(phones.bytes().size())};
      int formats[] = {kBinary, kBinary};
      return Pq().PQsendQueryPrepared(connection, StatementOf(group.kind), 2, values, lengths,
                                 formats, kTextFormat) == 1;
    }
    case WriteKind::kDeleteUser:
    case WriteKind::kDeleteAlias: {
      BinaryArray keys(kTextOid, count);
      // Deletes bind only their keys.
      for (std::size_t index : group.writes) keys.AddText(writes[index].key);
      const char* values[] = {keys.bytes().data()};
      int lengths[] = {static_cast<int>(keys.bytes().size())};
      int formats[] = {kBinary};
      return Pq().PQsendQueryPrepared(connection, StatementOf(group.kind), 1, values, lengths,
                                 formats, kTextFormat) == 1;
    }
  }
  // A false return makes PipelineGroups give up the connection.
  return false;
}

}  // namespace

// Walks the writes in order and puts each into the first group of its kind at or after the one
// following its key's last group, appending a new group if none fits. So a key appears at most
// once per group, and its writes run in their order across the groups. Example: put A, delete A,
// put B gives put{A, B}, then delete{A}.
std::vector<WriteGroup> GroupWrites(std::span<const Write> writes) {
  std::vector<WriteGroup> groups;
  // For each table, the group after the last one that holds each key.
  std::size_t user_writes = 0;
  for (const Write& write : writes) user_writes += IsUserWrite(write.kind) ? 1 : 0;
  // One table per table of the store, each sized for its own writes.
  NextGroups next_group[2] = {NextGroups(user_writes), NextGroups(writes.size() - user_writes)};
  for (std::size_t index = 0; index < writes.size(); ++index) {
    const Write& write = writes[index];
    // A reference into the slot, so that setting `next` below records the key's new last group.
    std::size_t& next = next_group[IsUserWrite(write.kind) ? 0 : 1][KeyOf(write)];
    std::size_t group = next;
    while (group < groups.size() && groups[group].kind != write.kind) ++group;
    if (group == groups.size()) groups.push_back(WriteGroup{write.kind, {}});
    groups[group].writes.push_back(index);
    next = group + 1;
  }
  return groups;
}

// Runs once per connection; prepared_ is cleared whenever the connection is dropped, so a new
// connection prepares again. Parameter types are given as array types, so each binary array is
// read as one.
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
    Result result(Pq().PQprepare(connection_.get(), statement.name,
                            InStoreSchema(connection_.get(), statement.sql).c_str(),
                            statement.parameters, statement.types));
    if (Pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return StatusOfResult(connection_.get(), result.get(), options_.label, kCannotPrepare);
    }
  }
  prepared_ = true;
  return Status();
}

Status Store::Apply(std::span<const Write> writes, std::vector<bool>* changed) {
  // Cleared first, so that every early return reports that nothing changed.
  changed->assign(writes.size(), false);
  if (!in_transaction_) {
    return Failure(StatusCode::kRefused, options_.label, kCannotWrite, kNoTransaction);
  }
  if (!transaction_failure_.ok()) return transaction_failure_;
  // An empty batch needs neither the schema nor the prepared statements.
  if (writes.empty()) return Status();
  bool nothing_to_do = false;
  // When CreateForWrites reports nothing to do, the OK status goes out through FailTransaction
  // without any statement.
  Status status = CreateForWrites(writes, &nothing_to_do);
  if (!status.ok() || nothing_to_do) return FailTransaction(status);
  status = Prepare();
  if (!status.ok()) return FailTransaction(status);
  // Every outcome after the transaction checks passes through FailTransaction.
  return FailTransaction(ApplyGroups(writes, GroupWrites(writes), changed));
}

// Applies the groups in order: adds by COPY, the fastest way in, each on
// its own (COPY takes no part in a pipeline); the groups between them in
// one pipeline.
Status Store::ApplyGroups(std::span<const Write> writes, const std::vector<WriteGroup>& groups,
                          std::vector<bool>* changed) {
  std::size_t first = 0;
  // Runs one step past the last group so that the final run of pipelined groups is sent. Example:
  // put, add, delete, put pipelines group 0, copies group 1, then pipelines groups 2 and 3, in
  // batch order.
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
  // The text is read before reset, since it is built from the connection.
  const std::string why = LostBeforeCommitText(connection_.get());
  connection_.reset();
  // A new connection has no prepared statements.
  prepared_ = false;
  return Failure(StatusCode::kIoError, options_.label, kCannotWrite, why);
}

// Adds the group's users or aliases with one binary COPY.
Status Store::CopyGroup(std::span<const Write> writes, const WriteGroup& group,
                        std::vector<bool>* changed) {
  PGconn* connection = connection_.get();
  bool users = group.kind == WriteKind::kAddUser;
  const std::string copy = InStoreSchema(connection, users ? kCopyUsersSql : kCopyAliasesSql);
  Result started(Pq().PQexec(connection, copy.c_str()));
  // A lost connection is given up; any other refusal leaves the connection as it was and returns
  // the server's error.
  if (Pq().PQresultStatus(started.get()) != PGRES_COPY_IN) {
    if (ConnectionLost(connection, started.get())) return LoseConnection();
    return StatusOfResult(connection, started.get(), options_.label, kCannotWrite);
  }
  std::string data;
  AppendCopyHeader(&data);
  for (std::size_t index : group.writes) {
    const Write& write = writes[index];
    if (users) {
      AppendUserCopyRow(&data, *write.record);
    } else {
      AppendAliasCopyRow(&data, write.key, write.phone);
    }
    // Sends whole chunks as they fill, so a large group never sits in memory at once.
    if (data.size() >= kCopyChunkBytes) {
      if (Pq().PQputCopyData(connection, data.data(), static_cast<int>(data.size())) != 1) {
        // A failed send leaves the COPY in an unknown state on the server, so the connection is
        // given up.
        return LoseConnection();
      }
      data.clear();
    }
  }
  // The end mark rides on the last chunk, which may be just the header for a group with no rows.
  AppendCopyEnd(&data);
  if (Pq().PQputCopyData(connection, data.data(), static_cast<int>(data.size())) != 1 ||
      Pq().PQputCopyEnd(connection, nullptr) != 1) {
    return LoseConnection();
  }
  Result done(Pq().PQgetResult(connection));
  Status status;
  if (Pq().PQresultStatus(done.get()) != PGRES_COMMAND_OK) {
    if (ConnectionLost(connection, done.get())) return LoseConnection();
    status = StatusOfResult(connection, done.get(), options_.label, kCannotWrite);
  }
  // Every result is drained until none is left, so the connection takes the next command even
  // after a failure.
  while (Result rest{Pq().PQgetResult(connection)}) {
  }
  if (!status.ok()) return status;
  // A COPY stores all its rows or none, so success marks every write of the group.
  for (std::size_t index : group.writes) (*changed)[index] = true;
  return Status();
}

// Sends one statement per group in a pipeline, then reads their results.
Status Store::PipelineGroups(std::span<const Write> writes, std::span<const WriteGroup> groups,
                             std::vector<bool>* changed) {
  PGconn* connection = connection_.get();
  // Fails before anything is sent, so the connection stays usable.
  if (Pq().PQenterPipelineMode(connection) != 1) {
    return StatusOfResult(connection, nullptr, options_.label, kCannotWrite);
  }
  bool sent = true;
  for (const WriteGroup& group : groups) {
    if (!SendGroup(connection, writes, group)) {
      sent = false;
      break;
    }
  }
  // The sync closes the pipeline's batch of statements; without it the server would not answer
  // them.
  if (!sent || Pq().PQpipelineSync(connection) != 1) {
    // What was sent may never be answered: the connection is given up.
    const std::string why = LostBeforeCommitText(connection);
    connection_.reset();
    prepared_ = false;
    return Failure(StatusCode::kIoError, options_.label, kCannotWrite, why);
  }
  // Every group's result, then the sync's. The first failure is the one
  // that counts; the groups after it were not run.
  Status failure;
  // Each group gives one result and then a null that ends it; after the first failure, the later
  // statements come back PGRES_PIPELINE_ABORTED.
  for (const WriteGroup& group : groups) {
    Result result(Pq().PQgetResult(connection));
    // No result at all: the stream ended early, and the rest of the groups go unread.
    if (!result) {
      if (failure.ok()) failure = StatusOfResult(connection, nullptr, options_.label, kCannotWrite);
      break;
    }
    ExecStatusType type = Pq().PQresultStatus(result.get());
    // Statements that return no rows changed every write of their group.
    if (type == PGRES_COMMAND_OK) {
      for (std::size_t index : group.writes) (*changed)[index] = true;
    } else if (type == PGRES_TUPLES_OK) {
      // Positions outside 1 to the group's size are ignored, so bad text (strtoull gives 0) marks
      // nothing.
      for (int row = 0; row < Pq().PQntuples(result.get()); ++row) {
        std::size_t position = std::strtoull(Pq().PQgetvalue(result.get(), row, 0), nullptr, 10);
        if (position >= 1 && position <= group.writes.size()) {
          (*changed)[group.writes[position - 1]] = true;
        }
      }
    } else if (failure.ok()) {
      // Only the first non-OK result sets `failure`; an aborted statement gets the not-stored
      // text, since it never ran.
      failure = type == PGRES_PIPELINE_ABORTED
                    ? Failure(StatusCode::kIoError, options_.label, kCannotWrite, kCommitNotStored)
                    : StatusOfResult(connection, result.get(), options_.label, kCannotWrite);
    }
    // The end of this group's results.
    Result end(Pq().PQgetResult(connection));
    // A broken connection gives no more results, so waiting for them would be useless.
    if (Pq().PQstatus(connection) == CONNECTION_BAD) break;
  }
  if (Pq().PQstatus(connection) != CONNECTION_BAD) {
    // The sync's own result must come last; anything else means the results did not line up.
    Result sync(Pq().PQgetResult(connection));
    if (Pq().PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC && failure.ok()) {
      failure = StatusOfResult(connection, sync.get(), options_.label, kCannotWrite);
    }
  }
  // A pipeline that cannot be left has results that never came: the
  // connection is lost, and its transaction with it.
  if (Pq().PQexitPipelineMode(connection) != 1 || Pq().PQstatus(connection) == CONNECTION_BAD) {
    const std::string why = LostBeforeCommitText(connection);
    connection_.reset();
    prepared_ = false;
    failure = Failure(StatusCode::kIoError, options_.label, kCannotWrite, why);
  }
  return failure;
}

}  // namespace qira::postgresql
