// mcp_stub_server: the stdio MCP stack (line transport, era clamp, session,
// request handler) over a stand-in host context, so that the MCP SDK's own
// client can exercise the protocol without plugins. Tools: echo, needs
// (asks for input), progress (reports progress).
#include <unistd.h>

#include <csignal>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "host/mcp/era.hpp"
#include "host/mcp/mcp_session.hpp"
#include "host/mcp/server_handler.hpp"
#include "host/mcp/subscriptions.hpp"
#include "tests/host/mcp/fake_host.hpp"

namespace asio = boost::asio;
namespace qh = quillmere::host;

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  quillmere::common::log::install(std::string("info"));
  asio::thread_pool pool(2);
  auto ex = pool.get_executor();
  auto lines = std::make_shared<qh::mcp::mcp_session::FdLineTransport>(ex, 0, 1);
  auto session = qh::mcp::mcp_session::Session::create(ex, std::make_shared<qh::mcp::era::LegacyEraClamp>(lines));
  auto handler = std::make_shared<qh::mcp::server::HostHandler>(std::make_shared<quillmere::test::FakeHost>(),
                                                           std::make_shared<qh::mcp::subscriptions::SubscriptionRegistry>(ex),
                                                           qh::mcp::server::HandlerSettings{});
  auto end = asio::co_spawn(pool, session->run(handler), asio::use_future).get();
  pool.stop();
  pool.join();
  return end.opened ? 0 : 1;
}
