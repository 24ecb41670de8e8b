/*
 * Turns approval data into JSON for display: waiting spool requests, journalled gated calls, grant
 * tools and decided mobile requests. The first two look up tool descriptions in an index supplied
 * by the caller, escape tool and plugin names, and pass each finished object through a sort so its
 * members come out in a fixed order. For journalled calls, captured arguments are parsed, redacted
 * and escaped before a one-line summary is drawn from them. Missing optional values are written as
 * null, so the keys of a row stay the same.
 */
#include "host/approval/requests_feed.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/json.hpp>

#include "host/approval/display_text.hpp"
#include "host/approval/payload.hpp"

namespace quillmere::host::approval {

namespace json = boost::json;

namespace {

// The object with its members in the byte order of their names.
json::object sorted(json::object o) {
  // Boost.JSON objects keep insertion order, so inserting in sorted order is enough to fix the
  // serialized order. Names are copied because keys are const; values are moved.
  std::vector<std::pair<std::string, json::value>> members;
  members.reserve(o.size());
  for (auto& kv : o) members.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  out.reserve(members.size());
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

// Writes null for an absent value, so the key stays in the object.
json::value opt(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// The first `n` Unicode scalars of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // The lead byte gives the length of each sequence, for example 3 bytes for 0xE2. The min on
  // return covers a sequence cut off at the end of the text, where i would step past it.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

std::vector<json::object> list_pending_lines(const std::filesystem::path& state_dir,
                                             const std::vector<SpoolPending>& pending, const FeedToolIndex& index,
                                             const std::optional<std::set<std::string>>& profile_filter) {
  std::vector<json::object> out;
  for (const auto& item : pending) {
    const auto& p = item.payload;
    // No filter lists everything, while an empty set lists nothing. Under a filter, a request
    // without a profile is dropped as well.
    if (profile_filter && (!p.profile_id || !profile_filter->contains(*p.profile_id))) continue;
    const auto it = index.find({p.plugin, p.action});
    json::object o;
    // The key joins the unescaped plugin and action; the tool and plugin members below carry the
    // escaped forms.
    o["key"] = p.plugin + ":" + p.action;
    o["nonce"] = p.nonce;
    o["tool"] = escape_for_display(p.action);
    o["plugin"] = escape_for_display(p.plugin);
    o["description"] = it != index.end() && it->second.description
                           ? json::value(escape_for_display(*it->second.description))
                           : json::value(nullptr);
    // Taken from the request's own payload, not from the index, so it is present even for a tool
    // the index lacks.
    o["risk_class"] = p.risk_class;
    o["risk_label"] = opt(p.risk_label);
    const auto ms = pending_modified_ms(state_dir, p.nonce);
    o["requested_ms"] = ms ? json::value(*ms) : json::value(nullptr);
    o["expires_at"] = p.expires_at;
    o["effect_summary"] = p.summary;
    o["identity_id"] = opt(p.identity_id);
    o["profile_id"] = opt(p.profile_id);
    o["params_preview"] = p.params_preview;
    out.push_back(sorted(std::move(o)));
  }
  return out;
}

// Builds "name: value" pieces in name order, so {"b":[1],"a":true} gives "a: true, b: [1 item]".
// Nothing is hidden here: the arguments must already be redacted, as build does.
std::optional<std::string> params_line(const json::object& args) {
  std::vector<std::string> pieces;
  std::vector<std::pair<std::string, const json::value*>> members;
  for (const auto& kv : args) members.emplace_back(std::string(kv.key()), &kv.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, v] : members) {
    std::string value;
    if (v->is_bool()) value = v->as_bool() ? "true" : "false";
    else if (v->is_number()) value = json::serialize(*v);
    else if (v->is_string()) {
      const std::string_view s = v->as_string();
      // The mark comes on top of the 60 characters, unlike in cap_chars, where it counts towards
      // the limit.
      value = char_count(s) <= 60 ? std::string(s) : first_chars(s, 60) + "…";
    } else if (v->is_array()) {
      const std::size_t n = v->as_array().size();
      value = "[" + std::to_string(n) + " item" + (n == 1 ? "" : "s") + "]";
    } else {
      // Nulls and nested objects give no piece, so they neither use up one of the six places nor
      // cause the trailing mark.
      continue;
    }
    pieces.push_back(name + ": " + value);
  }
  if (pieces.empty()) return std::nullopt;
  std::string line;
  for (std::size_t i = 0; i < pieces.size() && i < 6; ++i) line += (i ? ", " : "") + pieces[i];
  if (pieces.size() > 6) line += ", …";
  return line;
}

std::vector<json::object> grant_tools_json(const std::vector<ResolvedGrantTool>& entries) {
  std::vector<json::object> out;
  for (const auto& e : entries) {
    json::object o;
    // These names are inserted in byte order already, which is why sorted is not called; a new
    // member has to keep that order.
    o["risk_class"] = risk_class_name(e.risk_class);
    o["risk_label"] = opt(e.risk_label);
    o["tool"] = e.key;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace quillmere::host::approval

namespace quillmere::host::approval::requests_feed {

// Division truncates towards zero, so negative remainders are moved up by one unit to get floor
// semantics. For -1 this gives ms 999 and second -1, then day -1 with rem 86399:
// 1969-12-31T23:59:59.999Z.
std::optional<std::string> rfc3339_millis(std::int64_t ts_ms) {
  std::int64_t secs = ts_ms / 1000, ms = ts_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from a day count (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Eras are 400-year blocks of 146097 days, and years are counted from 1 March so that the leap
  // day comes last. Day 0 gives z 719468, era 4, yoe 369, doy 306 and mp 10, which is 1 January;
  // the (m <= 2) term then moves the year from 1969 to 1970.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  // The format has room for four year digits and no sign.
  if (y < 0 || y > 9999) return std::nullopt;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60), static_cast<long long>(ms));
  return std::string(buf);
}

json::array build(const std::vector<GatedCallRow>& rows, const FeedToolIndex& index) {
  json::array out;
  for (const auto& row : rows) {
    // A row without a plugin cannot be looked up, so its description and risk class are null, as
    // for a tool the index does not hold.
    const auto it = row.plugin ? index.find({*row.plugin, row.tool}) : index.end();
    json::object o;
    o["id"] = row.id;
    const auto ts = rfc3339_millis(row.ts_ms);
    o["ts"] = ts ? json::value(*ts) : json::value(nullptr);
    o["ts_ms"] = row.ts_ms;
    o["tool"] = escape_for_display(row.tool);
    o["plugin"] = row.plugin ? json::value(escape_for_display(*row.plugin)) : json::value(nullptr);
    o["description"] = it != index.end() && it->second.description
                           ? json::value(escape_for_display(*it->second.description))
                           : json::value(nullptr);
    o["risk_class"] = it != index.end() ? json::value(it->second.risk_class) : json::value(nullptr);
    o["outcome"] = row.outcome;
    o["error_class"] = row.error_class ? json::value(escape_for_display(*row.error_class)) : json::value(nullptr);
    o["gated"] = row.gated;
    o["approval"] = row.approval ? json::value(*row.approval) : json::value(nullptr);
    // Null parameters alone are ambiguous, since a captured JSON null looks the same as nothing
    // captured; params_state tells the cases apart.
    json::value params = nullptr;
    json::value line = nullptr;
    std::string state = "not_captured";
    if (row.params_json) {
      json::error_code ec;
      // The error_code overload reports bad JSON without throwing, so one unreadable row does not
      // stop the rest of the feed.
      json::value parsed = json::parse(*row.params_json, ec);
      if (ec) {
        state = "unparsed";
      } else {
        state = "captured";
        // Redaction comes first and so sees the names as captured; the summary line is then drawn
        // from the redacted and escaped copy, never from the parsed original.
        params = escape_json_for_display(redact_secret_params(parsed));
        if (params.is_object())
          if (auto l = params_line(params.as_object())) line = *l;
      }
    }
    o["params_state"] = state;
    o["params_line"] = std::move(line);
    o["params_json"] = std::move(params);
    out.push_back(sorted(std::move(o)));
  }
  return out;
}

// The mobile store builds each object, so its shape is decided there; the input order is kept.
json::array request_summary_json(const std::vector<ApprovalRequestSummary>& summaries) {
  json::array out;
  for (const auto& s : summaries) out.push_back(mobile_store::history_entry_object(s));
  return out;
}

}  // namespace quillmere::host::approval::requests_feed
