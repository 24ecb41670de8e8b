/*
 * Puts the gateway's OAuth routes behind a real HTTP server on a free loopback port, and gives
 * tests a small raw client to call it. The handler copies each request into the gateway's own
 * request type, lets the gateway functions decide, and converts their answer back. One extra
 * route, `/test/bearer`, shows what the token validator makes of a bearer token. The token store
 * is shared between the handler and the listener object, and a thread pool owned by the listener
 * runs the server until `stop`.
 */
#include "tests/support/oauth_listener.hpp"

#include <stdexcept>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "host/gateway/server.hpp"
#include "host/http_server/http_server.hpp"
#include "tests/support/raw_http.hpp"

namespace quillmere::test {

namespace hs = host::http_server;
namespace gw = host::gateway::server;
namespace lo = host::local_oauth;
namespace asio = boost::asio;

namespace {

std::string peer_ip(std::string_view remote) {
  if (remote.starts_with('[')) return std::string(remote.substr(1, remote.find(']') - 1));
  const auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

hs::Reply to_reply(gw::OAuthResponse r) {
  hs::Reply reply;
  reply.status = r.status;
  reply.headers = std::move(r.headers);
  reply.body = std::move(r.body);
  return reply;
}

// The scheme is matched with exact case. A missing header or another scheme gives an empty token,
// which is still passed to the validator.
std::string bearer_of(const hs::Request& req) {
  auto h = req.header("authorization");
  if (!h || !h->starts_with("Bearer ")) return {};
  return std::string(h->substr(7));
}

}  // namespace

struct OAuthListener::Impl {
  asio::thread_pool pool{4};
  std::shared_ptr<hs::Server> http;
  std::string base;
  bool stopped = false;
};

OAuthListener::OAuthListener(Options options) : impl_(std::make_unique<Impl>()) {
  server_ = options.server ? options.server : lo::open_issued_token_store(options.config_dir);
  auto server = server_;
  auto config_dir = options.config_dir;
  auto bucket = options.bucket_check;
  // The handler needs the base URL, but the port is known only after `bind`. Both sides therefore
  // hold this shared string, which is filled in before `start` and only read afterwards.
  auto base = std::make_shared<std::string>();
  hs::Handler handler = [server, config_dir, bucket, base](const hs::Request& req,
                                                           hs::Body& body) -> asio::awaitable<hs::Response> {
    gw::OAuthRequest request{req.method, req.path, req.query, req.headers, std::nullopt};
    // Only a POST has its body read. One that breaks the path's size limit or the deadline is
    // answered here and reaches no route.
    if (req.method == "POST") {
      auto read = co_await gw::read_body_capped(body, gw::sign_in_body_limit(req.path), gw::kSignInBodyDeadline);
      if (!read) co_return to_reply(gw::body_refusal(read.error()));
      request.body = std::move(*read);
    }
    const std::string audience = *base + "/mcp";
    // Validates against the `resource` query parameter when there is one, else this listener's own
    // `/mcp` audience, so a test can try a token on a different resource.
    if (req.path == "/test/bearer" && req.method == "POST") {
      const std::string resource = gw::query_params("?" + req.query).contains("resource")
                                       ? gw::query_params("?" + req.query).at("resource")
                                       : audience;
      auto claims = lo::validate_access_token(*server, bearer_of(req), resource);
      if (!claims) co_return to_reply(gw::unauthorized_response());
      boost::json::object o;
      o["issuer"] = claims->issuer;
      o["identity_id"] = claims->identity_id;
      o["audience"] = claims->audience;
      o["login_assurance"] = claims->login_assurance;
      co_return to_reply(gw::json_response(200, boost::json::serialize(o)));
    }
    gw::OAuthEndpointContext ctx{server, config_dir, audience, *base, peer_ip(req.remote), bucket};
    // Chromium refuses an IP literal as RP id: passkeys use the localhost name.
    ctx.passkey_origin = "http://localhost:" + base->substr(base->rfind(':') + 1);
    // Passkey paths end here whatever the answer. For the rest, an empty result from the router
    // means no route matched and becomes the not-found reply.
    if (req.path.starts_with("/oauth/passkey/")) co_return to_reply(gw::passkey_routes(ctx, request));
    if (auto answer = gw::route_oauth_request(ctx, request)) co_return to_reply(std::move(*answer));
    co_return to_reply(gw::not_found_response());
  };
  hs::Options opts;
  opts.name = "oauth test listener";
  opts.body_limit = gw::kMaxBodyBytes;
  // Port 0 lets the system choose a free port, which is read back below to build the base URL.
  auto bound = hs::Server::bind(impl_->pool.get_executor(), "127.0.0.1", 0, opts, std::move(handler));
  if (!bound) throw std::runtime_error("oauth listener: " + bound.error().message);
  impl_->http = *bound;
  impl_->base = "http://127.0.0.1:" + std::to_string(impl_->http->port());
  *base = impl_->base;
  impl_->http->start();
}

OAuthListener::~OAuthListener() { stop(); }

// The order matters: the server stops first, then the join waits for handlers still running on the
// pool, and only then is the server released. The flag makes a second call, such as the
// destructor's, do nothing. Afterwards `port` gives 0, while `base_url` keeps its old value.
void OAuthListener::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->http->stop();
  impl_->pool.join();
  impl_->http.reset();
}

std::uint16_t OAuthListener::port() const { return impl_->http ? impl_->http->port() : 0; }
std::string OAuthListener::base_url() const { return impl_->base; }

// The lookup is exact and `http_call` stores names in lower case, so ask for "content-type", not
// "Content-Type".
std::string HttpAnswer::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpAnswer http_call(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                     std::string_view content_type, const std::vector<std::pair<std::string, std::string>>& headers) {
  RawClient client(port);
  std::string req;
  // Asking the server to close the connection makes the close mark the end of the response, which
  // is what the wait below relies on, for up to 20 seconds.
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
  if (!content_type.empty()) req.append("Content-Type: ").append(content_type).append("\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  client.send(req);
  client.wait_closed(std::chrono::milliseconds(20000));
  const std::string& raw = client.got();
  HttpAnswer answer;
  const auto head_end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the status code fills bytes 9 to 11, so at least 12 are needed. An
  // incomplete head returns the answer as default-constructed.
  if (head_end == std::string::npos || raw.size() < 12) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  // Starts after the status line. The last header's line end is at `head_end` itself, so every
  // search for `eol` succeeds and the loop then stops.
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps only its last value.
      answer.headers[name] = value;
    }
    pos = eol + 2;
  }
  // The body is taken as received, so a chunked response would keep its chunk framing.
  answer.body = raw.substr(head_end + 4);
  return answer;
}

}  // namespace quillmere::test
