// Engine result codes as store statuses.
#include "store/sqlite/errors.h"

#include "platform/file.h"
#include "store/sqlite/open.h"
#include "store/sqlite/schema.h"

namespace qira::store::sqlite {
namespace {

// Reasons, after "user store <path>: <what>: ".
constexpr char kInputOutputError[] = "input/output error";
constexpr char kNeedsRollbackByWriter[] = " must be rolled back by a writer first";

}  // namespace

std::string FileNameOf(const std::string& path) {
  std::string::size_type at = path.find_last_of(platform::kPathSeparators);
  return at == std::string::npos ? path : path.substr(at + 1);
}

StatusCode CodeOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StatusCode::kBusy;
    case SQLITE_FULL:
      return StatusCode::kFull;
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
      return StatusCode::kIoError;
    case SQLITE_CORRUPT:
      return StatusCode::kCorrupt;
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return StatusCode::kRefused;
    default:
      return StatusCode::kUnusable;  // CANTOPEN, PERM, READONLY, NOTADB, AUTH, ...
  }
}

std::string ReasonOf(sqlite3* db, int rc, const std::string& path) {
  // Words for the causes whose engine text would mislead the operator.
  switch (rc) {
    case SQLITE_READONLY_CANTINIT:
    case SQLITE_READONLY_CANTLOCK:
      return "the shared-memory file (-shm) beside the store cannot be "
             "created or written by this user";
    case SQLITE_READONLY_DIRECTORY:
      return "the store's directory is not writable by this user";
    case SQLITE_READONLY_RECOVERY:
      return "the store's log needs recovery by a user who may write it";
    case SQLITE_READONLY_ROLLBACK:
      // A transaction of a writer that ended without finishing it: only a
      // connection that may write the store can take it back.
      return FileNameOf(path) + kJournalSuffix + kNeedsRollbackByWriter;
    case SQLITE_NOTADB:
      return "the file is not a user store";
    default:
      break;
  }
  if ((rc & 0xFF) == SQLITE_IOERR) return kInputOutputError;
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

Status Failure(sqlite3* db, int rc, const std::string& path, const char* what) {
  if (rc == SQLITE_AUTH && db != nullptr) {
    Status foreign;
    if (CheckSchema(db, path, &foreign) != FileState::kReady) return foreign;
  }
  return Status(CodeOf(rc), StoreReason(path, what, ReasonOf(db, rc, path)));
}

Status LastFailure(sqlite3* db, const std::string& path, const char* what) {
  int rc = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_CANTOPEN;
  return Failure(db, rc, path, what);
}

}  // namespace qira::store::sqlite
