// The tunnel's serve task: the listener, the permit-then-accept loop, and the
// drain on the shutdown notice.
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "host/http_server/http_server.hpp"
#include "host/runtime.hpp"
#include "host/tunnel/admission.hpp"
#include "host/tunnel/capacity.hpp"
#include "host/tunnel/oidc.hpp"
#include "host/tunnel/serve.hpp"
#include "host/tunnel/server.hpp"
#include "host/tunnel/tunnel.hpp"

namespace quillmere::host::tunnel {

namespace asio = boost::asio;

namespace {

// Makes a wait return its error code as a value instead of throwing, so a cancelled timer simply
// resumes the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// First stage of the drain only. After it the server is aborted and given 5 more seconds, so the
// two waits add up to at most 65 seconds.
constexpr std::chrono::seconds kDrainLimit{60};

// One wait of the serve loop for a connection permit.
struct PermitWait {
  // The timer never expires by itself; it serves as a wake-up signal, and cancelling it is what
  // resumes the waiting coroutine.
  explicit PermitWait(asio::any_io_executor ex) : executor(ex), timer(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched only on `executor`
  // Guards permit and abandoned, which the grant callback and shutdown() may set from different
  // threads.
  std::mutex mu;
  std::optional<Permits::Permit> permit;
  bool abandoned = false;
};

class ServeTaskImpl final : public ServeTask, public std::enable_shared_from_this<ServeTaskImpl> {
 public:
  explicit ServeTaskImpl(std::shared_ptr<TunnelBudgets> budgets) : budgets_(std::move(budgets)) {}

  std::uint16_t port() const override { return server_->port(); }

  void shutdown() override {
    // The exchange lets only the first call through, so one drain is started and finish() runs
    // once.
    if (shutdown_.exchange(true)) return;
    std::shared_ptr<PermitWait> wait;
    {
      std::lock_guard lock(mu_);
      wait = std::exchange(waiting_, nullptr);
    }
    if (wait) {
      {
        std::lock_guard lock(wait->mu);
        wait->abandoned = true;
      }
      // Cancelling is posted, not done here, because shutdown() may run on any thread and the
      // timer belongs to its executor.
      asio::post(wait->executor, [wait] { wait->timer.cancel(); });
    }
    auto self = shared_from_this();
    auto drain = [self]() -> asio::awaitable<void> {
      self->server_->stop();
      if (!co_await self->server_->wait_closed(kDrainLimit)) {
        self->server_->abort();
        co_await self->server_->wait_closed(std::chrono::seconds(5));
      }
    };
    // Runs whether the drain returned or threw, so the end callbacks are called even when closing
    // connections failed or ran out of time.
    auto done = [self](std::exception_ptr) { self->finish(); };
    asio::co_spawn(executor_, drain, done);
  }

  void on_end(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      // Tested under the same lock that finish() takes to set the flag, so a callback is either
      // queued before the end or run at once, and cannot fall between the two.
      if (!ended_) {
        end_waiters_.push_back(std::move(fn));
        return;
      }
    }
    if (fn) fn();
  }

  bool ended() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

  std::size_t open_connections() const override { return server_->open_connections(); }

  // Waits for one connection permit, racing the shutdown notice.
  asio::awaitable<std::shared_ptr<void>> next_permit() {
    if (shutdown_) co_return nullptr;
    auto wait = std::make_shared<PermitWait>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mu_);
      waiting_ = wait;
    }
    // Second look at the flag, now that the wait is published. If shutdown() ran between the first
    // test and the store, it found no wait to abandon, and without this test the coroutine would
    // sleep on. If it runs later, it finds the wait in waiting_.
    if (shutdown_) co_return nullptr;
    // Grant and shutdown are settled under the wait's own lock. A permit that comes after the wait
    // was abandoned is destroyed on return; one that came first is stored and still handed out, as
    // the loop looks at the permit before the abandoned flag.
    auto ready = [wait](Permits::Permit permit) {
      {
        std::lock_guard lock(wait->mu);
        if (wait->abandoned) return;  // given back as it goes out of scope
        wait->permit.emplace(std::move(permit));
      }
      asio::post(wait->executor, [wait] { wait->timer.cancel(); });
    };
    budgets_->connections.take_when_free(ready);
    for (;;) {
      {
        std::lock_guard lock(wait->mu);
        if (wait->permit) {
          std::lock_guard own(mu_);
          // shutdown() may have taken the pointer already, so it is cleared only if it is still
          // this wait. Here mu_ is taken inside wait->mu; shutdown() releases mu_ before it takes
          // wait->mu, so the two orders cannot deadlock.
          if (waiting_ == wait) waiting_.reset();
          // The caller sees only an opaque pointer. The permit lives as long as that pointer does
          // and is given up when the last copy goes.
          co_return std::make_shared<Permits::Permit>(std::move(*wait->permit));
        }
        if (wait->abandoned) co_return nullptr;
      }
      wait->timer.expires_at(asio::steady_timer::time_point::max());
      co_await wait->timer.async_wait(kTuple);
    }
  }

  void finish() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      // The list is swapped out so that callbacks run without the lock; one that calls ended() or
      // on_end() would otherwise block on it.
      waiters.swap(end_waiters_);
    }
    for (auto& fn : waiters)
      if (fn) fn();
  }

  std::shared_ptr<TunnelBudgets> budgets_;
  // Set by spawn_serve_task after the bind and before start(). port(), open_connections() and the
  // drain use it without a null test, so a task must not be handed out earlier.
  std::shared_ptr<http_server::Server> server_;
  asio::any_io_executor executor_;

 private:
  mutable std::mutex mu_;
  std::atomic<bool> shutdown_{false};
  bool ended_ = false;
  std::shared_ptr<PermitWait> waiting_;
  std::vector<std::function<void()>> end_waiters_;
};

// The lock holds the task alive for as long as the permit wait lasts. A null result means no
// permit: the task is gone or shutting down.
asio::awaitable<std::shared_ptr<void>> next_permit_of(std::weak_ptr<ServeTaskImpl> weak) {
  auto self = weak.lock();
  if (!self) co_return nullptr;
  co_return co_await self->next_permit();
}

}  // namespace

std::expected<std::shared_ptr<ServeTask>, ServeBindError> spawn_serve_task(Runtime& runtime, ServeSettings settings) {
  auto budgets = settings.budgets ? settings.budgets : dogfood_relaxed();
  auto executor = runtime.workers().get_executor();
  auto clock = settings.verifier_clock ? settings.verifier_clock : oidc::system_verifier_clock();
  auto ctx = std::make_shared<server::RequestContext>();
  // The policy is dereferenced here without a test, so the caller must supply one.
  ctx->verifier = std::make_shared<oidc::OidcVerifier>(settings.policy->issuer, settings.policy->audience,
                                                       oidc::default_token_types(), false, settings.fetcher, clock);
  ctx->policy = settings.policy;
  ctx->budgets = budgets;
  ctx->service = server::build_mcp_service(executor, settings.context);
  std::shared_ptr<const server::RequestContext> shared_ctx = ctx;

  auto task = std::make_shared<ServeTaskImpl>(budgets);
  task->executor_ = executor;
  http_server::Options options = server::connection_options(*budgets);
  // The task owns the server and the server's options own this gate, so a strong pointer in it
  // would form a cycle and neither would be freed.
  std::weak_ptr<ServeTaskImpl> weak = task;
  options.accept_gate = [weak]() { return next_permit_of(weak); };
  http_server::Handler handler = [shared_ctx](const http_server::Request& r, http_server::Body& b) {
    return server::admit_request(r, b, shared_ctx);
  };
  auto bound = http_server::Server::bind(executor, settings.address, settings.port, std::move(options), std::move(handler));
  if (!bound) return std::unexpected(ServeBindError{bound.error().code, bound.error().addr_in_use, bound.error().message});
  // Stored before start(), because once the gate runs, other threads may already be using the
  // task.
  task->server_ = std::move(*bound);
  task->server_->start();
  return task;
}

namespace {

class ServeLoopAdapter final : public ServeLoop {
 public:
  explicit ServeLoopAdapter(std::shared_ptr<ServeTask> task) : task_(std::move(task)) {}
  void shutdown() override { task_->shutdown(); }
  void on_end(std::function<void()> fn) override { task_->on_end(std::move(fn)); }

 private:
  std::shared_ptr<ServeTask> task_;
};

}  // namespace

// Address, verifier clock and budgets are left at the defaults of ServeSettings, so the loopback
// address applies and spawn_serve_task picks the clock and budgets.
std::expected<std::shared_ptr<ServeLoop>, std::string> spawn_serve_loop(Runtime& runtime, ServeLoopSettings settings) {
  ServeSettings s;
  s.port = settings.port;
  s.policy = std::move(settings.policy);
  s.context = std::move(settings.context);
  s.fetcher = std::move(settings.fetcher);
  auto task = spawn_serve_task(runtime, std::move(s));
  if (!task) return std::unexpected(task.error().message);
  return std::make_shared<ServeLoopAdapter>(std::move(*task));
}

}  // namespace quillmere::host::tunnel
