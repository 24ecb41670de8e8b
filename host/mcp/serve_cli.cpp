#include "host/mcp/serve_cli.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/cli_async.hpp"
#include "host/context/context.hpp"
#include "host/mcp/era.hpp"
#include "host/main.hpp"
#include "host/mcp/mcp_session.hpp"
#include "host/replica/replica_posture.hpp"
#include "host/own_thread.hpp"
#include "host/runtime.hpp"
#include "host/secrets/keychain.hpp"
#include "host/mcp/server_handler.hpp"
#include "host/mcp/server_host.hpp"
#include "host/mcp/subscriptions.hpp"

namespace quillmere::host::mcp::serve_cli {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotOpened = "failed to start MCP service: input ended before the session opened";

// The client's messages, with the end of its input told once to `ended`
// (the client has left) before the session's own end begins.
class InputEndWatch final : public mcp::mcp_session::Transport {
 public:
  InputEndWatch(std::shared_ptr<mcp::mcp_session::Transport> inner, std::function<void()> ended)
      : inner_(std::move(inner)), ended_(std::move(ended)) {}
  asio::awaitable<std::optional<mcp::jsonrpc::Message>> receive() override {
    auto message = co_await inner_->receive();
    if (!message && ended_) std::exchange(ended_, nullptr)();
    co_return message;
  }
  asio::awaitable<bool> send_line(std::string line) override { return inner_->send_line(std::move(line)); }
  std::shared_ptr<plugins::loader::CancelSignal> request_signal(const boost::json::value& id) override {
    return inner_->request_signal(id);
  }
  void request_unanswered(const boost::json::value& id) override { inner_->request_unanswered(id); }
  bool answers_when_cancelled(const boost::json::value& id) override { return inner_->answers_when_cancelled(id); }

 private:
  std::shared_ptr<mcp::mcp_session::Transport> inner_;
  std::function<void()> ended_;
};

// The stdio server from the host context to teardown. The session, the
// plugin pipes and the fleet's reconcile share this coroutine's event loop
// (one thread); work that blocks goes to the blocking pool. The session
// starts at once: `initialize` needs nothing of the host context, so it is
// answered while the context is built on a thread of its own (its start-up
// lines and the replica disclosure follow the build there), and the fleet is
// reconciled alongside once the context is there. Listings and calls wait
// for the context, then for the reconcile, in the handler's pre-listing step.
// The build's thread is started from the event loop's queue, so a request
// already waiting on the input (the client's `initialize`) is read and
// answered first, without a thread's creation and the build competing with
// it for the processor; input not there yet lets the build start at once.
asio::awaitable<cli::Status> serve_stdio(profile::Profile profile, std::filesystem::path config_dir) {
  const std::string profile_id = profile.id;
  const auto hold = hold_config_dir(config_dir);
  auto ex = co_await asio::this_coro::executor;
  // SIGTERM, SIGINT and SIGHUP (the terminal went away) end the input as its
  // end does, so that the teardown below stops the plugins with their
  // process groups; a default action would leave what a plugin started in
  // its group running. The handlers stay until the teardown is over
  // (declared first, released last): a repeated signal waits for it rather
  // than cutting it short.
  auto signals = std::make_shared<asio::signal_set>(ex);
  {
    boost::system::error_code ignored;
    signals->add(SIGTERM, ignored);
    signals->add(SIGINT, ignored);
    signals->add(SIGHUP, ignored);
  }
  auto signalled = std::make_shared<bool>(false);

  // What the build leaves for teardown; touched on this event loop only.
  struct Started {
    std::shared_ptr<context::HostContext> ctx;
    std::exception_ptr failed;
    bool reconciled = false;
    // The client left or a stop signal came: a context built later closes
    // its approval gate at once.
    bool leaving = false;
    main::TelemetryHandle telemetry;
  };
  auto started = std::make_shared<Started>();
  auto settled = std::make_shared<mcp::mcp_session::Wakeup>(ex);
  auto host = std::make_shared<mcp::server::DeferredHost>();

  // Runs on this event loop once the build ended: the reconcile starts before
  // any waiting request is let through, so it holds the fleet's lock by the
  // time the first request looks at it; telemetry starts after it.
  auto on_built = [started, settled, host, config_dir, ex](std::shared_ptr<context::HostContext> ctx,
                                                          std::exception_ptr failed) {
    if (failed) {
      started->failed = failed;
      started->reconciled = true;
      host->fail(failed);
      settled->notify();
      return;
    }
    // The client has left once the write end of its input is closed (a pipe
    // or socket reports the hang-up before its last lines are read).
    ctx->client_gone = [] {
      pollfd in{0, POLLIN, 0};
      return ::poll(&in, 1, 0) == 1 && (in.revents & (POLLHUP | POLLRDHUP)) != 0;
    };
    started->ctx = ctx;
    if (started->leaving) ctx->withdraw_waiting_gates();
    auto fleet = asio::co_spawn(
        ex, [ctx]() -> asio::awaitable<void> { co_await ctx->reconcile_plugins(); }, asio::deferred);
    std::move(fleet)([started, settled](std::exception_ptr failed) {
      if (failed) {
        try {
          std::rethrow_exception(failed);
        } catch (const std::exception& e) {
          common::log::error("quillmere_host", "the plugin fleet could not be brought up",
                             {{"error", std::string(e.what())}});
        } catch (...) {
          common::log::error("quillmere_host", "the plugin fleet could not be brought up");
        }
      }
      started->reconciled = true;
      settled->notify();
    });
    started->telemetry = main::start_telemetry(config_dir, ctx);
    host->provide(mcp::server::context_host(std::move(ctx)));
  };
  auto build = [profile = std::move(profile), config_dir, profile_id, on_built, ex]() mutable {
    std::shared_ptr<context::HostContext> ctx;
    std::exception_ptr failed;
    try {
      ctx = context::HostContext::build(config_dir, std::move(profile), context::system_clock());
      main::print_stdio_banner(ctx->host_version, demo_data_mode(*ctx),
                               boost::json::object{{"approval", ctx->approval_status()}});
      replica::replica_posture::show_disclosure_once(config_dir, profile_id);
    } catch (...) {
      failed = std::current_exception();
    }
    asio::post(ex, [on_built, ctx = std::move(ctx), failed]() mutable { on_built(std::move(ctx), failed); });
  };
  asio::post(ex, [build = std::move(build)]() mutable { run_on_own_thread(std::move(build)); });

  auto lines = std::make_shared<mcp::mcp_session::FdLineTransport>(ex, 0, 1);
  signals->async_wait([lines, signalled, started](const boost::system::error_code& ec, int) {
    if (ec) return;
    // A repeated signal, after this set is released too, waits for the end.
    absorb_stop_signals();
    *signalled = true;
    // A call waiting for an operator is withdrawn at the signal, not after
    // the session's drain: an approval given while the process stops must
    // not run a change.
    started->leaving = true;
    if (started->ctx) started->ctx->withdraw_waiting_gates();
    common::log::info("quillmere_host", "stdio MCP server: shutdown signal received.");
    lines->end_input();
  });
  // At the end of input the client has left: a call waiting for an operator
  // is withdrawn at once, as at a stop signal, and never runs when approved
  // later (the session's drain would otherwise let it).
  auto input = std::make_shared<InputEndWatch>(std::make_shared<mcp::era::LegacyEraClamp>(lines), [started] {
    started->leaving = true;
    if (started->ctx) started->ctx->withdraw_waiting_gates();
  });
  // A client that closed its reading end has left as well, though its input
  // stays open: it can take no answer, so a call waiting for an operator is
  // withdrawn and the session ends as at the end of input.
  lines->on_output_closed([started, weak = std::weak_ptr<mcp::mcp_session::FdLineTransport>(lines)] {
    common::log::info("quillmere_host", "stdio MCP server: the client closed its end of the output.");
    started->leaving = true;
    if (started->ctx) started->ctx->withdraw_waiting_gates();
    if (auto l = weak.lock()) l->end_input();
  });
  auto session = mcp::mcp_session::Session::create(ex, input);
  auto handler = std::make_shared<mcp::server::HostHandler>(
      host, std::make_shared<mcp::subscriptions::SubscriptionRegistry>(ex),
      mcp::server::HandlerSettings{false, false, mcp::subscriptions::kLiveSubscriptionCap});
  const mcp::mcp_session::RunEnd end = co_await session->run(handler);
  // The client is gone (end of input or a signal): whatever still waits on the
  // keychain, the build or the fleet's configuration, gives up at once rather
  // than hold the teardown for a keychain that does not answer.
  secrets::keychain::abandon_calls();
  // A client that left before the context or the fleet came up: the build
  // finishes, and the children the reconcile started are the context's to
  // stop, so the reconcile finishes first.
  while (!started->reconciled) co_await settled->wait();
  if (started->ctx) {
    // A call cancelled at the session's end waits for its plugin to confirm
    // (the loader's grace), and what it then records (the hazard latch armed
    // for an unconfirmed change) needs its plugin still running: it is given
    // that long once more.
    co_await session->idle_within(started->ctx->loader.cancel_grace + std::chrono::seconds(1));
    // Then every plugin ends, with its process group: a call withdrawn at
    // the stop while its plugin still works on it (an effect preview) has
    // been answered and recorded, and its plugin's answer or deadline must
    // not keep the process.
    started->ctx->loader.end_all();
  }
  // The session's log forwarder shares this event loop and waits for records
  // until its queue closes; the session is over, so the queue closes now.
  if (auto* gate = common::log::gate()) gate->install_sender(nullptr);
  if (started->failed) std::rethrow_exception(started->failed);
  // The calls' last rows are written now, not when the context goes: a
  // preview left to end on its own may hold it past the process's end. A row
  // recorded later is counted as unsaved.
  if (started->ctx && started->ctx->stats) started->ctx->stats->close();

  if (!end.opened && !*signalled) {
    common::log::error("quillmere_host", std::string(kNotOpened));
    co_return std::unexpected(common::ChainError{std::string(kNotOpened), {}});
  }
  main::stop_telemetry(started->telemetry);
  co_return 0;
}

}  // namespace

std::filesystem::path serving_lock_path(const std::filesystem::path& config_dir) {
  return config_dir / "run" / "serving.lock";
}

std::optional<file_lock::FileLock> hold_config_dir(const std::filesystem::path& config_dir) {
  const auto path = serving_lock_path(config_dir);
  ::mkdir(path.parent_path().c_str(), 0700);  // an existing `run` keeps its mode
  auto lock = file_lock::FileLock::try_acquire_shared(path);
  if (!lock) {
    common::log::debug("quillmere_host", "serving without the configuration directory's serving lock",
                       {{"path", path.string()}, {"error", lock.error().text()}});
    return std::nullopt;
  }
  return std::move(*lock);
}

bool demo_data_mode(const context::HostContext& ctx) {
  return std::any_of(ctx.loader.env.begin(), ctx.loader.env.end(), [](const auto& kv) {
    return kv.first == "QUILLMERE_DATA_MODE" && kv.second == "demo";
  });
}

void define(CLI::App& cmd, ServeArgs& args) {
  cmd.add_option("--profile", args.profile, "Bind this process to agent profile `<id>` for its lifetime")
      ->option_text("<PROFILE>");
}

std::optional<std::string> failed_input(const profile::ResolveError& error, std::string_view profile_id) {
  using Kind = profile::ResolveError::Kind;
  using Reason = profile::NotRunnableReason::Kind;
  const auto profile_file = [](std::string_view id) -> std::optional<std::string> {
    if (!profile::is_valid_slug(id)) return std::nullopt;
    return "profiles/" + std::string(id) + ".toml";
  };
  switch (error.kind) {
    case Kind::NoneSelected: return std::nullopt;
    case Kind::DanglingDefault:
    case Kind::Settings: return std::string("settings.toml");
    case Kind::Profile: return profile_file(error.profile.id.empty() ? profile_id : std::string_view(error.profile.id));
    case Kind::NotRunnable:
      switch (error.reason.kind) {
        case Reason::Template:
        case Reason::IdentityMissing: return profile_file(profile_id);
        case Reason::IdentityNotFound:
        case Reason::IdentityDisabled:
        case Reason::IdentityUnowned:
        case Reason::IdentityReplaced:
          if (!profile::is_valid_slug(error.reason.identity_id)) return std::nullopt;
          return "identities/" + error.reason.identity_id + ".toml";
        case Reason::IdentityStore: return std::string("identities");
      }
  }
  return std::nullopt;
}

namespace {

// A refusal's ERROR line, naming the input at fault last when one is.
void refuse_serve(std::string message, std::optional<std::string> input) {
  std::vector<common::log::Field> fields;
  if (input) fields.emplace_back(std::string(kFailedInputField), std::move(*input));
  common::log::error("quillmere_host", std::move(message), fields);
}

}  // namespace

std::expected<profile::Profile, int> require_serve_profile(const std::optional<std::string>& profile,
                                                           const std::filesystem::path& config_dir) {
  if (!profile) {
    common::log::error("quillmere_host", kServeProfileRequired);
    return std::unexpected(2);
  }
  auto resolved = profile::resolve_profile(profile, config_dir);
  if (!resolved) {
    refuse_serve("cannot start MCP server: " + resolved.error().text(), failed_input(resolved.error(), *profile));
    return std::unexpected(2);
  }
  if (auto ok = profile::check_runnable(*resolved, config_dir); !ok) {
    const auto error = profile::ResolveError::not_runnable(ok.error());
    refuse_serve("cannot start MCP server: " + error.text(), failed_input(error, resolved->id));
    return std::unexpected(2);
  }
  common::log::info("quillmere_host", "bound to agent profile", {{"profile", resolved->id}});
  return *resolved;
}

cli::Outcome run(const ServeArgs& args, cli::RunEnv& env) {
  main::init_logging();
  auto bound = require_serve_profile(args.profile, env.config_dir());
  if (!bound) return bound.error();
  if (!env.runtime()) return cli::needs_runtime(env, "serve");
  return cli::awaiting(serve_stdio(std::move(*bound), env.config_dir()));
}

}  // namespace quillmere::host::mcp::serve_cli
