// `transport gateway serve`: start-up checks, the listener, the accept loop
// and the stop on interrupt.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <iostream>

#include "common/log.hpp"
#include "host/change_watch_loop.hpp"
#include "host/command_hint.hpp"
#include "host/event_loops.hpp"
#include "host/gateway/oauth_abuse.hpp"
#include "host/gateway/server.hpp"
#include "host/gateway/identity_map.hpp"
#include "host/gateway/worker_process.hpp"
#include "host/access_audit/access_log.hpp"
#include "host/gateway/worker_routes.hpp"
#include "host/http_server/http_server.hpp"
#include "host/identity/identity_remote.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/main.hpp"
#include "host/runtime.hpp"
#include "host/tunnel/oidc.hpp"

namespace quillmere::host::gateway::server {

namespace asio = boost::asio;
namespace log = common::log;

namespace {

bool is_unicode_space(std::u32string_view::value_type c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes UTF-8; nothing when the text is not valid UTF-8.
std::optional<std::u32string> decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string trim_unicode(std::string_view s) {
  // Leading and trailing white space, as code points.
  auto cps = decode(s);
  if (!cps) return std::string(s);
  std::size_t b = 0, e = cps->size();
  while (b < e && is_unicode_space((*cps)[b])) ++b;
  while (e > b && is_unicode_space((*cps)[e - 1])) --e;
  // Re-encode by byte offsets: find the byte positions of b and e.
  std::size_t byte = 0, idx = 0, start = 0, end = s.size();
  while (byte < s.size()) {
    if (idx == b) start = byte;
    if (idx == e) {
      end = byte;
      break;
    }
    const unsigned char c = static_cast<unsigned char>(s[byte]);
    byte += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++idx;
  }
  if (b == cps->size()) return {};
  return std::string(s.substr(start, end - start));
}

void refuse(std::string_view message) { log::error(kLogTarget, message); }

// The peer's address without its port ("127.0.0.1:5000" and "::1:5000" alike).
std::string client_ip_of(std::string_view remote) {
  const auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

}  // namespace

http_server::Options server_options() {
  http_server::Options o;
  o.name = "gateway";
  o.log_target = std::string(kLogTarget);
  o.accept_error_message = "gateway accept failed";
  o.head_limit = 16 * 1024;
  o.head_deadline = std::chrono::seconds(30);
  o.idle_deadline = std::chrono::seconds(120);
  o.body_limit = kMaxBodyBytes;
  o.body_deadline = kBodyDeadline;
  // With the usual limit of 1,024 descriptors, the cap leaves room for a
  // relay connection beside each one.
  o.max_connections = kMaxConnections;
  o.max_connections_per_peer = kMaxConnectionsPerPeer;
  // A caller whose bearer was accepted keeps its connection at the cap;
  // idle connections that never presented one make room.
  o.evict_untrusted_at_cap = true;
  return o;
}

bool is_https_issuer(std::string_view text) {
  if (text.size() <= 8 || !text.starts_with("https://")) return false;
  std::string_view authority = text.substr(8);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return false;
  auto cps = decode(authority);
  if (!cps) return false;
  for (char32_t c : *cps)
    if (is_unicode_space(c)) return false;
  return true;
}

BindAddress bind_address(std::uint16_t port, std::optional<std::string_view> env) {
  BindAddress out{"127.0.0.1", port};
  if (!env || !decode(*env)) return out;
  const std::string text = trim_unicode(*env);
  if (text.empty()) return out;
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(text, ec);
  if (!ec) {
    out.address = v4.to_string();
    return out;
  }
  if (text.find('%') == std::string::npos && text.find('[') == std::string::npos) {
    auto v6 = asio::ip::make_address_v6(text, ec);
    if (!ec) out.address = v6.to_string();
  }
  return out;
}

std::string BindAddress::text() const {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

std::shared_ptr<GatewayState> build_route_state(std::filesystem::path config_dir, GatewayConfig config,
                                                std::shared_ptr<GatewayAuthenticator> auth,
                                                std::shared_ptr<local_oauth::LocalOAuthServer> oauth_runtime) {
  auto state = std::make_shared<GatewayState>();
  state->routes = std::make_shared<WorkerRoutes>(config_dir, config);
  state->config_dir = std::move(config_dir);
  state->config = std::move(config);
  state->auth = std::move(auth);
  state->oauth_runtime = std::move(oauth_runtime);
  state->abuse = std::make_shared<oauth_abuse::AbuseLimiter>();
  state->server_end_owner = [](const ConnectionEnds& ends) -> std::optional<unsigned> {
    auto uid = worker_process::loopback_server_uid(ends.remote_ip, ends.remote_port, ends.local_ip, ends.local_port);
    if (!uid) return std::nullopt;
    return static_cast<unsigned>(*uid);
  };
  state->own_uid = ::geteuid();
  state->serves_here = [dir = state->config_dir](std::uint16_t port) {
    return worker_process::listener_serves_config_dir(port, dir);
  };
  return state;
}

asio::awaitable<cli::Status> serve(std::filesystem::path config_dir, Runtime& runtime) {
  // 1-4. The file and its basic settings.
  auto loaded = co_await asio::co_spawn(blocking_pool().get_executor(),
      [&]() -> asio::awaitable<std::expected<GatewayConfig, GatewayConfigError>> { co_return load_gateway_config(config_dir); },
      asio::use_awaitable);
  if (!loaded) {
    refuse("cannot load gateway config: " + loaded.error().text());
    co_return 2;
  }
  GatewayConfig config = std::move(*loaded);
  if (!config.enabled) {
    refuse("gateway is disabled — enable with `" +
           command_in(config_dir, "transport gateway enable --audience <audience> --confirm") +
           "` (or write gateway.toml enabled=true)");
    co_return 2;
  }
  if (config.port == 0) {
    refuse("gateway port is invalid (0)");
    co_return 2;
  }
  if (trim_unicode(config.audience).empty()) {
    refuse("gateway audience must be set before serve (configure gateway.toml or `" +
           command_in(config_dir, "transport gateway enable --audience <audience> --confirm") + "`)");
    co_return 2;
  }

  // 5-6. The authenticator of the auth mode.
  std::shared_ptr<GatewayAuthenticator> auth;
  std::shared_ptr<local_oauth::LocalOAuthServer> oauth_runtime;
  if (config.auth_mode == GatewayAuthMode::Oidc) {
    if (trim_unicode(config.issuer).empty()) {
      refuse("gateway issuer must be set for auth_mode=oidc (configure gateway.toml)");
      co_return 2;
    }
    auto fetcher = tunnel::oidc::build_idp_client();
    if (!fetcher) {
      refuse("cannot build gateway OIDC HTTP client: " + fetcher.error());
      co_return 2;
    }
    auth = std::make_shared<OidcAuthenticator>(
        new_oidc_verifier(config.issuer, config.audience, std::move(*fetcher), tunnel::oidc::system_verifier_clock()));
  } else {
    oauth_runtime = co_await asio::co_spawn(blocking_pool().get_executor(),
        [&]() -> asio::awaitable<std::shared_ptr<local_oauth::LocalOAuthServer>> { co_return local_oauth::open_issued_token_store(config_dir); },
        asio::use_awaitable);
    // A person whose pinned profile or worker row is missing gets them made
    // before a code is issued, so the token is usable on /mcp at once.
    identity::identity_remote::install_ensure_remote_hook(*oauth_runtime);
    log::info(kLogTarget, "gateway auth_mode=local_oauth (built-in OAuth for Claude/Grok; override with oidc for Entra)",
              {{"issuer", config.issuer}});
    auth = std::make_shared<LocalOAuthAuthenticator>(config.audience, oauth_runtime);
  }

  // 7. Every worker row points at loopback.
  for (const auto& row : config.workers) {
    if (auto ok = check_upstream_loopback(row.profile_id, row.upstream); !ok) {
      refuse("gateway config: " + ok.error().text());
      co_return 2;
    }
  }

  // 8. No subject or pinned profile is claimed twice.
  auto map_refusal = co_await asio::co_spawn(blocking_pool().get_executor(),
      [&]() -> asio::awaitable<std::optional<std::string>> {
        auto map = load_identity_map(config_dir);
        if (map) co_return std::nullopt;
        co_return check_identity_map(map.error());
      },
      asio::use_awaitable);
  if (map_refusal) {
    std::string_view rest = *map_refusal;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      log::error(kLogTarget, line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    std::cerr << *map_refusal << "\n" << std::flush;
    co_return 2;
  }

  // 9-10. The listener.
  const char* env = std::getenv("QUILLMERE_GATEWAY_BIND");
  const BindAddress where = bind_address(config.port, env ? std::optional<std::string_view>(env) : std::nullopt);
  auto workers = runtime.workers().get_executor();
  auto state_slot = std::make_shared<std::shared_ptr<GatewayState>>();
  http_server::Options options = server_options();
  // The connections run on a few event loops of one thread each, one per
  // usable processor up to four: a connection keeps the loop it was handed,
  // so its reads, the route, the worker exchange and the answer's write never
  // wait for a wake-up of another thread (work that blocks still goes to the
  // blocking pool).
  EventLoops* loops = EventLoops::start(connection_loop_count());
  // Each loop reads the change watch's queue when it is readable: the
  // files a request consults cost no read while nothing changed.
  for (std::size_t i = 0; i < loops->size(); ++i) change_watch::read_on(loops->executor(i));
  options.connection_executor = [loops, turn = std::make_shared<std::atomic<std::size_t>>(0)] {
    return loops->executor(turn->fetch_add(1, std::memory_order_relaxed) % loops->size());
  };
  auto bound = http_server::Server::bind(
      workers, where.address, where.port, options,
      [state_slot](const http_server::Request& r, http_server::Body& b) -> asio::awaitable<http_server::Response> {
        std::string client_ip = client_ip_of(r.remote);
        std::shared_ptr<GatewayState> state = *state_slot;
        co_return co_await handle_request(std::move(state), std::move(client_ip), r, b);
      });
  if (!bound) {
    loops->stop();
    refuse("cannot bind gateway on " + where.text() + ": " + bound.error().message);
    co_return 2;
  }
  auto listener = std::move(*bound);

  // The workers this serve starts end with it, however it ends.
  worker_process::end_workers_with_this_process();

  // 11. Listening.
  const BindAddress actual{where.address, listener->port()};
  log::info(kLogTarget, "quillmere gateway listening (no tools in-process; bearer required)",
            {{"bound", actual.text()},
             {"workers", static_cast<unsigned long long>(config.workers.size())},
             {"issuer", config.issuer},
             {"auth_mode", config.auth_mode == GatewayAuthMode::Oidc ? "oidc" : "local_oauth"}});

  // The access log: one connection and a batching writer thread for the
  // process's lifetime instead of an open, insert, close and checkpoint per
  // request; it writes what is queued before the serve returns.
  const auto audit_writer = access_audit::BatchedWriter::start(config_dir);

  // 12. The shared state. Requests that arrive meanwhile wait in the backlog:
  // the accept loop starts below.
  *state_slot = build_route_state(config_dir, std::move(config), std::move(auth), std::move(oauth_runtime));
  (*state_slot)->audit_writer = audit_writer;

  // 13. Interrupt only; SIGTERM keeps its default action.
  auto signals = std::make_shared<asio::signal_set>(co_await asio::this_coro::executor);
  boost::system::error_code sig_ec;
  signals->add(SIGINT, sig_ec);
  std::weak_ptr<http_server::Server> weak = listener;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [signals, weak, failed = bool(sig_ec)]() -> asio::awaitable<void> {
        if (!failed) co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        log::info(kLogTarget, "gateway received shutdown signal");
        if (auto l = weak.lock()) l->stop();
      },
      asio::detached);

  // 14. Accept until the interrupt.
  co_await listener->run();

  // 15. Open connections are not waited for: the process ends with them.
  loops->stop();
  auto& main_context = runtime.main_context();
  asio::post(main_context, [&main_context] { main_context.stop(); });
  co_return 0;
}

}  // namespace quillmere::host::gateway::server
