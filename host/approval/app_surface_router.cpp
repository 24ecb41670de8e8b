// The app surface's frame (replies, device bearer authentication, the router)
// and its read and registration endpoints: the request feed, session grants
// and push tokens.
#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/approval/app_surface.hpp"
#include "host/approval/grant_sig.hpp"
#include "host/approval/requests_feed.hpp"
#include "host/clock.hpp"
#include "host/runtime.hpp"

namespace quillmere::host::approval::app_surface {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace ms = mobile_store;
using common::record::Fields;
using common::record::Node;
using common::record::RecordShape;
using common::record::UnknownKeys;

// ---- replies and authentication -------------------------------------------------------------

Reply json_response(std::uint16_t status, const json::value& value) {
  return Reply::json(status, common::to_sorted_compact_json(value));
}

Reply error_response(std::uint16_t status, std::string_view code, std::string_view message) {
  json::object error{{"code", code}, {"message", message}, {"retryable", false}};
  return json_response(status, json::object{{"error", std::move(error)}, {"error_class", code}, {"message", message}});
}

std::optional<std::string> authorization_of(const http_server::Request& request) {
  auto value = request.header("Authorization");
  if (!value) return std::nullopt;
  // One byte outside visible ASCII, space and tab discards the whole header value.
  // authenticate_device then answers as if no header had come, and no token lookup is made.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string(*value);
}

std::expected<ms::TokenRecord, Reply> authenticate_device(const ms::MobileStore& store,
                                                         const std::optional<std::string>& authorization) {
  const auto missing = [] { return std::unexpected(error_response(401, "unauthorized", "missing Bearer token")); };
  // "Bearer " is seven characters, matched with its case and its space, which makes the substr(7)
  // below valid. A value of "Bearer" or "bearer abc" is answered as a missing token.
  if (!authorization || authorization->size() < 7 || !authorization->starts_with("Bearer ")) return missing();
  std::string_view token = std::string_view(*authorization).substr(7);
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  if (token.empty()) return missing();
  // Three outcomes are kept apart: a store that cannot be read gives 500, a token without a record
  // gives 401, and only a record found lets the caller go on.
  auto record = ms::lookup_token(store, token);
  if (!record) return std::unexpected(error_response(500, "unavailable", "token store: " + record.error().text()));
  if (!*record) return std::unexpected(error_response(401, "unauthorized", "invalid or expired token"));
  return std::move(**record);
}

namespace {

// The caller's device must exist, not be revoked, and belong to no person
// who has since been deleted or disabled.
std::optional<Reply> refuse_inactive_device(const ms::MobileStore& store, const ms::TokenRecord& caller,
                                            ms::DeviceRecord* out = nullptr) {
  // An empty result means the device may go on; a value is the finished refusal. out is filled
  // only in the first case, so a caller must not read it after a refusal. The tests and their
  // order match the first device tests of verify_device_verdict.
  auto device = ms::find_device(store, caller.device_id);
  if (!device) return error_response(500, "unavailable", device.error().text());
  if (!*device) return error_response(403, "device_revoked", "device unknown");
  if ((*device)->revoked_at) return error_response(403, "device_revoked", "device revoked");
  if (auto why = ms::inactive_owner(store, **device)) return error_response(403, "device_revoked", *why);
  if (out) *out = std::move(**device);
  return std::nullopt;
}

// Authentication followed by the device check: a revoked phone keeps no
// access through a token that has not expired yet.
std::expected<ms::TokenRecord, Reply> authenticate_active(const ms::MobileStore& store,
                                                         const std::optional<std::string>& authorization,
                                                         ms::DeviceRecord* device = nullptr) {
  auto caller = authenticate_device(store, authorization);
  if (!caller) return caller;
  // The device is looked up anew on each request rather than taken from the token record, which is
  // how a revocation takes effect at once.
  if (auto refused = refuse_inactive_device(store, *caller, device)) return std::unexpected(std::move(*refused));
  return caller;
}

// next_cursor is null in every feed: the items are given whole in one reply, and there is no
// further page to ask for.
json::object feed_reply(json::array items) {
  return json::object{{"items", std::move(items)}, {"next_cursor", nullptr}, {"server_time", clock::now_rfc3339()}};
}

}  // namespace

// ---- request feed --------------------------------------------------------------------------

Reply get_pending(const ms::MobileStore& store, const std::optional<std::string>& authorization) {
  auto caller = authenticate_active(store, authorization);
  if (!caller) return std::move(caller.error());
  // The profile comes from the token record and not from the request, so a phone cannot ask for
  // another profile's list.
  auto pending = ms::list_pending(store, caller->profile_id);
  if (!pending) return error_response(500, "unavailable", pending.error().text());
  json::array items;
  for (const auto& e : *pending) items.push_back(ms::pending_envelope_json(e));
  return json_response(200, feed_reply(std::move(items)));
}

// Walks the query piece by piece at each &, letting a later valid limit replace an earlier one.
// limit=10&limit=abc&limit=300 sets 10, skips abc and ends at 200; limit=0 gives 1, and limit=
// alone leaves the default of 50.
std::size_t history_limit(const std::optional<std::string>& query) {
  std::size_t limit = 50;
  if (!query) return limit;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // Noted before rest is cut, because without a further & amp is npos and amp + 1 wraps to 0:
    // nothing would be removed and the loop would read the same piece for ever.
    const bool last = amp == std::string_view::npos;
    if (!last) rest.remove_prefix(amp + 1);
    if (!piece.starts_with("limit=")) {
      if (last) break;
      continue;
    }
    if (!piece.starts_with("limit=")) continue;
    std::string_view digits = piece.substr(6);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : digits) {
      // Stops before n * 10 + digit can pass the 64-bit maximum of 18446744073709551615. With n at
      // 1844674407370955161 a 5 still fits and a 6 does not. Such a number is treated as
      // unreadable, not capped to 200, so an earlier limit stands.
      if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The digits may be empty after limit= or limit=+, which leaves ok true; the second test keeps
    // that from counting as 0 and so becoming 1.
    if (ok && !digits.empty()) limit = n == 0 ? 1 : n >= 200 ? 200 : static_cast<std::size_t>(n);
    if (last) break;
  }
  return limit;
}

Reply get_history(const ms::MobileStore& store, const std::optional<std::string>& authorization,
                  const std::optional<std::string>& query) {
  auto caller = authenticate_active(store, authorization);
  if (!caller) return std::move(caller.error());
  auto entries = ms::read_history(store, caller->profile_id, history_limit(query));
  if (!entries) return error_response(500, "unavailable", entries.error().text());
  return json_response(200, feed_reply(requests_feed::request_summary_json(*entries)));
}

Reply get_request(const ms::MobileStore& store, const std::optional<std::string>& authorization,
                  std::string_view request_id) {
  auto caller = authenticate_active(store, authorization);
  if (!caller) return std::move(caller.error());
  // An ill-formed id gets the same 404 text as an unknown one and does not reach the file read.
  if (!ms::request_id_ok(request_id)) return error_response(404, "not_found", "request not found");
  auto pending = ms::read_pending(store, request_id);
  if (!pending) return error_response(500, "unavailable", pending.error().text());
  if (!*pending) return error_response(404, "not_found", "request not found");
  const auto& envelope = **pending;
  // A request of an earlier profile of the id is another profile's too.
  if (envelope.profile_id != caller->profile_id ||
      !ms::of_profile_now(store, envelope.profile_id, envelope.profile_incarnation))
    return error_response(403, "wrong_profile", "request belongs to another profile");
  // These endings follow the profile test, so a phone of another profile gets 403 and learns
  // nothing of the request's state. A status other than withdrawn is not refused here;
  // verify_device_verdict is where a decided request is turned away.
  if (envelope.status == "withdrawn")
    return error_response(410, "request_cancelled", std::string(kWithdrawnText));
  if (ms::retire_if_abandoned(store, envelope)) return error_response(410, "request_abandoned", std::string(kAbandonedText));
  if (request_expired(envelope.payload.expires_at)) return error_response(410, "expired", "request expired");
  return json_response(200, ms::pending_envelope_json(envelope));
}

// ---- session grants ------------------------------------------------------------------------

namespace {

constexpr std::string_view kActivationText =
    "session grants require a short activation period after enrollment (approve single requests now; try \"don't "
    "ask again\" after a few minutes)";

// signature_alg is the one member marked false. parse_grant_body turns its absence into an empty
// string, and post_grant_at takes that as not stated and goes on to verify as ES256.
const RecordShape kGrantShape{"struct ArmGrantBody",
                              {{"grant_id", true},
                               {"tools", true},
                               {"scope", true},
                               {"max_calls", true},
                               {"expires_at", true},
                               {"profile_id", true},
                               {"device_id", true},
                               {"host_instance", true},
                               {"created_at", true},
                               {"signature", true},
                               {"signature_alg", false}}};
const RecordShape kScopeShape{"struct ArmGrantScope", {{"plugin", true}, {"target_prefix", true}}};

// The posted grant with its nested scope flattened into two fields. Its values are checked for
// type and range only; whether they fit the caller, the clock and the host's limits is judged in
// post_grant_at.
struct ArmGrantBody {
  std::string grant_id;
  std::vector<std::string> tools;
  std::string scope_plugin;
  std::string scope_target_prefix;
  std::uint32_t max_calls = 0;
  std::int64_t expires_at = 0;
  std::string profile_id;
  std::string device_id;
  std::string host_instance;
  std::string created_at;
  std::string signature;
  std::string signature_alg;
};

// Any failure gives nothing, without saying which member was wrong, and post_grant_at answers all
// of them with one 400.
std::optional<ArmGrantBody> parse_grant_body(std::string_view text) {
  auto root = common::record::parse_json(text);
  if (!root) return std::nullopt;
  // Unknown members are skipped here, unlike in a verdict. They do not reach the GrantRecord whose
  // signature is checked, so they have no effect on the grant.
  auto f = Fields::open_record(*root, kGrantShape, UnknownKeys::Skip);
  if (!f) return std::nullopt;
  ArmGrantBody b;
  for (auto [key, out] : {std::pair{"grant_id", &b.grant_id}, std::pair{"profile_id", &b.profile_id},
                          std::pair{"device_id", &b.device_id}, std::pair{"host_instance", &b.host_instance},
                          std::pair{"signature", &b.signature}}) {
    auto v = f->req_string(key);
    if (!v) return std::nullopt;
    *out = std::move(*v);
  }
  for (auto [key, out] : {std::pair{"created_at", &b.created_at}, std::pair{"signature_alg", &b.signature_alg}}) {
    auto v = f->opt_string(key);
    if (!v) return std::nullopt;
    *out = v->value_or("");
  }
  // Refuses both a list of the wrong form and an absent one. A list that is present but empty
  // passes and is left to resolve_grant_tools.
  auto tools = f->opt_string_list("tools");
  if (!tools || !*tools) return std::nullopt;
  b.tools = std::move(**tools);
  const Node* scope = f->get("scope");
  if (!scope) return std::nullopt;
  auto s = Fields::open_record(*scope, kScopeShape, UnknownKeys::Skip);
  if (!s) return std::nullopt;
  auto plugin = s->req_string("plugin");
  auto prefix = s->req_string("target_prefix");
  if (!plugin || !prefix) return std::nullopt;
  b.scope_plugin = std::move(*plugin);
  b.scope_target_prefix = std::move(*prefix);
  // The upper bound is what makes the cast to 32 bits lossless. Zero passes here, so that
  // post_grant_at can answer it with grant_no_calls instead of the general 400.
  auto max_calls = f->req_int("max_calls", 0, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!max_calls) return std::nullopt;
  b.max_calls = static_cast<std::uint32_t>(*max_calls);
  auto expires_at = f->req_int("expires_at", std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(), "i64");
  if (!expires_at) return std::nullopt;
  b.expires_at = *expires_at;
  return b;
}

json::value opt_text(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// Looks each tool up among those installed now, not as they were when the grant was armed. A tool
// no longer installed keeps its place with null class and label, so the list still lines up with
// tools.
json::array derived_risk(const std::vector<std::string>& tools, const InstalledToolIndex& index) {
  json::array out;
  for (const auto& t : tools) {
    auto it = index.find(t);
    json::object o{{"tool", t}};
    o["risk_class"] = it == index.end() ? json::value(nullptr) : json::value(risk_class_name(it->second.risk_class));
    o["risk_label"] = it == index.end() ? json::value(nullptr) : opt_text(it->second.risk_label);
    out.push_back(std::move(o));
  }
  return out;
}

// The class each of `tools` was last shown in to the profile's phones when
// the grant was signed: that of the newest request naming it, waiting or
// decided, made no later than the grant's signed creation time (with the
// 300 seconds of clock difference its use allows; any request when that
// time does not read). When every request naming it is later than that (a
// phone whose clock runs slow signs times before what it was shown), the
// lowest class any of them showed. Nothing for a tool no request showed (the
// phone then saw its name alone).
std::expected<std::map<std::string, RiskClass>, Reply> shown_classes(const ms::MobileStore& store,
                                                                     std::string_view profile_id,
                                                                     std::string_view signed_at,
                                                                     const std::vector<ResolvedGrantTool>& tools) {
  // With a grant signed at second 10000, a request made at 10300 still counts as shown before it,
  // and one at 10301 as later.
  constexpr std::int64_t kClockSkew = 300;
  // Empty when the signed time does not read; the later-than-signature test below then does not
  // apply and every request counts as seen before signing.
  const auto signed_unix = ms::parse_utc_timestamp(signed_at);
  // Enough of the history to reach back past any request a phone still
  // shows; the file is never trimmed.
  constexpr std::size_t kHistoryReach = 500;
  // newest holds the latest request time with its class, since a newer request replaces an older
  // one; lowest_later needs no time, as only the class decides there.
  std::map<std::string, std::pair<std::int64_t, RiskClass>> newest;
  std::map<std::string, RiskClass> lowest_later;
  const auto saw = [&](std::string_view plugin, std::string_view action, std::string_view created_at,
                       std::string_view risk) {
    const std::string key = action_key(plugin, action);
    if (std::none_of(tools.begin(), tools.end(), [&](const ResolvedGrantTool& t) { return t.key == key; })) return;
    const auto at = ms::parse_utc_timestamp(created_at);
    // A request whose class does not read showed the approver no class the
    // host knows; it is passed over.
    const auto shown = parse_risk_class(risk);
    if (!at || !shown) return;
    // A request made after the grant was signed was not on its screen, unless
    // the phone's clock is behind: kept aside, it counts only when no request
    // precedes the signature, and then at the lowest class it showed.
    if (signed_unix && *at > *signed_unix + kClockSkew) {
      // Compares the enumerators as integers, which relies on RiskClass being declared from the
      // lowest risk to the highest; post_grant_at relies on the same order.
      auto low = lowest_later.find(key);
      if (low == lowest_later.end() || static_cast<int>(*shown) < static_cast<int>(low->second))
        lowest_later.insert_or_assign(key, *shown);
      return;
    }
    auto it = newest.find(key);
    // On equal times the request seen last wins. As the pending list is read before the history, a
    // history entry beats a pending one of equal time.
    if (it == newest.end() || it->second.first <= *at) newest.insert_or_assign(key, std::pair{*at, *shown});
  };
  auto pending = ms::list_pending(store, profile_id);
  if (!pending) return std::unexpected(error_response(500, "unavailable", pending.error().text()));
  for (const auto& e : *pending) saw(e.payload.plugin, e.payload.action, e.created_at, e.payload.risk_class);
  auto history = ms::read_history(store, profile_id, kHistoryReach);
  if (!history) return std::unexpected(error_response(500, "unavailable", history.error().text()));
  for (const auto& h : *history) saw(h.plugin, h.action, h.created_at, h.risk_class);
  std::map<std::string, RiskClass> out;
  // The order of these two loops matters: emplace leaves a key that is already there alone, so a
  // later request's class fills gaps but does not replace what was shown before signing.
  for (const auto& [key, seen] : newest) out.emplace(key, seen.second);
  for (const auto& [key, low] : lowest_later) out.emplace(key, low);  // only where no earlier request showed it
  return out;
}

Reply arm_store_error(const common::IoError& e) {
  if (ms::is_already_exists(e))
    return error_response(409, "conflict", "grant_id already armed");
  return error_response(500, "unavailable", "grant store: " + e.text());
}

}  // namespace

Reply post_grant(const ms::MobileStore& store, const fs::path& grant_dir, const InstalledToolIndex& index,
                 const std::optional<std::string>& authorization, std::string_view body) {
  // The clock is read once, so the activation test and the lifetime test see the same second.
  return post_grant_at(store, grant_dir, index, authorization, body, static_cast<std::int64_t>(clock::unix_now()));
}

Reply post_grant_at(const ms::MobileStore& store, const fs::path& grant_dir, const InstalledToolIndex& index,
                    const std::optional<std::string>& authorization, std::string_view body, std::int64_t now) {
  // Filled by authenticate_active; the activation test and the signature check both use this one
  // registry record.
  ms::DeviceRecord device;
  auto caller = authenticate_active(store, authorization, &device);
  if (!caller) return std::move(caller.error());
  if (!ms::device_activation_elapsed(device, now)) return error_response(403, "device_not_activated", kActivationText);
  auto b = parse_grant_body(body);
  if (!b) return error_response(400, "bad_request", "invalid grant body");
  // The body's names are held against the token before anything is built from them, so a grant
  // signed on one phone cannot be armed with the token of another.
  if (b->device_id != caller->device_id)
    return error_response(422, "binding_mismatch", "device_id does not match token");
  if (b->profile_id != caller->profile_id)
    return error_response(403, "wrong_profile", "profile_id does not match token");
  if (b->host_instance != store.host_instance) return error_response(422, "binding_mismatch", "host_instance mismatch");
  if (!b->signature_alg.empty() && b->signature_alg != "ES256")
    return error_response(422, "signature_invalid", "only ES256 accepted");

  // Filled from the body before the signature is known to hold, because verify_grant works on the
  // record. Until that call succeeds the record must not be stored or used for a decision.
  GrantRecord g;
  g.grant_id = b->grant_id;
  g.device_id = b->device_id;
  g.profile_id = b->profile_id;
  g.host_instance = b->host_instance;
  g.tools = b->tools;
  g.count_cap = b->max_calls;
  g.remaining_count = b->max_calls;
  g.expires_at_unix = b->expires_at;
  g.created_at = b->created_at;
  g.scope_plugin = b->scope_plugin;
  g.scope_target_prefix = b->scope_target_prefix;
  g.signature_b64 = b->signature;
  g.ceremony = "os_biometric";
  // Only the calling device's key is offered, so a signature by another phone of the same profile
  // fails.
  if (!grant_sig::verify_grant({DeviceKey{caller->device_id, device.public_key_spki_b64}}, g, b->signature))
    return error_response(422, "signature_invalid", "ES256 verification failed");

  auto resolved = resolve_grant_tools(b->tools, index);
  if (!resolved)
    return error_response(422, resolved.error().class_name(), grant_tool_error_message(resolved.error()));
  // The lifetime runs from the host's clock, not from the signed creation time. With now at 1000,
  // an expires_at of 1000 is refused, 1900 gives 900 seconds and just fits a tight grant, and 1901
  // is one too long.
  const std::int64_t ttl = b->expires_at - now;
  if (ttl <= 0) return error_response(422, "grant_expired", "grant expires_at must be in the future");
  const bool tight = resolved->tight;
  const std::string_view bound = tight ? "tight" : "convenience";
  // Seconds: the message shows 900 as 15 minutes and 3600 as 60. This bound and the call bound are
  // inclusive, so a tight grant may ask for 10 calls and is refused at 11.
  const std::int64_t max_ttl = tight ? 900 : 3600;
  const std::uint32_t max_calls = tight ? 10 : 50;
  if (ttl > max_ttl)
    return error_response(422, "grant_ttl_too_long",
                          fmt::format("grant TTL exceeds the host maximum for its risk class ({} grant: {} min max)",
                                      bound, max_ttl / 60));
  if (b->max_calls == 0) return error_response(422, "grant_no_calls", "grant max_calls must be at least 1");
  if (b->max_calls > max_calls)
    return error_response(
        422, "grant_cap_too_high",
        fmt::format("grant max_calls exceeds the host maximum for its risk class ({} grant: {} calls max)", bound,
                    max_calls));

  // The phone signs the tools and terms, not their classes: what its person
  // approved is each tool as the phone last showed it before signing. A tool
  // riskier now than that (its plugin upgraded while the request was on the
  // screen) was not approved as it is; the grant is refused, also when its
  // signed body is sent again later, and a grant signed anew from a request
  // showing the tool as it is now is armed.
  auto shown = shown_classes(store, b->profile_id, b->created_at, resolved->tools);
  if (!shown) return std::move(shown.error());
  for (const auto& t : resolved->tools) {
    const auto seen = shown->find(t.key);
    // Only a rise in risk stops the grant: a tool at the same or a lower class passes, and so does
    // one no request showed, as there is no earlier class to compare with.
    if (seen == shown->end() || static_cast<int>(t.risk_class) <= static_cast<int>(seen->second)) continue;
    return error_response(409, "grant_subject_changed",
                          fmt::format("Session grant names tool {}, shown to this phone as {} and {} now: it was not "
                                      "approved as it is. Arm it again from a request that shows it as it is now.",
                                      t.key, risk_class_name(seen->second), risk_class_name(t.risk_class)));
  }

  json::array risk;
  for (auto& o : grant_tools_json(resolved->tools)) risk.push_back(std::move(o));
  common::log::info(kLogTarget, "session grant armed (SG-06/SG-13 graded)",
                    {{"grant_id", b->grant_id},
                     {"bound", std::string(bound)},
                     {"tools", static_cast<std::uint64_t>(b->tools.size())},
                     {"max_calls", static_cast<std::uint64_t>(b->max_calls)},
                     {"ttl_secs", ttl}});
  // What the grant is armed for: each tool as resolved now.
  g.given_for.emplace();
  // Added after verify_grant has run, so it is the host's own note and no part of what the
  // signature was checked over. A tool named twice leaves one entry, as the map is keyed by t.key.
  for (const auto& t : resolved->tools) g.given_for->insert_or_assign(t.key, ToolSubject{t.risk_class, t.effect_plan_required});
  // The last step that can refuse: each check above returns before it, so a refused grant is not
  // stored.
  if (auto armed = arm_grant(grant_dir, g); !armed) return arm_store_error(armed.error());

  json::array tools;
  for (const auto& t : b->tools) tools.push_back(json::value(t));
  return json_response(
      201, json::object{{"bound", bound},
                        {"bound_max_calls", max_calls},
                        {"bound_max_ttl_secs", max_ttl},
                        {"calls_used", 0},
                        {"derived_risk", std::move(risk)},
                        {"expires_at", b->expires_at},
                        {"grant_id", b->grant_id},
                        {"max_calls", b->max_calls},
                        {"scope", json::object{{"plugin", b->scope_plugin},
                                               {"profile_id", b->profile_id},
                                               {"target_prefix", b->scope_target_prefix}}},
                        {"tools", std::move(tools)}});
}

Reply arm_grant_route(const ms::MobileStore& store, const fs::path& grant_dir, const fs::path& config_dir,
                      const std::optional<std::string>& authorization, std::string_view body) {
  // The index is built before post_grant looks at the token. For this route handle has already run
  // authenticate_active by then, so a refused caller does not get this far.
  const InstalledToolIndex index = installed_tool_index(config_dir);
  return post_grant(store, grant_dir, index, authorization, body);
}

Reply get_grants(const ms::MobileStore& store, const fs::path& grant_dir, const fs::path& config_dir,
                 const std::optional<std::string>& authorization) {
  // The caller first: an unauthenticated request verifies no manifests.
  auto caller = authenticate_active(store, authorization);
  if (!caller) return std::move(caller.error());
  const InstalledToolIndex index = installed_tool_index(config_dir);
  auto grants = list_grants(grant_dir, caller->profile_id);
  if (!grants) return error_response(500, "unavailable", grants.error().text());
  json::array out;
  for (const auto& g : *grants) {
    // Stays null unless both the cap and the remaining count are set. With a cap of 10 and 7
    // remaining it is 3; a remaining count above the cap gives 0, where the unsigned subtraction
    // would wrap to a huge number.
    json::value used = nullptr;
    if (g.count_cap && g.remaining_count)
      used = *g.count_cap > *g.remaining_count ? *g.count_cap - *g.remaining_count : 0u;
    json::array tools;
    for (const auto& t : g.tools) tools.push_back(json::value(t));
    out.push_back(json::object{
        {"calls_used", used},
        {"derived_risk", derived_risk(g.tools, index)},
        {"expires_at", g.expires_at_unix ? json::value(*g.expires_at_unix) : json::value(nullptr)},
        {"grant_id", g.grant_id},
        {"max_calls", g.count_cap ? json::value(*g.count_cap) : json::value(nullptr)},
        {"scope", json::object{{"plugin", g.scope_plugin},
                               {"profile_id", g.profile_id},
                               {"target_prefix", g.scope_target_prefix}}},
        {"tools", std::move(tools)}});
  }
  return json_response(200, json::object{{"grants", std::move(out)}, {"schema_version", 1}});
}

Reply delete_grant(const ms::MobileStore& store, const fs::path& grant_dir,
                   const std::optional<std::string>& authorization, std::string_view grant_id) {
  auto caller = authenticate_active(store, authorization);
  if (!caller) return std::move(caller.error());
  auto found = find_grant(grant_dir, grant_id);
  if (!found) return error_response(500, "unavailable", found.error().text());
  // Another profile's grant gets the same 404 as an absent one, so the answer does not tell that
  // the id exists. The profile is compared and not the device: a phone may revoke a grant armed by
  // another phone of its profile.
  if (!*found || (*found)->profile_id != caller->profile_id)
    return error_response(404, "not_found", "grant not found");
  auto revoked = revoke_grant(grant_dir, grant_id);
  if (!revoked) return error_response(500, "unavailable", "grant store: " + revoked.error().text());
  // The grant can vanish between the lookup and the revocation; that too reads as not found.
  if (!*revoked) return error_response(404, "not_found", "grant not found");
  return json_response(200, json::object{{"ok", true}});
}

// ---- push tokens ------------------------------------------------------------------------------

namespace {

const RecordShape kPushShape{"struct PushTokenBody", {{"device_id", true}, {"apns_token", true}, {"apns_env", true}}};

bool apns_token_ok(std::string_view t) {
  if (t.empty() || t.size() > 200) return false;
  // The bytes are taken as unsigned char because isxdigit is undefined for negative values, which
  // a plain char can hold for bytes above 0x7f.
  for (unsigned char c : t)
    if (!std::isxdigit(c)) return false;
  return true;
}

}  // namespace

Reply register_push_token(const ms::MobileStore& store, const std::optional<std::string>& authorization,
                          std::string_view body) {
  auto caller = authenticate_active(store, authorization);
  if (!caller) return std::move(caller.error());
  // A body that cannot be read as this record gives 400; one that reads but carries a value not
  // accepted gives 422 further down.
  const auto malformed = [] { return error_response(400, "bad_request", "invalid push-token body"); };
  auto root = common::record::parse_json(body);
  if (!root) return malformed();
  auto f = Fields::open_record(*root, kPushShape, UnknownKeys::Skip);
  if (!f) return malformed();
  auto device_id = f->req_string("device_id");
  auto token = f->req_string("apns_token");
  auto env = f->req_string("apns_env");
  if (!device_id || !token || !env) return malformed();
  if (*device_id != caller->device_id) return error_response(422, "binding_mismatch", "device_id does not match token");
  if (!apns_token_ok(*token)) return error_response(422, "bad_request", "apns_token must be 1..=200 hex chars");
  if (*env != "sandbox" && *env != "production")
    return error_response(422, "bad_request", "apns_env must be sandbox|production");
  if (auto set = ms::set_push_token(store, *device_id, *token, *env); !set)
    return error_response(500, "unavailable", "push token store: " + set.error().text());
  return json_response(200, json::object{{"ok", true}});
}

// ---- the router ---------------------------------------------------------------------------------

namespace {

// One whole line on standard error, whatever the logging filter says.
void request_line(const std::string& text) {
  // Joined first and written with a single fwrite, so lines of requests served at once do not mix;
  // the flush lets the line out before the work it announces.
  const std::string line = "[approval-app] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Runs blocking endpoint work on the blocking pool and resumes here.
template <typename F>
auto on_blocking(F f) -> asio::awaitable<decltype(f())> {
  // The caller's coroutine is suspended until f has finished, which is why the lambdas in handle
  // may capture its locals by reference. An exception thrown by f comes back out of this co_await.
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<decltype(f())> { co_return f(); },
      asio::use_awaitable);
}

// The rest of the path after `prefix`, removed as often as it repeats.
std::string strip_repeated(std::string_view path, std::string_view prefix) {
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return std::string(path);
}

}  // namespace

http_server::Options server_options() {
  http_server::Options o;
  o.name = "approval app server";
  o.log_target = std::string(kLogTarget);
  o.head_deadline = std::chrono::seconds(10);
  // The same cap and deadline as the defaults in AppSurfaceState, which are the ones handle
  // applies when it reads a body; keep both in step.
  o.body_limit = 64 * 1024;
  o.body_deadline = kBodyDeadline;
  o.max_connections = kMaxConnections;
  // At 64 of 256, one peer address can hold a quarter of the connections at most.
  o.max_connections_per_peer = kMaxConnectionsPerPeer;
  // A paired device keeps its connection at a cap; idle connections that
  // never carried a device's accepted token make room for it.
  o.evict_untrusted_at_cap = true;
  return o;
}

asio::awaitable<http_server::Response> handle(const http_server::Request& request, http_server::Body& body,
                                              std::shared_ptr<const AppSurfaceState> state) {
  const std::string method = request.method;
  const std::string path = request.path;
  std::optional<std::string> query;
  if (request.target.find('?') != std::string::npos) query = request.query;
  const std::optional<std::string> authorization = authorization_of(request);

  // Written before any work, so a request that hangs still leaves a line. A health answer and a
  // failed body read return early and leave no closing line.
  request_line(fmt::format("enter {} {}", method, path));
  if (method == "GET" && (path == "/healthz" || path == "/v1/app/healthz"))
    co_return json_response(200, json::object{{"ok", true}, {"service", "quillmere-approval-app"}});

  const ms::MobileStore& store = state->store;
  std::string bytes;
  std::optional<Reply> refused;
  bool body_left = false;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    // The device's token is judged from the headers before any body is read,
    // as its route judges it: a refused caller (and a path that takes no
    // body) is answered without waiting for one, and the connection closes.
    const bool verdict = method == "POST" && path == "/v1/app/verdicts";
    // The three routes that read a body. A POST to another path, and any PUT or PATCH, goes past
    // the read and is answered from its headers.
    const bool takes_body =
        verdict || (method == "POST" && (path == "/v1/app/grants" || path == "/v1/app/push-token"));
    if (takes_body) {
      // For a verdict the token alone is judged here, since verify_device_verdict tests the device
      // itself. The record is used only for this early test: the route authenticates again, after
      // the body has come in.
      auto caller = co_await on_blocking([&]() -> std::expected<ms::TokenRecord, Reply> {
        return verdict ? authenticate_device(store, authorization) : authenticate_active(store, authorization);
      });
      if (!caller) refused = std::move(caller.error());
    }
    if (takes_body && !refused) {
      // Marked before the read, so that a paired phone still sending its body is not the
      // connection turned away at the cap.
      request.mark_trusted();
      body.set_deadline(std::chrono::steady_clock::now() + state->body_deadline);
      auto read = co_await body.read(state->body_limit);
      if (!read) {
        const unsigned status = http_server::body_error_status(read.error());
        Reply r = status == 413 ? error_response(413, "payload_too_large",
                                                 fmt::format("request body exceeds {} bytes", state->body_limit))
                  : status == 408 ? error_response(408, "request_timeout", "request body did not arrive in time")
                  : status == 400 ? error_response(400, "bad_request", "failed to read body")
                                  : error_response(500, "unavailable", "failed to read body: " + read.error().message);
        // Part of the body may still be on its way; on a kept connection those bytes would be read
        // as the start of the next request.
        r.close = true;
        co_return r;
      }
      bytes = std::move(*read);
    } else {
      body_left = body.content_length().value_or(0) > 0 || request.header("Transfer-Encoding").has_value();
    }
  }

  Reply reply;
  // A refusal from the token check comes first in the chain, so no route runs for it.
  if (refused) {
    reply = std::move(*refused);
  } else if (method == "GET" && path == "/v1/app/pending") {
    reply = co_await on_blocking([&] { return get_pending(store, authorization); });
  } else if (method == "GET" && path == "/v1/app/history") {
    reply = co_await on_blocking([&] { return get_history(store, authorization, query); });
  } else if (method == "GET" && path == "/v1/app/grants") {
    reply = co_await on_blocking([&] { return get_grants(store, state->grant_dir, state->config_dir, authorization); });
  } else if (method == "GET" && path.starts_with("/v1/app/requests/")) {
    // A path that ends at the prefix gives an empty id, which goes on to the route's own test of
    // the id.
    const std::string id = strip_repeated(path, "/v1/app/requests/");
    reply = co_await on_blocking([&] { return get_request(store, authorization, id); });
  } else if (method == "POST" && path == "/v1/app/grants") {
    reply = co_await on_blocking(
        [&] { return arm_grant_route(store, state->grant_dir, state->config_dir, authorization, bytes); });
  } else if (method == "POST" && path == "/v1/app/verdicts") {
    // post_verdict is a coroutine and is awaited directly instead of through on_blocking; it gets
    // the shared state by value, so the state outlives its suspensions.
    reply = co_await post_verdict(state, authorization, std::move(bytes));
  } else if (method == "POST" && path == "/v1/app/push-token") {
    reply = co_await on_blocking([&] { return register_push_token(store, authorization, bytes); });
  } else if (method == "POST" && (path == "/v1/app/pair/complete" || path == "/v1/app/pairing/attestation")) {
    // The retired paths answer without looking at the token, so an old phone learns to enrol anew
    // rather than getting a 401.
    reply = error_response(410, "login_enrollment_required",
                           "QR pairing was removed (min host 0.7.5). Enroll with POST /v1/user/devices/enroll using a "
                           "user-plane OAuth token and proof-of-possession of the device key.");
  } else if (method == "DELETE" && path.starts_with("/v1/app/grants/")) {
    const std::string id = strip_repeated(path, "/v1/app/grants/");
    reply = co_await on_blocking([&] { return delete_grant(store, state->grant_dir, authorization, id); });
  } else if (path.starts_with("/v1/app/admin")) {
    reply = error_response(410, "device_admin_retired",
                           "Device admin routes were removed. Administer the install from the Gateway app or CLI; "
                           "devices only sign the owning user's ceremonies.");
  } else {
    reply = error_response(404, "not_found", "unknown path");
  }

  // A body left unread is not waited for: the connection closes instead.
  if (body_left) reply.close = true;
  const bool has_auth = authorization.has_value();
  // Every route but health, the retired ones and 404 authenticates the device
  // first: an answer below 400 means its token was accepted.
  if (has_auth && reply.status < 400) request.mark_trusted();
  // Only whether an Authorization value came is logged, not the value.
  request_line(fmt::format("{} {} -> {} auth={}", method, path, reply.status, has_auth));
  common::log::info(kLogTarget, "app request",
                    {{"method", method},
                     {"path", path},
                     {"status", static_cast<std::uint64_t>(reply.status)},
                     {"has_auth", has_auth}});
  co_return reply;
}

}  // namespace quillmere::host::approval::app_surface
