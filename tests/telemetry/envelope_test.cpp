// The upload envelope: merge and cleanup, the window, the cap with its
// carry-over, the events and the header.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "telemetry/envelope.hpp"

namespace {

namespace env = quillmere::telemetry::envelope;
namespace rec = quillmere::telemetry::recorder;
namespace json = boost::json;

// The tests build day maps in memory and send them through the envelope functions: merging and
// cleaning drop days and names that cannot be sent, build_body picks the days that fit the window
// and the cap, and envelope_text gives the bytes the cap is measured on. The id and the snapshot
// are fixed, so an envelope's size depends on its days alone. day_of_size relies on that to build
// a day that lands on the cap to the byte.
const std::string kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

env::HostSnapshot snapshot() { return {"0.7.6", {{"acme-psa", "1.4"}}, env::EnvelopeLocale::fr}; }

// The size of a whole envelope, header included, that carries just this one day.
std::size_t alone_size(const rec::DayMap& days, const std::string& key) {
  return env::envelope_text(env::assemble_envelope(kId, snapshot(), env::events_for_days(days, {key}))).size();
}

// Unique per index and padded with x to the wanted length. A length shorter than the letter and
// its digits is exceeded, not cut, so callers ask for at least 8.
std::string action_name(std::size_t index, std::size_t length) {
  std::string n(1, 'a');
  n += std::to_string(index);
  if (length > n.size()) n.append(length - n.size(), 'x');
  return n;
}

// A day of single-call actions whose envelope alone is exactly `target` bytes.
rec::DayAggregates day_of_size(const std::string& key, std::size_t target) {
  rec::DayMap m;
  auto& d = m[key];
  std::size_t i = 0;
  // What one more action with a name of this length adds in bytes, measured on a copy. The index
  // 99999 keeps the trial name apart from the real ones. Each further letter costs one byte.
  const auto cost = [&](std::size_t length) {
    rec::DayMap probe = m;
    probe[key].actions[action_name(99999, length)].calls = 1;
    return alone_size(probe, key) - alone_size(m, key);
  };
  // Before the first action the events array is empty: start with one.
  d.actions[action_name(i++, 8)].calls = 1;
  while (target - alone_size(m, key) > cost(128) + cost(8)) d.actions[action_name(i++, 128)].calls = 1;
  // The loop stops with more than cost(8) and at most cost(128) + cost(8) left, which one or two
  // names can fill.
  std::size_t rest = target - alone_size(m, key);
  if (rest > cost(128)) {
    // Too much for one name of at most 128 letters, so this one is sized to leave exactly cost(8).
    // If cost(8) were 100 and cost(128) 220, a rest of 230 would give 128 - (220 - 130) = 38
    // letters, costing 130 and leaving 100.
    const std::size_t first = 128 - (cost(128) - (rest - cost(8)));
    d.actions[action_name(i++, first)].calls = 1;
    rest = target - alone_size(m, key);
  }
  // The last name takes up the remainder, one letter for each byte above cost(8).
  d.actions[action_name(i++, 8 + rest - cost(8))].calls = 1;
  // The cap tests mean nothing if the size is off by a byte, so the helper checks itself.
  EXPECT_EQ(alone_size(m, key), target);
  return d;
}

TEST(EnvelopeMerge, AddsDaysAndCleansWhatCannotBeSent) {
  rec::DayMap acc, delta;
  acc["2026-01-30"].actions["t"].calls = 2;
  delta["2026-01-30"].actions["t"].calls = 3;
  delta["2026-02-28"].latency.le50 = 1;
  // A day that is not in the calendar, one without zero padding and one that is no date at all;
  // merging skips them.
  for (const char* bad : {"2026-02-30", "2026-1-05", "yesterday"}) delta[bad].actions["t"].calls = 1;
  env::merge_day_map(acc, delta);
  EXPECT_EQ(acc.size(), 2u);
  EXPECT_EQ(acc["2026-01-30"].actions["t"].calls, 5u);
  acc["2026-01-30"].actions["t"].calls = UINT64_MAX;
  // The same delta again: adding 3 to a full counter must stay at the maximum and not wrap to 2.
  env::merge_day_map(acc, delta);
  EXPECT_EQ(acc["2026-01-30"].actions["t"].calls, UINT64_MAX);

  rec::DayMap m;
  auto& d = m["2026-01-30"];
  // Action names with upper case, a hyphen or more than 128 letters are dropped, both as actions
  // and as keys of the error map.
  for (const std::string& bad : {std::string("Upper"), std::string("hy-phen"), std::string(129, 'a')}) {
    d.actions[bad].calls = 1;
    d.errors_by_class[bad]["x"] = 1;
  }
  d.errors_by_class["ok"][std::string(65, 'c')] = 1;
  m["2026-01-31"].actions["Bad"].calls = 1;  // left with nothing
  m["2026-13-01"].latency.le50 = 1;
  env::clean_day_map(m);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m["2026-01-30"].actions.empty());
  ASSERT_EQ(m["2026-01-30"].errors_by_class.size(), 1u);  // an emptied class map keeps its entry
  EXPECT_TRUE(m["2026-01-30"].errors_by_class["ok"].empty());
}

TEST(EnvelopeWindow, ThirtyOneDaysBackAndOneAhead) {
  // Counted from 2026-03-01: 28 days back is February 1, so 31 days back is January 29. The last
  // entry lies between the bounds but is not a real day.
  const std::pair<const char*, bool> cases[] = {{"2026-01-29", true},  {"2026-03-02", true}, {"2026-03-01", true},
                                                {"2026-01-28", false}, {"2026-03-03", false}, {"2026-02-30", false}};
  for (const auto& [day, inside] : cases) EXPECT_EQ(env::in_upload_window(day, "2026-03-01"), inside) << day;
  rec::DayMap m;
  for (const auto& [day, inside] : cases) m[day].unknown_action_attempts = 1;
  const auto batch = env::build_body(kId, snapshot(), m, "2026-03-01", env::kBodyCap);
  // The impossible date is counted with the two days that are really outside.
  EXPECT_EQ(batch.out_of_window_days, 3u);
  EXPECT_EQ(batch.envelope.events.size(), 3u);
}

TEST(EnvelopeCap, ExactlyTheCapFitsAndOneByteMoreIsDropped) {
  rec::DayMap m;
  // One byte too large even alone, so this day could never be sent and is dropped, not carried
  // over. It also does not hold back the days behind it.
  m["2026-01-28"] = day_of_size("2026-01-28", env::kBodyCap + 1);
  m["2026-01-29"] = day_of_size("2026-01-29", env::kBodyCap);
  m["2026-01-30"].unknown_action_attempts = 1;
  auto batch = env::build_body(kId, snapshot(), m, "2026-01-30", env::kBodyCap);
  EXPECT_EQ(batch.oversized_days, 1u);
  EXPECT_EQ(env::envelope_text(batch.envelope).size(), env::kBodyCap);
  EXPECT_EQ(batch.envelope.events.back().day, "2026-01-29");
  EXPECT_EQ(batch.carry_over.size(), 1u);  // the last day no longer fits behind it
  EXPECT_TRUE(batch.carry_over.contains("2026-01-30"));
}

TEST(EnvelopeCap, OnceADayIsCarriedOverEveryLaterDayIs) {
  rec::DayMap m;
  // Two of these days fit under the cap together, a third does not.
  for (const char* day : {"2026-01-27", "2026-01-28", "2026-01-29"}) m[day] = day_of_size(day, 25000);
  m["2026-01-30"].unknown_action_attempts = 1;  // would fit next to the first two
  const auto batch = env::build_body(kId, snapshot(), m, "2026-01-30", env::kBodyCap);
  EXPECT_EQ(batch.oversized_days, 0u);
  std::set<std::string> sent;
  for (const auto& e : batch.envelope.events) sent.insert(e.day);
  EXPECT_EQ(sent, (std::set<std::string>{"2026-01-27", "2026-01-28"}));
  EXPECT_EQ(batch.carry_over.size(), 2u);
  // The small last day waits too, so days leave in order and none overtakes an earlier one.
  EXPECT_TRUE(batch.carry_over.contains("2026-01-29") && batch.carry_over.contains("2026-01-30"));
  EXPECT_LE(env::envelope_text(batch.envelope).size(), env::kBodyCap);
}

TEST(EnvelopeEvents, ClassesAndGroupsFollowTheirRules) {
  rec::DayMap m;
  auto& d = m["2026-01-30"];
  // An action without calls gives no event, and neither do the errors of an action that was never
  // counted, such as orphan below.
  d.actions["zero"] = {};
  d.actions["busy"].calls = 1;
  // Runs to 256 inclusive, which makes 257 classes, one more than an event keeps. The one cut is
  // the last by name, c256.
  for (int i = 0; i <= 256; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "c%03d", i);
    d.errors_by_class["busy"][name] = 1;
  }
  d.errors_by_class["orphan"]["x"] = 5;
  d.latency.le200 = 2;
  m["2026-01-31"].approval.denied = 1;
  // The third day is not in the map; asking for it adds no event.
  const auto events = env::events_for_days(m, {"2026-01-30", "2026-01-31", "2026-02-01"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].cls, "e2");
  EXPECT_EQ(events[0].action, "busy");
  ASSERT_EQ(events[0].errors_by_class.size(), 256u);
  EXPECT_EQ(events[0].errors_by_class.back().first, "c255");
  EXPECT_EQ(events[1].cls, "e3");
  EXPECT_EQ(events[2].cls, "e4");
  EXPECT_EQ(events[2].day, "2026-01-31");
}

TEST(EnvelopeHeader, PluginsVersionAndTheTwoJsonForms) {
  // The major part is one above the 32-bit maximum and reads as 0, while the minor part is still
  // used: 0.7.
  env::HostSnapshot s{"4294967296.7", {}, env::EnvelopeLocale::other};
  for (int i = 0; i < 70; ++i) {
    std::string id(1, 'p');
    id += std::to_string(i);
    s.plugins.push_back({id, "1.0"});
  }
  // Four of these six are dropped: upper case, a leading digit, an empty id and 65 letters.
  // Dropping comes before the limit of 64, so the two good ones leave room for 62 of the others,
  // p0 to p61.
  s.plugins.insert(s.plugins.begin(), {{"Acme", "1.0"}, {"2fa", "1.0"}, {"", "1.0"}, {std::string(65, 'a'), "1.0"},
                                      {"acme-psa", "1.2"}, {"rmm_2", "3.4"}});
  const auto e = env::assemble_envelope(kId, s, {});
  ASSERT_EQ(e.plugins.size(), 64u);
  EXPECT_EQ(e.plugins[0].id, "acme-psa");
  EXPECT_EQ(e.plugins[1].id, "rmm_2");
  EXPECT_EQ(e.plugins.back().id, "p61");
  EXPECT_EQ(e.product_version, "0.7");
  EXPECT_EQ(e.os, "linux");

  // Each part is read by its leading digits and is 0 when it has none, is missing or overflows,
  // without affecting the other part.
  const std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>> versions[] = {
      {"0.14.2", {0, 14}}, {"1.2.3-beta", {1, 2}}, {"2.5rc1", {2, 5}}, {"7", {7, 0}},
      {"beta.3", {0, 3}},  {"", {0, 0}},           {"1.2.3", {1, 2}},  {"4294967296.7", {0, 7}}};
  for (const auto& [text, want] : versions) EXPECT_EQ(env::version_major_minor(text), want) << text;

  rec::DayMap m;
  m["2026-01-30"].actions["t"].calls = 1;
  m["2026-01-30"].latency.le50 = 1;
  const auto batch = env::build_body(kId, snapshot(), m, "2026-01-30", env::kBodyCap);
  const std::string text = env::envelope_text(batch.envelope);
  EXPECT_TRUE(text.starts_with("{\"schema\":\"telemetry-1\",\"telemetry_id\":\"" + kId + "\",\"product_version\":\"0.7\""))
      << text;
  EXPECT_TRUE(text.ends_with("\"gt5000\":0}]}")) << text;
  EXPECT_EQ(text.find_first_of(" \t\n"), std::string::npos);
  const json::value v = env::envelope_to_value(batch.envelope);
  // Both forms have the same length; the text starts with the schema and the value with arch, so
  // only the key order may differ.
  EXPECT_EQ(json::serialize(v).size(), text.size());
  EXPECT_EQ(v.as_object().begin()->key(), "arch");

  // No days at all still make an envelope, with an empty list of events.
  const auto empty = env::build_body(kId, snapshot(), {}, "2026-01-30", env::kBodyCap);
  EXPECT_TRUE(empty.envelope.events.empty());
  EXPECT_EQ(empty.out_of_window_days + empty.oversized_days, 0u);
}

}  // namespace
