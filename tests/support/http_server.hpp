#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with a free port, for tests that drive
// the fetch helper. It answers GET and POST by path (the query is ignored for
// routing but kept in the request log) from a table the test fills.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::test {

class HttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    std::map<std::string, std::string> headers;
    // Sends the head and half the body, then nothing more until the client
    // goes away (or the server ends): a download that never finishes.
    bool stall = false;
  };
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  HttpServer();  // listens at once
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // Answers requests for `path` (without query); unknown paths get 404.
  void route(const std::string& path, Response response);
  std::vector<Request> requests() const;
  // True when some request's path (without query) equals `path`.
  bool was_requested(const std::string& path) const;
  // Stalled downloads whose client has gone away.
  int stalled_closed() const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Response> routes_;
  std::vector<Request> log_;
  int stalled_closed_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quillmere::test
