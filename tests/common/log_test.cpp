/*
 * Covers the path of a log event from filter to output. The first tests parse directive lists and
 * ask the filter which level and target may pass; the next pin the exact line written for a time,
 * level, target and fields. The rest send events through mcp_layer_observe into a gate, which
 * checks the mark, the client's minimum level and a rate window before it puts a JSON record on
 * the installed channel. Those tests share a fixture whose hand-moved clock decides when a new
 * window opens.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere::common::log {
namespace {

// ---- Filter ------------------------------------------------------------------

struct ParseCase {
  std::string text;
  bool ok;
  // Expected target and level pairs in the order of the text. An empty target stands for a bare
  // level, and nullopt for off. Not looked at when ok is false.
  std::vector<std::pair<std::string, std::optional<Level>>> directives;
};

TEST(LogFilter, ParsesDirectiveLists) {
  // Spaces around items and around the equals sign are dropped, and empty items are skipped, so "
  // warn , quillmere_host=off ," gives two directives. One bad item refuses the whole list:
  // "info,quillmere_host=" fails although info alone is fine.
  const std::vector<ParseCase> cases = {
      {"", true, {}},
      {" , ,, ", true, {}},
      {"info", true, {{"", Level::info}}},
      {"DeBuG", true, {{"", Level::debug}}},
      {"OFF", true, {{"", std::nullopt}}},
      {"quillmere_host::loader=debug", true, {{"quillmere_host::loader", Level::debug}}},
      {"quillmere_host::loader = WARN", true, {{"quillmere_host::loader", Level::warn}}},
      {"quillmere_host", true, {{"quillmere_host", Level::trace}}},
      {" warn , quillmere_host=off ,", true,
       {{"", Level::warn}, {"quillmere_host", std::nullopt}}},
      {"quillmere_host=verbose", false, {}},
      {"info,quillmere_host=", false, {}},
      {"=info", false, {}},
      {"a=b=c", false, {}},
      {"quillmere_host[span]=debug", false, {}},
      {"quillmere host", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = Filter::parse(c.text);
    ASSERT_EQ(f.has_value(), c.ok);
    // A refused list has no directives to compare, and f must not be dereferenced.
    if (!f) continue;
    ASSERT_EQ(f->directives.size(), c.directives.size());
    for (std::size_t i = 0; i < c.directives.size(); ++i) {
      EXPECT_EQ(f->directives[i].target, c.directives[i].first);
      EXPECT_EQ(f->directives[i].max_verbosity, c.directives[i].second);
    }
  }
}

struct AllowCase {
  std::string filter;  // "<default>" for the fallback filter
  Level level;
  std::string target;
  bool allowed;
};

TEST(LogFilter, MostSpecificMatchingDirectiveDecides) {
  // The longest matching target decides alone, even when a shorter one would allow more. With
  // "quillmere_host::context=error,debug", an info event from quillmere_host::context is stopped
  // by its own error limit although the bare debug would let it pass.
  const std::vector<AllowCase> cases = {
      {"<default>", Level::debug, "quillmere_host::context", false},
      {"<default>", Level::info, "quillmere_host::context", true},
      {"<default>", Level::error, "anything", true},
      // A set but empty filter lets nothing through.
      {"", Level::error, "quillmere_host", false},
      {"warn,quillmere_host::loader=debug", Level::debug, "quillmere_host::loader", true},
      {"warn,quillmere_host::loader=debug", Level::debug, "quillmere_host::loader::fetch", true},
      {"warn,quillmere_host::loader=debug", Level::trace, "quillmere_host::loader", false},
      // Prefixes match whole path segments only.
      {"warn,quillmere_host::loader=debug", Level::debug, "quillmere_host::loaderx", false},
      {"warn,quillmere_host::loader=debug", Level::info, "quillmere_host::context", false},
      {"warn,quillmere_host::loader=debug", Level::warn, "quillmere_host::context", true},
      {"quillmere_host=off,quillmere_host::context=info", Level::info, "quillmere_host::context", true},
      {"quillmere_host=off,quillmere_host::context=info", Level::error, "quillmere_host::loader", false},
      // A bare target allows every level for it; other targets match nothing.
      {"quillmere_host::loader", Level::trace, "quillmere_host::loader", true},
      {"quillmere_host::loader", Level::error, "quillmere_host::context", false},
      // Order of directives does not matter for specificity.
      {"quillmere_host::context=error,debug", Level::info, "quillmere_host::context", false},
      {"quillmere_host::context=error,debug", Level::debug, "quillmere_replica", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " / " + c.target);
    // A filter text added to the table must parse, since the result is dereferenced at once.
    Filter f = c.filter == "<default>" ? Filter::default_info() : *Filter::parse(c.filter);
    EXPECT_EQ(f.allows(c.level, c.target), c.allowed);
  }
}

// ---- Standard-error lines --------------------------------------------------------

constexpr std::int64_t kMicros = 1769846709000123;  // 2026-01-31T08:05:09.000123Z

TEST(LogFormat, TimestampLevelTargetMessage) {
  // Level names are padded on the left to five characters, so the targets line up.
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
      {Level::warn, " WARN"},  {Level::error, "ERROR"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(format_line(kMicros, level, "quillmere_host::context", "ready", {}),
              "2026-01-31T08:05:09.000123Z " + text + " quillmere_host::context: ready");
  }
  // One microsecond before the epoch has to round down to the previous second: -1 is second -1
  // plus 999999 microseconds. Rounding towards zero would give second 0 with a negative fraction.
  EXPECT_EQ(format_line(-1, Level::info, "t", "m", {}), "1969-12-31T23:59:59.999999Z  INFO t: m");
  EXPECT_EQ(format_line(0, Level::info, "t", "m", {}), "1970-01-01T00:00:00.000000Z  INFO t: m");
}

TEST(LogFormat, FieldRendering) {
  // A plain word stays bare. An empty value, or one with spaces, quotes or control characters, is
  // quoted and escaped, so a field cannot break the line or run into the next one.
  const std::vector<std::pair<Field, std::string>> cases = {
      {Field("tool", "quillmere_status"), "tool=quillmere_status"},
      {Field("reason", "no such file"), R"(reason="no such file")"},
      {Field("empty", ""), R"(empty="")"},
      {Field("q", "say \"hi\" \\ bye"), R"(q="say \"hi\" \\ bye")"},
      {Field("multi", "a\nb"), R"(multi="a\nb")"},
      {Field("esc", "\x1b[31m"), R"(esc="\x1b[31m")"},
      {Field("n", -42), "n=-42"},
      {Field("u", 18446744073709551615ull), "u=18446744073709551615"},
      {Field("ok", true), "ok=true"},
      {Field("d", 0.1), "d=0.1"},
      {Field("whole", 2.0), "whole=2"},
  };
  for (const auto& [field, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_line(kMicros, Level::warn, "t", "msg", {field}),
              "2026-01-31T08:05:09.000123Z  WARN t: msg " + text);
  }
  // Fields keep their order; a message with a line break stays on one line.
  EXPECT_EQ(format_line(kMicros, Level::info, "t", "two\nlines", {{"a", 1}, {"b", "x"}}),
            "2026-01-31T08:05:09.000123Z  INFO t: two\\nlines a=1 b=x");
}

// ---- MCP forwarding ----------------------------------------------------------------

class McpForwarding : public ::testing::Test {
 protected:
  // Clock reading in nanoseconds, moved by hand so the window tests do not depend on real time. It
  // stays declared before gate, so a reading taken while gate is constructed finds it initialised.
  std::int64_t now = 5'000'000'000;
  McpLogGate gate{[this] { return now; }};
  std::shared_ptr<LogChannel> channel = std::make_shared<LogChannel>();

  void SetUp() override { gate.install_sender(channel); }

  // Builds an event that carries the mark needed for forwarding; the extra fields follow the two
  // fixed ones.
  static std::vector<Field> marked(std::vector<Field> extra = {}) {
    std::vector<Field> f{{"mcp_log", true}, {"event", "tool_call"}};
    for (auto& e : extra) f.push_back(std::move(e));
    return f;
  }
  void observe(Level level, std::vector<Field> fields = marked()) {
    mcp_layer_observe(gate, level, "quillmere_host::context", fields);
  }
  // Empties the channel and returns how many records were waiting, so a second call counts only
  // what arrived in between.
  std::size_t drain() {
    std::size_t n = 0;
    while (channel->try_receive()) ++n;
    return n;
  }
};

TEST_F(McpForwarding, ForwardsTheToolDispatchEventWithAllowedFieldsOnly) {
  gate.set_client_min_level(1);
  observe(Level::info, {{"mcp_log", true},
                        {"risk_class", "read"},
                        {"tool", "quillmere_status"},
                        {"message", "tool call"},
                        {"outcome", "ok"},
                        {"event", "tool_call"}});
  auto r = channel->try_receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->logger, "quillmere_host::context");
  EXPECT_EQ(r->level, 1);
  // tool and message are left out, the mark itself is not sent, and the remaining keys come out
  // sorted, not in the order they were given.
  EXPECT_EQ(r->data_json, R"({"event":"tool_call","outcome":"ok","risk_class":"read"})");
  EXPECT_FALSE(channel->try_receive());
}

TEST_F(McpForwarding, FieldValuesBecomeJson) {
  gate.set_client_min_level(0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The repeated count shows that the last value wins, here 7 over 1. NaN and infinity become
  // null, since JSON has no number for them.
  observe(Level::debug, {{"mcp_log", true}, {"count", 1}, {"count", 7u}, {"phase", nan},
                         {"duration_bucket", inf}, {"outcome", false}, {"event", -3}});
  auto r = channel->try_receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->level, 0);
  EXPECT_EQ(r->data_json,
            R"({"count":7,"duration_bucket":null,"event":-3,"outcome":false,"phase":null})");

  // The mark alone is enough to forward an event, even when no field is left to send.
  observe(Level::debug, {{"mcp_log", true}});
  r = channel->try_receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data_json, "{}");
}

TEST_F(McpForwarding, OnlyEventsMarkedTrueAreForwarded) {
  gate.set_client_min_level(0);
  // The mark must be the boolean true: neither the string "true" nor the integer 1 counts. When it
  // is repeated the last value decides, so true followed by false is unmarked.
  const std::vector<std::vector<Field>> unmarked = {
      {{"event", "x"}},
      {{"mcp_log", false}, {"event", "x"}},
      {{"mcp_log", "true"}, {"event", "x"}},
      {{"mcp_log", 1}, {"event", "x"}},
      {{"mcp_log", true}, {"event", "x"}, {"mcp_log", false}},
  };
  for (const auto& fields : unmarked) observe(Level::error, fields);
  EXPECT_EQ(drain(), 0u);
  // None of them used a place in the rate window.
  for (int i = 0; i < 50; ++i) observe(Level::error);
  EXPECT_EQ(drain(), 50u);
}

TEST_F(McpForwarding, ClientMinimumLevelGates) {
  EXPECT_EQ(gate.client_min_level(), 3);  // warning until the client asks otherwise
  struct Case {
    std::uint8_t client;
    Level level;
    bool forwarded;
  };
  // An event passes when its index is at least the client's minimum: a minimum of 2 stops info (1)
  // and passes warn (3), while 5 and above stop even error (4). Trace stays out at minimum 0
  // although mcp_index also gives it 0, so the comparison alone does not decide.
  const std::vector<Case> cases = {
      {3, Level::info, false}, {3, Level::warn, true},   {3, Level::error, true},
      {1, Level::info, true},  {1, Level::debug, false}, {0, Level::debug, true},
      {0, Level::trace, false}, {2, Level::info, false}, {2, Level::warn, true},
      {4, Level::warn, false}, {4, Level::error, true},  {5, Level::error, false},
      {6, Level::error, false}, {7, Level::error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.client) << " " << int(c.level));
    gate.set_client_min_level(c.client);
    observe(c.level);
    // Draining here keeps one case's record out of the next count. The clock stands still, so the
    // forwarded cases share one window and must stay within its 50 places.
    EXPECT_EQ(drain(), c.forwarded ? 1u : 0u);
  }
}

TEST_F(McpForwarding, FiftyRecordsPerOneSecondWindow) {
  gate.set_client_min_level(0);
  for (int i = 0; i < 60; ++i) observe(Level::info);
  EXPECT_EQ(drain(), 50u);

  now += 999'999'999;  // still inside the window that opened at creation
  observe(Level::info);
  EXPECT_EQ(drain(), 0u);

  // The clock goes from 5,999,999,999 to 6,000,000,000, exactly one second after the start at
  // 5,000,000,000, so the end of a window already belongs to the next one.
  now += 1;  // one whole second after the window start
  for (int i = 0; i < 60; ++i) observe(Level::info);
  EXPECT_EQ(drain(), 50u);

  // The elapsed time is now minus ten seconds. It must not count as a full second, or a clock set
  // back would open a new window and let more records through.
  now -= 10'000'000'000;  // a clock reading before the window start is inside it
  observe(Level::info);
  EXPECT_EQ(drain(), 0u);
}

TEST_F(McpForwarding, DiscardedAfterAdmissionStillUsesTheWindow) {
  gate.set_client_min_level(0);
  gate.install_sender(nullptr);
  EXPECT_TRUE(channel->closed());
  // A place in the window is taken before the gate looks for a channel, so these 50 use it up
  // although nobody receives them.
  for (int i = 0; i < 50; ++i) observe(Level::warn);  // admitted, no client

  auto fresh = std::make_shared<LogChannel>();
  gate.install_sender(fresh);
  observe(Level::warn);
  // The new channel is open and empty; the record is missing because the window carries over when
  // the sender is replaced.
  EXPECT_FALSE(fresh->try_receive());
  now += 1'000'000'000;
  observe(Level::warn);
  EXPECT_TRUE(fresh->try_receive());
}

TEST_F(McpForwarding, FullQueueDiscardsUntilTheClientReads) {
  gate.set_client_min_level(0);
  for (int i = 0; i < 300; ++i) {
    // Opens a new window before each batch of 50, so the rate limit drops nothing and the queue's
    // capacity is the sole cause of loss.
    if (i % 50 == 0) now += 1'000'000'000;
    observe(Level::info, marked({{"count", i}}));
  }
  // The first 256 wait in order; the rest were dropped.
  for (int i = 0; i < 256; ++i) {
    auto r = channel->try_receive();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->data_json, R"({"count":)" + std::to_string(i) + R"(,"event":"tool_call"})");
  }
  EXPECT_FALSE(channel->try_receive());
  // The last batch used all 50 places, its dropped records included, so the clock must move on
  // before another event can be admitted.
  now += 1'000'000'000;
  observe(Level::info);
  EXPECT_EQ(drain(), 1u);
}

TEST_F(McpForwarding, InstallingASenderClosesThePreviousChannel) {
  gate.set_client_min_level(0);
  observe(Level::info);
  auto second = std::make_shared<LogChannel>();
  int wakeups = 0;
  second->set_notify([&] { ++wakeups; });
  gate.install_sender(second);

  EXPECT_TRUE(channel->closed());
  EXPECT_FALSE(second->closed());
  // What was queued before the switch can still be read by the old session.
  EXPECT_EQ(drain(), 1u);

  observe(Level::info);
  // The count is exactly one, so installing the channel raised no wakeup of its own.
  EXPECT_EQ(wakeups, 1);
  EXPECT_TRUE(second->try_receive());
  EXPECT_FALSE(channel->try_receive());

  // Re-installing the same channel leaves it open.
  gate.install_sender(second);
  EXPECT_FALSE(second->closed());
}

TEST(LogChannel, ClosedChannelRefusesRecords) {
  LogChannel ch;
  int wakeups = 0;
  ch.set_notify([&] { ++wakeups; });
  EXPECT_TRUE(ch.try_send({"t", 1, "{}"}));
  ch.close();
  EXPECT_FALSE(ch.try_send({"t", 1, "{}"}));
  // The refused record raises no wakeup; it would otherwise bring the count to three.
  EXPECT_EQ(wakeups, 2) << "one for the record, one for the close a waiting receiver must see";
  // Closing stops new records but keeps the queue, so the one sent earlier is still delivered
  // before the channel reads as empty.
  EXPECT_TRUE(ch.try_receive());
  EXPECT_FALSE(ch.try_receive());
}

TEST(LogMcpIndex, MapsEventLevels) {
  // None of these levels gives 2, so a client minimum of 2 lets the same ones through as 3.
  EXPECT_EQ(mcp_index(Level::trace), 0);
  EXPECT_EQ(mcp_index(Level::debug), 0);
  EXPECT_EQ(mcp_index(Level::info), 1);
  EXPECT_EQ(mcp_index(Level::warn), 3);
  EXPECT_EQ(mcp_index(Level::error), 4);
}

}  // namespace
}  // namespace quillmere::common::log
