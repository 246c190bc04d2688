// The file layer under the store's database: the engine's own file layer,
// with each read, write and sync of the database and its log first asking
// the platform's fault-injection seam, so tests can make the store meet a
// failed read, a full disk or a failed sync at a chosen call.
#ifndef QIRA_STORE_SQLITE_FAULT_VFS_H_
#define QIRA_STORE_SQLITE_FAULT_VFS_H_

namespace qira::store::sqlite {

// The name of the file layer to open every database connection with;
// registers it on first use. Null when it cannot be registered (the
// engine's default layer is then used).
const char* FaultAwareVfsName();

// The file layer for connections that only read: that of
// FaultAwareVfsName(), but an existing log or journal is opened read-only
// by this library itself (engine_file.h), so that reading changes no file's
// mode or owner. A missing log is created by the engine, as a new file.
// Null when it cannot be registered.
const char* ReadingVfsName();

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_FAULT_VFS_H_
