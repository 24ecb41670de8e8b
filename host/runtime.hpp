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
  // The pool's size is asked of `workers` when the pool starts: a command
  // that never starts it never reads the machine's processor count.
  explicit Runtime(std::size_t (*workers)());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_context();
  boost::asio::thread_pool& workers();
  // The pool for work that blocks a thread for long (the approval gate's
  // ceremonies wait on a person), kept apart from the asynchronous workers so
  // a waiting ceremony never holds one of them.
  boost::asio::thread_pool& blocking();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The blocking pool of the live Runtime, or a process-wide one started on
// first use when no Runtime exists (tests drive their own io_context).
boost::asio::thread_pool& blocking_pool();

// A serving process told to stop: from now on to its exit, SIGTERM, SIGINT
// and SIGHUP are taken and dropped, so that a repeated stop signal neither
// cuts its teardown short (the journals' last rows, the plugins' process
// groups) nor changes its exit status. Holds past the release of the serving
// run's own handlers, which would put the default action (the end of the
// process) back. Once per process; any thread.
void absorb_stop_signals();

}  // namespace quillmere::host
