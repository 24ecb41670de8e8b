// The floor of the gateway relay benchmark (bench/gateway_relay.sh): the
// least an HTTP relay in front of a worker can cost. One thread, one
// io_context; each client connection gets its own kept-alive connection to
// the worker, every request read from the client is written to the worker as
// it came (the client sends the worker's own bearer; only Host is set to the
// worker's, which it checks) and the answer is copied back. No
// authentication, routing, header filtering, access log or deadline: what
// remains is the extra hop.
//
//   bench_gateway_floor <listen port (0: a free one)> <worker port>
// Prints "listening <port>" once it accepts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket client, tcp::endpoint worker) {
  const std::string host = "127.0.0.1:" + std::to_string(worker.port());
  tcp::socket upstream(client.get_executor());
  auto [cec] = co_await upstream.async_connect(worker, kTuple);
  if (cec) co_return;
  client.set_option(tcp::no_delay(true));
  upstream.set_option(tcp::no_delay(true));
  beast::flat_buffer from_client, from_worker;
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(client, from_client, req, kTuple);
    if (rec) co_return;
    req.set(http::field::host, host);
    req.keep_alive(true);
    auto [wec, wn] = co_await http::async_write(upstream, req, kTuple);
    if (wec) co_return;
    http::response<http::string_body> res;
    auto [aec, an] = co_await http::async_read(upstream, from_worker, res, kTuple);
    if (aec) co_return;
    res.keep_alive(true);
    auto [bec, bn] = co_await http::async_write(client, res, kTuple);
    if (bec) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, tcp::endpoint worker) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), worker), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen port> <worker port>\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  const auto loopback = asio::ip::address_v4::loopback();
  tcp::acceptor acceptor(io, tcp::endpoint(loopback, static_cast<unsigned short>(std::atoi(argv[1]))));
  const tcp::endpoint worker(loopback, static_cast<unsigned short>(std::atoi(argv[2])));
  std::printf("listening %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(io, accept_loop(acceptor, worker), asio::detached);
  io.run();
  return 0;
}
