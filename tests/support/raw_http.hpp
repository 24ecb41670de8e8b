#pragma once
// A raw TCP client for HTTP tests: what it sends and reads is exactly what
// travels on the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::test {

using namespace std::chrono_literals;

// A raw TCP client: what it sends and reads is exactly what travels.
class RawClient {
 public:
  // `from`: the loopback address to connect from ("127.0.0.2"), or the
  // system's choice.
  explicit RawClient(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads until `until` appears in what was read, the peer closes, or the time is up.
  std::string read_until(std::string_view until, std::chrono::milliseconds timeout = 3000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (until.empty() || got_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_once(static_cast<int>(left.count()))) break;
    }
    return got_;
  }
  // Reads until the peer closes (or the time is up); true when it closed.
  bool wait_closed(std::chrono::milliseconds timeout = 3000ms) {
    read_until("\x01\x02\x03 never", timeout);
    return closed_;
  }
  // Reads what has already arrived, without waiting; true once the peer has
  // closed.
  bool closed_now() {
    while (!closed_ && read_once(0)) {
    }
    return closed_;
  }
  // Waits up to `timeout_ms` for bytes and appends one read of them; false
  // when none came in time or the peer closed (then `closed_` is set).
  bool read_once(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::string& got() { return got_; }
  void shut() { ::shutdown(fd_, SHUT_RDWR); }
  // Ends the sending side only: the answer can still be read.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  // Drops the connection with a reset rather than an orderly close: the
  // server learns at once that its client is gone.
  void reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};


}  // namespace quillmere::test
