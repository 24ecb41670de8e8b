/*
 * Runs the app-serve listener from option parsing to exit status. The bind text is first checked
 * and turned into a socket address, then a coroutine starts the server on the runtime's worker
 * executor while its own executor waits for Ctrl-C. The two sides share a signal set and an atomic
 * flag, which separates a real interrupt from the cancellation that follows the server's return.
 */
#include "host/approval/cli/approval_cli.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "host/approval/app_surface.hpp"
#include "host/cli_async.hpp"
#include "host/main.hpp"
#include "host/runtime.hpp"

namespace quillmere::host::approval::cli::approval_cli {

namespace asio = boost::asio;

void define_app_serve(CLI::App& serve_cmd, AppServeArgs& args) {
  auto* serve = &serve_cmd;
  // default_str only sets the default shown in help; the effective value is the initialiser in
  // AppServeArgs, so change both together.
  serve->add_option("--port", args.port)->option_text("<PORT>")->default_str("8744");
  serve->add_option("--bind", args.bind,
                    "Bind address (default 127.0.0.1 — expose via MSP reverse-proxy/tunnel)")
      ->option_text("<BIND>")
      ->default_str("127.0.0.1");
  serve->add_option("--public-base-url", args.public_base_url,
                    "Public base URL advertised in future QR tips (not required to listen)")
      ->option_text("<PUBLIC_BASE_URL>");
}

std::optional<std::string> bind_socket_text(const std::string& bind, std::uint16_t port) {
  // Sixteen bytes fit the larger IPv6 address; the IPv4 attempt fills only four.
  unsigned char buf[16];
  if (::inet_pton(AF_INET, bind.c_str(), buf) == 1) return bind + ":" + std::to_string(port);
  if (::inet_pton(AF_INET6, bind.c_str(), buf) == 1) {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, buf, text, sizeof text);
    // The address is rewritten in its short form and bracketed so its colons cannot be confused
    // with the port separator: "0:0:0:0:0:0:0:1" with port 9000 gives "[::1]:9000".
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  // Host names such as "localhost" end here, since inet_pton does no name lookup.
  return std::nullopt;
}

namespace {

// The arguments and strings are taken by value so they live in the coroutine frame after
// run_app_serve returns; `runtime` and `err` are references and must outlive the coroutine.
asio::awaitable<host::cli::Status> app_serve(AppServeArgs args, std::string socket_text, std::string public_base,
                                       std::filesystem::path config_dir, Runtime& runtime, std::ostream& err) {
  auto main_ex = co_await asio::this_coro::executor;
  // Ctrl-C ends the process at once with status 0: connections are not drained.
  auto signals = std::make_shared<asio::signal_set>(main_ex);
  // Shared ownership keeps the flag and signal set alive for the detached waiter, which may resume
  // after this coroutine has finished.
  auto serving = std::make_shared<std::atomic<bool>>(true);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  asio::co_spawn(
      main_ex,
      [signals, serving]() -> asio::awaitable<void> {
        // as_tuple delivers cancellation as a value instead of an exception, so the flag check
        // below decides what happens.
        co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        if (!serving->load()) co_return;
        // _exit skips stream destructors and exit handlers, so buffered output must be flushed
        // first or it would be lost.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::_exit(0);
      },
      asio::detached);

  auto workers = runtime.workers().get_executor();
  auto served = co_await asio::co_spawn(
      workers,
      approval::app_surface::serve(workers, args.bind, args.port, public_base, socket_text, std::move(config_dir)),
      asio::use_awaitable);
  // Clear the flag before cancelling: the waiter wakes on cancellation too, and with the flag
  // still true it would exit with status 0 and hide a failure.
  serving->store(false);
  signals->cancel(ec);
  if (!served) {
    err << "app-serve failed: " << served.error().message << "\n";
    err.flush();
    co_return 1;
  }
  co_return 0;
}

}  // namespace

host::cli::Outcome run_app_serve(const AppServeArgs& a, host::cli::RunEnv& env) {
  main::init_logging();
  auto socket_text = bind_socket_text(a.bind, a.port);
  // Refused before anything is announced or started.
  if (!socket_text) return host::cli::refuse(env, "Invalid --bind " + a.bind + "\n", 2);
  const std::string public_base = a.public_base_url ? *a.public_base_url : "http://" + *socket_text;
  env.err << "Serving mobile APP surface on " << *socket_text << " (public base " << public_base
          << "). Ctrl-C to stop.\n";
  env.err.flush();
  if (!env.runtime()) return host::cli::needs_runtime(env, "approval app-serve");
  return host::cli::awaiting(app_serve(a, *socket_text, public_base, env.config_dir(), *env.runtime(), env.err));
}

}  // namespace quillmere::host::approval::cli::approval_cli
