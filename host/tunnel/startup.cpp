// The tunnel's serve mode: loading the served profile into a host context,
// the stop token and the two watches.
#include "host/tunnel/startup.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "host/context/context.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/runtime.hpp"

namespace quillmere::host::tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A refusal from `load_serving_profile` is handed on unchanged, before a context exists.
std::expected<LoadedTunnelProfile, RemoteStartError> load_remote_profile(const fs::path& config_dir,
                                                                        std::string_view profile_id,
                                                                        const std::vector<RemoteVerifyKey>& keys) {
  auto serving = load_serving_profile(config_dir, profile_id, keys);
  if (!serving) return std::unexpected(serving.error());
  LoadedTunnelProfile loaded;
  loaded.context = context::HostContext::build(config_dir, serving->profile, context::system_clock());
  // Before the context is shared: no call may see a tunnel context without
  // its remote ceiling.
  loaded.context->remote_policy = context_policy(serving->policy);
  // Moved last: the context and its policy above are both built from `serving`, which is
  // moved-from after this line.
  loaded.serving = std::move(*serving);
  return loaded;
}

// ---- stopping ----------------------------------------------------------------------------------

void StopToken::cancel() {
  // The callbacks are swapped out under the lock and run after it is released. One that calls
  // `cancelled()` or `on_cancel()` on this token would otherwise lock `mu_` a second time on the
  // same thread.
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    // A second caller returns here at once, possibly while the first is still running the
    // callbacks.
    if (cancelled_) return;
    cancelled_ = true;
    run.swap(callbacks_);
  }
  for (auto& fn : run) fn();
}

bool StopToken::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void StopToken::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // The flag is tested and the callback stored under one lock, so a racing `cancel()` either
    // finds the callback in the list or has set the flag already and it runs here. It can be
    // neither lost nor run twice.
    if (!cancelled_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

WatchedState watched_state(const fs::path& config_dir, std::string_view profile_id) {
  WatchedState state;
  state.digest = effective_policy_digest(config_dir, profile_id);
  // A profile that no longer resolves keeps the defaults, not runnable and without subjects, so it
  // differs from a runnable baseline.
  if (auto p = profile::resolve_profile(std::string(profile_id), config_dir)) {
    state.runnable = profile::check_runnable(*p, config_dir).has_value();
    if (p->remote) state.identity_subjects = identity::subjects_for_profile(config_dir, p->id, p->remote->issuer);
  }
  return state;
}

void spawn_shutdown_watch(asio::any_io_executor executor, std::shared_ptr<StopToken> token) {
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  const bool interrupt_failed = bool(ec);
  signals->add(SIGTERM, ec);  // a failure leaves the interrupt alone
  // A stop for another reason ends the wait, so nothing holds the runtime.
  std::weak_ptr<asio::signal_set> weak = signals;
  // The weak pointer keeps the token's callback list from extending the signal set's life. The
  // cancel is posted because `cancel()` may run on another thread and a signal set must not be
  // used from two at once.
  token->on_cancel([weak] {
    if (auto s = weak.lock()) asio::post(s->get_executor(), [s] { s->cancel(); });
  });
  asio::co_spawn(
      executor,
      [signals, token, interrupt_failed]() -> asio::awaitable<void> {
        if (!interrupt_failed) {
          auto [wait_ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
          if (wait_ec) co_return;  // cancelled: the token was cancelled already
          // A repeated stop signal waits for the drain rather than cutting it short.
          absorb_stop_signals();
        }
        common::log::info(kLogTarget, "remote tunnel: shutdown signal received.");
        token->cancel();
      },
      asio::detached);
}

std::chrono::milliseconds policy_watch_interval(std::optional<std::string_view> value) {
  const auto fallback = std::chrono::duration_cast<std::chrono::milliseconds>(kPolicyWatchInterval);
  // Five characters are enough for 30000 and keep the sum below within 99999, so it cannot
  // overflow.
  if (!value || value->empty() || value->size() > 5) return fallback;
  long ms = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return fallback;
    ms = ms * 10 + (c - '0');
  }
  // "250" gives 250 ms and "00500" gives 500 ms; "99" and "30001" are out of range and give the
  // default.
  if (ms < 100 || ms > fallback.count()) return fallback;
  return std::chrono::milliseconds(ms);
}

void spawn_policy_watch(asio::any_io_executor executor, fs::path config_dir, std::string profile_id,
                        WatchedState baseline, std::chrono::milliseconds interval, std::shared_ptr<StopToken> token) {
  auto timer = std::make_shared<asio::steady_timer>(executor);
  std::weak_ptr<asio::steady_timer> weak = timer;
  token->on_cancel([weak] {
    if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  });
  asio::co_spawn(
      executor,
      [timer, token, config_dir = std::move(config_dir), profile_id = std::move(profile_id),
       baseline = std::move(baseline), interval]() -> asio::awaitable<void> {
        auto next = std::chrono::steady_clock::now() + interval;
        for (;;) {
          timer->expires_at(next);
          // Expired or cancelled alike: the stop token says which.
          co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          if (token->cancelled()) co_return;
          // The next deadline is counted from the last one, not from the end of the read, so slow
          // reads do not make the schedule drift.
          next += interval;
          // File reads off the I/O threads; named locals for the call.
          const fs::path& dir = config_dir;
          const std::string& id = profile_id;
          // The lambda may hold references because this coroutine stays suspended, with its
          // captures alive, until the result is back.
          WatchedState now = co_await asio::co_spawn(
              blocking_pool().get_executor(),
              [&dir, &id]() -> asio::awaitable<WatchedState> { co_return watched_state(dir, id); },
              asio::use_awaitable);
          // The digest is tested separately because two absent digests compare equal: without it,
          // an unreadable state would pass against a baseline that was unreadable too.
          if (now.digest && now == baseline) continue;
          common::log::warn(kLogTarget,
                            "remote tunnel: signed effective policy changed on disk (disable / subject removal / "
                            "expose change / tamper / unreadable) — draining in-flight and exiting for a clean, "
                            "re-verified restart (design §6.3).",
                            {{"profile", profile_id},
                             {"identity_changed", now.identity_subjects != baseline.identity_subjects ||
                                                      now.runnable != baseline.runnable}});
          // The watch ends with its first finding, so the warning is logged once.
          token->cancel();
          co_return;
        }
      },
      asio::detached);
}

}  // namespace quillmere::host::tunnel
