// Engine files over platform files, and the file layer of a backup's copy.
#include "store/sqlite/engine_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file_safety.h"

namespace qira::store::sqlite {
namespace {

// The sector size the engine plans its writes with, as its own layer
// reports for a disk file.
constexpr int kSectorSize = 4096;
constexpr char kVfsNameFormat[] = "qira-handed-%p";

// One open file: the engine's header, then ours.
struct EngineFile {
  sqlite3_file base;
  platform::File* file;   // the file read and written
  platform::File owned;   // the file itself, when the engine file owns it
};

platform::File& FileOf(sqlite3_file* file) {
  return *reinterpret_cast<EngineFile*>(file)->file;
}

// The engine's code for a due fault at `point`, or SQLITE_OK.
int InjectedError(platform::FaultPoint point, int io_error) {
  int error = platform::FaultDue(point);
  if (error == 0) return SQLITE_OK;
  return error == ENOSPC ? SQLITE_FULL : io_error;
}

int Close(sqlite3_file* file) {
  std::destroy_at(reinterpret_cast<EngineFile*>(file));  // closes an owned file
  return SQLITE_OK;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  int rc = InjectedError(platform::FaultPoint::kStoreRead, SQLITE_IOERR_READ);
  if (rc != SQLITE_OK) return rc;
  std::int64_t got = platform::ReadFileAt(FileOf(file), static_cast<std::uint64_t>(offset),
                                          buffer, static_cast<std::size_t>(amount));
  if (got < 0) return SQLITE_IOERR_READ;
  if (got < amount) {
    // The engine requires the rest of a short read to be zeroed.
    std::memset(static_cast<char*>(buffer) + got, 0,
                static_cast<std::size_t>(amount - got));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int Write(sqlite3_file* file, const void* buffer, int amount,
          sqlite3_int64 offset) {
  int rc = InjectedError(platform::FaultPoint::kStoreWrite, SQLITE_IOERR_WRITE);
  if (rc != SQLITE_OK) return rc;
  if (!platform::WriteFileAt(FileOf(file), static_cast<std::uint64_t>(offset), buffer,
                            static_cast<std::size_t>(amount))) {
    return platform::LastError() == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  }
  return SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  int rc = InjectedError(platform::FaultPoint::kStoreWrite, SQLITE_IOERR_TRUNCATE);
  if (rc != SQLITE_OK) return rc;
  // A copy into a new file only grows, and a read-only file is never cut:
  // the engine asks to cut a file only below its size, which never happens.
  return static_cast<sqlite3_int64>(platform::FileSize(FileOf(file))) <= size
             ? SQLITE_OK
             : SQLITE_IOERR_TRUNCATE;
}

int Sync(sqlite3_file* file, int) {
  int rc = InjectedError(platform::FaultPoint::kStoreSync, SQLITE_IOERR_FSYNC);
  if (rc != SQLITE_OK) return rc;
  return platform::SyncFile(FileOf(file)) ? SQLITE_OK : SQLITE_IOERR_FSYNC;
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(platform::FileSize(FileOf(file)));
  return SQLITE_OK;
}

// No locks: the file is this run's own, or only read.
int Lock(sqlite3_file*, int) { return SQLITE_OK; }
int Unlock(sqlite3_file*, int) { return SQLITE_OK; }
int CheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int SectorSize(sqlite3_file*) { return kSectorSize; }
int DeviceCharacteristics(sqlite3_file*) { return 0; }

// Version 1: no shared memory and no memory mapping.
constexpr sqlite3_io_methods kMethods = {
    1,           Close,      Read,   Write, Truncate, Sync, FileSize, Lock, Unlock,
    CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics,
    nullptr,     nullptr,    nullptr, nullptr, nullptr, nullptr,
};

EngineFile* Construct(sqlite3_file* out) {
  auto* file = new (out) EngineFile{};
  file->base.pMethods = &kMethods;
  return file;
}

// Nothing beside the copy exists for its connection: no journal, no log.
int Access(sqlite3_vfs*, const char*, int, int* out) {
  *out = 0;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// The name is taken as given: it names nothing the layer opens.
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (std::strlen(name) >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, std::strlen(name) + 1);
  return SQLITE_OK;
}

}  // namespace

int EngineFileSize() { return static_cast<int>(sizeof(EngineFile)); }

void AttachEngineFile(sqlite3_file* out, platform::File* file) {
  Construct(out)->file = file;
}

void AttachOwnedEngineFile(sqlite3_file* out, platform::File file) {
  EngineFile* engine_file = Construct(out);
  engine_file->owned = std::move(file);
  engine_file->file = &engine_file->owned;
}

HandedFileVfs::HandedFileVfs(platform::File* file) : file_(file) {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return;
  vfs_ = *base;
  // Version 2: the default layer's system calls stay its own.
  vfs_.iVersion = 2;
  vfs_.szOsFile = EngineFileSize();
  std::snprintf(name_, sizeof(name_), kVfsNameFormat, static_cast<void*>(this));
  vfs_.zName = name_;
  vfs_.pAppData = this;
  vfs_.pNext = nullptr;
  vfs_.xOpen = Open;
  vfs_.xDelete = Delete;
  vfs_.xAccess = Access;
  vfs_.xFullPathname = FullPathname;
  registered_ = sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
}

HandedFileVfs::~HandedFileVfs() {
  if (registered_) sqlite3_vfs_unregister(&vfs_);
}

int HandedFileVfs::Open(sqlite3_vfs* vfs, const char*, sqlite3_file* out,
                        int flags, int* out_flags) {
  out->pMethods = nullptr;
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return SQLITE_CANTOPEN;
  AttachEngineFile(out, static_cast<HandedFileVfs*>(vfs->pAppData)->file_);
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

}  // namespace qira::store::sqlite
