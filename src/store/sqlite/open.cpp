// Opening the store file, and the creation race.
#include "store/sqlite/open.h"

#include <cctype>
#include <cstdint>
#include <iterator>

#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/temporary_file.h"
#include "store/permission_reason.h"
#include "store/sqlite/damaged_store.h"
#include "store/sqlite/errors.h"
#include "store/sqlite/fault_vfs.h"

namespace qira::store::sqlite {
namespace {

constexpr char kCannotOpen[] = "cannot open";
constexpr char kCannotRead[] = "cannot read";
constexpr char kCannotWrite[] = "cannot write";
constexpr char kCannotCreate[] = "cannot create";
constexpr char kNotRegular[] = "not a regular file";
constexpr char kLogFilesMissing[] =
    "its log files (-wal, -shm) are missing, and only the store's owner may "
    "create them";
constexpr char kStoreReadOnly[] = "the store file is read-only for this user";
// The log is cut back to this size after a checkpoint empties it.
constexpr char kLogSizeLimitPragma[] = "PRAGMA journal_size_limit=1048576";
// The page cache of a writing connection, sized for bulk imports (KiB).
constexpr char kWriterCachePragma[] = "PRAGMA cache_size=-8192";
// Pages in the log before a commit checkpoints it into the store.
constexpr char kCheckpointPagesPragma[] = "PRAGMA wal_autocheckpoint=10000";
constexpr char kFullSyncPragma[] = "PRAGMA synchronous=FULL";

// The failure of a platform call on the store at `path` while doing `what`;
// one for lack of rights says so in its own words.
Status PlatformFailure(const std::string& path, const char* what) {
  if (IsPermissionError(platform::LastError())) {
    return Status(StatusCode::kUnusable, PermissionDeniedReason(path));
  }
  return Status(StatusCode::kUnusable,
                StoreReason(path, what, platform::LastErrorText()));
}

// The pauses of a wait, growing; the last one repeats.
constexpr int kWaitSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kWaitStepCount = static_cast<int>(std::size(kWaitSteps));

// The engine's busy handler for a connection whose LockWait is `argument`:
// pauses until the lock is free or the wait has lasted its time. `count` is
// the number of pauses this wait has made. Each new wait is a call at the
// fault seam's kStoreWait, so tests can count the waits, or end one at once.
int WaitForLock(void* argument, int count) {
  auto* wait = static_cast<LockWait*>(argument);
  if (count == 0 && platform::FaultDue(platform::FaultPoint::kStoreWait) != 0) {
    wait->ran_out = true;
    return 0;
  }
  if (count == 0) wait->told = false;
  int waited = 0;
  for (int step = 0; step < count; ++step) {
    waited += kWaitSteps[step < kWaitStepCount ? step : kWaitStepCount - 1];
  }
  // A person at a terminal learns why nothing happens, once per wait.
  if (wait->long_wait != nullptr && !wait->told && waited >= wait->long_wait_ms &&
      waited < wait->milliseconds) {
    wait->told = true;
    (*wait->long_wait)();
  }
  int pause = kWaitSteps[count < kWaitStepCount ? count : kWaitStepCount - 1];
  if (waited + pause > wait->milliseconds) pause = wait->milliseconds - waited;
  if (pause <= 0) {
    wait->ran_out = true;
    return 0;
  }
  sqlite3_sleep(pause);
  return 1;
}

// Refuses every statement that a trigger or a view would add to one of ours:
// only the SQL of this engine runs, whatever another process put into the
// schema after the connection checked it. The sixth argument names the
// trigger or view responsible, and is null for the statement itself.
int AllowOwnStatementsOnly(void*, int, const char*, const char*, const char*,
                           const char* trigger_or_view) {
  return trigger_or_view == nullptr ? SQLITE_OK : SQLITE_DENY;
}

// Opens `name` (a path, or a URI with SQLITE_OPEN_URI) of the store at
// `path` with `flags`, waiting for locks with `wait`. A read-only
// connection, and one that `only_looks` (a probe that never writes), reads
// the store's log and journal without changing them (ReadingVfsName).
bool OpenConnection(const std::string& name, const std::string& path, int flags,
                    LockWait* wait, Database* out, Status* status,
                    bool only_looks = false) {
  sqlite3* raw = nullptr;
  const char* layer = (flags & SQLITE_OPEN_READONLY) != 0 || only_looks
                          ? ReadingVfsName()
                          : FaultAwareVfsName();
  // Each connection is used by one thread at a time: no locking of its own.
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, layer);
  Database db(raw);
  if (rc == SQLITE_OK &&
      (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
       sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK ||
       sqlite3_set_authorizer(db.get(), AllowOwnStatementsOnly, nullptr) != SQLITE_OK)) {
    rc = SQLITE_ERROR;
  }
  if (rc != SQLITE_OK) {
    rc = db ? sqlite3_extended_errcode(db.get()) : rc;
    // A file this user may not open: the engine's words name no cause.
    if ((rc & 0xFF) == SQLITE_CANTOPEN && db &&
        IsPermissionError(platform::ErrorOfSystemCode(sqlite3_system_errno(db.get())))) {
      *status = Status(StatusCode::kUnusable, PermissionDeniedReason(path));
    } else {
      *status = Failure(db.get(), rc, path, kCannotOpen);
    }
    return false;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_handler(db.get(), WaitForLock, wait);
  *out = std::move(db);
  return true;
}

// A URI that opens `path` as a file nothing can change meanwhile.
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?immutable=1";
}

// Looks the store file up. kMissing: no store yet.
FileState LookUpStoreFile(const std::string& path, Status* status) {
  if (std::string refusal; !platform::MayFollowLink(path.c_str(), &refusal)) {
    *status = Status(StatusCode::kUnusable, refusal);
    return FileState::kFailed;
  }
  switch (platform::QueryPathKind(path.c_str(), true)) {
    case platform::PathKind::kMissing:
      return FileState::kMissing;
    case platform::PathKind::kRegular:
      return FileState::kReady;
    case platform::PathKind::kFailed:
      *status = PlatformFailure(path, kCannotOpen);
      return FileState::kFailed;
    default:
      *status = Status(StatusCode::kUnusable, StoreReason(path, kCannotOpen, kNotRegular));
      return FileState::kFailed;
  }
}

// Makes a writing connection keep the log's companion files when it closes
// (a reader that may not create them can still read), keep the log small,
// and make every commit durable.
bool SetUpWriter(sqlite3* db, const std::string& path, Status* status) {
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  for (const char* pragma : {kFullSyncPragma, kLogSizeLimitPragma, kWriterCachePragma,
                             kCheckpointPagesPragma}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      *status = LastFailure(db, path, kCannotOpen);
      return false;
    }
  }
  return true;
}

// Builds a new store under a temporary name beside `path` and links it into
// place: the loser of a creation race uses the winner's store.
bool CreateStoreFile(const std::string& path, Status* status) {
  std::string temporary;
  {
    platform::File file = platform::CreateTemporaryFileBeside(path.c_str(), &temporary);
    if (!file.IsOpen()) {
      *status = PlatformFailure(path, kCannotCreate);
      return false;
    }
    // Made by root in the server's directory, the store is the server's.
    std::string::size_type separator = path.rfind(platform::kPathSeparator);
    std::string directory =
        separator == std::string::npos ? "." : path.substr(0, separator + 1);
    platform::GiveToDirectoryOwner(file, directory.c_str());
    file.Close();
  }
  bool built = false;
  {
    LockWait wait;
    Database db;
    if (OpenConnection(temporary, path, SQLITE_OPEN_READWRITE, &wait, &db, status)) {
      if (sqlite3_exec(db.get(), SetupSql().c_str(), nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
        built = true;
      } else {
        *status = LastFailure(db.get(), path, kCannotCreate);
      }
    }
  }  // closing checkpoints the new store into its file
  if (built) {
    switch (platform::LinkNewName(temporary.c_str(), path.c_str())) {
      case platform::LinkResult::kLinked:
      case platform::LinkResult::kNameTaken:
        break;
      case platform::LinkResult::kFailed:
        *status = PlatformFailure(path, kCannotCreate);
        built = false;
        break;
    }
  }
  platform::RemoveFile(temporary.c_str());
  return built;
}

// True when this user may write the log files that exist beside the store
// at `path`; otherwise `status` names the first that it may not write. The
// engine would fall back to reading such a file and fail later for a reason
// that names none.
bool MayWriteCompanionFiles(const std::string& path, Status* status) {
  for (const char* suffix : {kWalSuffix, kSharedMemorySuffix}) {
    const std::string companion = path + suffix;
    if (platform::QueryPathKind(companion.c_str(), false) == platform::PathKind::kMissing) {
      continue;
    }
    if (!platform::MayWriteFile(companion.c_str())) {
      *status = Status(StatusCode::kUnusable,
                       StoreReason(path, kCannotWrite,
                                   FileNameOf(companion) + ": " + platform::LastErrorText()));
      return false;
    }
  }
  return true;
}

// Whether this user may create files in the directory of the file `path`;
// LastError() says why not.
bool MayCreateBeside(const std::string& path) {
  std::string::size_type separator = path.rfind(platform::kPathSeparator);
  std::string directory =
      separator == std::string::npos ? "." : path.substr(0, separator + 1);
  return platform::MayCreateFileIn(directory.c_str());
}

}  // namespace

Status CheckWritable(const std::string& path, bool create, const OpenOptions& options) {
  Status status;
  switch (LookUpStoreFile(path, &status)) {
    case FileState::kFailed:
      return status;
    case FileState::kMissing:
      // CreateStoreFile's first step, the one that meets the directory's
      // access rules, without making the store.
      if (!create || MayCreateBeside(path)) return Status::Ok();
      return PlatformFailure(path, kCannotCreate);
    default:
      break;
  }
  // Opening reads the store, and reading makes its missing log files: only
  // the store's owner (or root) has a look make them, as readers do.
  // Another user who may write the store and create files beside it would
  // get through. A journal that a writer left is rolled back by any
  // connection that may write the store: a look opens none then, and leaves
  // the journal to the reads that follow, which name it. Without a
  // connection, a log file that exists and that this user may not write
  // stops the look as it stops the import (OpenForWriting asks the same).
  if ((platform::PathExists((path + kJournalSuffix).c_str()) ||
       (!platform::IsOwnerOrAdministrator(path.c_str()) &&
        !(platform::PathExists((path + kWalSuffix).c_str()) &&
          platform::PathExists((path + kSharedMemorySuffix).c_str())))) &&
      platform::MayWriteFile(path.c_str()) && MayCreateBeside(path)) {
    MayWriteCompanionFiles(path, &status);
    return status;
  }
  // An empty database file (kMissing here) is made a store in place. The
  // probe opens the store as the import does, its log files' write access
  // included, and removes nothing.
  LockWait wait{options.busy_wait_ms};
  Database probe;
  OpenForWriting(path, false, &wait, &probe, &status, true);
  return status;
}

FileState OpenForReading(const std::string& path, LockWait* wait, Database* out,
                         Status* status) {
  out->reset();
  FileState state = LookUpStoreFile(path, status);
  if (state != FileState::kReady) return state;
  Database db;
  // The store's owner and root may have the engine make the log's files.
  bool may_create = platform::IsOwnerOrAdministrator(path.c_str());
  if (!may_create && !(platform::PathExists((path + kWalSuffix).c_str()) &&
                       platform::PathExists((path + kSharedMemorySuffix).c_str()))) {
    if (!platform::IsOnReadOnlyFileSystem(path.c_str())) {
      *status = Status(StatusCode::kUnusable, StoreReason(path, kCannotRead, kLogFilesMissing));
      return FileState::kFailed;
    }
  }
  state = OpenConnection(path, path, SQLITE_OPEN_READONLY, wait, &db, status)
              ? CheckDatabase(db.get(), path, status)
              : FileState::kFailed;
  if (state == FileState::kFailed && platform::IsOnReadOnlyFileSystem(path.c_str())) {
    // Nothing can change the store there: it is read as it stands, without
    // the log's files.
    db.reset();
    state = OpenConnection(ImmutableUri(path), path,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, wait, &db, status)
                ? CheckDatabase(db.get(), path, status)
                : FileState::kFailed;
  }
  if (state == FileState::kReady) state = CheckTextEncoding(db.get(), path, state, status);
  if (state == FileState::kFailed) return state;
  if (state == FileState::kUnset) return FileState::kMissing;  // no users yet
  *out = std::move(db);
  return FileState::kReady;
}

bool OpenExistingForReading(const std::string& path, LockWait* wait, Database* out,
                            Status* status, bool* exists) {
  *exists = false;
  switch (OpenForReading(path, wait, out, status)) {
    case FileState::kReady:
      *exists = true;
      return true;
    case FileState::kMissing:
      *status = Status::Ok();
      return false;
    default:
      *exists = true;
      return false;
  }
}

FileState OpenCopyForReading(const std::string& file, LockWait* wait, Database* out,
                             Status* status) {
  return OpenCopyForReading(file, file, wait, out, status);
}

FileState OpenCopyForReading(const std::string& file, const std::string& label,
                             LockWait* wait, Database* out, Status* status) {
  out->reset();
  Database db;
  if (!OpenConnection(ImmutableUri(file), label, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, wait,
                      &db, status)) {
    return FileState::kFailed;
  }
  FileState state = CheckDatabase(db.get(), label, status);
  if (state == FileState::kReady) *out = std::move(db);
  return state;
}

FileState OpenForWriting(const std::string& path, bool create, LockWait* wait,
                         Database* out, Status* status, bool probe, std::string* damage) {
  out->reset();
  if (damage != nullptr) damage->clear();
  FileState state = LookUpStoreFile(path, status);
  if (state == FileState::kFailed) return state;
  if (state == FileState::kMissing && !create) return state;
  if (!probe) platform::RemoveStaleTemporaryFiles(path.c_str());
  if (state == FileState::kMissing && !CreateStoreFile(path, status)) {
    return FileState::kFailed;
  }
  Database db;
  if (!OpenConnection(path, path, SQLITE_OPEN_READWRITE, wait, &db, status, probe)) {
    return FileState::kFailed;
  }
  if (probe) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // The engine falls back to reading a file it may not write.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    *status = Status(StatusCode::kUnusable, StoreReason(path, kCannotWrite, kStoreReadOnly));
    return FileState::kFailed;
  }
  if (!MayWriteCompanionFiles(path, status)) return FileState::kFailed;
  std::string missing;
  // The engine's words for damage met by the statements from here on.
  auto damaged = [&] {
    const int rc = sqlite3_extended_errcode(db.get());
    if (damage != nullptr) {
      if (!missing.empty()) {
        *damage = missing;
      } else if (IsDamageCode(rc)) {
        *damage = sqlite3_errmsg(db.get());
      }
    }
    // A damaged store's files are left as they are: closing checkpoints
    // nothing into them.
    if (!missing.empty() || IsDamageCode(rc)) {
      sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    return FileState::kFailed;
  };
  state = CheckDatabase(db.get(), path, status, &missing);
  // A database with no content yet keeps its encoding in a new store too.
  if (state != FileState::kFailed) state = CheckTextEncoding(db.get(), path, state, status);
  if (state == FileState::kFailed) return damaged();
  if (!SetUpWriter(db.get(), path, status)) return damaged();
  if (state == FileState::kUnset) {
    if (!create) return FileState::kMissing;
    if (sqlite3_exec(db.get(), SetupSql().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      int rc = sqlite3_extended_errcode(db.get());
      Status failure = Failure(db.get(), rc, path, kCannotCreate);
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      // Another writer may have made it a store meanwhile.
      if (CheckDatabase(db.get(), path, status) != FileState::kReady) {
        *status = failure;
        return FileState::kFailed;
      }
    }
  }
  *out = std::move(db);
  return FileState::kReady;
}

}  // namespace qira::store::sqlite
