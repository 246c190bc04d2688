/*
** The user-store library: the users of the messaging server and their
** aliases, kept in an embedded database file "QIRAUSERS.DB" in the directory
** of the running program. The store is shared with the running server: every
** call may meet another process that reads or writes at the same time.
**
** Results: nonzero is success or "found", zero is failure or "not found".
** When a call fails for a reason other than "not found" (the file is not a
** user store, it cannot be read, it stayed locked, the disk is full),
** QIRALastStatus says which and QIRALastError why. The library writes
** nothing itself.
*/
#ifndef QIRA_VURADED_VURADED_H_
#define QIRA_VURADED_VURADED_H_

#include <stddef.h>
#include <stdint.h>

#include "store/user_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Access mask for QIRAOpenUserFile: generic read. */
#define QIRA_GENERIC_READ 0x80000000u
/* Size of the buffer that QIRAFindAlias fills with the alias's owner. */
#define QIRA_OWNER_SIZE 4096

/* Reserved by the caller while it enumerates the users; opaque to it. */
typedef struct UserFileContext {
  unsigned char opaque[12];
} UserFileContext;

#ifdef __cplusplus
static_assert(sizeof(UserFileContext) == 12, "UserFileContext is 12 bytes");
#else
_Static_assert(sizeof(UserFileContext) == 12, "UserFileContext is 12 bytes");
#endif

/* Opens the user file for enumeration with `access` QIRA_GENERIC_READ.
** Nonzero: open; the enumeration sees one consistent snapshot of the store
** until QIRACloseUserFile, whatever other processes write meanwhile. A store
** that does not exist yet opens as an empty one and is not created. */
int QIRAOpenUserFile(UserFileContext* context, uint32_t access);

/* Copies the user at `index` (0, 1, 2, ... in phone-number order) into
** `record`. Nonzero: copied; zero: no more users. Asking for index i + 1
** right after index i costs O(1); any other index also works. */
int QIRAGetUserRecord(UserFileContext* context, uint32_t index,
                      UserRecord* record);

/* Counts the users of the enumeration's snapshot into `count`. Nonzero:
** counted. Walks the whole store: for progress shown to a person. */
int QIRACountUsers(UserFileContext* context, uint32_t* count);

/* Ends an enumeration that QIRAOpenUserFile opened. */
void QIRACloseUserFile(UserFileContext* context);

/* Looks up a user by phone number (case-insensitive). Nonzero: found, and
** the stored record is copied into `record`. */
int QIRAFindUserRecord(const char* phone, UserRecord* record);

/* Looks up an alias (case-insensitive). Nonzero: found, and `owner`
** (QIRA_OWNER_SIZE bytes) receives the owning phone number, NUL-terminated. */
int QIRAFindAlias(const char* alias, char* owner);

/* Stores `record` as a new user or in place of the whole record of that
** phone number. Zero when a text field is not NUL-terminated within its 51
** bytes, or the store cannot be written. Creates the store file when it does
** not exist yet. */
int QIRAAddUser(const UserRecord* record);

/* Links `alias` to `phone`; an alias linked to another user is relinked.
** An empty alias, or a text over 50 characters, links nothing. */
void QIRAAddAlias(const char* alias, const char* phone);

/* Removes the user named by record->phone. Nonzero: removed; zero: no such
** user, or the store cannot be written. The user's alias is not touched. */
int QIRADeleteUser(const UserRecord* record);

/* Removes an alias. An empty or unknown alias does nothing. */
void QIRADeleteAlias(const char* alias);

/* Starts a write transaction around the calls that follow, and takes the
** write lock now, waiting for other writers. Zero when the lock cannot be
** had or a transaction is already open. When no store file exists yet, the
** transaction starts at its first write, so a transaction that writes
** nothing creates no file. */
int QIRABeginTransaction(void);

/* Makes every change since QIRABeginTransaction durable. Zero, with none of
** them stored, when the commit fails or any call inside the transaction
** failed for a reason other than "not found". */
int QIRACommitTransaction(void);

/* Tells whether this process could write the store now, found without
** writing anything, creating any file or taking the write lock: as the
** start of a write transaction would find the store (`create` zero: a
** missing store passes, as it is made at the first write), or as its first
** write would (`create` nonzero: a missing store passes when it could be
** made). Nonzero: it could. Zero: QIRALastStatus and QIRALastError say what
** that call would have said. A lock that another writer holds is not seen. */
int QIRACheckWriteAccess(int create);

/* Drops every change since QIRABeginTransaction. */
void QIRARollbackTransaction(void);

/* Marks a point inside the open transaction that QIRARollbackToSavepoint
** can go back to, so one part of a transaction can be dropped alone. One
** savepoint at a time. Zero outside a transaction or when the store fails. */
int QIRASavepoint(void);

/* Keeps the changes since QIRASavepoint in the transaction and ends the
** savepoint. Zero when the store failed. */
int QIRAReleaseSavepoint(void);

/* Drops the changes since QIRASavepoint and ends the savepoint; a write
** that was refused after it no longer fails the transaction. Zero when the
** transaction itself is lost: a failure such as a full disk, an I/O error
** or a lock not had rolls back the whole transaction. */
int QIRARollbackToSavepoint(void);

/* Nonzero while a transaction is open and its changes can still be
** committed: zero after a failure that lost it (see above). */
int QIRATransactionIsOpen(void);

/* Status of the last call, as QIRALastStatus gives it. Only a call that
** failed for a reason other than "not found" sets anything but QIRA_OK. */
#define QIRA_OK 0        /* succeeded, or found nothing */
#define QIRA_BUSY 1      /* the store stayed locked past the wait; nothing stored */
#define QIRA_FULL 2      /* the disk is full; nothing stored */
#define QIRA_IOERR 3     /* an I/O error while reading or writing the store */
#define QIRA_CORRUPT 4   /* the store is damaged */
#define QIRA_UNUSABLE 5  /* the store cannot be opened or used: not a user
                         ** store, an unknown version, no access, no program
                         ** directory */
#define QIRA_REFUSED 6   /* this call's own write was refused; the store is sound */
#define QIRA_UNKNOWN 7   /* a commit failed after it may have been stored */
#define QIRA_NOT_CREATED 8  /* a file this call was to create could not be
                            ** created; nothing was written */

/* The status of the most recent call of this library. */
int QIRALastStatus(void);

/* Why the most recent failing call failed, as one line without its line
** end: "user store <path>: <what>: <reason>". Empty when no call failed.
** The library writes nothing itself; callers show this text. */
const char* QIRALastError(void);

/* How an enumeration went: QIRA_OK while it runs and after it reached the
** last user; a failure status when QIRAGetUserRecord returned zero because
** the store could not be read, not because the users ended. */
int QIRAUserFileStatus(UserFileContext* context);

/* The path of the store file in use: "QIRAUSERS.DB" in the program's
** directory, or the file QIRAUseStoreFile chose; for a PostgreSQL store,
** the QIRAUSERS.CONF that names it. Empty when the program's directory is
** unknown. */
const char* QIRAStoreFilePath(void);

/* Sets how long a call waits for another process's lock before it fails
** with QIRA_BUSY (30000 milliseconds unless set). For tests. */
void QIRASetBusyTimeout(int milliseconds);

/* Checkpoints the store's log into the store and cuts the log back, waiting
** only a moment for readers (the server's writes wait meanwhile), and only
** a moment for the store's lock when it must open it. Nonzero when the log
** was emptied. Zero inside a transaction, and at once, without asking the
** store, once a call has waited for the store past the wait (until
** QIRAUseStoreFile): a run stopped by a locked store does not wait again. */
int QIRAShrinkLog(void);

/* Copies the whole store, as one consistent snapshot, into the place of
** `destination` (the path of a regular file or of nothing, which is not one
** of the store's files; a link there is replaced, not followed), page for
** page: every user and alias with every byte of its record, the store's
** header and its WAL journal mode, so the copy opens as a store wherever it
** is put. The store is only read, in one read transaction that does not
** hold up writers. The copy is made in a new file beside `destination`,
** "<destination>.new-<process id>-<n>", that this call creates (never
** through a link) with mode 0660 on POSIX; it is synced, put in the place
** of `destination` in one step, and the directory is synced. New files
** that a copy killed before it ended left beside `destination` are removed
** first.
** Nonzero: copied and durable. Zero with QIRALastStatus
** - QIRA_OK: there is no store;
** - QIRA_NOT_CREATED: the new file could not be created (the platform
**   layer's LastError() is the OS's reason);
** - QIRA_REFUSED: the copy could not be written, synced or put in place (a
**   full disk, an I/O error, no access), or a stop signal of the tool
**   (platform::StopRequested) arrived before it was put in place;
** - QIRA_UNKNOWN: the copy is in place, but its directory could not be
**   synced: after a crash, `destination` may be the old file again;
** - any other status: the store could not be read.
** Except with QIRA_UNKNOWN, `destination` is left as it was and the new
** file is removed. */
int QIRABackupStore(const char* destination);

/* Uses the database file at `path` from now on instead of "QIRAUSERS.DB" in
** the program's directory; NULL goes back to that default. Closes the store
** file in use. Zero while a transaction is open. For tools and tests that
** keep a store elsewhere. */
int QIRAUseStoreFile(const char* path);

/* Uses from now on the store that a program in `directory` (a path ending
** in the separator) would use, chosen as beside the program itself: the
** PostgreSQL store that a QIRAUSERS.CONF there names, else the
** "QIRAUSERS.DB" there. NULL goes back to the program's own directory.
** Closes the store in use. Zero while a transaction is open. For tools and
** tests that keep a store elsewhere. */
int QIRAUseStoreDirectory(const char* directory);

#ifdef __cplusplus
}
#endif

#endif /* QIRA_VURADED_VURADED_H_ */
