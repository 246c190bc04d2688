// Opening the store file, and the creation race.
#include "store/sqlite/open.h"

#include <cctype>
#include <cstdint>
#include <random>

#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "store/sqlite/errors.h"
#include "store/sqlite/fault_vfs.h"

namespace qira::store::sqlite {
namespace {

constexpr char kCannotOpen[] = "cannot open";
constexpr char kCannotRead[] = "cannot read";
constexpr char kCannotWrite[] = "cannot write";
constexpr char kCannotCreate[] = "cannot create";
constexpr char kCannotLock[] = "cannot lock";
constexpr char kNotRegular[] = "not a regular file";
constexpr char kLogFilesMissing[] =
    "its log files (-wal, -shm) are missing, and only the store's owner may "
    "create them";
constexpr char kStoreReadOnly[] = "the store file is read-only for this user";
constexpr char kTemporarySuffix[] = ".new-";
// The log is cut back to this size after a checkpoint empties it.
constexpr char kLogSizeLimitPragma[] = "PRAGMA journal_size_limit=1048576";
// The page cache of a writing connection, sized for bulk imports (KiB).
constexpr char kWriterCachePragma[] = "PRAGMA cache_size=-8192";
// Pages in the log before a commit checkpoints it into the store.
constexpr char kCheckpointPagesPragma[] = "PRAGMA wal_autocheckpoint=10000";
constexpr char kFullSyncPragma[] = "PRAGMA synchronous=FULL";

Status PlatformFailure(const std::string& path, const char* what) {
  return Status(StatusCode::kUnusable,
                StoreReason(path, what, platform::LastErrorText()));
}

// Opens `name` (a path, or a URI with SQLITE_OPEN_URI) with `flags`.
bool OpenConnection(const std::string& name, const std::string& path, int flags,
                    const OpenOptions& options, Database* out, Status* status) {
  sqlite3* raw = nullptr;
  // Each connection is used by one thread at a time: no locking of its own.
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX,
                           FaultAwareVfsName());
  Database db(raw);
  if (rc != SQLITE_OK) {
    rc = db ? sqlite3_extended_errcode(db.get()) : rc;
    *status = Failure(db.get(), rc, path, kCannotOpen);
    return false;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), options.busy_wait_ms);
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
bool CreateStoreFile(const std::string& path, const OpenOptions& options,
                     Status* status) {
  static std::uint64_t sequence = std::random_device{}();
  std::string temporary = path + kTemporarySuffix + std::to_string(++sequence);
  {
    platform::File file = platform::CreateNewFile(temporary.c_str());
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
    Database db;
    if (OpenConnection(temporary, path, SQLITE_OPEN_READWRITE, options, &db, status)) {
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
  // get through.
  if (!platform::IsOwnerOrAdministrator(path.c_str()) &&
      !(platform::PathExists((path + kWalSuffix).c_str()) &&
        platform::PathExists((path + kSharedMemorySuffix).c_str())) &&
      platform::MayWriteFile(path.c_str()) && MayCreateBeside(path)) {
    return Status::Ok();
  }
  // An empty database file (kMissing here) is made a store in place.
  Database probe;
  if (OpenForWriting(path, false, options, &probe, &status, true) == FileState::kFailed) {
    return status;
  }
  // The engine opens a log file this user may not write for reading alone,
  // and then refuses the write lock.
  for (const char* suffix : {kWalSuffix, kSharedMemorySuffix}) {
    std::string log_file = path + suffix;
    if (platform::PathExists(log_file.c_str()) && !platform::MayWriteFile(log_file.c_str())) {
      return Failure(nullptr, SQLITE_READONLY, path, kCannotLock);
    }
  }
  return Status::Ok();
}

FileState OpenForReading(const std::string& path, const OpenOptions& options,
                         Database* out, Status* status) {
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
  state = OpenConnection(path, path, SQLITE_OPEN_READONLY, options, &db, status)
              ? CheckDatabase(db.get(), path, status)
              : FileState::kFailed;
  if (state == FileState::kFailed && platform::IsOnReadOnlyFileSystem(path.c_str())) {
    // Nothing can change the store there: it is read as it stands, without
    // the log's files.
    db.reset();
    state = OpenConnection(ImmutableUri(path), path,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, options, &db, status)
                ? CheckDatabase(db.get(), path, status)
                : FileState::kFailed;
  }
  if (state == FileState::kFailed) return state;
  if (state == FileState::kUnset) return FileState::kMissing;  // no users yet
  *out = std::move(db);
  return FileState::kReady;
}

FileState OpenForWriting(const std::string& path, bool create,
                         const OpenOptions& options, Database* out, Status* status,
                         bool probe) {
  out->reset();
  FileState state = LookUpStoreFile(path, status);
  if (state == FileState::kFailed) return state;
  if (state == FileState::kMissing) {
    if (!create) return state;
    if (!CreateStoreFile(path, options, status)) return FileState::kFailed;
  }
  Database db;
  if (!OpenConnection(path, path, SQLITE_OPEN_READWRITE, options, &db, status)) {
    return FileState::kFailed;
  }
  if (probe) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // The engine falls back to reading a file it may not write.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    *status = Status(StatusCode::kUnusable, StoreReason(path, kCannotWrite, kStoreReadOnly));
    return FileState::kFailed;
  }
  if (!SetUpWriter(db.get(), path, status)) return FileState::kFailed;
  state = CheckDatabase(db.get(), path, status);
  if (state == FileState::kFailed) return state;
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
