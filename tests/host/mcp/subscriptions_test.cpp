/*
 * Exercises the registry of listening sessions: how listens are capped, keyed and removed, and how
 * a list-changed event is delivered. Sessions write into in-memory transports that a test can
 * break or stall. Delivery runs on a thread pool, so the tests wait for a transport's message
 * count before they compare contents, and poll the registry's size where pruning follows a failed
 * send.
 */
#include "host/mcp/subscriptions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "host/mcp/mcp_session.hpp"
#include "tests/host/mcp/memory_transport.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace quillmere::host;
using quillmere::test::MemoryTransport;

namespace {

struct Peer {
  std::shared_ptr<MemoryTransport> transport;
  std::shared_ptr<mcp::mcp_session::Session> session;
};

struct SubscriptionsTest : ::testing::Test {
  asio::thread_pool pool{2};
  // At most 8 listens, and 300 ms for a send; the cap test and the stalled-sink test below depend
  // on these two numbers.
  std::shared_ptr<mcp::subscriptions::SubscriptionRegistry> registry =
      std::make_shared<mcp::subscriptions::SubscriptionRegistry>(pool.get_executor(), 8, std::chrono::milliseconds(300));

  Peer peer() {
    auto t = std::make_shared<MemoryTransport>(pool.get_executor());
    return {t, mcp::mcp_session::Session::create(pool.get_executor(), t)};
  }
  // Joining waits for work still running on the pool while the registry member is still alive.
  void TearDown() override { pool.join(); }
};

// A message without a method member makes at() throw, so a plain response fails the test instead
// of being passed over.
std::vector<std::string> methods(const MemoryTransport& t) {
  std::vector<std::string> out;
  for (const auto& m : t.messages()) out.emplace_back(m.at("method").as_string());
  return out;
}

}  // namespace

TEST_F(SubscriptionsTest, CapAndRemovalByListenKey) {
  auto p = peer();
  for (int k = 1; k <= 8; ++k) EXPECT_TRUE(registry->try_listen({p.session, std::nullopt, json::value(k)}));
  EXPECT_FALSE(registry->try_listen({p.session, std::nullopt, json::value(9)}));
  // Ending one listen of a session without an id leaves the other seven.
  registry->remove_listen(std::nullopt, json::value(3));
  EXPECT_EQ(registry->size(), 7u);
  // The removal left 8 - 1 = 7 listens, so key 9, refused above, now fits as the eighth.
  EXPECT_TRUE(registry->try_listen({p.session, std::nullopt, json::value(9)}));

  // Equal request ids of two HTTP sessions are told apart.
  auto r2 = std::make_shared<mcp::subscriptions::SubscriptionRegistry>(pool.get_executor());
  ASSERT_TRUE(r2->try_listen({p.session, "s1", json::value(1)}));
  ASSERT_TRUE(r2->try_listen({p.session, "s2", json::value(1)}));
  // The JSON type belongs to the key: number 1 and string "1" in s2 are two listens. Of the three
  // held, removing the one in s1 leaves 2, and ending s2 drops both.
  ASSERT_TRUE(r2->try_listen({p.session, "s2", json::value("1")}));
  r2->remove_listen("s1", json::value(1));
  EXPECT_EQ(r2->size(), 2u);
  r2->remove_session("s2");
  EXPECT_EQ(r2->size(), 0u);
  r2->remove_session("unknown");
}

TEST_F(SubscriptionsTest, EventsSendTheirFlagsInOrder) {
  auto a = peer();
  ASSERT_TRUE(registry->try_listen({a.session, std::nullopt, json::value(1)}));
  registry->notify_list_changed({true, false, false});
  ASSERT_TRUE(a.transport->wait_until([](const auto& m) { return m.size() == 1; }));
  registry->notify_list_changed({true, true, true});
  ASSERT_TRUE(a.transport->wait_until([](const auto& m) { return m.size() == 4; }));
  EXPECT_EQ(methods(*a.transport),
            (std::vector<std::string>{"notifications/tools/list_changed", "notifications/tools/list_changed",
                                      "notifications/resources/list_changed",
                                      "notifications/prompts/list_changed"}));
}

TEST_F(SubscriptionsTest, AGoneSessionIsPrunedWithAllItsSinksAndOthersStillHear) {
  auto gone = peer(), live = peer();
  gone.transport->break_output();
  ASSERT_TRUE(registry->try_listen({gone.session, "dead", json::value(1)}));
  // Two listens share the broken session, so pruning has to clear both and bring the size from 3
  // to 1.
  ASSERT_TRUE(registry->try_listen({gone.session, "dead", json::value(2)}));
  ASSERT_TRUE(registry->try_listen({live.session, "live", json::value(1)}));
  registry->notify_list_changed({true, true, true});
  ASSERT_TRUE(live.transport->wait_until([](const auto& m) { return m.size() == 3; }));
  // Pruning may finish after the live session has its messages, so the size is polled for up to
  // 200 times 5 ms, about one second.
  for (int k = 0; k < 200 && registry->size() != 1; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(registry->size(), 1u);
}

TEST_F(SubscriptionsTest, AStalledSinkTimesOutLosesTheRestOfTheEventAndIsPruned) {
  auto slow = peer(), next = peer();
  slow.transport->stall();
  ASSERT_TRUE(registry->try_listen({slow.session, "slow", json::value(1)}));
  ASSERT_TRUE(registry->try_listen({next.session, "next", json::value(1)}));
  const auto start = std::chrono::steady_clock::now();
  registry->notify_list_changed({true, true, true});
  ASSERT_TRUE(next.transport->wait_until([](const auto& m) { return m.size() == 3; }));
  // The stalled sink was registered first, and the next one has its three messages only once the
  // 300 ms timeout has run out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  for (int k = 0; k < 200 && registry->size() != 1; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(registry->size(), 1u);
  slow.transport->unstall();
  // The send that was under way when the sink stalled still completes, giving one message. The
  // pause after it leaves time for the event's other two to show up if they had been queued.
  ASSERT_TRUE(slow.transport->wait_until([](const auto& m) { return m.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(methods(*slow.transport), std::vector<std::string>{"notifications/tools/list_changed"});
}
