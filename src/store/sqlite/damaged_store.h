// A damaged store file set aside, so that a restore can make the store
// anew: only when no other process has the store open (the engine's own
// locks, taken exclusively), and only by moving the files to new names
// beside them, never deleting or writing them.
#ifndef QIRA_STORE_SQLITE_DAMAGED_STORE_H_
#define QIRA_STORE_SQLITE_DAMAGED_STORE_H_

#include <ctime>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/status.h"

namespace qira::store::sqlite {

// What the new name of a damaged store file adds to its name, before the
// time stamp: "QIRAUSERS.DB.damaged-20261218-041500"; "-2", "-3", ...
// follow when that name is taken, and each companion file keeps its own
// suffix after the whole ("QIRAUSERS.DB.damaged-20261218-041500-wal").
inline constexpr char kDamagedInfix[] = ".damaged-";
// The time stamp: the UTC date and time of the move, without ':'.
inline constexpr char kDamagedStampFormat[] = "%04d%02d%02d-%02d%02d%02d";
// What comes before the number of a name taken already.
inline constexpr char kDamagedNumberJoint[] = "-";

// What standard error is told. %s: the store's path, the engine's words
// for the damage, the new name of the store file.
inline constexpr char kDamagedKeptAs[] = "%s: damaged (%s); kept as %s";
// %s: the store's path.
inline constexpr char kDamagedAndOpen[] =
    "%s: damaged, and another process has it open; stop the server, then run "
    "-restore again";

// True when the engine's result code `rc` says that the store file is
// damaged or not a database at all (SQLITE_CORRUPT, SQLITE_NOTADB): never
// a lock, an access right or an I/O error.
bool IsDamageCode(int rc);

// "<year><month><day>-<hour><minute><second>" of `when` in UTC.
std::string DamagedStamp(std::time_t when);

// Sets the damaged store at `path` aside. REQUIRES: no connection of this
// process is open on it (on POSIX its locks are the process's).
// 1. Takes, without waiting, the locks that every connection of the engine
//    honours, exclusively: the store file's lock bytes (a connection in
//    WAL mode holds a shared lock there while it is open) and those of its
//    shared-memory file (-shm), when there is one. `locks` keeps them until
//    it is destroyed: hold it until the store is made anew.
// 2. Moves the store file to "<path>.damaged-<stamp>" (the first number
//    whose names are all free), then each of its companion files that
//    exists to that name followed by its suffix. A move never replaces a
//    file.
// Ok: `note` is "<path>: damaged (<damage>); kept as <new name>". Another
// process holding a lock, or (Windows) the store file open: kBusy,
// "<path>: damaged, and another process has it open; ...", nothing moved.
// A failure to lock or move: the OS's reason; a companion that could not
// be moved puts the files moved back, and nothing is left moved.
Status SetDamagedStoreAside(const std::string& path, const std::string& damage,
                            std::vector<platform::File>* locks, std::string* note);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_DAMAGED_STORE_H_
