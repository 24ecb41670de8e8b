#pragma once
// The asynchronous runtime: a pool of worker threads plus the main thread's
// own context on which the main body runs. Asio stays inside runtime.cpp and
// the modules that run asynchronous code.
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quillmere::host {

class Runtime {
 public:
  explicit Runtime(std::size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_context();
  boost::asio::thread_pool& workers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::host
