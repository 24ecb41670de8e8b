// `transport tunnel serve --profile <id>`: the start-up sequence, serving
// until the stop token is cancelled, and the exit status.
#include <atomic>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "host/context/context.hpp"
#include "host/runtime.hpp"
#include "host/tunnel/oidc.hpp"
#include "host/tunnel/startup.hpp"

namespace quillmere::host::tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = common::log;

namespace {

template <typename F>
auto off_io(F& f) -> asio::awaitable<decltype(f())> {
  using R = decltype(f());
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(), [&f]() -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace

asio::awaitable<int> serve_tunnel(std::string profile_id, fs::path config_dir, Runtime& runtime,
                                  SpawnServeLoop spawn) {
  auto executor = runtime.workers().get_executor();
  // 2. The verify anchors; what verification will read, taken first so that a
  // change made at any point of the start-up differs from it at the first tick.
  const auto keys = remote_config_verify_key();
  auto read_baseline = [&] { return watched_state(config_dir, profile_id); };
  const WatchedState baseline = co_await off_io(read_baseline);
  auto load = [&] { return load_remote_profile(config_dir, profile_id, keys); };
  auto loaded = co_await off_io(load);
  if (!loaded) {
    log::error(kLogTarget, start_error_text(loaded.error()), {{"class", std::string(loaded.error().class_name())}});
    co_return 2;
  }
  // 3-4. The provider's documents come through this client.
  auto fetcher = oidc::build_idp_client();
  if (!fetcher) {
    log::error(kLogTarget, "cannot build the OIDC HTTP client: " + fetcher.error());
    co_return 1;
  }
  // 5. The plugin fleet; its outcome does not stop the start.
  std::shared_ptr<context::HostContext> ctx = loaded->context;
  co_await asio::co_spawn(executor, ctx->reconcile_plugins(), asio::use_awaitable);

  // 6. Bind 127.0.0.1 only and start the serve loop.
  ServeLoopSettings settings;
  settings.port = loaded->serving.port;
  settings.policy = loaded->serving.policy;
  settings.context = ctx;
  settings.fetcher = std::move(*fetcher);
  auto task = spawn(runtime, std::move(settings));
  if (!task) {
    log::error(kLogTarget, "cannot bind the remote tunnel on 127.0.0.1:" + std::to_string(loaded->serving.port) +
                               " (is the port in use?): " + task.error());
    co_return 1;
  }
  // 7.
  log::info(kLogTarget, "remote tunnel listening (127.0.0.1 only, behind the operator tunnel; OIDC bearer required)",
            {{"profile", profile_id},
             {"port", static_cast<unsigned>(loaded->serving.port)},
             {"subjects_empty", loaded->serving.subjects_empty},
             {"exposure_empty", loaded->serving.exposure_empty}});
  // 8. The token; its cancellation tells the loop to drain.
  auto token = std::make_shared<StopToken>();
  std::shared_ptr<ServeLoop> serving = *task;
  token->on_cancel([serving] { serving->shutdown(); });
  spawn_shutdown_watch(executor, token);
  // 9. The baseline, read before the profile was loaded.
  if (!baseline.digest) {
    log::error(kLogTarget,
               "cannot start the remote tunnel: the just-verified [remote] config is unreadable for the "
               "change-watcher baseline — refusing to serve (fail-closed, R5B-A09).");
    token->cancel();
    co_return 1;
  }
  // 10.
  const char* interval = std::getenv(std::string(kWatchIntervalVariable).c_str());
  spawn_policy_watch(executor, config_dir, profile_id, baseline,
                     policy_watch_interval(interval ? std::optional<std::string_view>(interval) : std::nullopt),
                     token);

  // 11. Serve until the loop has ended after the token's cancellation.
  // On this coroutine's own executor: the wake-up is posted there, never run
  // beside the wait's start.
  auto ended = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  auto done = std::make_shared<std::atomic<bool>>(false);
  serving->on_end([ended, done] {
    done->store(true);
    asio::post(ended->get_executor(), [ended] { ended->cancel(); });
  });
  while (!done->load()) co_await ended->async_wait(asio::as_tuple(asio::use_awaitable));
  // 12.
  log::info(kLogTarget, "remote tunnel stopped.");
  // The calls' last rows are written now, not when the context goes: a call
  // still held by an operator's wait may keep it past the process's end.
  if (ctx->stats) ctx->stats->close();
  co_return 0;
}

}  // namespace quillmere::host::tunnel
