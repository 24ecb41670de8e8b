#pragma once
// The gateway's request service: what every route that takes a request body
// shares. Bodies are read whole into memory through one cap, never streamed.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/gateway/oauth_endpoints.hpp"

namespace quillmere::host::http_server {
class Body;
}

namespace quillmere::host::gateway::server {

// The whole request body, read through `kMaxBodyBytes` (a body of exactly
// that size is read). Nothing when it is longer, or when reading fails for
// any other reason (a connection cut before the announced length arrived, a
// read deadline, a body already refused): the caller answers
// `payload_too_large` (413) either way.
boost::asio::awaitable<std::optional<std::string>> read_body_capped(http_server::Body& body);

}  // namespace quillmere::host::gateway::server
