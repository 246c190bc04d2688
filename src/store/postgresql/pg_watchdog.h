// The engine's own deadline on every wait on the server. libpq's blocking
// calls wait on the socket without a limit; the keepalives and
// tcp_user_timeout end a wait on a dead peer or a partition, but not on a
// peer that still acknowledges TCP and never answers (a stuck proxy or
// pooler). One watchdog thread per process watches every blocking call on
// a connection (the table of pg_libpq.h arms it around each one): a call
// that has waited longer than its connection's deadline has the
// connection's socket shut down, so libpq reports a lost connection and
// the engine's rules for one apply (before COMMIT was sent nothing is
// stored; after, the outcome is unknown). Nothing is ever cancelled: a
// cancelled wait for a synchronous standby would report a commit as done.
#ifndef QIRA_STORE_POSTGRESQL_PG_WATCHDOG_H_
#define QIRA_STORE_POSTGRESQL_PG_WATCHDOG_H_

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace qira::postgresql {

// The default deadline: above every wait of a correct run (lock_timeout
// 30 s, the write transactions' statement_timeout 300 s, the keepalives
// and tcp_user_timeout that end a wait on a dead peer within 30 s).
inline constexpr std::chrono::milliseconds kReplyDeadline{600000};

// A test seam, not an option: the tests shorten the deadline of every
// connection made afterwards with this variable (milliseconds, > 0).
inline constexpr char kReplyDeadlineVariable[] = "QIRA_TEST_REPLY_DEADLINE_MS";

// `deadline`, or the test seam's value when the variable is set.
std::chrono::milliseconds ReplyDeadline(std::chrono::milliseconds deadline);

// Watches the blocking calls on `connection` from now on, each against
// `deadline`, until ForgetConnection.
void WatchConnection(PGconn* connection, std::chrono::milliseconds deadline);
// Stops watching `connection` (before it is freed).
void ForgetConnection(PGconn* connection);

// True when the watchdog dropped `connection` after a wait of its deadline.
bool DroppedForNoAnswer(PGconn* connection);
// Why the watchdog dropped `connection`: "no answer from the server in
// 600 s: the connection was dropped".
std::string NoAnswerText(PGconn* connection);

// One blocking call on a connection: armed from construction to
// destruction. A connection that is not watched, or has no socket, is not
// armed.
class WaitOnServer {
 public:
  explicit WaitOnServer(PGconn* connection);
  ~WaitOnServer();
  WaitOnServer(const WaitOnServer&) = delete;
  WaitOnServer& operator=(const WaitOnServer&) = delete;

 private:
  std::uint64_t token_ = 0;  // 0: not armed
};

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_WATCHDOG_H_
