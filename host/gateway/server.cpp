/*
 * Reads a request body whole under a size cap and an optional deadline, and turns a failed read
 * into a fixed 413, 400 or 408 answer, or else a 500 that carries the error's text.
 */
#include "host/gateway/server.hpp"

#include <boost/json.hpp>

#include "host/http_server/http_server.hpp"

namespace quillmere::host::gateway::server {

boost::asio::awaitable<std::expected<std::string, http_server::BodyError>> read_body_capped(
    http_server::Body& body, std::uint64_t limit, std::optional<std::chrono::milliseconds> deadline) {
  // The body is held by reference across the suspension, so the caller must keep it alive until
  // the await ends.
  if (deadline) body.set_deadline(std::chrono::steady_clock::now() + *deadline);
  co_return co_await body.read(limit);
}

OAuthResponse body_refusal(const http_server::BodyError& error) {
  switch (http_server::body_error_status(error)) {
    case 413: return payload_too_large();
    case 400:
      return json_response(400, R"({"error":"bad_request","message":"the request body is malformed or incomplete"})");
    case 408:
      return json_response(408, R"({"error":"request_timeout","message":"the request body did not arrive in time"})");
    default: break;
  }
  boost::json::object o;
  o["error"] = "internal";
  o["message"] = "Failed to read request body: " + error.message;
  return json_response(500, boost::json::serialize(o));
}

}  // namespace quillmere::host::gateway::server
