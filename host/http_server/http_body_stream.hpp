#pragma once
// Reading a request body as it arrives, for routes that consume it in a
// stream (a large upload decoded straight into files) rather than hold it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "host/http_server/http_server.hpp"

namespace quillmere::host::http_server {

// Reads `body` under the same limit and deadlines as `Body::read`, handing
// each chunk to `sink` as it comes off the connection instead of keeping
// it; one deadline covers the whole body. Reading stops early, successfully,
// when `sink` returns false, and the rest of the body is left unread. A body
// not read from a connection is read whole and handed over at once.
boost::asio::awaitable<std::expected<void, BodyError>> read_streamed(Body& body, std::optional<std::uint64_t> limit,
                                                                   const std::function<bool(std::string_view)>& sink);

}  // namespace quillmere::host::http_server
