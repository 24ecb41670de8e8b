/*
 * Turns per-day counters into an upload envelope that fits a byte cap, and hands back the days
 * that must wait. build_body selects days, turns each into events and measures them before
 * accepting them. Both the measured text and the sorted value come from envelope_object, so the
 * size arithmetic depends on its output. merge_day_map and clean_day_map work on the day maps
 * themselves, and no state is kept between calls.
 */
#include "telemetry/envelope.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "common/log.hpp"

namespace quillmere::telemetry::envelope {

namespace {

constexpr std::string_view kTarget = "quillmere_telemetry::envelope";
namespace json = boost::json;

constexpr std::string_view kOs =
#if defined(__APPLE__)
    "macos";
#elif defined(_WIN32)
    "windows";
#else
    "linux";
#endif

constexpr std::string_view kArch =
#if defined(__aarch64__)
    "arm64";
#else
    "x64";
#endif

// The class decides which members are written beside "class" and "day". The last branch takes
// every class other than e2, e3 and e4, so a new class needs its own branch before it. For e2,
// errors_by_class is written even when empty.
json::object event_object(const EnvelopeEvent& e) {
  json::object o;
  o["class"] = e.cls;
  o["day"] = e.day;
  if (e.cls == "e2") {
    o["action"] = e.action;
    o["calls"] = e.counters.calls;
    o["errors"] = e.counters.errors;
    o["gated_calls"] = e.counters.gated_calls;
    json::object classes;
    for (const auto& [cls, n] : e.errors_by_class) classes[cls] = n;
    o["errors_by_class"] = std::move(classes);
  } else if (e.cls == "e3") {
    o["le50"] = e.latency.le50;
    o["le200"] = e.latency.le200;
    o["le1000"] = e.latency.le1000;
    o["le5000"] = e.latency.le5000;
    o["gt5000"] = e.latency.gt5000;
  } else if (e.cls == "e4") {
    o["approved"] = e.approval.approved;
    o["denied"] = e.approval.denied;
    o["expired"] = e.approval.expired;
  } else {
    o["unknown_action_attempts"] = e.unknown_action_attempts;
  }
  return o;
}

json::object envelope_object(const UploadEnvelope& env) {
  json::object o;
  o["schema"] = env.schema;
  o["telemetry_id"] = env.telemetry_id;
  o["product_version"] = env.product_version;
  o["os"] = env.os;
  o["arch"] = env.arch;
  o["locale"] = locale_text(env.locale);
  json::array plugins;
  for (const auto& p : env.plugins) {
    json::object po;
    po["id"] = p.id;
    po["version_major_minor"] = p.version_major_minor;
    plugins.push_back(std::move(po));
  }
  o["plugins"] = std::move(plugins);
  json::array events;
  for (const auto& e : env.events) events.push_back(event_object(e));
  // An empty list is written as "[]", and events then add just their own text and the commas
  // between them. build_body relies on this when it adds lengths instead of serialising the whole
  // envelope for each candidate.
  o["events"] = std::move(events);
  return o;
}

// Boost.JSON objects keep insertion order, so each object is rebuilt with its keys inserted in
// ascending order. Arrays keep their element order. Members are moved but not changed, so the
// compact text has the same length as the measured form.
json::value sorted(const json::value& v) {
  if (v.is_array()) {
    json::array a;
    for (const auto& x : v.get_array()) a.push_back(sorted(x));
    return a;
  }
  if (!v.is_object()) return v;
  // The keys and pointers refer into v, so v must outlive this list; values are copied in the
  // recursive call.
  std::vector<std::pair<std::string_view, const json::value*>> members;
  for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object o;
  for (const auto& [k, x] : members) o[k] = sorted(*x);
  return o;
}

// Within the limit the classes keep the order of the input. Above it the highest counts stay, and
// on equal counts the name that sorts first wins: of 257 classes with count 1, the last name is
// dropped.
std::vector<std::pair<std::string, std::uint64_t>> top_classes(const recorder::ClassCounts& classes) {
  std::vector<std::pair<std::string, std::uint64_t>> out(classes.begin(), classes.end());
  if (out.size() > kMaxClassesPerAction) {
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    out.resize(kMaxClassesPerAction);
    // Ranking by count broke the name order that errors_by_class promises, so it is restored here.
    std::sort(out.begin(), out.end());
  }
  return out;
}

}  // namespace

std::string_view locale_text(EnvelopeLocale l) {
  switch (l) {
    case EnvelopeLocale::fr: return "fr";
    case EnvelopeLocale::en: return "en";
    case EnvelopeLocale::other: return "other";
  }
  return "other";
}

// A key that is not a real calendar day is skipped. A day new to the target starts from zero
// counters, so merging into it amounts to a copy.
void merge_day_map(DayMap& into, const DayMap& delta) {
  for (const auto& [key, day] : delta) {
    if (!recorder::parse_day_key(key)) continue;
    into[key].merge_from(day);
  }
}

// Bad keys and names go first and empty days last, because removing names can leave a day with
// nothing in it.
void clean_day_map(DayMap& days) {
  using recorder::kActionNameLimit;
  using recorder::kClassNameLimit;
  using recorder::name_in_shape;
  std::erase_if(days, [](const auto& kv) { return !recorder::parse_day_key(kv.first); });
  for (auto& [key, d] : days) {
    std::erase_if(d.actions, [](const auto& kv) { return !name_in_shape(kv.first, kActionNameLimit); });
    // The outer key here is an action name, so the action limit applies; the class limit applies
    // to the inner keys.
    std::erase_if(d.errors_by_class, [](const auto& kv) { return !name_in_shape(kv.first, kActionNameLimit); });
    for (auto& [action, classes] : d.errors_by_class)
      std::erase_if(classes, [](const auto& kv) { return !name_in_shape(kv.first, kClassNameLimit); });
  }
  std::erase_if(days, [](const auto& kv) {
    const DayAggregates& d = kv.second;
    return d.actions.empty() && d.errors_by_class.empty() && d.latency == recorder::LatencyBuckets{} &&
           d.approval == recorder::ApprovalCounters{} && d.unknown_action_attempts == 0;
  });
}

// Both ends are included: if today is day 100, days 69 to 101 pass. If either key cannot be parsed
// the day is outside the window.
bool in_upload_window(std::string_view day, std::string_view today) {
  auto d = recorder::parse_day_key(day);
  auto t = recorder::parse_day_key(today);
  if (!d || !t) return false;
  const std::int64_t diff = *d - *t;
  return diff >= -31 && diff <= 1;
}

// Days follow the order of the given keys, and within a day the events run e2 per action, then e3,
// e4 and e5. Groups with all counters at zero give no event, so a day may yield none. Error
// classes travel just with an action whose counters are not all zero.
std::vector<EnvelopeEvent> events_for_days(const DayMap& days, const std::vector<std::string>& keys) {
  std::vector<EnvelopeEvent> out;
  for (const auto& key : keys) {
    auto it = days.find(key);
    if (it == days.end()) continue;
    const DayAggregates& d = it->second;
    for (const auto& [action, c] : d.actions) {
      if (c.calls == 0 && c.errors == 0 && c.gated_calls == 0) continue;
      EnvelopeEvent e;
      e.cls = "e2";
      e.day = key;
      e.action = action;
      e.counters = c;
      if (auto cls = d.errors_by_class.find(action); cls != d.errors_by_class.end())
        e.errors_by_class = top_classes(cls->second);
      out.push_back(std::move(e));
    }
    if (d.latency != recorder::LatencyBuckets{}) {
      EnvelopeEvent e;
      e.cls = "e3";
      e.day = key;
      e.latency = d.latency;
      out.push_back(std::move(e));
    }
    if (d.approval != recorder::ApprovalCounters{}) {
      EnvelopeEvent e;
      e.cls = "e4";
      e.day = key;
      e.approval = d.approval;
      out.push_back(std::move(e));
    }
    if (d.unknown_action_attempts != 0) {
      EnvelopeEvent e;
      e.cls = "e5";
      e.day = key;
      e.unknown_action_attempts = d.unknown_action_attempts;
      out.push_back(std::move(e));
    }
  }
  return out;
}

UploadEnvelope assemble_envelope(std::string_view install_id, const HostSnapshot& snapshot,
                                 std::vector<EnvelopeEvent> events) {
  UploadEnvelope env;
  env.telemetry_id = std::string(install_id);
  // The product version is reduced to two numbers, so "3.14.2" is sent as "3.14". Plugin versions
  // are copied as the host supplied them.
  const auto [major, minor] = version_major_minor(snapshot.product_version);
  env.product_version = std::to_string(major) + "." + std::to_string(minor);
  for (const auto& p : snapshot.plugins) {
    // The limit counts accepted plugins, so an id that fails the shape test does not use up a
    // place.
    if (env.plugins.size() >= kMaxPlugins) break;
    if (plugin_id_in_shape(p.id)) env.plugins.push_back(p);
  }
  env.os = std::string(kOs);
  env.arch = std::string(kArch);
  env.locale = snapshot.locale;
  env.events = std::move(events);
  return env;
}

std::string envelope_text(const UploadEnvelope& envelope) { return json::serialize(envelope_object(envelope)); }

json::value envelope_to_value(const UploadEnvelope& envelope) { return sorted(envelope_object(envelope)); }

EnvelopeBatch build_body(std::string_view install_id, const HostSnapshot& snapshot, const DayMap& days,
                         std::string_view today, std::size_t cap) {
  EnvelopeBatch batch;
  std::vector<std::string> kept;
  for (const auto& [key, d] : days)
    if (in_upload_window(key, today)) kept.push_back(key);
  // Counted before the trim to kMaxDays below, so this number covers just the days outside the
  // window.
  batch.out_of_window_days = days.size() - kept.size();
  if (kept.size() > recorder::kMaxDays) kept.erase(kept.begin(), kept.end() - recorder::kMaxDays);

  // The serialised header and each day's events are measured once; a
  // candidate's length is their sum plus the separating commas.
  const UploadEnvelope header = assemble_envelope(install_id, snapshot, {});
  const std::size_t header_len = envelope_text(header).size();  // ends in "[]}"
  std::vector<EnvelopeEvent> accepted_events;
  std::size_t events_len = 0;     // bytes of the accepted events' objects and their commas
  std::size_t accepted_count = 0;
  bool carrying = false;
  for (const auto& key : kept) {
    if (carrying) {
      batch.carry_over[key] = days.find(key)->second;
      continue;
    }
    std::vector<EnvelopeEvent> day_events = events_for_days(days, {key});
    std::size_t day_len = 0;
    // Starts from the events already accepted, so the first event of a later day is charged for
    // the comma before it. With a header of 300 bytes and two events of 80 and 90, the length is
    // 300 + 80 + 1 + 90 = 471.
    std::size_t n = accepted_events.size();
    for (const auto& e : day_events) {
      day_len += json::serialize(event_object(e)).size();
      if (n++ > 0) day_len += 1;  // comma
    }
    const std::size_t length = header_len + events_len + day_len;
    // A body of exactly cap bytes is accepted. A day without events adds nothing to the length but
    // still counts as accepted.
    if (length <= cap) {
      events_len += day_len;
      for (auto& e : day_events) accepted_events.push_back(std::move(e));
      ++accepted_count;
    } else if (accepted_count == 0) {
      // No earlier day takes up room here, so waiting would not help this day: it is counted and
      // dropped, and the loop goes on to the next one.
      common::log::debug(kTarget, "telemetry: dropped one day that alone exceeds the ingest body cap");
      ++batch.oversized_days;
    } else {
      // Once one day waits, all later ones wait too, even if they would fit. With cap 1000, header
      // 300 and days of 400, 500 and 100 bytes, commas aside, the first is sent and the other two
      // are carried over.
      batch.carry_over[key] = days.find(key)->second;
      carrying = true;
    }
  }
  batch.envelope = assemble_envelope(install_id, snapshot, std::move(accepted_events));
  return batch;
}

std::pair<std::uint32_t, std::uint32_t> version_major_minor(std::string_view version) {
  // Reads leading digits and stops at the first other character: "12rc1" gives 12 and "v2" gives
  // 0. A number above UINT32_MAX gives 0, and testing after each digit keeps the 64-bit value from
  // overflowing.
  const auto number = [](std::string_view part) -> std::uint32_t {
    std::uint64_t v = 0;
    std::size_t k = 0;
    while (k < part.size() && part[k] >= '0' && part[k] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(part[k] - '0');
      if (v > UINT32_MAX) return 0;
      ++k;
    }
    return static_cast<std::uint32_t>(v);
  };
  const auto dot = version.find('.');
  if (dot == std::string_view::npos) return {number(version), 0};
  const std::string_view rest = version.substr(dot + 1);
  return {number(version.substr(0, dot)), number(rest.substr(0, rest.find('.')))};
}

// Unlike action and class names, a plugin id may contain '-'. The first character must be a
// lowercase letter.
bool plugin_id_in_shape(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::uint64_t total_calls(const DayMap& days) {
  std::uint64_t total = 0;
  for (const auto& [key, d] : days)
    for (const auto& [name, c] : d.actions) total = recorder::sat_add(total, c.calls);
  return total;
}

}  // namespace quillmere::telemetry::envelope
