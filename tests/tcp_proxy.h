// A TCP proxy for the tests of the PostgreSQL engine over a network: it
// listens on 127.0.0.1 and forwards each connection to the server's Unix
// socket, and can break the way a network or a stuck middlebox does: drop
// every connection, stop forwarding while keeping them open, act on the
// n-th client statement that starts with a given text (drop before or
// after forwarding it, or withhold it and all that follows), delay the
// client's requests, or accept connections and never answer.
#ifndef QIRA_TESTS_TCP_PROXY_H_
#define QIRA_TESTS_TCP_PROXY_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qira::testing {

class TcpProxy {
 public:
  enum class Action {
    kDropBefore,  // close the client's and the server's side; the statement is never sent
    kDropAfter,   // send the statement, then close both sides: its reply never arrives
    kWithhold,    // hold the statement and all that follows; the connections stay open
    kStop,        // hold the statement, then forward nothing more either way (StopForwarding)
  };

  // Forwards to the Unix socket at `server_socket`; with `silent`, accepts
  // connections and never answers. Listens on `listen_on` (an IPv4 address
  // of the loopback).
  explicit TcpProxy(std::string server_socket, bool silent = false,
                    const std::string& listen_on = "127.0.0.1");
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // How many connections it accepted.
  int accepted() const { return accepted_.load(); }

  // Closes every connection now.
  void DropAll();
  // Forwards nothing more either way, the connections left open.
  void StopForwarding();
  // Takes `action` at the `nth` statement (simple query or parse message)
  // whose text starts with `prefix`, counted over every connection.
  void ActAt(const std::string& prefix, int nth, Action action);
  // Holds each client request (a query or a sync) this long.
  void Delay(std::chrono::milliseconds delay);
  // How many statements starting with the prefix of ActAt it has seen.
  int seen() const { return seen_.load(); }

  // The Unix socket of the throwaway server (PGHOST, PGPORT).
  static std::string ServerSocket();

 private:
  struct Rule {
    std::string prefix;
    int nth = 0;
    Action action = Action::kDropBefore;
  };
  void Run();

  std::string server_socket_;
  bool silent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> drop_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> seen_{0};
  std::atomic<long long> delay_ms_{0};
  std::mutex mutex_;
  Rule rule_;
  std::thread thread_;
};

}  // namespace qira::testing

#endif  // QIRA_TESTS_TCP_PROXY_H_
