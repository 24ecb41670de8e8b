// The stand-alone listener of the app surface (`approval app-serve`).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "host/approval/app_surface.hpp"
#include "host/runtime.hpp"
#include "host/tunnel/propose.hpp"

namespace quillmere::host::approval::app_surface {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ms = mobile_store;

asio::awaitable<std::expected<void, ServeError>> serve(asio::any_io_executor executor, std::string address,
                                                       std::uint16_t port, std::string public_base_url,
                                                       std::string bind_text, fs::path config_dir,
                                                       std::function<void(std::shared_ptr<http_server::Server>)> on_bound) {
  // Opening sweeps the store and may wait on its files: off the I/O threads.
  auto opened = co_await asio::co_spawn(
      blocking_pool().get_executor(),
      [&]() -> asio::awaitable<std::expected<std::shared_ptr<AppSurfaceState>, ServeError>> {
        auto store = ms::open(config_dir);
        if (!store) co_return std::unexpected(ServeError{store.error().text()});
        auto grant_dir = ms::ensure_dir(config_dir);
        if (!grant_dir) co_return std::unexpected(ServeError{grant_dir.error().text()});
        auto state = std::make_shared<AppSurfaceState>();
        state->store = std::move(*store);
        state->grant_dir = std::move(*grant_dir);
        state->config_dir = config_dir;
        // Verdicts on remote write proposals run the proposed call.
        state->remote = tunnel::propose::proposal_store();
        co_return state;
      },
      asio::use_awaitable);
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<const AppSurfaceState> state = std::move(*opened);

  auto options = server_options();
  options.backlog = 128;
  // A peer's failed connection (ECONNABORTED, EPROTO, EPERM, EINTR, ...) is
  // logged and skipped, and a shortage of descriptors or memory (EMFILE,
  // ENFILE, ENOBUFS, ENOMEM) pauses the loop for 100 ms; only an error of the
  // listener itself ends the command.
  options.end_on_accept_failure = true;
  auto server = http_server::Server::bind(
      executor, address, port, options,
      [state](const http_server::Request& request, http_server::Body& body) { return handle(request, body, state); });
  if (!server) co_return std::unexpected(ServeError{server.error().message});
  common::log::info(kLogTarget, "mobile APP surface listening", {{"bind", bind_text}, {"public", public_base_url}});
  if (on_bound) on_bound(*server);
  if (const std::error_code failed = co_await (*server)->run())
    co_return std::unexpected(ServeError{failed.message()});
  co_return std::expected<void, ServeError>{};
}

}  // namespace quillmere::host::approval::app_surface
