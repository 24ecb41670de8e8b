/*
 * Builds the question sent to an AI client about a pending tool call and turns its free-text reply
 * into a small result. Control runs through rate_pending_call, which builds the prompt, hands it
 * to the caller's runner and parses the text that comes back. The two reply prefixes asked for in
 * the prompt are the ones the parser looks for, so both must change together. Parameter summaries
 * are made separately by format_value_summary and reach the prompt through the request. No state
 * is kept between calls.
 */
#include "host/approval/rating.hpp"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"

namespace quillmere::host::approval {

namespace json = boost::json;

// The return after the switch answers only for a value cast in from outside the enumerators.
std::string_view rating_client_name(RatingClient client) {
  switch (client) {
    case RatingClient::claude: return "claude";
    case RatingClient::grok: return "grok";
    case RatingClient::codex: return "codex";
    case RatingClient::custom: return "custom";
  }
  return "custom";
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so a cut never splits a
// character. The mark counts towards the limit: "abcd" with limit 3 gives "ab…". With limit 0 the
// result is empty.
std::string cap_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // text.size() means that no cut has been found yet; the cut falls before the character that
    // the mark replaces.
    if (count == (limit == 0 ? 0 : limit - 1) && cut == text.size()) cut = i;
    ++count;
  }
  if (count <= limit) return std::string(text);
  if (limit == 0) return {};
  return std::string(text.substr(0, cut)) + "…";
}

std::string format_value_summary(const json::value& value) {
  if (!value.is_object()) {
    // The compact JSON text cut to its first 80 characters, with no mark.
    const std::string text = common::to_sorted_compact_json(value);
    std::size_t count = 0, i = 0;
    for (; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      if (count == 80) break;
      ++count;
    }
    return text.substr(0, i);
  }
  // Sorting pointers gives a stable member order without copying values. Only the first 12 names
  // are shown, and nothing marks the rest as left out.
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : value.get_object()) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  std::string out;
  for (std::size_t k = 0; k < members.size() && k < 12; ++k) {
    const auto& kv = *members[k];
    if (k) out += ", ";
    const std::string name(kv.key());
    // Tested before the value is looked at, so a secret-looking member shows neither its content
    // nor its type or length.
    if (common::is_secret_name(name)) {
      out += name + "=[redacted]";
      continue;
    }
    out += name + "=";
    const auto& v = kv.value();
    switch (v.kind()) {
      case json::kind::null: out += "null"; break;
      case json::kind::bool_: out += v.get_bool() ? "bool(true)" : "bool(false)"; break;
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_: out += "number(" + common::to_sorted_compact_json(v) + ")"; break;
      case json::kind::string: {
        const auto& s = v.get_string();
        // The size is in bytes, so 48 bytes are shown whole and 49 become "string(len=49)". Nested
        // arrays and objects give only their counts, which keeps inner names and values out of the
        // summary.
        out += s.size() <= 48 ? "string(" + std::string(s) + ")" : "string(len=" + std::to_string(s.size()) + ")";
        break;
      }
      case json::kind::array: out += "array(len=" + std::to_string(v.get_array().size()) + ")"; break;
      case json::kind::object: out += "object(keys=" + std::to_string(v.get_object().size()) + ")"; break;
    }
  }
  return out;
}

std::string rating_prompt(const RatingRequest& r) {
  std::string p;
  p += "You are a security advisor for an MSP AI tool gateway (Quillmere).\n";
  p += "Rate this pending tool call as one of: safe | caution | risky.\n";
  p += "Give one short rationale sentence. Do not invent secrets.\n";
  p += "Do not approve or deny — advisory only.\n";
  p += "Format exactly:\n";
  p += "RATING: <safe|caution|risky>\n";
  p += "RATIONALE: <one sentence>\n";
  p += "\n";
  p += "plugin: " + r.plugin + "\n";
  p += "action: " + r.action + "\n";
  p += "risk_class: " + r.risk_class + "\n";
  p += "risk_label: " + (r.risk_label ? *r.risk_label : std::string("-")) + "\n";
  p += "summary: " + cap_chars(r.summary, 240) + "\n";
  p += "params_summary: " + cap_chars(r.params_summary, 200) + "\n";
  return p;
}

// Starts from "caution", so a reply without a rating line still gives a result. Lines may come in
// any order, and a later rating or rationale line replaces an earlier one.
RatingResult parse_rating_reply(std::string_view reply) {
  RatingResult out;
  out.rating = "caution";
  std::optional<std::string> first_line;
  std::size_t from = 0;
  // The <= lets an empty reply make one pass, which sets first_line; the last line sets from to
  // size + 1 and ends the loop.
  while (from <= reply.size()) {
    std::size_t nl = reply.find('\n', from);
    if (nl == std::string_view::npos) nl = reply.size();
    std::string_view line = reply.substr(from, nl - from);
    from = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::trim_unicode_ws(line);
    if (!first_line) first_line = std::string(line);
    if (line.size() <= 6) continue;
    if (line.starts_with("RATING:") || line.starts_with("Rating:")) {
      const std::string rest = common::ascii_lower(common::trim_unicode_ws(line.substr(7)));
      // The warning words are looked for first: "unsafe" holds "safe".
      if (rest.find("unsafe") != std::string::npos || rest.find("risky") != std::string::npos ||
          rest.find("danger") != std::string::npos) {
        out.rating = "risky";
      } else if (rest.find("safe") != std::string::npos) {
        out.rating = "safe";
      } else {
        out.rating = "caution";
      }
    } else if (line.size() >= 10 && (line.starts_with("RATIONALE:") || line.starts_with("Rationale:"))) {
      out.rationale = std::string(common::trim_unicode_ws(line.substr(10)));
    }
  }
  // Without a rationale the first line stands in, even when it is the rating line: "RATING: safe"
  // alone becomes its own rationale.
  if (out.rationale.empty()) out.rationale = reply.empty() ? "no rationale" : first_line.value_or("");
  out.raw_excerpt = cap_chars(reply, 400);
  return out;
}

std::expected<RatingResult, std::string> rate_pending_call(const RatingRunner& runner, RatingClient client,
                                                           const RatingRequest& request) {
  auto reply = runner(client, rating_prompt(request));
  // Only a runner error fails the call; a reply in the wrong format still succeeds with the
  // parser's defaults.
  if (!reply) return std::unexpected(reply.error());
  RatingResult r = parse_rating_reply(*reply);
  // The parser sees only text and leaves the client empty, so it is filled in here.
  r.client = std::string(rating_client_name(client));
  return r;
}

json::object rating_result_json(const RatingResult& r) {
  json::object o;
  o["client"] = r.client;
  o["rating"] = r.rating;
  o["rationale"] = r.rationale;
  o["raw_excerpt"] = r.raw_excerpt;
  return o;
}

}  // namespace quillmere::host::approval
