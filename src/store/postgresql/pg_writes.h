// The writes of a write transaction: what each write does, and how a
// batch of them is grouped so that few statements apply it (Store::Apply,
// whose definitions are in pg_writes.cpp: the statements prepared, the
// groups pipelined, the adds sent by binary COPY).
#ifndef QIRA_STORE_POSTGRESQL_PG_WRITES_H_
#define QIRA_STORE_POSTGRESQL_PG_WRITES_H_

#include <cstddef>
#include <span>
#include <vector>

#include "store/user_record.h"

namespace qira::postgresql {

// What a write does; Apply's `changed` tells what it came to.
enum class WriteKind {
  kPutUser,      // store `record`, a new user or in place of the whole record
                 // (whose phone's spelling becomes the record's)
  kInsertUser,   // store `record` as a new user; unchanged when the phone is taken
  kAddUser,      // store `record` as a new user whose phone is known to be
                 // free (a lookup under the lock said so): the fastest write;
                 // a taken phone fails the transaction (refused)
  kPutAlias,     // link `key` (an alias) to `phone`, relinking it if linked
  kInsertAlias,  // link `key` to `phone`; unchanged when the alias is taken
  kAddAlias,     // link `key`, known to be free, to `phone` (as kAddUser)
  kDeleteUser,   // remove the user `key` (a phone number); unchanged when none
  kDeleteAlias,  // remove the alias `key`; unchanged when none
};

// One write of a batch. The texts are NUL-terminated, at most 50 bytes
// (the record's fields within their 51 bytes); they must live until Apply
// returns.
struct Write {
  WriteKind kind = WriteKind::kPutUser;
  const UserRecord* record = nullptr;  // kPutUser, kInsertUser, kAddUser
  const char* key = nullptr;           // the others
  const char* phone = nullptr;         // kPutAlias, kInsertAlias, kAddAlias
};

// Writes of one kind whose keys are distinct (ASCII case folded), applied
// by one statement: indexes into a batch's writes, in order.
struct WriteGroup {
  WriteKind kind;
  std::vector<std::size_t> writes;
};

// Splits `writes` into groups that, run in order, do what the writes do run
// one by one: every write of a key comes in a later group than the writes
// of that key before it (writes of users and of aliases never touch each
// other), and each write joins the earliest group that allows. A batch of
// one kind of write on distinct keys is one group.
std::vector<WriteGroup> GroupWrites(std::span<const Write> writes);

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_WRITES_H_
