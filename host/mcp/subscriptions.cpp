/*
 * Keeps the open listen requests of one server and tells them when a list changes.
 * notify_list_changed copies the sinks under the mutex and spawns broadcast, which sends to that
 * copy one sink at a time through send_with_timeout and afterwards erases the sessions that
 * failed. The mutex is not held across a co_await, so listens can come and go while a slow client
 * is being served. The registry must be owned by a shared_ptr, because the spawned broadcast keeps
 * it alive through shared_from_this.
 */
#include "host/mcp/subscriptions.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/mcp/mcp_session.hpp"

namespace quillmere::host::mcp::subscriptions {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quillmere_host::subscriptions";

// Two absent session ids compare equal, so without sessions the request id alone tells listens
// apart. Request ids compare as JSON values: the number 1 and the string "1" are different
// listens.
bool same_key(const ListenSink& s, const std::optional<std::string>& session_id, const json::value& request_id) {
  return s.session_id == session_id && s.request_id == request_id;
}

}  // namespace

SubscriptionRegistry::SubscriptionRegistry(asio::any_io_executor executor, std::size_t cap,
                                           steady_clock::duration send_timeout)
    : executor_(std::move(executor)), cap_(cap), send_timeout_(send_timeout) {}

bool SubscriptionRegistry::try_listen(ListenSink sink) {
  std::lock_guard lock(mu_);
  // Check and insertion share one lock, so two concurrent listens cannot both take the last place.
  if (sinks_.size() >= cap_) return false;
  sinks_.push_back(std::move(sink));
  return true;
}

void SubscriptionRegistry::remove_listen(const std::optional<std::string>& session_id, const json::value& request_id) {
  std::lock_guard lock(mu_);
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (same_key(*it, session_id, request_id)) {
      sinks_.erase(it);
      return;
    }
  }
}

void SubscriptionRegistry::remove_session(const std::optional<std::string>& session_id) {
  std::lock_guard lock(mu_);
  std::erase_if(sinks_, [&](const ListenSink& s) { return s.session_id == session_id; });
}

std::size_t SubscriptionRegistry::size() const {
  std::lock_guard lock(mu_);
  return sinks_.size();
}

void SubscriptionRegistry::notify_list_changed(ListChangedEvent event) {
  std::vector<ListenSink> copy;
  {
    std::lock_guard lock(mu_);
    // A sink removed after this copy may still receive the event; one added after it does not.
    copy = sinks_;
  }
  if (copy.empty()) return;
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), copy = std::move(copy), event]() mutable { return self->broadcast(std::move(copy), event); },
      asio::detached);
}

asio::awaitable<void> SubscriptionRegistry::broadcast(std::vector<ListenSink> copy, ListChangedEvent event) {
  std::vector<std::optional<std::string>> dead;
  for (const auto& sink : copy) {
    for (auto [on, method] : {std::pair{event.tools, "notifications/tools/list_changed"},
                              {event.resources, "notifications/resources/list_changed"},
                              {event.prompts, "notifications/prompts/list_changed"}}) {
      if (!on) continue;
      std::string name = method;
      if (!co_await send_with_timeout(sink, std::move(name), send_timeout_)) {
        dead.push_back(sink.session_id);
        // A failed sink is not tried for the remaining lists. With the defaults, eight parked
        // sinks hold up a broadcast for about 8 x 5 = 40 s.
        break;
      }
    }
  }
  if (dead.empty()) co_return;
  std::lock_guard lock(mu_);
  // Matching is by session id alone, so one failed listen also ends the other listens of its
  // session.
  std::erase_if(sinks_, [&](const ListenSink& s) {
    for (const auto& d : dead)
      if (s.session_id == d) return true;
    return false;
  });
}

asio::awaitable<bool> send_with_timeout(const ListenSink& sink, std::string method, steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  // Shared by the waiter and the spawned send, whichever ends last. The result is -1 while
  // pending, 0 on failure and 1 on delivery.
  struct State {
    std::shared_ptr<mcp::mcp_session::Wakeup> woken;
    std::atomic<int> result{-1};
  };
  auto state = std::make_shared<State>();
  state->woken = std::make_shared<mcp::mcp_session::Wakeup>(ex);
  asio::co_spawn(
      ex,
      [state, peer = sink.peer, method = std::move(method)]() mutable -> asio::awaitable<void> {
        const bool ok = peer && co_await peer->notify(std::move(method));
        // The result must be stored before the wakeup, or the waiter could wake and still read -1.
        state->result = ok ? 1 : 0;
        state->woken->notify();
      },
      asio::detached);
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    const int r = state->result.load();
    if (r == 1) co_return true;
    if (r == 0) {
      common::log::debug(kTarget, "pruning subscription sink after a send error",
                         {{"error", "the session's output is closed"}});
      co_return false;
    }
    const auto now = steady_clock::now();
    // Giving up ends only the wait: the spawned send is not cancelled and may still complete.
    if (now >= deadline) break;
    co_await state->woken->wait(deadline - now);
  }
  common::log::warn(kTarget,
                    "subscription sink send timed out after " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                        "s; pruning a slow/parked subscriber (the event is dropped, the pull path stays authoritative)");
  co_return false;
}

}  // namespace quillmere::host::mcp::subscriptions
