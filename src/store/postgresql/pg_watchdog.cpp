// The watchdog over the blocking calls on the engine's connections.
#include "store/postgresql/pg_watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "store/postgresql/pg_libpq.h"

namespace qira::postgresql {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNoAnswerSeconds[] = "no answer from the server in %s s: the connection was dropped";
constexpr char kNoAnswerMilliseconds[] =
    "no answer from the server in %s ms: the connection was dropped";

// A watched connection.
struct Watched {
  std::chrono::milliseconds deadline{0};
  bool dropped = false;
};

// One armed call: the socket it waits on, known by its identity too, so
// that a descriptor closed inside the call and reused by then is never
// shut down.
struct Armed {
  Clock::time_point until;
  PGconn* connection = nullptr;
  int socket = -1;
  dev_t device = 0;
  ino_t inode = 0;
  bool fired = false;
};

struct Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  std::unordered_map<const PGconn*, Watched> watched;
  std::map<std::uint64_t, Armed> armed;
  std::uint64_t next_token = 1;
  bool running = false;
  // When the thread wakes next by itself: a call armed to end later needs
  // no wake-up (calls come and go far more often than deadlines pass).
  Clock::time_point wakes_at = Clock::time_point::max();
};

// Never destroyed: the watchdog's thread (detached) may still wait on it
// while the process ends.
Watchdog& TheWatchdog() {
  static Watchdog* watchdog = new Watchdog;
  return *watchdog;
}

bool Identify(int socket, dev_t* device, ino_t* inode) {
  struct stat status {};
  if (fstat(socket, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  *device = status.st_dev;
  *inode = status.st_ino;
  return true;
}

// Shuts down the socket of each call past its deadline; sleeps until the
// next deadline or a new call.
void Run(Watchdog& watchdog) {
  std::unique_lock<std::mutex> lock(watchdog.mutex);
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [token, call] : watchdog.armed) {
      if (call.fired) continue;
      if (call.until > now) {
        next = std::min(next, call.until);
        continue;
      }
      call.fired = true;
      dev_t device = 0;
      ino_t inode = 0;
      if (Identify(call.socket, &device, &inode) && device == call.device &&
          inode == call.inode) {
        shutdown(call.socket, SHUT_RDWR);
      }
      auto found = watchdog.watched.find(call.connection);
      if (found != watchdog.watched.end()) found->second.dropped = true;
    }
    watchdog.wakes_at = next;
    if (next == Clock::time_point::max()) {
      watchdog.wake.wait(lock);
    } else {
      watchdog.wake.wait_until(lock, next);
    }
  }
}

}  // namespace

std::chrono::milliseconds ReplyDeadline(std::chrono::milliseconds deadline) {
  const char* value = std::getenv(kReplyDeadlineVariable);
  if (value == nullptr) return deadline;
  char* end = nullptr;
  const long long milliseconds = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || milliseconds <= 0) return deadline;
  return std::chrono::milliseconds(milliseconds);
}

void WatchConnection(PGconn* connection, std::chrono::milliseconds deadline) {
  if (connection == nullptr || deadline.count() <= 0) return;
  Watchdog& watchdog = TheWatchdog();
  std::lock_guard<std::mutex> lock(watchdog.mutex);
  watchdog.watched[connection] = Watched{deadline, false};
}

void ForgetConnection(PGconn* connection) {
  Watchdog& watchdog = TheWatchdog();
  std::lock_guard<std::mutex> lock(watchdog.mutex);
  watchdog.watched.erase(connection);
  // A call still armed on it (its PQfinish) marks nothing once it is freed.
  for (auto& [token, call] : watchdog.armed) {
    if (call.connection == connection) call.connection = nullptr;
  }
}

bool DroppedForNoAnswer(PGconn* connection) {
  Watchdog& watchdog = TheWatchdog();
  std::lock_guard<std::mutex> lock(watchdog.mutex);
  auto found = watchdog.watched.find(connection);
  return found != watchdog.watched.end() && found->second.dropped;
}

std::string NoAnswerText(PGconn* connection) {
  long long milliseconds = 0;
  {
    Watchdog& watchdog = TheWatchdog();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    auto found = watchdog.watched.find(connection);
    if (found != watchdog.watched.end()) milliseconds = found->second.deadline.count();
  }
  std::string text = milliseconds % 1000 == 0 ? kNoAnswerSeconds : kNoAnswerMilliseconds;
  const std::string value =
      std::to_string(milliseconds % 1000 == 0 ? milliseconds / 1000 : milliseconds);
  return text.replace(text.find("%s"), 2, value);
}

WaitOnServer::WaitOnServer(PGconn* connection) {
  if (connection == nullptr) return;
  Watchdog& watchdog = TheWatchdog();
  const int socket = Pq().PQsocket(connection);
  Armed call;
  if (socket < 0 || !Identify(socket, &call.device, &call.inode)) return;
  call.connection = connection;
  call.socket = socket;
  std::lock_guard<std::mutex> lock(watchdog.mutex);
  auto found = watchdog.watched.find(connection);
  if (found == watchdog.watched.end()) return;
  call.until = Clock::now() + found->second.deadline;
  token_ = watchdog.next_token++;
  watchdog.armed.emplace(token_, call);
  if (!watchdog.running) {
    watchdog.running = true;
    // The thread takes no signal: the process's handlers (the tool's stop
    // signals, the messaging server's own) keep running on its threads.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([&watchdog] { Run(watchdog); }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  } else if (call.until < watchdog.wakes_at) {
    watchdog.wakes_at = call.until;
    watchdog.wake.notify_one();
  }
}

WaitOnServer::~WaitOnServer() {
  if (token_ == 0) return;
  Watchdog& watchdog = TheWatchdog();
  std::lock_guard<std::mutex> lock(watchdog.mutex);
  watchdog.armed.erase(token_);
}

}  // namespace qira::postgresql
