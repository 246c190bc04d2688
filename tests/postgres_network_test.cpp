// The PostgreSQL store over a network that fails: through a TCP proxy to
// the throwaway server, a lost connection stops an import with its fatal
// line and names exactly the lines whose outcome is unknown; a connect
// that gets no answer is tried once; a client that hangs inside its
// transaction loses the writers' lock after the idle bound, and the wait
// for the lock names its holder; every connection carries the keepalive
// and send bounds unless its connection string sets its own; a server that
// stops answering (a stuck proxy) is given up after the engine's deadline,
// by the tool and the C interface alike; a true partition (a black-holed
// route in a network namespace of the test's own) stops an import within
// the keepalive and send bounds; the texts of libpq and the server are
// shown without control bytes or the text of a connection string that
// cannot be read.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "postgres_test_support.h"
#include "run/store_fatal_lines.h"
#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_handles.h"
#include "store/postgresql/pg_user_store.h"
#include "store/postgresql/pg_watchdog.h"
#include "tcp_proxy.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::ChoosePostgres;
using testing::RunQiractlIn;
using testing::RunResult;
using testing::TcpProxy;
using testing::TempDir;
using testing::WriteFile;

// The tool's connection through the proxy to `database`.
std::string ThroughProxy(const TcpProxy& proxy, const std::string& database) {
  return "host=127.0.0.1 port=" + std::to_string(proxy.port()) +
         " sslmode=disable gssencmode=disable dbname=" + database;
}

// An import of `lines` new users, numbered from 1.
void WriteImport(const TempDir& dir, int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += "A,5" + std::to_string(1000000 + i) + "\r\n";
  WriteFile(dir.File("users.csv"), text);
}

std::string CountUsers(const std::string& database) {
  return testing::QuerySuperuser("SELECT count(*) FROM users", database);
}

int OkLines(const std::string& out) {
  int count = 0;
  for (std::size_t at = out.find(",OK"); at != std::string::npos; at = out.find(",OK", at + 1)) {
    ++count;
  }
  return count;
}

// A connection lost inside an import's transaction is store trouble: the
// run stops at once with its fatal line and stop line, having stored
// exactly the lines reported OK; it is not made again silently with the
// rest of the batch replayed one line per transaction.
TEST(PostgresNetworkTest, AConnectionLostInATransactionStopsTheImport) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = "qira_net_lost";
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TcpProxy proxy(TcpProxy::ServerSocket());
  ASSERT_NE(proxy.port(), 0);
  TempDir dir;
  ChoosePostgres(dir, ThroughProxy(proxy, database));
  WriteImport(dir, 20000);
  // The lock of the second transaction never reaches the server.
  proxy.ActAt("SELECT pg_catalog.pg_advisory_xact_lock", 2, TcpProxy::Action::kDropBefore);
  RunResult result = RunQiractlIn(dir, {"-import", "users.csv"});
  EXPECT_EQ(result.status, 255) << result.err;
  EXPECT_TRUE(result.out.ends_with(kErrorWritingUserFile)) << result.err;
  EXPECT_NE(result.err.find("and later lines not applied"), std::string::npos) << result.err;
  EXPECT_EQ(CountUsers(database), std::to_string(OkLines(result.out)));
  EXPECT_LT(OkLines(result.out), 20000);
}

// A transaction's opening (BEGIN, its settings, the lock) goes as one
// message: a connection lost anywhere in it, the beginning or the end,
// stores nothing of that transaction, and the import stops; the opening is
// not sent again on a new connection.
TEST(PostgresNetworkTest, AConnectionLostInTheOpeningStoresNothingOfIt) {
  QIRA_REQUIRE_POSTGRES();
  struct Case {
    const char* name;
    const char* statement;
    TcpProxy::Action action;
  };
  const Case cases[] = {
      {"before BEGIN", "BEGIN ISOLATION LEVEL", TcpProxy::Action::kDropBefore},
      {"after BEGIN", "BEGIN ISOLATION LEVEL", TcpProxy::Action::kDropAfter},
      {"after the lock", "SELECT pg_catalog.pg_advisory_xact_lock", TcpProxy::Action::kDropAfter},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database =
        testing::OwnName("qira_net_opening" + std::to_string(++number));
    ASSERT_EQ(testing::CreateDatabase(database), "");
    TcpProxy proxy(TcpProxy::ServerSocket());
    ASSERT_NE(proxy.port(), 0);
    TempDir dir;
    ChoosePostgres(dir, ThroughProxy(proxy, database));
    WriteImport(dir, 20000);
    // The second transaction's opening.
    proxy.ActAt(c.statement, 2, c.action);
    RunResult result = RunQiractlIn(dir, {"-import", "users.csv"});
    EXPECT_EQ(result.status, 255) << result.err;
    EXPECT_TRUE(result.out.ends_with(kErrorWritingUserFile)) << result.err;
    EXPECT_NE(result.err.find("and later lines not applied"), std::string::npos) << result.err;
    EXPECT_EQ(proxy.seen(), 2) << "the opening was sent again";
    const int ok = OkLines(result.out);
    EXPECT_GT(ok, 0);
    EXPECT_LT(ok, 20000);
    EXPECT_EQ(CountUsers(database), std::to_string(ok));
  }
}

// A connection lost at the commit names as maybe applied exactly the lines
// of that transaction: here the first part of the batch, cut by the lock
// time, not the whole batch.
TEST(PostgresNetworkTest, TheMayBeAppliedRangeIsTheTransactions) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = "qira_net_range";
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TcpProxy proxy(TcpProxy::ServerSocket());
  ASSERT_NE(proxy.port(), 0);
  TempDir dir;
  ChoosePostgres(dir, ThroughProxy(proxy, database));
  WriteImport(dir, 10000);
  // Slow round trips: the first part's writes pass the batch's lock time.
  proxy.Delay(std::chrono::milliseconds(150));
  proxy.ActAt("COMMIT", 1, TcpProxy::Action::kDropAfter);
  RunResult result = RunQiractlIn(dir, {"-import", "users.csv"});
  EXPECT_EQ(result.status, 255) << result.err;
  // Where the lock time cuts the first transaction depends on the machine's
  // speed (a part of 5000 lines, or fewer when deciding them is slow): the
  // range named must be exactly the lines the committed transaction held,
  // never the rest of the batch.
  unsigned long long first = 0;
  unsigned long long last = 0;
  const std::size_t at = result.err.find("lines 1 to ");
  ASSERT_NE(at, std::string::npos) << result.err;
  ASSERT_EQ(std::sscanf(result.err.c_str() + at, "lines %llu to %llu may be applied", &first,
                        &last),
            2)
      << result.err;
  EXPECT_LE(last, 5000u) << result.err;
  const std::string users = CountUsers(database);
  EXPECT_TRUE(users == std::to_string(last) || users == "0" || users.empty())
      << users << "\n" << result.err;
}

// A server that accepts the connection and never answers costs one
// connection attempt: the run stops at once with libpq's reason.
TEST(PostgresNetworkTest, AFailedConnectIsTriedOnce) {
  QIRA_REQUIRE_POSTGRES();
  TcpProxy silent(TcpProxy::ServerSocket(), /*silent=*/true);
  ASSERT_NE(silent.port(), 0);
  TempDir dir;
  ChoosePostgres(dir, "host=127.0.0.1 port=" + std::to_string(silent.port()) +
                          " sslmode=disable gssencmode=disable connect_timeout=1");
  WriteImport(dir, 3);
  RunResult result = RunQiractlIn(dir, {"-import", "users.csv"});
  EXPECT_EQ(result.status, 255) << result.err;
  EXPECT_EQ(silent.accepted(), 1) << result.err;
  EXPECT_NE(result.err.find("127.0.0.1"), std::string::npos) << result.err;
}

postgresql::Options ShortBounds(const std::string& conninfo) {
  postgresql::Options options;
  options.conninfo = conninfo;
  options.label = "shared store";
  options.lock_wait = std::chrono::milliseconds(500);
  options.bounds.idle_in_transaction = std::chrono::milliseconds(1500);
  options.bounds.statement = std::chrono::milliseconds(3000);
  return options;
}

// A client that hangs before its commit holds the writers' lock only until
// the idle bound ends its session; meanwhile another writer's wait for the
// lock names the holder.
TEST(PostgresNetworkTest, AHungClientLosesTheWritersLock) {
  QIRA_REQUIRE_POSTGRES();
  const std::string database = "qira_net_hung";
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TcpProxy proxy(TcpProxy::ServerSocket());
  ASSERT_NE(proxy.port(), 0);
  postgresql::PostgresUserStore hung(ShortBounds(ThroughProxy(proxy, database)));
  postgresql::PostgresUserStore other(ShortBounds("dbname=" + database));
  proxy.ActAt("COMMIT", 1, TcpProxy::Action::kWithhold);
  store::Status hung_status;
  std::thread client([&] {
    std::unique_ptr<store::InteractiveTransaction> transaction;
    hung_status = hung.BeginTransaction(&transaction);
    UserRecord record{};
    std::snprintf(record.phone, sizeof(record.phone), "5550001");
    if (hung_status.ok()) hung_status = transaction->PutUser(record);
    if (hung_status.ok()) hung_status = transaction->Commit();
  });
  // The hung client holds the lock: the other waits and is told by whom.
  std::string busy;
  for (int i = 0; i < 100 && busy.empty(); ++i) {
    std::unique_ptr<store::InteractiveTransaction> transaction;
    store::Status status = other.BeginTransaction(&transaction);
    if (!status.ok()) busy = status.reason();
    if (busy.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(busy.find("cannot lock: canceling statement due to lock timeout (held by "
                      "qiractl from "),
            std::string::npos)
      << busy;
  // The idle bound ends the hung session: the lock is free again.
  const auto start = std::chrono::steady_clock::now();
  store::Status free_again;
  do {
    std::unique_ptr<store::InteractiveTransaction> transaction;
    free_again = other.BeginTransaction(&transaction);
  } while (!free_again.ok() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
  EXPECT_TRUE(free_again.ok()) << free_again.reason();
  proxy.DropAll();  // a session the server left open ends here
  client.join();
  EXPECT_FALSE(hung_status.ok());
}

int SocketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof(value);
  if (getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

// Every TCP connection carries the keepalive and send bounds, unless the
// connection string, the environment or a service file sets its own.
TEST(PostgresNetworkTest, ConnectionsCarryTheBoundsUnlessSetElsewhere) {
  QIRA_REQUIRE_POSTGRES();
  TcpProxy proxy(TcpProxy::ServerSocket());
  ASSERT_NE(proxy.port(), 0);
  const std::string base = ThroughProxy(proxy, "postgres");
  struct Case {
    std::string conninfo;
    int idle;
    int interval;
    int count;
    int user_timeout;
  } cases[] = {
      {base, 10, 5, 3, 30000},
      {base + " keepalives_idle=7 tcp_user_timeout=4000", 7, 5, 3, 4000},
  };
  for (const Case& c : cases) {
    postgresql::Options options;
    options.conninfo = c.conninfo;
    postgresql::Connection connection;
    store::Status status = postgresql::ConnectTo(options, &connection);
    ASSERT_TRUE(status.ok()) << status.reason();
    const int fd = PQsocket(connection.get());
    EXPECT_EQ(SocketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << c.conninfo;
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << c.conninfo;
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval) << c.conninfo;
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count) << c.conninfo;
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout) << c.conninfo;
    // The server's side of the session (its keepalives read 0 on the
    // proxy's Unix socket).
    if (PQserverVersion(connection.get()) >= 140000) {
      postgresql::Result check(PQexec(connection.get(), "SHOW client_connection_check_interval"));
      ASSERT_EQ(PQresultStatus(check.get()), PGRES_TUPLES_OK);
      EXPECT_STREQ(PQgetvalue(check.get(), 0, 0), "10s");
    }
  }
  // A service file and the environment keep their word.
  TempDir dir;
  WriteFile(dir.File("services"), "[far]\nkeepalives_idle=8\n");
  const std::string service_file = dir.File("services");
  setenv("PGSERVICEFILE", service_file.c_str(), 1);
  setenv("PGCONNECT_TIMEOUT", "4", 1);
  std::vector<postgresql::ConnectionWord> words =
      postgresql::BoundsToAdd("service=far", postgresql::Bounds());
  unsetenv("PGSERVICEFILE");
  unsetenv("PGCONNECT_TIMEOUT");
  std::vector<std::string> keywords;
  for (const auto& word : words) keywords.push_back(word.keyword);
  EXPECT_EQ(keywords, (std::vector<std::string>{"keepalives_interval", "keepalives_count",
                                                "tcp_user_timeout"}));
}

// The engine's reply deadline, shortened through its test seam for the
// running test (the programs it starts inherit it).
class ShortReplyDeadline {
 public:
  explicit ShortReplyDeadline(std::chrono::milliseconds deadline) {
    setenv(postgresql::kReplyDeadlineVariable, std::to_string(deadline.count()).c_str(), 1);
  }
  ~ShortReplyDeadline() { unsetenv(postgresql::kReplyDeadlineVariable); }
  ShortReplyDeadline(const ShortReplyDeadline&) = delete;
  ShortReplyDeadline& operator=(const ShortReplyDeadline&) = delete;
};

constexpr std::chrono::milliseconds kTestReplyDeadline{2000};
// How a reason names it.
constexpr char kTestNoAnswer[] = "no answer from the server in 2 s: the connection was dropped";
// The lookup of one user by its phone.
constexpr char kFindUserStart[] = "SELECT phone, alias, attr1";
// Far above the test's deadline and what follows it; far below forever.
constexpr std::chrono::seconds kGiveUpAfter{30};

// Runs `call` on a thread of its own. When it has not returned after
// `limit`, the test fails and `unstick` ends its wait (so that the test
// ends). The time it took goes to `took`.
template <typename Call>
auto WithinLimit(Call call, std::chrono::seconds limit, const std::function<void()>& unstick,
                 std::chrono::steady_clock::duration* took) {
  const auto start = std::chrono::steady_clock::now();
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on the server after " << limit.count() << " s";
    unstick();
  }
  auto value = result.get();
  *took = std::chrono::steady_clock::now() - start;
  return value;
}

// A server that stops answering while the connection stays up (a stuck
// proxy or pooler) is given up after the engine's deadline: in the middle
// of a batch, nothing of that transaction is stored; with its COMMIT
// withheld, the outcome is unknown and the stop line names exactly the
// lines of that transaction. Either way every line reported OK is stored.
TEST(PostgresNetworkTest, AServerThatStopsAnsweringIsGivenUpAfterTheDeadline) {
  QIRA_REQUIRE_POSTGRES();
  ShortReplyDeadline deadline(kTestReplyDeadline);
  struct Case {
    const char* name;
    const char* prefix;  // the statement at which the proxy stops forwarding
    int nth;
    bool may_be_applied;
  } cases[] = {
      // The third COPY of new users is in the middle of a transaction.
      {"in the middle of a batch", "COPY", 3, false},
      {"at the second COMMIT", "COMMIT", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = testing::OwnName("qira_net_stuck");
    ASSERT_EQ(testing::CreateDatabase(database), "");
    TcpProxy proxy(TcpProxy::ServerSocket());
    ASSERT_NE(proxy.port(), 0);
    TempDir dir;
    ChoosePostgres(dir, ThroughProxy(proxy, database));
    WriteImport(dir, 30000);
    proxy.ActAt(c.prefix, c.nth, TcpProxy::Action::kStop);
    std::chrono::steady_clock::duration took{};
    RunResult result = WithinLimit([&] { return RunQiractlIn(dir, {"-import", "users.csv"}); },
                                   kGiveUpAfter, [&] { proxy.DropAll(); }, &took);
    EXPECT_EQ(proxy.seen(), c.nth);
    EXPECT_EQ(result.status, 255) << result.err;
    EXPECT_TRUE(result.out.ends_with(kErrorWritingUserFile)) << result.err;
    const int ok = OkLines(result.out);
    EXPECT_GT(ok, 0) << result.err;
    EXPECT_EQ(CountUsers(database), std::to_string(ok));
    if (c.may_be_applied) {
      EXPECT_NE(result.err.find("lines " + std::to_string(ok + 1) + " to "), std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find("may be applied; later lines not applied"), std::string::npos)
          << result.err;
    } else {
      EXPECT_NE(result.err.find(std::string(kTestNoAnswer) + "; nothing of the transaction is stored"),
                std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find("line " + std::to_string(ok + 1) + " and later lines not applied"),
                std::string::npos)
          << result.err;
    }
  }
}

// The C interface, inside the messaging server, gives up on a server that
// stops answering after the same deadline, with a failure of its own.
TEST(PostgresNetworkTest, TheLibraryGivesUpOnAServerThatStopsAnswering) {
  QIRA_REQUIRE_POSTGRES();
  ShortReplyDeadline deadline(kTestReplyDeadline);
  const std::string database = testing::OwnName("qira_net_library");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  TcpProxy proxy(TcpProxy::ServerSocket());
  ASSERT_NE(proxy.port(), 0);
  TempDir dir;
  ChoosePostgres(dir, ThroughProxy(proxy, database));
  ASSERT_TRUE(QIRAUseStoreDirectory((dir.path() + platform::kPathSeparator).c_str()));
  // The second lookup never gets its answer (each call connects anew: a
  // stop before the login is connect_timeout's).
  UserRecord record{};
  std::snprintf(record.phone, sizeof(record.phone), "5550001");
  ASSERT_TRUE(QIRAAddUser(&record)) << QIRALastError();
  proxy.ActAt(kFindUserStart, 2, TcpProxy::Action::kStop);
  EXPECT_TRUE(QIRAFindUserRecord("5550001", &record)) << QIRALastError();
  std::chrono::steady_clock::duration took{};
  const int found = WithinLimit([&] { return QIRAFindUserRecord("5550001", &record); },
                                kGiveUpAfter, [&] { proxy.DropAll(); }, &took);
  EXPECT_FALSE(found);
  EXPECT_NE(QIRALastStatus(), QIRA_OK);
  EXPECT_NE(std::string(QIRALastError()).find(kTestNoAnswer), std::string::npos)
      << QIRALastError();
  EXPECT_GE(took, kTestReplyDeadline);
  EXPECT_EQ(proxy.seen(), 2);
  QIRAUseStoreFile(nullptr);
}

// `ip` is in /usr/sbin, which a PATH outside root's login may lack.
constexpr char kPartitionCommand[] =
    "PATH=$PATH:/usr/sbin:/sbin ip route add blackhole 127.0.0.2/32 table local";
constexpr char kHealCommand[] =
    "PATH=$PATH:/usr/sbin:/sbin ip route del blackhole 127.0.0.2/32 table local";
constexpr char kLoopbackUpCommand[] = "PATH=$PATH:/usr/sbin:/sbin ip link set lo up";

// The running thread, and the threads and processes it starts, in a
// network namespace of their own with the loopback up, until the object
// ends. Needs root (or CAP_SYS_ADMIN) and the `ip` command.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
      error_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (std::system(kLoopbackUpCommand) != 0) error_ = "cannot bring lo up with ip (iproute2)";
  }
  ~PrivateNetwork() {
    if (entered_) setns(original_, CLONE_NEWNET);
    if (original_ >= 0) close(original_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  // Empty when the thread is in its own namespace, lo up; else why not.
  const std::string& error() const { return error_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string error_;
};

constexpr char kPartitionedAddress[] = "127.0.0.2";
// The bounds of a partition with the tool's defaults: sent data
// unacknowledged for tcp_user_timeout (30 s), or an idle wait found dead
// by the keepalives (10 s + 3 x 5 s), and time to report.
constexpr std::chrono::seconds kPartitionBound{40};

// A true partition: the server's address black-holed in the middle of an
// import (packets dropped without a word, as a cut cable or a dead router
// drops them). The tool's default keepalive and send bounds end the wait:
// the run stops with its fatal line and stop line, every line reported OK
// stored and no other unless named as maybe applied.
TEST(PostgresNetworkTest, APartitionStopsTheImportWithinTheBounds) {
  QIRA_REQUIRE_POSTGRES();
  if (geteuid() != 0) {
    if (testing::InContinuousIntegration()) FAIL() << "a network namespace needs root";
    GTEST_SKIP() << "a network namespace needs root";
  }
  const std::string database = testing::OwnName("qira_net_partition");
  ASSERT_EQ(testing::CreateDatabase(database), "");
  PrivateNetwork network;
  if (!network.error().empty()) {
    if (testing::InContinuousIntegration()) FAIL() << network.error();
    GTEST_SKIP() << network.error();
  }
  // The proxy listens inside the namespace and reaches the server's Unix
  // socket, which no network namespace hides.
  TcpProxy proxy(TcpProxy::ServerSocket(), false, kPartitionedAddress);
  ASSERT_NE(proxy.port(), 0);
  TempDir dir;
  ChoosePostgres(dir, std::string("host=") + kPartitionedAddress +
                          " port=" + std::to_string(proxy.port()) +
                          " sslmode=disable gssencmode=disable dbname=" + database);
  WriteImport(dir, 200000);
  proxy.ActAt("COMMIT", 1000000, TcpProxy::Action::kWithhold);  // counts the commits only
  auto run = std::async(std::launch::async, [&] { return RunQiractlIn(dir, {"-import", "users.csv"}); });
  // Partitioned once two batches are in.
  for (int i = 0; i < 6000 && proxy.seen() < 2; ++i) {
    if (run.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  ASSERT_EQ(proxy.seen(), 2);
  ASSERT_EQ(std::system(kPartitionCommand), 0);
  const auto partitioned = std::chrono::steady_clock::now();
  if (run.wait_for(kPartitionBound) != std::future_status::ready) {
    ADD_FAILURE() << "the import still waited " << kPartitionBound.count()
                  << " s after the partition";
    EXPECT_EQ(std::system(kHealCommand), 0);
    proxy.DropAll();
  }
  RunResult result = run.get();
  const auto took = std::chrono::steady_clock::now() - partitioned;
  EXPECT_LT(took, kPartitionBound);
  EXPECT_EQ(result.status, 255) << result.err;
  // Writing; or opening, when the loss was found between transactions and
  // the new connection that the next transaction asked for failed.
  EXPECT_TRUE(result.out.ends_with(kErrorWritingUserFile) ||
              result.out.ends_with(kErrorOpeningUserFile))
      << result.err;
  const int ok = OkLines(result.out);
  EXPECT_GT(ok, 0) << result.err;  // two commits came before the partition
  EXPECT_LT(ok, 200000) << result.err;
  EXPECT_NE(result.err.find("later lines not applied"), std::string::npos) << result.err;
  const std::string users = CountUsers(database);
  if (result.err.find("may be applied") == std::string::npos) {
    EXPECT_EQ(users, std::to_string(ok)) << result.err;
  } else {
    // The partition cut the commit: that transaction's lines are named.
    EXPECT_NE(result.err.find("lines " + std::to_string(ok + 1) + " to "), std::string::npos)
        << result.err;
    EXPECT_GE(std::stoi(users.empty() ? "0" : users), ok) << result.err;
  }
}

// Texts of the server and libpq are shown without control bytes, and a
// connection string that cannot be read is named by its keywords and
// positions, never by its text (a part of a password).
TEST(PostgresNetworkTest, ShownTextsHoldNoControlBytesNorTheConnectionString) {
  EXPECT_EQ(postgresql::ShownText("a\x01" "b\x7f" "c\x1b[31m\nd"), "a?b?c?[31m d");
  struct Case {
    const char* conninfo;
    const char* secret;
  } cases[] = {
      {"password=abc s3cretpart host=x", "s3cretpart"},
      {"password='s3cretpart", "s3cretpart"},
      {"postgresql://u:s3cret%zzpart@host/db", "s3cret"},
      {"postgresql://u:s3cretpart@[::1/db", "s3cretpart"},
      {"s3cretpart=1", "s3cretpart"},
  };
  for (const Case& c : cases) {
    postgresql::ConninfoCheck check = postgresql::CheckConninfo(c.conninfo);
    EXPECT_FALSE(check.valid) << c.conninfo;
    EXPECT_FALSE(check.error.empty()) << c.conninfo;
    EXPECT_EQ(check.error.find(c.secret), std::string::npos) << check.error;
  }
}

}  // namespace
}  // namespace qira
