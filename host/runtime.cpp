#include "host/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quillmere::host {

struct Runtime::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  boost::asio::io_context main;
  boost::asio::thread_pool pool;
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers)) {}

Runtime::~Runtime() {
  impl_->pool.stop();
  impl_->pool.join();
}

boost::asio::io_context& Runtime::main_context() { return impl_->main; }
boost::asio::thread_pool& Runtime::workers() { return impl_->pool; }

}  // namespace quillmere::host
