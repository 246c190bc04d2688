// Which store the tool uses, chosen once per run from the files beside the
// program: the embedded store QIRAUSERS.DB, or, when QIRAUSERS.CONF is
// there, the PostgreSQL store its connection string names. The file decides
// alone: a PostgreSQL store that cannot be used is store trouble, never a
// reason to use the embedded store instead, which would answer from another
// store.
//
// Whoever can write QIRAUSERS.CONF chooses the store. So a file owned by
// anyone but root or the user running the tool is refused (the program's
// directory lets the server's group create files, and such a file would
// steer root's runs and its passwords), a file that users other than its
// owner may write is refused, and so is one that holds a password while
// others may read it (libpq refuses such a password file). Run as root, a
// link of that name is followed only when root owns it.
#ifndef QIRA_STORE_CHOICE_STORE_CHOICE_H_
#define QIRA_STORE_CHOICE_STORE_CHOICE_H_

#include <cstddef>
#include <string>

#include "store/user_record.h"

namespace qira {

inline constexpr char kStoreConfigFileName[] = "QIRAUSERS.CONF";
// The embedded store's file, beside the program.
inline constexpr char kEmbeddedStoreFileName[] = QIRA_STORE_FILE_NAME;
// The longest connection string file read.
inline constexpr std::size_t kStoreConfigCapacity = 64 * 1024;

// The line on standard error when an embedded store beside the program is
// left alone: its path, then the choosing file's. Shown only when standard
// error is a terminal (a store file kept for the way back is no fault, and
// cron would mail the line at every run).
inline constexpr char kEmbeddedStoreNotUsed[] =
    "user store %s: not used: %s names a PostgreSQL store";
// Why a QIRAUSERS.CONF cannot choose a store.
inline constexpr char kNoPostgresEngine[] = "this build has no PostgreSQL engine";
inline constexpr char kConfigEmpty[] = "the file is empty";
inline constexpr char kConfigTooLong[] = "the file is too long for a connection string";
inline constexpr char kConfigNotRegular[] = "not a regular file";
// The owner's name (or number) follows.
inline constexpr char kConfigForeignOwner[] = "owned by ";
inline constexpr char kConfigWritableByOthers[] =
    "users other than its owner may write it, and so choose the store "
    "(chmod go-w)";
inline constexpr char kConfigPasswordReadable[] =
    "it holds a password that users other than its owner may read "
    "(chmod go-rwx)";
inline constexpr char kConfigInvalid[] = "not a connection string: %s";

enum class StoreEngine {
  kEmbedded,  // no QIRAUSERS.CONF: the embedded store, as always
  kPostgres,  // the PostgreSQL store of `conninfo`
  kUnusable,  // QIRAUSERS.CONF is there but chooses nothing usable: `reason`
};

struct StoreChoice {
  StoreEngine engine = StoreEngine::kEmbedded;
  std::string config_path;  // QIRAUSERS.CONF's path (kPostgres, kUnusable)
  std::string conninfo;     // kPostgres: the connection string, trimmed
  // kUnusable: "user store <QIRAUSERS.CONF's path>: cannot use: <why>".
  std::string reason;
  // kPostgres with a QIRAUSERS.DB beside the program: the line of
  // kEmbeddedStoreNotUsed for standard error; otherwise empty.
  std::string notice;
};

// Chooses the store from the files in `program_directory` (its path ending
// in the separator). Reads QIRAUSERS.CONF only; connects to nothing. A file
// that chooses the PostgreSQL store opens its client library (libpq), which
// no other run loads; a library that cannot be opened makes the choice
// unusable: "libpq.so.5 not found (install libpq5)".
StoreChoice ChooseStore(const std::string& program_directory);

// The engines of this build, as -version names them: "sqlite", or
// "sqlite, postgresql", with " (not loadable: libpq.so.5)" after it when
// the PostgreSQL engine's library cannot be opened on this machine (this
// opens it).
std::string BuildEngines();

}  // namespace qira

#endif  // QIRA_STORE_CHOICE_STORE_CHOICE_H_
