// The floor of the MCP HTTP benchmark: the least an HTTP/1.1 server built on
// the same libraries as the host can do per request. One thread, one
// coroutine per kept-alive connection: it reads each request whole (head and
// body) and answers a POST with a canned JSON-RPC result carrying the
// request's id, with Content-Length, in one write. Any other request gets an
// empty 200. Every answer names a session (`Mcp-Session-Id: floor`), so the
// benchmark's session opening works unchanged.
//
//   bench_mcp_http_floor PORT
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The id's text as sent (a number or a string), "null" when there is none.
std::string_view id_of(std::string_view body) {
  const auto k = body.find("\"id\":");
  if (k == std::string_view::npos) return "null";
  const auto start = k + 5;
  const auto end = body.find_first_of(",}", start);
  return body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

asio::awaitable<void> serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, kTuple);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set("Mcp-Session-Id", "floor");
    if (req.method() == http::verb::post) {
      res.set(http::field::content_type, "application/json");
      std::string body = R"({"jsonrpc":"2.0","id":)";
      body += id_of(req.body());
      body += R"(,"result":{"content":[{"type":"text","text":"hello"}],"isError":false}})";
      res.body() = std::move(body);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  asio::co_spawn(io, listen(acceptor), asio::detached);
  io.run();
}
