/*
 * Runs a fixed set of io_contexts, each on its own thread, and sizes that set from the processors
 * available. Work guards keep idle loops running until stop.
 */
#include "host/event_loops.hpp"

#include <sched.h>

#include <algorithm>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quillmere::host {

namespace asio = boost::asio;

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is larger than cpu_set_t; the hardware count then serves.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

std::size_t connection_loop_count(std::size_t cap) {
  // Raising cap to 1 keeps the upper bound from falling below the lower, which std::clamp
  // requires.
  return std::clamp<std::size_t>(usable_cores(), 1, std::max<std::size_t>(cap, 1));
}

struct EventLoops::Guards {
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> each;
};

EventLoops::EventLoops(std::size_t count) : guards_(std::make_shared<Guards>()) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, run would return at once on a loop that has no work yet.
    guards_->each.emplace_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& c : contexts_) threads_.emplace_back([io = c.get()] { io->run(); });
}

EventLoops* EventLoops::start(std::size_t count) { return new EventLoops(count); }

asio::any_io_executor EventLoops::executor(std::size_t i) const { return contexts_[i]->get_executor(); }

void EventLoops::stop() {
  for (auto& g : guards_->each) g.reset();
  // Ends run even while handlers are pending, so the joins below need not wait for them.
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace quillmere::host
