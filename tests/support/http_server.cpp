/*
 * Answers HTTP requests on loopback with canned responses from one background thread and logs them
 * for the test to inspect. The constructor is already listening when it returns, so a client can
 * connect at once. The thread accepts one connection at a time, reads a request, logs it, looks up
 * its route, replies and closes. The mutex guards the routes, the log and the stall count, which
 * test and server threads share. A stalled response occupies the thread until its client closes or
 * the server shuts down, so later connections wait meanwhile.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillmere::test {

namespace {

// Without a `?`, `find` returns npos and the whole target is kept; `/a?x=1` gives `/a`.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone away into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which is read back below once the socket is bound.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket straight away.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  // The order matters: the flag releases a stalled response, the shutdown wakes a blocked accept,
  // and the descriptor is closed only after the join, so the thread cannot use a reused number.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::route(const std::string& path, Response response) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(response);
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

int HttpServer::stalled_closed() const {
  std::lock_guard lock(mu_);
  return stalled_closed_;
}

bool HttpServer::was_requested(const std::string& path) const {
  std::lock_guard lock(mu_);
  return std::any_of(log_.begin(), log_.end(), [&](const Request& r) { return path_of(r.target) == path; });
}

void HttpServer::serve() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    handle(fd);
    ::close(fd);
  }
}

void HttpServer::handle(int fd) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    // The whole buffer is searched again because the blank line may be split across two reads.
    // Bytes after it already belong to the body.
    header_end = data.find("\r\n\r\n");
  }
  Request req;
  const std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // `line_end` is the break before the next header. For `GET / HTTP/1.1\r\nHost: a` it is 14, so
  // the line starts at 16; no further break is found, and npos ends the loop.
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Lower-casing lets the `content-length` lookup work for any spelling. The `unsigned char`
      // parameter matters because `tolower` is undefined for negative values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
    }
    line_end = next;
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
  req.body = data.substr(header_end + 4);
  // A client that stops early or pauses for five seconds ends the loop, and the request is logged
  // with the body received so far.
  while (req.body.size() < length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  Response resp{404, "not found", "text/plain", {}};
  {
    std::lock_guard lock(mu_);
    // Logged before anything is sent, so a client that has its answer will find its request in the
    // log. The response is copied under the same lock and sent after its release.
    log_.push_back(req);
    if (auto it = routes_.find(path_of(req.target)); it != routes_.end()) resp = it->second;
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  out += "Content-Type: " + resp.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!resp.stall) {
    out += resp.body;
    send_all(fd, out);
    return;
  }
  // The headers have promised the full length, so the client keeps waiting: a 10-byte body
  // announces 10 and sends 5.
  out += resp.body.substr(0, resp.body.size() / 2);
  if (!send_all(fd, out)) return;
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    // The short timeout makes the loop look at `stopping_` about every 50 ms. Further client data
    // is discarded; end of stream or an error counts as the client closing.
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) > 0) continue;
    std::lock_guard lock(mu_);
    ++stalled_closed_;
    return;
  }
}

}  // namespace quillmere::test
