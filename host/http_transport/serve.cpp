#include "host/http_transport/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/change_watch_loop.hpp"
#include "host/command_hint.hpp"
#include "host/context/context.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "host/gateway/worker_process.hpp"
#include "host/event_loops.hpp"
#include "host/http_server/http_server.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/http_transport/http_transport_cli.hpp"
#include "host/http_transport/playground.hpp"
#include "host/http_transport/server.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/main.hpp"
#include "host/runtime.hpp"
#include "host/mcp/serve_cli.hpp"
#include "host/mcp/server_handler.hpp"
#include "host/mcp/server_host.hpp"
#include "host/mcp/subscriptions.hpp"

namespace quillmere::host::http_transport::server {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kHostTarget = "quillmere_host";
std::string disabled_text(const std::filesystem::path& config_dir) {
  return "HTTP/SSE transport is disabled. Enable it first: `" +
         quillmere::host::command_in(config_dir, "transport http enable --confirm") + "`.";
}
constexpr std::string_view kNoLocalListener =
    "HTTP/SSE transport refused: the bound profile does not permit a local listener. Set `localhost = true` in the "
    "profile to allow it.";
// `transport http enable` and `token regenerate` make the token of the
// transport's own profile (the one transport.toml names) and of no other, so
// the hint for another profile served with `--profile` says how that one gets
// its token, not a command that would make another's.
std::string no_token_text(const std::filesystem::path& config_dir, const std::string& served,
                          const std::optional<std::string>& transport_profile) {
  if (transport_profile == served)
    return "No HTTP/SSE bearer token is configured. Run `" +
           quillmere::host::command_in(config_dir, "transport http enable --confirm") + "` to generate one.";
  return "No HTTP/SSE bearer token is configured for profile `" + common::escape_for_terminal(served) +
         "`. The transport's commands make the token of the profile transport.toml names" +
         (transport_profile ? " (`" + common::escape_for_terminal(*transport_profile) + "`)" : std::string()) +
         ": to serve this one on its own, set `profile = \"" + common::escape_for_terminal(served) + "\"` in " +
         quillmere::host::shell_word((config_dir / "transport.toml").string()) + " and run `" +
         quillmere::host::command_in(config_dir, "transport http enable --confirm") +
         "`; a gateway worker's token is made by `" +
         quillmere::host::command_in(config_dir, "transport gateway reconcile --confirm") + "`.";
}
constexpr std::string_view kTokenReadFailed = "failed to read the HTTP/SSE bearer token from the keychain";

class ContextTools final : public playground::ToolHost {
 public:
  explicit ContextTools(std::shared_ptr<context::HostContext> ctx) : ctx_(std::move(ctx)) {}

  std::vector<playground::ToolEntry> tool_entries() const override {
    std::vector<playground::ToolEntry> out;
    std::shared_lock lock(ctx_->registry.mu);
    for (const auto& [name, entry] : ctx_->registry.tools) {
      if (!ctx_->tool_allowed(name, entry)) continue;
      playground::ToolEntry t{name,
                              entry.title,
                              entry.description.empty() ? std::nullopt : std::optional<std::string>(entry.description),
                              context::input_schema_or_default(entry.input_schema),
                              entry.risk,
                              std::string(entry.source.label())};
      out.push_back(std::move(t));
    }
    return out;
  }

  std::optional<approval::RiskClass> risk_of(std::string_view tool) const override {
    return ctx_->component_meta(tool);
  }

  asio::awaitable<json::value> call_tool(std::string name, json::object arguments,
                                         std::shared_ptr<plugins::loader::CancelSignal> cancel) override {
    // No progress; the caller's cancellation signal.
    if (!cancel) cancel = std::make_shared<plugins::loader::CancelSignal>();
    context::RequestContext request{nullptr, std::move(cancel)};
    json::object result = co_await context::dispatch_and_record(ctx_, std::move(name), json::value(std::move(arguments)),
                                                                std::move(request));
    co_return json::value(std::move(result));
  }

 private:
  std::shared_ptr<context::HostContext> ctx_;
};

// Stops the telemetry worker on every way out once it was started.
struct TelemetryScope {
  std::optional<main::TelemetryHandle> handle;
  ~TelemetryScope() {
    if (handle) main::stop_telemetry(*handle);
  }
};

// The transport's own settings are at fault: the refusal names them last.
common::log::Field transport_input() {
  return {std::string(mcp::serve_cli::kFailedInputField), std::string(kTransportFile)};
}

void refuse_start(std::string_view detail, std::vector<common::log::Field> fields = {}) {
  common::log::error(kHostTarget, "cannot start HTTP transport: " + std::string(detail), std::move(fields));
}

// A loopback port nothing listens on now, for a hint; 0 when none is found.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The port held by a process of this configuration directory that does not
// serve `profile` there: what holds it, and commands that work as written.
std::string held_by_this_directory_report(const gateway::worker_process::ListenerHolder& holder, std::uint16_t port,
                                          const std::string& profile, const std::filesystem::path& config_dir) {
  const std::string p = std::to_string(port);
  const std::string pid = std::to_string(holder.pid);
  std::string what;
  if (holder.transport_serve && holder.profile) {
    what = "the HTTP/SSE transport of profile `" + common::escape_for_terminal(*holder.profile) + "`";
  } else if (holder.transport_serve) {
    what = "an HTTP/SSE transport whose profile could not be told";
  } else {
    std::string words;
    for (const auto& w : holder.words) words += (words.empty() ? "" : " ") + w;
    what = "`quillmere " + common::escape_for_terminal(words) + "`";
  }
  const std::uint16_t other = free_loopback_port();
  std::string text = "cannot serve profile `" + profile + "` on 127.0.0.1:" + p + ": pid " + pid + " of this " +
                     "configuration directory holds that port, running " + what +
                     (holder.transport_serve ? ". A port serves one profile. " : ". ");
  text += "Serve this profile on a port of its own: `" +
          quillmere::host::command_in(config_dir, "transport http serve --profile " + profile + " --port " +
                                                      (other ? std::to_string(other) : std::string("<free port>"))) +
          "`";
  text += ", or end pid " + pid + " first (`kill " + pid + "`).";
  return text;
}

}  // namespace

std::shared_ptr<playground::ToolHost> context_tools(std::shared_ptr<context::HostContext> context) {
  return std::make_shared<ContextTools>(std::move(context));
}

mcp_service::HandlerFactory handler_factory(std::shared_ptr<context::HostContext> context,
                                            std::shared_ptr<mcp::subscriptions::SubscriptionRegistry> subscriptions) {
  // One view of the context for every session: it holds no state of its own.
  auto host = host::mcp::server::context_host(std::move(context));
  return [host, subscriptions]() -> std::shared_ptr<mcp::mcp_session::RequestHandler> {
    return std::make_shared<host::mcp::server::HostHandler>(
        host, subscriptions, host::mcp::server::HandlerSettings{false, false, mcp::subscriptions::kLiveSubscriptionCap});
  };
}

asio::awaitable<cli::Status> serve(ServeOptions options, std::filesystem::path config_dir, Runtime& runtime) {
  // The configuration with this run's overrides (never written back).
  auto loaded = load_transport_config(config_dir);
  if (!loaded) {
    refuse_start(loaded.error().text(), {transport_input()});
    co_return 2;
  }
  // Whose token the transport's commands make: the profile the file names.
  std::optional<std::string> transport_profile;
  if (auto id = http_transport_cli::resolve_transport_profile(*loaded, config_dir)) transport_profile = *id;
  auto effective = apply_serve_overrides(std::move(*loaded), options.profile, options.port);
  if (!effective) {
    refuse_start(effective.error().text());
    co_return 2;
  }
  const TransportConfig config = std::move(*effective);

  // The profile comes from `--profile` or the file only.
  auto bound = mcp::serve_cli::require_serve_profile(config.profile, config_dir);
  if (!bound) co_return bound.error();
  // Held until this run returns: the directory is in use.
  const auto hold = mcp::serve_cli::hold_config_dir(config_dir);

  auto ctx = context::HostContext::build(config_dir, std::move(*bound), context::system_clock());
  main::print_stdio_banner(ctx->host_version, mcp::serve_cli::demo_data_mode(*ctx), boost::json::object{{"approval", ctx->approval_status()}});
  co_await ctx->reconcile_plugins();

  const bool local_listener = ctx->profile.localhost_on();
  TelemetryScope telemetry;
  if (config.enabled && local_listener) telemetry.handle = main::start_telemetry(config_dir, ctx);

  if (!config.enabled) {
    common::log::error(kHostTarget, disabled_text(config_dir), {transport_input()});
    co_return 2;
  }
  if (!local_listener) {
    common::log::error(kHostTarget, kNoLocalListener,
                       {{"profile", ctx->profile.id},
                        {std::string(mcp::serve_cli::kFailedInputField), "profiles/" + ctx->profile.id + ".toml"}});
    co_return 2;
  }
  secrets::keychain::HttpTransportTokenItem item(token_item_name(ctx->profile.id));
  auto token = item.load();
  if (!token) co_return std::unexpected(common::ChainError{std::string(kTokenReadFailed), {token.error().text()}});
  if (!*token) {
    common::log::error(kHostTarget, no_token_text(config_dir, ctx->profile.id, transport_profile));
    co_return 2;
  }

  // Connections are served on a few event loops of one thread each, one per
  // usable processor up to four: this serve's own loop (which also runs the
  // listener, the MCP sessions' own tasks and the plugin pipes opened by the
  // reconcile above) and loops started here. A connection keeps the loop it
  // was handed for its whole life, so a request is read, dispatched and
  // answered on one thread; a plugin call hands its line to the loop of the
  // plugin's pipes and gets its answer back on its own. The approval
  // ceremonies and blocking file work keep pools of their own.
  auto loop = co_await asio::this_coro::executor;
  const std::size_t loop_count = connection_loop_count();
  EventLoops* more_loops = loop_count > 1 ? EventLoops::start(loop_count - 1) : nullptr;
  struct StopLoops {
    EventLoops* loops;
    ~StopLoops() {
      if (loops) loops->stop();
    }
  } stop_loops{more_loops};
  // Each loop reads the change watch's queue when it is readable, so a
  // request that changes nothing reads nothing of it. This serve's own loop
  // stops waiting on the queue when the serve ends, whichever way: its wait
  // would keep the loop running.
  change_watch::read_on(loop);
  for (std::size_t i = 0; more_loops && i < more_loops->size(); ++i) change_watch::read_on(more_loops->executor(i));
  struct StopReading {
    asio::any_io_executor loop;
    ~StopReading() { change_watch::stop_reading(loop); }
  } stop_reading{loop};
  auto state = std::make_shared<HttpServiceState>();
  state->bearer_token = std::move(**token);
  secrets::keychain::wipe(**token);
  state->playground = config.playground;
  state->playground_allow_writes = config.playground_allow_writes;

  http_server::Options opts = server_options();
  // Each loop is run by one thread: a connection needs no strand of its own
  // (its steps never run side by side), so none is put between its socket's
  // completions and its coroutine. Connections go to the loops in turn.
  opts.connection_executor = [loop, more_loops, loop_count, turn = std::make_shared<std::size_t>(0)] {
    // Called by the accept loop alone, one connection at a time.
    const std::size_t i = (*turn)++ % loop_count;
    return i == 0 ? loop : more_loops->executor(i - 1);
  };
  auto bound_server = http_server::Server::bind(
      loop, "127.0.0.1", config.port, std::move(opts),
      [state](const http_server::Request& r, http_server::Body& b) { return handle_http(r, b, *state); });
  if (!bound_server) {
    secrets::keychain::wipe(state->bearer_token);
    if (bound_server.error().addr_in_use) {
      const auto holder = gateway::worker_process::own_listener_holder(config.port, ctx->config_dir);
      if (holder && holder->serves_config_dir) {
        // Another serve of this profile took the port first (two starts of
        // one profile's worker raced): it serves, this one is not needed, and
        // nothing is wrong.
        if (holder->transport_serve && holder->profile == ctx->profile.id) {
          common::log::info(kTarget,
                            "another HTTP/SSE transport of this configuration directory already listens on this port "
                            "for this profile; this one is not needed and ends",
                            {{"port", static_cast<unsigned>(config.port)}, {"pid", static_cast<long>(holder->pid)}});
          co_return 0;
        }
        // Something else of this directory holds it (another profile's
        // serve, the gateway...): this profile is not served there.
        common::log::error(kTarget, held_by_this_directory_report(*holder, config.port, ctx->profile.id, ctx->config_dir),
                           {{"port", static_cast<unsigned>(config.port)}, {"pid", static_cast<long>(holder->pid)}});
        co_return 3;
      }
      // Who holds the port, and what the operator should do: a relaunch
      // would fail the same way.
      common::log::error(kTarget, doctor::doctor_runtime::transport_bind_conflict_report(config.port),
                         {{"port", static_cast<unsigned>(config.port)}});
      co_return 3;
    }
    co_return std::unexpected(common::ChainError{"failed to bind 127.0.0.1:" + std::to_string(config.port),
                                                 {bound_server.error().message}});
  }
  auto listener = std::move(*bound_server);
  const std::uint16_t port = listener->port();
  // Which profile this port serves, for a serve of this directory that
  // finds the port taken (this one may have been given no --profile).
  gateway::worker_process::write_serve_record(ctx->config_dir, port, ctx->profile.id);
  struct ForgetServeRecord {
    std::filesystem::path dir;
    std::uint16_t port;
    ~ForgetServeRecord() { gateway::worker_process::remove_serve_record(dir, port); }
  } forget_serve_record{ctx->config_dir, port};
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (config.playground) {
    common::log::info(kTarget, "HTTP/SSE transport listening (127.0.0.1 only; Bearer token required; playground on)",
                      {{"port", static_cast<unsigned>(port)},
                       {"endpoint", base + "/mcp"},
                       {"playground", base + "/playground/"},
                       {"playground_allow_writes", config.playground_allow_writes}});
  } else {
    common::log::info(kTarget, "HTTP/SSE transport listening (127.0.0.1 only; Bearer token required)",
                      {{"port", static_cast<unsigned>(port)}, {"endpoint", base + "/mcp"}});
  }

  auto shutdown = std::make_shared<Shutdown>();
  // Held to the end of this run, past the listener's close.
  const auto signal_handlers = spawn_shutdown_watch(loop, shutdown);
  // The profile served here deleted (and perhaps created again for someone
  // else): this process ends, its plugins and the credentials they hold with
  // it, as at a stop signal.
  ctx->on_profile_ended = [loop, weak = std::weak_ptr<Shutdown>(shutdown)] {
    asio::post(loop, [weak] {
      if (auto s = weak.lock()) s->fire();
    });
  };
  if (app_managed()) watch_parent_liveness(shutdown);

  // The server state for the port the listener reports.
  auto subscriptions = std::make_shared<mcp::subscriptions::SubscriptionRegistry>(loop);
  state->port = port;
  state->surface = http_server::local_guard::loopback_pages(port);
  state->tools = context_tools(ctx);
  state->mcp = std::make_shared<mcp_service::McpService>(loop, handler_factory(ctx, subscriptions));

  // The stop: every call waiting at the approval gate is withdrawn at once
  // (its prompt with it, its client answered that it was cancelled), since an
  // approval given while the process stops must not run a change; then no
  // request enters any more, and those in progress get up to kDrainBound to
  // finish and write their answers. Those still running then are cut off as
  // if their clients had left, so that nothing keeps the process past the
  // bound, and are given the loader's grace (their plugins told to cancel)
  // to come to an outcome, which their clients are answered: a change that
  // ran, or may have, is told as such rather than refused for a retry. Then
  // the server stops (idle connections close, event streams end) and the
  // sessions end.
  std::weak_ptr<http_server::Server> weak_listener = listener;
  std::weak_ptr<mcp_service::McpService> weak_mcp = state->mcp;
  std::weak_ptr<context::HostContext> weak_ctx = ctx;
  const auto cut_off_bound = ctx->loader.cancel_grace + kCutOffBound;
  shutdown->on_fire([weak_listener, weak_mcp, weak_ctx, drain = state->drain, loop, cut_off_bound] {
    if (auto c = weak_ctx.lock()) c->withdraw_waiting_gates();
    drain->begin();
    asio::co_spawn(
        loop,
        [weak_listener, weak_mcp, drain, cut_off_bound]() -> asio::awaitable<void> {
          if (!co_await drain->idle(kDrainBound)) {
            common::log::warn(kTarget,
                              "HTTP/SSE transport: requests still in progress after the shutdown drain are cut off",
                              {{"in_flight", static_cast<std::uint64_t>(drain->in_flight())},
                               {"drain_seconds", static_cast<std::uint64_t>(kDrainBound.count())}});
            drain->cut_off();
            co_await drain->idle(cut_off_bound);
          }
          if (auto l = weak_listener.lock()) l->stop();
          if (auto m = weak_mcp.lock()) m->shutdown();
        },
        asio::detached);
  });

  co_await listener->run();
  // Connections finish writing what they hold; past the grace they are dropped.
  if (!co_await listener->wait_closed(kCloseGrace)) listener->abort();

  // A request cut off above was cancelled as if its client had left: its
  // plugin was sent its cancel and has the loader's grace to confirm, and
  // what then comes of the call (an unconfirmed change arms the hazard latch;
  // its row) needs the plugin still running and must be recorded before the
  // stats close. The sessions end within their own drain and cancel grace;
  // they are given that, and the loader's grace once more, at most.
  if (!co_await state->mcp->sessions_ended_within(ctx->loader.cancel_grace + kSessionEndBound))
    common::log::warn(kTarget, "HTTP/SSE transport: MCP sessions still running after the shutdown's bound");

  common::log::info(kTarget, "HTTP/SSE transport stopped.");
  // Every plugin ends now, with its process group, as the serving process's
  // end: a call withdrawn at the stop while its plugin still works on it (an
  // effect preview) has been answered and recorded.
  ctx->loader.end_all();
  // Requests cut off above may still run in the host context (a call waiting
  // on an operator keeps the plugins' I/O alive), so the main context would
  // never run dry. Stop it once this run has handed back its status.
  auto& main_context = runtime.main_context();
  asio::post(main_context, [&main_context] { main_context.stop(); });
  // The calls' last rows are written now, not when the context goes: a call
  // cut off above, or a preview left to end on its own, may hold it past
  // the process's end. A row recorded later is counted as unsaved.
  if (ctx->stats) ctx->stats->close();
  co_return 0;
}

}  // namespace quillmere::host::http_transport::server
