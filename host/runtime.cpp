#include "host/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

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
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers)) {}

Runtime::~Runtime() {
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

}  // namespace quillmere::host
