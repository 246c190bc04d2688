// Engine result codes as store statuses.
#include "store/sqlite/errors.h"

namespace qira::store::sqlite {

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

std::string ReasonOf(sqlite3* db, int rc) {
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
    case SQLITE_NOTADB:
      return "the file is not a user store";
    default:
      break;
  }
  if ((rc & 0xFF) == SQLITE_IOERR) return sqlite3_errstr(rc);
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

Status Failure(sqlite3* db, int rc, const std::string& path, const char* what) {
  return Status(CodeOf(rc), StoreReason(path, what, ReasonOf(db, rc)));
}

Status LastFailure(sqlite3* db, const std::string& path, const char* what) {
  int rc = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_CANTOPEN;
  return Failure(db, rc, path, what);
}

}  // namespace qira::store::sqlite
