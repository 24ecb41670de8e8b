/*
 * Decides whether a raw vendor request may go on, by running it through a fixed series of tests
 * that stops at the first refusal. check_raw_arguments looks at the JSON types of the arguments,
 * parses them and passes the pieces to check_raw_request. That function settles verb, path form,
 * override keys and sizes before it consults the containment data. Redirects, the DELETE rule and
 * the blocklist compare against one normalised path, built only once the path as given has passed
 * the form test. The last test leaves GET as the one verb that gets through.
 */
#include "host/context/containment.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/context/context_raw.hpp"

namespace quillmere::host::context::containment {

namespace json = boost::json;

namespace {

// A refusal keeps its class as a string_view, so these need static storage. A class taken from a
// temporary string would dangle as soon as the refusal is returned.
constexpr std::string_view kParamInvalid = "param_invalid";
constexpr std::string_view kParamMissing = "param_missing";
constexpr std::string_view kPermissionDenied = "permission_denied";
constexpr std::string_view kEndpointUnknown = "endpoint_unknown";

constexpr std::array<std::string_view, 5> kVerbs{"GET", "POST", "PUT", "PATCH", "DELETE"};
// Entries must be in lower case: is_method_override_key lowers the incoming key before it
// compares, so an entry with a capital would not match.
constexpr std::array<std::string_view, 6> kOverrideKeys{"_method",       "httpmethod",        "_httpmethod",
                                                         "x-http-method", "x-method-override", "x-http-method-override"};

// The arguments come in the opposite order to the struct's fields. The message is moved in, while
// the class stays a view of the caller's text.
ContainmentRefusal refuse(std::string_view cls, std::string message) { return {std::move(message), cls}; }

// Changes only the bytes a to z, whatever the locale. Bytes of multi-byte UTF-8 characters pass
// through untouched and then fail the verb list.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return common::ascii_lower(a) == common::ascii_lower(b); }

// Splits at every slash.
std::vector<std::string_view> split_slash(std::string_view text) {
  // The result has at least one piece: "" gives one empty piece and "a//b" gives "a", "" and "b".
  // The pieces are views, so the text must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// Doubled, leading and trailing slashes vanish: "/a//b/" gives "a" and "b". The results are still
// views into the argument.
std::vector<std::string_view> nonempty_segments(std::string_view text) {
  auto all = split_slash(text);
  std::vector<std::string_view> out;
  for (auto s : all)
    if (!s.empty()) out.push_back(s);
  return out;
}

// U+0000..U+001F, U+007F..U+009F anywhere in the (UTF-8) text.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte decides. C2 A0, the
    // no-break space, is not counted as a control character.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

// The reason text of the first path-form test the path fails.
std::optional<std::string_view> path_form_failure(std::string_view path) {
  if (auto pos = path.find("://"); pos != std::string_view::npos && pos > 0) {
    auto scheme = path.substr(0, pos);
    if (std::all_of(scheme.begin(), scheme.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
      return "must be a vendor-relative path, not an absolute URL — no scheme/host is permitted (the hatch binds "
             "exactly one vendor origin)";
  }
  // Leading white space is skipped for this test only (trimming the end too changes nothing here).
  if (auto t = common::trim_unicode_ws(path); !t.empty() && t.front() == '/')
    return "must not begin with `/` — the path is relative to the vendor API root; a leading slash would rewrite "
           "the origin base-path under URL join";
  if (path.find('?') != std::string_view::npos || path.find('#') != std::string_view::npos)
    return "must not contain a query string (`?`) or fragment (`#`) — put query parameters in `params`";
  // Looks for the two dots anywhere, not just as a whole segment, so "a..b" is refused as well.
  if (path.find("..") != std::string_view::npos) return "must not contain `..` path traversal";
  if (path.find("//") != std::string_view::npos) return "must not contain empty (`//`) path segments";
  if (path.find('\\') != std::string_view::npos) return "must not contain backslashes";
  // With every percent sign refused, an encoded slash or dot such as "%2f" or "%2e" cannot slip
  // past the literal tests around this one or past the pattern matching later.
  if (path.find('%') != std::string_view::npos) return "must not be percent-encoded — pass a decoded path";
  if (has_control_character(path)) return "must not contain control characters";
  for (auto seg : split_slash(path)) {
    // Tested before the general dot test below, which would also catch "." but would call it a
    // file extension.
    if (seg == ".")
      return "must not contain a `.` (current-directory) path segment — RFC-3986 dot-segment removal on the wire "
             "would collapse it and could reach a blocklisted surface";
    if (seg.find(';') != std::string_view::npos)
      return "must not contain a `;` (matrix-parameter) in a path segment — it defeats exact-segment matching";
    // The patterns compare whole segments, so "tickets.json" would not equal "tickets" and a
    // blocklist entry for "tickets" would miss it.
    if (seg.find('.') != std::string_view::npos)
      return "must not carry a `.` file-extension suffix on a path segment — it defeats exact-segment matching";
  }
  return std::nullopt;
}

// Gives the form that patterns are matched against: " Service/Tickets " becomes "service/tickets".
// Lowering the case keeps a rule from being missed through capitals. In check_raw_request the form
// test has already refused a leading slash, so stripping it matters to other uses.
std::string normalise_path(std::string_view path) {
  auto t = common::trim_unicode_ws(path);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  return common::ascii_lower(t);
}

// The phrases are worded to fit after "got" in a refusal. The return after the switch answers for
// a kind outside the listed ones.
std::string_view json_kind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

}  // namespace

// A pattern is "*", "non_get" or one verb, compared without regard to case. "non_get" matches POST
// but not GET, and takes a blank method for GET. The plain comparison at the end uses the method
// as given, so callers pass it trimmed.
bool method_matches(std::string_view pattern, std::string_view method) {
  auto p = common::trim_unicode_ws(pattern);
  if (p == "*") return true;
  if (iequals(p, "non_get")) {
    auto m = common::trim_unicode_ws(method);
    if (m.empty()) m = "GET";
    return !iequals(m, "GET");
  }
  return iequals(p, method);
}

bool path_matches(std::string_view pattern, std::string_view normalised_path) {
  auto p = common::trim_unicode_ws(pattern);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // Needs a name of its own because the segments in pat are views into it; splitting a temporary
  // would leave them dangling.
  const std::string lowered = common::ascii_lower(p);
  const auto pat = nonempty_segments(lowered);
  const auto segs = nonempty_segments(normalised_path);
  std::size_t i = 0;
  for (; i < pat.size(); ++i) {
    const auto ps = pat[i];
    if (ps == "**") return true;
    if (i >= segs.size()) return false;
    if (ps == "*") continue;
    // back() is valid because nonempty_segments drops empty pieces. "tick*" also matches plain
    // "tick", since the star may stand for no characters.
    if (ps.back() == '*') {
      if (!segs[i].starts_with(ps.substr(0, ps.size() - 1))) return false;
      continue;
    }
    if (ps != segs[i]) return false;
  }
  // The pattern is used up here, so path segments left over mean no match. An empty pattern
  // matches only an empty path.
  return i == segs.size();
}

// Both the key and the extra entries are trimmed and lowered, so " X-HTTP-Method " is caught.
// Hyphens and underscores still count: a spelling that differs in them needs its own entry.
bool is_method_override_key(std::string_view key, const std::vector<std::string>& extra_keys) {
  const std::string k = common::ascii_lower(common::trim_unicode_ws(key));
  for (auto b : kOverrideKeys)
    if (k == b) return true;
  for (const auto& e : extra_keys)
    if (k == common::ascii_lower(common::trim_unicode_ws(e))) return true;
  return false;
}

// Depth is the level of this value, with callers passing 1 for the root. Scalars count as a level
// too: sixteen nested arrays pass when the innermost is empty, but a number inside it sits at
// depth 17 and is refused. key_count runs over the whole tree, so two objects of 600 keys each are
// refused at the second, with 1200.
std::optional<std::string> check_json_caps(const json::value& value, std::size_t depth, std::size_t& key_count) {
  // Testing this first also bounds the recursion, whatever the input.
  if (depth > kMaxJsonDepth) return "JSON nesting deeper than " + std::to_string(kMaxJsonDepth);
  if (const auto* a = value.if_array()) {
    if (a->size() > kMaxArrayLength) return "an array is longer than " + std::to_string(kMaxArrayLength);
    for (const auto& e : *a)
      if (auto r = check_json_caps(e, depth + 1, key_count)) return r;
  } else if (const auto* o = value.if_object()) {
    key_count += o->size();
    if (key_count > kMaxObjectKeys) return "more than " + std::to_string(kMaxObjectKeys) + " total keys";
    // Visits members in key order, so that when several break a cap, the reported one does not
    // depend on how the sender ordered them. The key cap above has already limited the size of
    // this map.
    std::map<std::string_view, const json::value*> sorted;
    for (const auto& m : *o) sorted.emplace(m.key(), &m.value());
    for (const auto& [k, v] : sorted)
      if (auto r = check_json_caps(*v, depth + 1, key_count)) return r;
  }
  return std::nullopt;
}

// Runs the structural caps before anything is rendered, so the rendering works on bounded depth
// and counts. Params that are not an object add nothing to any cap.
std::optional<std::string> check_caps(std::size_t path_length, const json::value& params, const json::value* body) {
  const auto* po = params.if_object();
  if (po && po->size() > kMaxQueryParams)
    return "too many query params (" + std::to_string(po->size()) + " > " + std::to_string(kMaxQueryParams) + ")";
  if (po) {
    // One counter serves all params: values holding 600 and 500 keys are refused together. The
    // names of the params themselves are bounded by the test above and are not added.
    std::size_t keys = 0;
    for (const auto& m : *po)
      if (auto r = check_json_caps(m.value(), 1, keys)) return r;
  }
  std::size_t body_len = 0;
  if (body) {
    std::size_t keys = 0;
    if (auto r = check_json_caps(*body, 1, keys)) return r;
    // The size is that of the sorted compact rendering, not of the text the caller sent. Exactly
    // 16384 bytes pass and 16385 are refused.
    body_len = common::to_sorted_compact_json(*body).size();
    if (body_len > kMaxBodyBytes)
      return "request body is " + std::to_string(body_len) + " bytes, over the " + std::to_string(kMaxBodyBytes) +
             "-byte render bound — an operator cannot approve a body they cannot see; the call is refused rather "
             "than silently truncated";
  }
  // Adds path, body, param names and rendered param values, without separators. A 20-byte path and
  // a full 16384-byte body leave 16364 bytes for params before the 32768 cap is reached.
  std::size_t total = path_length + body_len;
  if (po)
    for (const auto& m : *po) total += m.key().size() + common::to_sorted_compact_json(m.value()).size();
  if (total > kMaxCanonicalBytes)
    return "total canonical request is " + std::to_string(total) + " bytes, over the " +
           std::to_string(kMaxCanonicalBytes) + "-byte cap";
  return std::nullopt;
}

// Nothing returned means only that this rule has no objection; the blocklist and the GET-only test
// still follow. The last path segment is taken as the id, so "service/tickets/42" meets the
// "integer" shape and "service/tickets" does not.
std::optional<ContainmentRefusal> check_raw_delete(const plugins::store::ContainmentData& containment,
                                                   std::string_view normalised_path) {
  if (!containment.delete_id_shape)
    return refuse(kPermissionDenied,
                  "Raw DELETE is refused on this vendor surface: no id shape is declared, so a DELETE target cannot "
                  "be verified as a single record. Use a curated action or the vendor admin console.");
  auto segs = nonempty_segments(normalised_path);
  const std::string_view id = segs.empty() ? std::string_view() : segs.back();
  // all_of is true for an empty range, so without the first test an empty id would count as
  // digits.
  const bool digits = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  // "integer" is the one shape that can pass. Under any other declared shape the refusal below
  // follows, whatever the id.
  if (*containment.delete_id_shape == "integer" && digits) return std::nullopt;
  return refuse(kPermissionDenied, "Raw DELETE must target a single record whose id matches the vendor's declared "
                                   "shape (" +
                                       *containment.delete_id_shape + "); `" + std::string(id) +
                                       "` does not. A DELETE by anything else is almost always a hallucination — "
                                       "refused.");
}

// Each piece ends in a space, so the optional reason and probe can be left out without spoiling
// the sentence that follows.
ContainmentRefusal blocklist_refusal(const plugins::store::BlocklistEntry& entry) {
  std::string text =
      "This path is on the raw-hatch blocklist and is refused before any confirm or approval (deny wins). ";
  if (entry.reason) text += "Reason: " + *entry.reason + ". ";
  if (entry.blocked_pending_probe)
    text += "This entry is blocked-pending-probe (" + *entry.blocked_pending_probe +
            ") and lifts only on that probe's recorded outcome. ";
  text += "Work through the vendor admin console or request a curated action for this effect.";
  return refuse(kPermissionDenied, std::move(text));
}

// A null body pointer means that there is no body. A redirect is tried before the blocklist, so a
// path under both rules is answered with the curated action to use instead.
std::expected<std::string, ContainmentRefusal> check_raw_request(const plugins::store::ContainmentData& containment,
                                                                 std::optional<std::string_view> method,
                                                                 std::string_view path, const json::value& params,
                                                                 const json::value* body) {
  // 1. Method.
  std::string trimmed = method ? std::string(common::trim_unicode_ws(*method)) : std::string();
  if (trimmed.empty()) trimmed = "GET";
  // Later tests use this spelling, while the refusal quotes the trimmed original, so that a caller
  // who sent "fetch" sees "fetch" and not "FETCH".
  const std::string upper = ascii_upper(trimmed);
  if (std::find(kVerbs.begin(), kVerbs.end(), upper) == kVerbs.end())
    return std::unexpected(refuse(kParamInvalid, "`method` must be one of GET, POST, PUT, PATCH, DELETE (got " +
                                                     common::debug_quote(trimmed) + "). Omit it to default to GET."));
  // 2. Path present.
  if (common::trim_unicode_ws(path).empty())
    return std::unexpected(refuse(kParamMissing,
                                  "`path` is required — the vendor-relative API path (e.g. `service/tickets`), with "
                                  "no scheme, host, query string, or fragment."));
  // 3. Path form.
  if (auto why = path_form_failure(path))
    return std::unexpected(refuse(kParamInvalid, "Invalid `path`: it " + std::string(*why) + "."));
  // 4. Method-override keys, top level only.
  auto override_refusal = [](std::string_view key) {
    return refuse(kParamInvalid, "The key `" + std::string(key) +
                                     "` is a HTTP method-override and is refused: the raw hatch gates on the real "
                                     "`method`, and an override key is an attempt to make the verb lie. Set the "
                                     "intended verb in `method` instead.");
  };
  if (const auto* po = params.if_object())
    for (const auto& m : *po)
      if (is_method_override_key(m.key(), containment.extra_method_override_keys))
        return std::unexpected(override_refusal(m.key()));
  if (body)
    if (const auto* bo = body->if_object())
      for (const auto& m : *bo)
        if (is_method_override_key(m.key(), containment.extra_method_override_keys))
          return std::unexpected(override_refusal(m.key()));
  // 5. Size caps.
  if (auto cap = check_caps(path.size(), params, body))
    return std::unexpected(refuse(kParamInvalid, "Request exceeds a containment cap: " + *cap + "."));
  // 6.–7. Curated redirects on the normalised path.
  const std::string norm = normalise_path(path);
  // The first matching redirect wins, so the order of the entries decides which curated action is
  // named when several cover the path.
  for (const auto& r : containment.curated_redirects)
    if (method_matches(r.method, upper) && path_matches(r.path, norm))
      return std::unexpected(refuse(kPermissionDenied, "This path is owned by the curated action `" +
                                                           r.curated_action +
                                                           "`, which is safer and better-supported than the raw "
                                                           "hatch. Use it instead."));
  // 8. Raw DELETE.
  if (upper == "DELETE")
    if (auto r = check_raw_delete(containment, norm)) return std::unexpected(std::move(*r));
  // 9. Blocklist.
  for (const auto& e : containment.blocklist)
    if (method_matches(e.method, upper) && path_matches(e.path, norm)) return std::unexpected(blocklist_refusal(e));
  // 10. GET only.
  if (upper != "GET")
    return std::unexpected(refuse(
        kEndpointUnknown, "Raw " + upper +
                              " on this vendor surface is currently GET-only: no signed endpoint catalog is available "
                              "to allow-list write endpoints. A raw write requires the vendor's OpenAPI catalog to be "
                              "shipped and its update channel live. Use a curated write action, or request one — the "
                              "raw hatch will not send an unvalidated " +
                              upper + "."));
  return upper;
}

std::expected<std::string, ContainmentRefusal> check_raw_arguments(const plugins::store::ContainmentData& containment,
                                                                   const json::value& arguments) {
  // Arguments that are not an object skip both type tests and go straight to the reader. A null is
  // treated differently in the two members: `method` set to null is refused, `params` set to null
  // is accepted.
  if (const auto* obj = arguments.if_object()) {
    if (const auto* m = obj->if_contains("method"); m && !m->is_string())
      return std::unexpected(refuse(kParamInvalid, "`method` must be a string naming one of GET, POST, PUT, PATCH, "
                                                   "DELETE (got " +
                                                       std::string(json_kind(*m)) + "). Omit it to default to GET."));
    if (const auto* p = obj->if_contains("params"); p && !p->is_object() && !p->is_null())
      return std::unexpected(refuse(kParamInvalid, "`params` must be a JSON object of query parameters, or null (got " +
                                                       std::string(json_kind(*p)) +
                                                       "); the plugin would send it on unchecked."));
  }
  // Kept in a local because check_raw_request receives a pointer to the body inside it.
  const auto raw = context::parse_raw_request(arguments);
  return check_raw_request(containment, raw.method, raw.path, raw.params, raw.body ? &*raw.body : nullptr);
}

}  // namespace quillmere::host::context::containment
