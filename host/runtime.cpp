#include "host/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "host/own_thread.hpp"

namespace quillmere::host {

// The worker pool starts on first use: an operator command that never runs
// asynchronous work never pays for its threads.
struct Runtime::Impl {
  explicit Impl(std::size_t n) : count(n) {}
  std::size_t count;
  std::size_t (*decide_count)() = nullptr;
  // Run by the main thread alone: a completion posted from that thread goes
  // to its own queue without the scheduler's lock. The hint leaves the
  // scheduler's and the reactor's locks in place, so work posted from
  // another thread (a plugin request line queued by a connection served on
  // another event loop) takes the lock as before and stays safe.
  boost::asio::io_context main{1};
  std::once_flag started;
  std::unique_ptr<boost::asio::thread_pool> pool;
  std::once_flag blocking_started;
  std::unique_ptr<boost::asio::thread_pool> blocking;
};

namespace {

// Threads of the blocking pool: ceremonies of concurrent calls wait side by side.
constexpr std::size_t kBlockingThreads = 8;
std::atomic<Runtime*> g_current{nullptr};

// The threads of `run_on_own_thread` still running. Each thread holds the
// counter it decrements, so a Runtime that stops waiting never leaves one
// touching freed memory.
struct OwnThreads {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
};

const std::shared_ptr<OwnThreads>& own_threads() {
  static const auto threads = std::make_shared<OwnThreads>();
  return threads;
}

}  // namespace

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers)) {
  g_current.store(this);
}

Runtime::Runtime(std::size_t (*workers)()) : impl_(std::make_unique<Impl>(1)) {
  impl_->decide_count = workers;
  g_current.store(this);
}

Runtime::~Runtime() {
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  {
    const auto& threads = own_threads();
    std::unique_lock lock(threads->mu);
    threads->idle.wait(lock, [&] { return threads->running == 0; });
  }
  if (impl_->blocking) {
    impl_->blocking->stop();
    impl_->blocking->join();
  }
  if (impl_->pool) {
    impl_->pool->stop();
    impl_->pool->join();
  }
}

boost::asio::io_context& Runtime::main_context() { return impl_->main; }

boost::asio::thread_pool& Runtime::workers() {
  std::call_once(impl_->started, [this] {
    if (impl_->decide_count) impl_->count = std::max<std::size_t>(impl_->decide_count(), 1);
    impl_->pool = std::make_unique<boost::asio::thread_pool>(impl_->count);
  });
  return *impl_->pool;
}

boost::asio::thread_pool& Runtime::blocking() {
  std::call_once(impl_->blocking_started,
                 [this] { impl_->blocking = std::make_unique<boost::asio::thread_pool>(kBlockingThreads); });
  return *impl_->blocking;
}

boost::asio::thread_pool& blocking_pool() {
  if (Runtime* r = g_current.load()) return r->blocking();
  static boost::asio::thread_pool fallback(kBlockingThreads);
  return fallback;
}

void run_on_own_thread(std::function<void()> task) {
  auto threads = own_threads();
  {
    std::lock_guard lock(threads->mu);
    ++threads->running;
  }
  auto done = [threads] {
    std::lock_guard lock(threads->mu);
    if (--threads->running == 0) threads->idle.notify_all();
  };
  try {
    std::thread([task = std::move(task), done]() mutable {
      try {
        task();
      } catch (...) {
      }
      // What the task holds goes before a waiting Runtime may end.
      task = nullptr;
      done();
    }).detach();
  } catch (...) {
    done();
    throw;
  }
}

void absorb_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A registration of the three on an event loop of its own that never
    // runs: the signals reach Asio's handler (which only queues them) for
    // the rest of the process, since the handler is put back to the default
    // only when the last registration of a signal goes, and this one is never
    // released. The loop and the set stay for the process's life on purpose.
    auto* loop = new boost::asio::io_context(1);
    auto* held = new boost::asio::signal_set(*loop);
    boost::system::error_code ignored;
    held->add(SIGTERM, ignored);
    held->add(SIGINT, ignored);
    held->add(SIGHUP, ignored);
  });
}

}  // namespace quillmere::host
