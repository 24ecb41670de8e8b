#pragma once
// The OAuth endpoint handlers mounted on the host's HTTP/1.1 server layer at
// 127.0.0.1 (a free port), for tests and the OAuth harness process. Its
// issuer is its own base URL and its audience that base + "/mcp". One
// test-only route, POST /test/bearer, answers 200 with the claims of the
// bearer token for the resource named by its `resource` query parameter (the
// audience by default), 401 otherwise. The passkey routes are mounted under
// "/oauth/passkey/" with the public origin "http://localhost:<port>".
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/gateway/oauth_endpoints.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::test {

class OAuthListener {
 public:
  struct Options {
    std::filesystem::path config_dir;
    // Default: opened on `config_dir` with the real clocks and entropy.
    std::shared_ptr<host::local_oauth::LocalOAuthServer> server;
    // Default: every request allowed.
    host::gateway::server::BucketCheck bucket_check;
  };
  explicit OAuthListener(Options options);  // listening once constructed; throws when it cannot bind
  ~OAuthListener();
  OAuthListener(const OAuthListener&) = delete;
  OAuthListener& operator=(const OAuthListener&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string audience() const { return base_url() + "/mcp"; }
  host::local_oauth::LocalOAuthServer& server() { return *server_; }
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<host::local_oauth::LocalOAuthServer> server_;
};

// One HTTP/1.1 exchange over a fresh connection (closed after the answer).
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; the last value of a repeated name
  std::string body;
  std::string header(const std::string& name) const;
};
HttpAnswer http_call(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
                     std::string_view content_type = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace quillmere::test
