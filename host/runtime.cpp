#include "host/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <mutex>

namespace quillmere::host {

// The worker pool starts on first use: an operator command that never runs
// asynchronous work never pays for its threads.
struct Runtime::Impl {
  explicit Impl(std::size_t n) : count(n) {}
  std::size_t count;
  boost::asio::io_context main;
  std::once_flag started;
  std::unique_ptr<boost::asio::thread_pool> pool;
  std::once_flag blocking_started;
  std::unique_ptr<boost::asio::thread_pool> blocking;
};

namespace {

// Threads of the blocking pool: ceremonies of concurrent calls wait side by side.
constexpr std::size_t kBlockingThreads = 8;
std::atomic<Runtime*> g_current{nullptr};

}  // namespace

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers)) {
  g_current.store(this);
}

Runtime::~Runtime() {
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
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
  std::call_once(impl_->started, [this] { impl_->pool = std::make_unique<boost::asio::thread_pool>(impl_->count); });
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

}  // namespace quillmere::host
