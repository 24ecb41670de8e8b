#include "host/event_loops.hpp"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace qh = quillmere::host;
using namespace std::chrono_literals;

namespace {

// Runs `fn` on a thread of its own pinned to the first `n` processors this
// process may use (the count follows the calling thread's affinity).
template <typename F>
void with_cores(std::size_t n, F fn) {
  std::thread t([&] {
    cpu_set_t all, some;
    CPU_ZERO(&all);
    CPU_ZERO(&some);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::size_t taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &some);
        ++taken;
      }
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    fn(taken);
  });
  t.join();
}

}  // namespace

TEST(EventLoops, CountFollowsTheProcessorsTheProcessMayUseWithinItsCap) {
  const std::size_t usable = qh::usable_cores();
  ASSERT_GE(usable, 1u);
  struct Case {
    std::size_t cores, cap, want;
  } cases[] = {
      {1, 4, 1}, {2, 4, 2}, {3, 4, 3}, {8, 4, 4}, {8, 1, 1}, {3, 0, 1},
  };
  for (const auto& c : cases) {
    with_cores(c.cores, [&](std::size_t taken) {
      EXPECT_EQ(qh::usable_cores(), taken);
      EXPECT_EQ(qh::connection_loop_count(c.cap), std::min(taken, c.want)) << c.cores << " cores, cap " << c.cap;
    });
  }
}

TEST(EventLoops, EachLoopRunsOnAThreadOfItsOwnAndTakesWorkFromAnyThread) {
  qh::EventLoops* loops = qh::EventLoops::start(3);
  ASSERT_EQ(loops->size(), 3u);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  // Posted from three threads at once, none of them a loop's.
  std::vector<std::thread> posters;
  for (int p = 0; p < 3; ++p)
    posters.emplace_back([&] {
      for (int k = 0; k < 300; ++k)
        boost::asio::post(loops->executor(static_cast<std::size_t>(k) % 3), [&] {
          {
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
          }
          ran.fetch_add(1);
        });
    });
  for (auto& t : posters) t.join();
  for (int k = 0; k < 1000 && ran.load() < 900; ++k) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 900);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  }
  loops->stop();
  loops->stop();
  // A stopped loop keeps what is posted to it without running it.
  boost::asio::post(loops->executor(0), [&] { ran.fetch_add(1); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load(), 900);
}
