#pragma once
// Event loops of one thread each, for a server whose connections each keep
// to one thread for their whole life: a connection is handed one loop when
// it is accepted, and its reads, its route and its answer's write run on
// that loop's thread without a strand and without a hop to another thread.
//
// Each loop is an io_context told it runs on one thread (concurrency hint 1):
// completions posted from its own thread skip the scheduler's queue lock,
// and a post from any other thread still takes it, so handing work to a loop
// from elsewhere stays safe.
//
// A set of loops is made for one serve and never destroyed: a blocking task
// that finishes after the serve ended (an approval ceremony, a file write)
// may still post its completion to one of them. `stop` ends the threads;
// what the loops still held is dropped unfinished, never run.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace quillmere::host {

// The processors this process may run on (its affinity mask), at least 1.
std::size_t usable_cores();

// How many event loops a server runs its connections on: one per usable
// processor, at least 1 and at most `cap`.
std::size_t connection_loop_count(std::size_t cap = 4);

class EventLoops {
 public:
  // `count` loops (at least one), each run by a thread of its own from now on.
  // Never destroyed (see above): the caller keeps the pointer.
  static EventLoops* start(std::size_t count);

  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return contexts_.size(); }
  // The executor of loop `i` (0 <= i < size()).
  boost::asio::any_io_executor executor(std::size_t i) const;
  // Stops every loop and waits for its thread; more than once is harmless.
  // Not from one of the loops' own threads.
  void stop();

 private:
  explicit EventLoops(std::size_t count);
  struct Guards;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::shared_ptr<Guards> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace quillmere::host
