// The tests' TCP proxy: one thread that polls every socket.
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qira::testing {
namespace {

// The startup packets that a real startup follows (TLS and GSS requests).
constexpr std::uint32_t kTlsRequest = 80877103;
constexpr std::uint32_t kGssRequest = 80877104;

// Reads four bytes at `bytes` as an unsigned network-order integer; memcpy lets them sit at any
// alignment inside the buffered string.
std::uint32_t ReadBigEndian(const char* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof(value));
  return ntohl(value);
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE, and an error or zero return gives up, leaving the rest unsent.
void SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// One proxied connection: the accepted client and its own connection to the server socket; Run
// erases a pair once its client is -1.
struct Pair {
  int client = -1;
  int server = -1;
  std::string from_client;  // bytes not yet a whole message
  bool started = false;     // the startup packet went through
  bool withheld = false;    // nothing more goes to the server
};

// Marks both sides -1, so a second call does nothing and Run erases the pair at the end of its
// pass.
void Close(Pair& pair) {
  if (pair.client >= 0) close(pair.client);
  if (pair.server >= 0) close(pair.server);
  pair.client = pair.server = -1;
}

}  // namespace

// With PGHOST=/run/pg and PGPORT=6000 this gives "/run/pg/.s.PGSQL.6000"; unset,
// "/tmp/.s.PGSQL.5432".
std::string TcpProxy::ServerSocket() {
  const char* host = std::getenv("PGHOST");
  const char* port = std::getenv("PGPORT");
  return std::string(host != nullptr ? host : "/tmp") + "/.s.PGSQL." +
         (port != nullptr ? port : "5432");
}

// Port 0 lets the kernel pick a free port, read back with getsockname; on any failure it returns
// with port_ still 0 and no thread.
TcpProxy::TcpProxy(std::string server_socket, bool silent, const std::string& listen_on)
    : server_socket_(std::move(server_socket)), silent_(silent) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  if (inet_pton(AF_INET, listen_on.c_str(), &address.sin_addr) != 1) return;
  socklen_t size = sizeof(address);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, so Run sees listener_ and port_ already set.
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  // Run notices done_ within one 10 ms poll; the join comes before closing the listener so Run
  // never polls a closed descriptor.
  done_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

void TcpProxy::DropAll() { drop_ = true; }
void TcpProxy::StopForwarding() { stopped_ = true; }
void TcpProxy::Delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }

// Replaces any earlier rule and restarts the count, under the mutex Run holds while matching.
void TcpProxy::ActAt(const std::string& prefix, int nth, Action action) {
  std::lock_guard<std::mutex> lock(mutex_);
  rule_ = Rule{prefix, nth, action};
  seen_ = 0;
}

// Each pass applies DropAll, polls, accepts, then forwards; pairs and silent belong to this thread
// alone.
void TcpProxy::Run() {
  std::vector<Pair> pairs;
  std::vector<int> silent;
  char buffer[65536];
  while (!done_) {
    if (drop_.exchange(false)) {
      for (Pair& pair : pairs) Close(pair);
      pairs.clear();
    }
    // fds[0] is the listener; pair i's client and server sit at 1+2i and 2+2i, the layout the
    // forwarding loop indexes by.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    // Once stopped, only the listener is polled, so bytes wait unread and connections stay open.
    if (!stopped_) {
      for (const Pair& pair : pairs) {
        fds.push_back({pair.client, POLLIN, 0});
        fds.push_back({pair.server, POLLIN, 0});
      }
    }
    // The 10 ms timeout lets the flags take effect without traffic.
    if (poll(fds.data(), fds.size(), 10) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int client = accept(listener_, nullptr, nullptr);
      if (client >= 0) {
        ++accepted_;
        if (silent_) {
          // Kept open but never read or answered until Run ends.
          silent.push_back(client);
        } else {
          Pair pair;
          pair.client = client;
          pair.server = socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          std::strncpy(address.sun_path, server_socket_.c_str(), sizeof(address.sun_path) - 1);
          if (connect(pair.server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            Close(pair);
          } else {
            pairs.push_back(std::move(pair));
          }
        }
      }
    }
    if (stopped_) continue;
    // Pairs accepted in this pass were not polled; the bound stops before them.
    const std::size_t polled = (fds.size() - 1) / 2;
    for (std::size_t i = 0; i < polled && i < pairs.size(); ++i) {
      Pair& pair = pairs[i];
      const pollfd& client = fds[1 + 2 * i];
      const pollfd& server = fds[2 + 2 * i];
      // Server bytes pass straight through; only the client direction is parsed.
      if (server.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = read(pair.server, buffer, sizeof(buffer));
        if (got <= 0) {
          Close(pair);
          continue;
        }
        SendAll(pair.client, buffer, static_cast<std::size_t>(got));
      }
      if (!(client.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(pair.client, buffer, sizeof(buffer));
      if (got <= 0) {
        Close(pair);
        continue;
      }
      pair.from_client.append(buffer, static_cast<std::size_t>(got));
      // Whole messages only: each is looked at before it goes on.
      while (pair.client >= 0) {
        std::string& data = pair.from_client;
        // The startup packet has no type byte, its first four bytes being its whole length; a TLS
        // or GSS request leaves started false, so the startup after it is read the same way.
        if (!pair.started) {
          if (data.size() < 4) break;
          std::uint32_t size = ReadBigEndian(data.data());
          if (data.size() < size) break;
          std::uint32_t code = size >= 8 ? ReadBigEndian(data.data() + 4) : 0;
          pair.started = code != kTlsRequest && code != kGssRequest;
          SendAll(pair.server, data.data(), size);
          data.erase(0, size);
          continue;
        }
        if (data.size() < 5) break;
        // Later messages have a type byte, then a length counting itself but not the type: 'Q'
        // with length 13 spans 14 bytes.
        const std::size_t size = 1 + ReadBigEndian(data.data() + 1);
        if (data.size() < size) break;
        const char type = data[0];
        std::string text;
        if (type == 'Q') text.assign(data.c_str() + 5);
        // A parse message puts a statement name first, so the text starts after that name's zero.
        if (type == 'P') text.assign(data.c_str() + 5 + std::strlen(data.c_str() + 5) + 1);
        bool drop_after = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // seen_ counts matching statements over every pair; the action fires only when it
          // reaches nth.
          if (!text.empty() && !rule_.prefix.empty() && text.starts_with(rule_.prefix) &&
              ++seen_ == rule_.nth) {
            if (rule_.action == Action::kDropBefore) {
              Close(pair);
              break;
            }
            if (rule_.action == Action::kWithhold) pair.withheld = true;
            if (rule_.action == Action::kStop) {
              pair.withheld = true;
              stopped_ = true;
            }
            drop_after = rule_.action == Action::kDropAfter;
          }
        }
        // The sleep blocks the single thread, so every connection waits.
        if ((type == 'Q' || type == 'S') && delay_ms_ > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
        }
        // A withheld pair's messages are still consumed and discarded, not queued.
        if (!pair.withheld) SendAll(pair.server, data.data(), size);
        data.erase(0, size);
        if (drop_after) {
          // Time for the server to read it before its side closes.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          Close(pair);
        }
      }
    }
    // Runs after the fds indexing is done, removing pairs closed this pass.
    std::erase_if(pairs, [](const Pair& pair) { return pair.client < 0; });
  }
  for (Pair& pair : pairs) Close(pair);
  for (int fd : silent) close(fd);
}

}  // namespace qira::testing
