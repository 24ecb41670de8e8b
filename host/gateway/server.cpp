#include "host/gateway/server.hpp"

#include "host/http_server/http_server.hpp"

namespace quillmere::host::gateway::server {

boost::asio::awaitable<std::optional<std::string>> read_body_capped(http_server::Body& body) {
  auto read = co_await body.read(kMaxBodyBytes);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

}  // namespace quillmere::host::gateway::server
