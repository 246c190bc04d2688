// The walk of the PostgreSQL store: every user of one snapshot in key
// order, streamed by a binary COPY, with the snapshot's aliases, count and
// store check beside it.
#ifndef QIRA_STORE_POSTGRESQL_PG_WALK_H_
#define QIRA_STORE_POSTGRESQL_PG_WALK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_copy.h"
#include "store/postgresql/pg_handles.h"
#include "store/user_record.h"

namespace qira::postgresql {

// Aliases read per round trip by Walk::NextAliases.
inline constexpr int kWalkChunkRows = 1000;

class Store;

// A walk over every user of one snapshot (REPEATABLE READ, READ ONLY, on a
// connection of its own) in the embedded store's key order: phone numbers
// with ASCII letters folded to lower case, then byte by byte. The users
// stream in one binary COPY, a row at a time; Count, NextAliases and Check
// run on a second connection that shares the snapshot, opened when first
// needed. Memory stays that of one row, whatever the store holds.
class Walk {
 public:
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // True while record() holds a user; false at the end and after a failure.
  bool Valid() const { return valid_; }
  // The current user. REQUIRES: Valid().
  const UserRecord& record() const { return record_; }
  // Moves to the next user.
  void Next();
  // Goes back to the first user of the same snapshot.
  void Rewind();
  // OK while the walk goes on and once it ended; a failure when it stopped
  // because the store could not be read.
  const Status& status() const { return status_; }
  // Sets `count` to the number of users in the snapshot; 0 and the
  // failure when it cannot be told (the walk over the users goes on).
  Status Count(std::uint64_t* count);
  // Reads the snapshot's next aliases (at most kWalkChunkRows, in key
  // order) into `chunk`, for a copy of the whole store; an empty chunk once
  // all were read. Independent of the walk over the users.
  Status NextAliases(std::vector<AliasLink>* chunk);
  // True when there is no store yet (the walk is empty).
  bool missing() const { return missing_; }
  // The store check (pg_check.h) in this walk's snapshot, independent of
  // the walk over the users.
  Status Check(const std::function<void(std::string_view)>& report);

 private:
  friend class Store;
  Walk() = default;
  Status Start(const Options& options);
  void StartCopy();
  void FinishCopy(bool end_mark);
  void SkipRestOfCopy();
  Status SideConnection(PGconn** out);
  void Fail(PGconn* connection, const PGresult* result, const char* what);

  Options options_;
  Connection connection_;  // the users' COPY
  Connection side_;        // the same snapshot, for everything else
  std::string snapshot_;   // the snapshot's name, for the side connection
  bool valid_ = false;
  bool copying_ = false;       // the users' COPY has rows or its end to give
  bool header_read_ = false;   // the COPY's header came
  bool trailer_read_ = false;  // the COPY's end mark came
  bool missing_ = false;       // no store yet: no users
  bool aliases_open_ = false;  // the aliases' cursor is declared
  UserRecord record_ = {};
  Status status_;
};

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_WALK_H_
