// The walk: one REPEATABLE READ READ ONLY snapshot, its users streamed by
// one binary COPY, the rest asked on a second connection in that snapshot.
#include "store/postgresql/pg_walk.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "store/postgresql/pg_check.h"
#include "store/postgresql/pg_schema.h"

namespace qira::postgresql {
namespace {

// The walk's statements.
constexpr char kWalkBeginSql[] = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
constexpr char kExportSnapshotSql[] = "SELECT pg_catalog.pg_export_snapshot()";
// Followed by the snapshot's name as a literal.
constexpr char kImportSnapshotSql[] = "SET TRANSACTION SNAPSHOT ";
constexpr char kWalkCopySql[] =
    "COPY (SELECT phone, alias, attr1, attr2, value1, value2,"
    " NULLIF(reserved1, pg_catalog.decode(pg_catalog.repeat('00', 50), 'hex')),"
    " NULLIF(reserved2, pg_catalog.decode(pg_catalog.repeat('00', 250), 'hex'))"
    " FROM {schema}.users ORDER BY pg_catalog.lower(phone COLLATE \"C\"))"
    " TO STDOUT (FORMAT binary)";
constexpr char kWalkCountSql[] = "SELECT pg_catalog.count(*) FROM {schema}.users";
constexpr char kAliasesDeclareSql[] =
    "DECLARE qira_aliases NO SCROLL CURSOR FOR"
    " SELECT alias, phone FROM {schema}.aliases ORDER BY pg_catalog.lower(alias COLLATE \"C\")";
constexpr char kAliasesFetchSql[] = "FETCH 1000 FROM qira_aliases";
static_assert(kWalkChunkRows == 1000, "kAliasesFetchSql fetches kWalkChunkRows rows");
constexpr char kCopyEndedEarly[] = "the server ended the users' copy before its end mark";

}  // namespace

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
  Result begun(Pq().PQexec(connection, kWalkBeginSql));
  if (Pq().PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(connection, begun.get(), options_.label, kCannotRead);
  }
  SchemaState schema;
  // The store's connection compared the definitions; the walk only reads.
  status = CheckSchema(connection, options_.label, &schema, false);
  if (!status.ok()) return status;
  if (schema == SchemaState::kEmpty) {
    missing_ = true;
    return Status();
  }
  // Named now: once the users stream, this connection takes no other query.
  Result exported(Pq().PQexec(connection, kExportSnapshotSql));
  if (Pq().PQresultStatus(exported.get()) != PGRES_TUPLES_OK || Pq().PQntuples(exported.get()) != 1) {
    return StatusOfResult(connection, exported.get(), options_.label, kCannotRead);
  }
  snapshot_ = Pq().PQgetvalue(exported.get(), 0, 0);
  StartCopy();
  return status_;
}

// Starts the users' COPY and stands on its first user.
void Walk::StartCopy() {
  PGconn* connection = connection_.get();
  const std::string copy = InStoreSchema(connection, kWalkCopySql);
  Result started(Pq().PQexecParams(connection, copy.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                              kBinary));
  if (Pq().PQresultStatus(started.get()) != PGRES_COPY_OUT) {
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
    int size = Pq().PQgetCopyData(connection_.get(), &data, 0);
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
  Result result(Pq().PQgetResult(connection));
  if (Pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return Fail(connection, result.get(), kCannotRead);
  }
  while (Result(Pq().PQgetResult(connection))) {
  }
  if (end_mark && !trailer_read_) {
    status_ = Failure(StatusCode::kIoError, options_.label, kCannotRead, kCopyEndedEarly);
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
    int size = Pq().PQgetCopyData(connection_.get(), &data, 0);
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
      status_ = Failure(StatusCode::kCorrupt, options_.label, kCannotRead, kBadRow);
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
  Result begun(Pq().PQexec(side.get(), kWalkBeginSql));
  if (Pq().PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
    return StatusOfResult(side.get(), begun.get(), options_.label, kCannotRead);
  }
  LibpqText literal(Pq().PQescapeLiteral(side.get(), snapshot_.data(), snapshot_.size()));
  if (!literal) return StatusOfResult(side.get(), nullptr, options_.label, kCannotRead);
  std::string sql = std::string(kImportSnapshotSql) + literal.get();
  Result imported(Pq().PQexec(side.get(), sql.c_str()));
  if (Pq().PQresultStatus(imported.get()) != PGRES_COMMAND_OK) {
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
    Result declared(Pq().PQexec(side, InStoreSchema(side, kAliasesDeclareSql).c_str()));
    if (Pq().PQresultStatus(declared.get()) != PGRES_COMMAND_OK) {
      return StatusOfResult(side, declared.get(), options_.label, kCannotRead);
    }
    aliases_open_ = true;
  }
  Result rows(Pq().PQexecParams(side, kAliasesFetchSql, 0, nullptr, nullptr, nullptr, nullptr,
                           kBinary));
  if (Pq().PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
    return StatusOfResult(side, rows.get(), options_.label, kCannotRead);
  }
  int count = Pq().PQntuples(rows.get());
  chunk->resize(static_cast<std::size_t>(count));
  for (int row = 0; row < count; ++row) {
    if (!ReadAliasRow(rows.get(), row, &(*chunk)[static_cast<std::size_t>(row)])) {
      chunk->clear();
      return Failure(StatusCode::kCorrupt, options_.label, kCannotRead, kBadRow);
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
  Result result(Pq().PQexec(side, InStoreSchema(side, kWalkCountSql).c_str()));
  if (Pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK || Pq().PQntuples(result.get()) != 1) {
    return StatusOfResult(side, result.get(), options_.label, kCannotRead);
  }
  *count = std::strtoull(Pq().PQgetvalue(result.get(), 0, 0), nullptr, 10);
  return Status();
}

}  // namespace qira::postgresql
