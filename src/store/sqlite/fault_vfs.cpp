// Thin file layers over the engine's default one. Each open file is the
// default layer's file placed right after a small header of ours; every
// method forwards to it, and reads, writes, truncations and syncs first ask
// FaultDue(). The reading layer opens existing logs and journals itself
// (engine_file.h).
#include "store/sqlite/fault_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/file_safety.h"
#include "store/sqlite/engine_file.h"

namespace qira::store::sqlite {
namespace {

constexpr char kVfsName[] = "qira-fault-aware";
constexpr char kReadingVfsName[] = "qira-reading";

struct FaultFile {
  sqlite3_file base;  // our methods
  sqlite3_file* real;  // the default layer's file, right after this header
};

sqlite3_vfs* default_vfs = nullptr;

sqlite3_file* Real(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file)->real;
}

// The engine's code for an injected error at `point`, or SQLITE_OK.
int InjectedError(platform::FaultPoint point, int io_error) {
  int error = platform::FaultDue(point);
  if (error == 0) return SQLITE_OK;
  return error == ENOSPC ? SQLITE_FULL : io_error;
}

int Close(sqlite3_file* file) {
  sqlite3_file* real = Real(file);
  int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  file->pMethods = nullptr;
  return rc;
}
// The engine's code for a due read fault: what the default layer answers
// when the OS fails a read with that error.
int InjectedReadError() {
  switch (platform::FaultDue(platform::FaultPoint::kStoreRead)) {
    case 0:
      return SQLITE_OK;
    case EIO:
    case ENXIO:
    case ERANGE:
      return SQLITE_IOERR_CORRUPTFS;
    default:
      return SQLITE_IOERR_READ;
  }
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  int rc = InjectedReadError();
  if (rc == SQLITE_OK) {
    rc = Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
  }
  // The default layer calls an I/O error on a read a damaged file system,
  // which the engine then reports as a damaged store; it is an I/O error.
  return rc == SQLITE_IOERR_CORRUPTFS ? SQLITE_IOERR_READ : rc;
}
int Write(sqlite3_file* file, const void* buffer, int amount,
          sqlite3_int64 offset) {
  int rc = InjectedError(platform::FaultPoint::kStoreWrite, SQLITE_IOERR_WRITE);
  if (rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  int rc = InjectedError(platform::FaultPoint::kStoreWrite, SQLITE_IOERR_TRUNCATE);
  if (rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) {
  int rc = InjectedError(platform::FaultPoint::kStoreSync, SQLITE_IOERR_FSYNC);
  if (rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xSync(Real(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* argument) {
  return Real(file)->pMethods->xFileControl(Real(file), op, argument);
}
int SectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int page, int size, int extend,
           void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, count, flags);
}
void ShmBarrier(sqlite3_file* file) { Real(file)->pMethods->xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file* file, int delete_flag) {
  return Real(file)->pMethods->xShmUnmap(Real(file), delete_flag);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  const sqlite3_io_methods* methods = Real(file)->pMethods;
  if (methods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return methods->xFetch(Real(file), offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  const sqlite3_io_methods* methods = Real(file)->pMethods;
  if (methods->iVersion < 3) return SQLITE_OK;
  return methods->xUnfetch(Real(file), offset, page);
}

constexpr sqlite3_io_methods kMethods = {
    3,        Close,       Read,     Write,          Truncate,
    Sync,     FileSize,    Lock,     Unlock,         CheckReservedLock,
    FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock,
    ShmBarrier, ShmUnmap,  Fetch,    Unfetch,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
         int* out_flags) {
  auto* ours = reinterpret_cast<FaultFile*>(file);
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->real->pMethods = nullptr;
  file->pMethods = nullptr;
  int rc = default_vfs->xOpen(default_vfs, name, ours->real, flags, out_flags);
  if (ours->real->pMethods != nullptr) file->pMethods = &kMethods;
  return rc;
}

// Opens a log or journal for a reading connection. One that exists is
// opened read-only by this library, never through a link; a missing log
// that the engine asks to create is created by the engine, as a new file
// only. A file made by another process meanwhile is then read as it is.
int OpenLogForReading(sqlite3_vfs* vfs, const char* name, sqlite3_file* file,
                      int flags, int* out_flags) {
  file->pMethods = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::File opened;
    switch (platform::OpenRegularFileNoFollow(name, &opened)) {
      case platform::PathResult::kDone:
        AttachOwnedEngineFile(file, std::move(opened));
        if (out_flags != nullptr) {
          *out_flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
                       SQLITE_OPEN_READONLY;
        }
        return SQLITE_OK;
      case platform::PathResult::kFailed:
        return SQLITE_CANTOPEN;
      case platform::PathResult::kMissing:
        break;
    }
    if ((flags & SQLITE_OPEN_CREATE) == 0) return SQLITE_CANTOPEN;
    if (Open(vfs, name, file, flags | SQLITE_OPEN_EXCLUSIVE, out_flags) == SQLITE_OK) {
      return SQLITE_OK;
    }
  }
  return SQLITE_CANTOPEN;
}

int OpenReading(sqlite3_vfs* vfs, const char* name, sqlite3_file* file,
                int flags, int* out_flags) {
  if (name != nullptr && (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0) {
    return OpenLogForReading(vfs, name, file, flags, out_flags);
  }
  return Open(vfs, name, file, flags, out_flags);
}

sqlite3_vfs vfs;
sqlite3_vfs reading_vfs;

// Registers both layers, once; false when they cannot be.
bool RegisterLayers() {
  static const bool registered = [] {
    default_vfs = sqlite3_vfs_find(nullptr);
    if (default_vfs == nullptr) return false;
    vfs = *default_vfs;
    vfs.zName = kVfsName;
    vfs.szOsFile = std::max(
        static_cast<int>(sizeof(FaultFile)) + default_vfs->szOsFile, EngineFileSize());
    vfs.xOpen = Open;
    vfs.pAppData = nullptr;
    vfs.pNext = nullptr;
    reading_vfs = vfs;
    reading_vfs.zName = kReadingVfsName;
    reading_vfs.xOpen = OpenReading;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK &&
           sqlite3_vfs_register(&reading_vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

}  // namespace

const char* FaultAwareVfsName() { return RegisterLayers() ? kVfsName : nullptr; }

const char* ReadingVfsName() { return RegisterLayers() ? kReadingVfsName : nullptr; }

}  // namespace qira::store::sqlite
