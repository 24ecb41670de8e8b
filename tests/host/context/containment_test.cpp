// Raw-request reading and the containment check of raw-hatch calls.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/context/containment.hpp"
#include "host/context/context_raw.hpp"

namespace {

namespace json = boost::json;
namespace cn = quillmere::host::context::containment;
namespace ctx = quillmere::host::context;
using quillmere::host::plugins::store::BlocklistEntry;
using quillmere::host::plugins::store::ContainmentData;
using quillmere::host::plugins::store::CuratedRedirect;

// Reading is lenient and does not normalise: `post` keeps its lower case, and a member that is
// absent or has the wrong type falls back to a default instead of raising an error. Judging the
// values is left to the containment check, which the tests further down exercise.
TEST(RawRequest, ReadsMembersAsTheyAre) {
  auto r = ctx::parse_raw_request(json::parse(R"({"method":"post","path":"a/b","params":[1],"body":null})"));
  EXPECT_EQ(r.method, "post");
  EXPECT_EQ(r.path, "a/b");
  EXPECT_EQ(r.params, json::parse("[1]"));
  // `body` separates a null that was sent from no body at all: here it holds a JSON null, while
  // the two requests below leave it empty.
  ASSERT_TRUE(r.body);
  EXPECT_TRUE(r.body->is_null());

  // A number is not converted to text. The method becomes GET exactly as if it had been left out,
  // so this result alone cannot show that the caller sent something else.
  r = ctx::parse_raw_request(json::parse(R"({"method":5})"));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "");
  EXPECT_TRUE(r.params.is_null());
  EXPECT_FALSE(r.body);

  // Arguments that are not an object at all give the same defaults.
  r = ctx::parse_raw_request(json::parse("[1,2]"));
  EXPECT_EQ(r.method, "GET");
  EXPECT_FALSE(r.body);
}

// Each hint is trimmed before the emptiness test, so one made only of spaces is dropped and leaves
// no stray comma. When nothing survives the result is nullopt, not an empty string.
TEST(RawRequest, JoinsNonEmptyHints) {
  EXPECT_EQ(ctx::join_nonempty({"  deletes a row ", "", "   ", "\tsends mail"}), "deletes a row, sends mail");
  EXPECT_EQ(ctx::join_nonempty({" ", ""}), std::nullopt);
  EXPECT_EQ(ctx::join_nonempty({}), std::nullopt);
}

// Wraps `inner` in `n` pairs of brackets, so (2, "1") gives [[1]]. With an empty `inner` the
// innermost array has no element, which makes the value one level shallower than with a scalar
// inside.
std::string nested_arrays(int n, std::string inner) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "[";
  s += inner;
  for (int i = 0; i < n; ++i) s += "]";
  return s;
}

// Builds a flat object with `n` distinct keys: 2 gives {"k0":0,"k1":0}, and 0 gives {}. The keys
// must differ for the key-count cases to hold the number of members they claim.
std::string object_with_keys(int n, const std::string& prefix = "k") {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\":0";
  return s + "}";
}

// Builds a flat array of `n` zeros, so 3 gives [0,0,0]. Only its length matters to the cases.
std::string array_of(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// A body whose compact JSON is exactly `bytes` long: {"a":"xxx…"}.
std::string body_of_length(std::size_t bytes) { return "{\"a\":\"" + std::string(bytes - 8, 'x') + "\"}"; }

// One row of the table in RefusalOrderAndTexts. A row with an empty `cls` must resolve to GET,
// because the loop checks the returned method against that; its `text` is not looked at.
struct Case {
  const char* name;
  std::string args;  // the call arguments as JSON
  std::string cls;   // empty: passes
  std::string text;  // the whole message, or a part of it when `part`
  bool part = false;
};

// The rules that the table's expectations depend on. Changing an entry here changes which rows are
// refused and with what text.
ContainmentData sample_data() {
  ContainmentData d;
  // The last `*` needs a segment of its own: service/tickets/17 is redirected, while
  // service/tickets and service/tickets/ pass.
  d.curated_redirects.push_back({"*", "service/tickets/*", "psa_ticket_get"});
  // `**` also covers zero further segments, so plain `system` is refused as well as system/a/b.
  // The reason and the probe name each add a sentence to the refusal.
  d.blocklist.push_back({"*", "system/**", std::string("admin surface"), std::string("sso-probe")});
  // Without a reason or probe the refusal is just `head` followed by `tail`. A trailing `*` inside
  // a segment matches a prefix, possibly with nothing after it: tickets and tick match, tic does
  // not.
  d.blocklist.push_back({"GET", "audit/tick*", std::nullopt, std::nullopt});
  // The padding and capital are deliberate input: the body key `verb` must still match, so
  // declared keys are compared trimmed and without regard to case.
  d.extra_method_override_keys = {" Verb "};
  d.delete_id_shape = "integer";
  return d;
}

// Runs whole argument objects through the check and compares error class and message. Some rows
// break two rules at once to pin the order: DELETE on service/tickets/abc has an id that is not an
// integer, yet the curated redirect is what gets reported.
TEST(Containment, RefusalOrderAndTexts) {
  const std::string cap = "Request exceeds a containment cap: ";
  const std::string head =
      "This path is on the raw-hatch blocklist and is refused before any confirm or approval (deny wins). ";
  const std::string tail = "Work through the vendor admin console or request a curated action for this effect.";
  std::string many_params = "{";
  // Indexes 0 to 64 give 65 parameters, one over the cap; the loop below stops at 63 and gives
  // exactly 64.
  for (int i = 0; i < 65; ++i) many_params += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
  many_params += "}";
  std::string params64 = "{";
  for (int i = 0; i < 64; ++i) params64 += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
  params64 += "}";
  // Most caps are tested on both sides of their limit. Depth counts the scalar too: 15 arrays
  // around 1 are 16 levels and pass, 16 arrays around 1 are 17 and fail, 16 arrays around nothing
  // are 16 and pass. Keys are totalled across siblings and parents: the shared counter row has 2 +
  // 600 + 600 = 1202, and the 1001 row is `x` plus 1000. For DELETE the id shape is judged before
  // the refusal of writes, so notes/42 gets as far as endpoint_unknown while notes/ABC stops at
  // permission_denied, quoted in lower case.
  const Case cases[] = {
      {"defaults to GET", R"({"path":"service/tickets"})", "", ""},
      {"lower-case patch", R"({"method":"  patch ","path":"service/notes"})", "endpoint_unknown",
       "Raw PATCH on this vendor surface is currently GET-only: no signed endpoint catalog is available to allow-list "
       "write endpoints. A raw write requires the vendor's OpenAPI catalog to be shipped and its update channel live. "
       "Use a curated write action, or request one — the raw hatch will not send an unvalidated PATCH."},
      {"unknown verb", R"({"method":" Fetch\t","path":"a"})", "param_invalid",
       "`method` must be one of GET, POST, PUT, PATCH, DELETE (got \"Fetch\"). Omit it to default to GET."},
      {"verb with a quote", R"({"method":"G\"T\n","path":"a"})", "param_invalid", "(got \"G\\\"T\")", true},
      // The mend: what the plugin would receive is judged, not what the reader makes of it.
      {"method not a string", R"({"method":["DELETE"],"path":"a"})", "param_invalid",
       "`method` must be a string naming one of GET, POST, PUT, PATCH, DELETE (got an array). Omit it to default to "
       "GET."},
      {"params a string", R"({"params":"_method=DELETE","path":"a"})", "param_invalid",
       "`params` must be a JSON object of query parameters, or null (got a string); the plugin would send it on "
       "unchecked."},
      {"params null passes", R"({"params":null,"path":"a"})", "", ""},
      {"blank path", R"({"path":"   "})", "param_missing",
       "`path` is required — the vendor-relative API path (e.g. `service/tickets`), with no scheme, host, query "
       "string, or fragment."},
      {"path not a string", R"({"path":7})", "param_missing", "`path` is required", true},
      {"leading slash", R"({"path":" /service"})", "param_invalid",
       "Invalid `path`: it must not begin with `/` — the path is relative to the vendor API root; a leading slash "
       "would rewrite the origin base-path under URL join."},
      {"absolute URL", R"({"path":"ftp://vendor/x"})", "param_invalid", "not an absolute URL", true},
      {"not a scheme", R"({"path":"a1://x"})", "param_invalid", "empty (`//`) path segments", true},
      {"query", R"({"path":"a?b=1"})", "param_invalid", "query string", true},
      {"traversal", R"({"path":"a/../b"})", "param_invalid", "`..` path traversal", true},
      {"backslash", R"({"path":"a\\b"})", "param_invalid", "backslashes", true},
      {"percent", R"({"path":"a%2fb"})", "param_invalid", "percent-encoded", true},
      {"control", R"({"path":"a\u0085b"})", "param_invalid", "control characters", true},
      {"dot segment", R"({"path":"service/./tickets"})", "param_invalid", "(current-directory)", true},
      {"extension", R"({"path":"service/tickets.json"})", "param_invalid", "file-extension", true},
      {"matrix", R"({"path":"service/a;b"})", "param_invalid", "(matrix-parameter)", true},
      {"lone semicolon", R"({"path":"service/;"})", "param_invalid", "(matrix-parameter)", true},
      {"trailing slash", R"({"path":"service/tickets/"})", "", ""},
      {"override key in params", R"({"path":"a","params":{" X-HTTP-Method-Override ":"DELETE"}})", "param_invalid",
       "The key ` X-HTTP-Method-Override ` is a HTTP method-override and is refused: the raw hatch gates on the real "
       "`method`, and an override key is an attempt to make the verb lie. Set the intended verb in `method` instead."},
      {"override key in body", R"({"path":"a","body":{"_METHOD":"PUT"}})", "param_invalid", "`_METHOD`", true},
      {"declared override key", R"({"path":"a","body":{"verb":"PUT"}})", "param_invalid", "`verb`", true},
      {"nested override key", R"({"path":"a","body":{"x":{"_method":"PUT"}}})", "", ""},
      {"64 params", R"({"path":"a","params":)" + params64 + "}", "", ""},
      {"65 params", R"({"path":"a","params":)" + many_params + "}", "param_invalid",
       cap + "too many query params (65 > 64)."},
      {"depth 16", R"({"path":"a","body":)" + nested_arrays(15, "1") + "}", "", ""},
      {"depth 17", R"({"path":"a","body":)" + nested_arrays(16, "1") + "}", "param_invalid",
       cap + "JSON nesting deeper than 16."},
      {"empty at depth 16", R"({"path":"a","body":)" + nested_arrays(16, "") + "}", "", ""},
      {"shared key counter", R"({"path":"a","params":{"a":)" + object_with_keys(600) + R"(,"b":)" +
                                 object_with_keys(600) + "}}",
       "param_invalid", cap + "more than 1000 total keys."},
      {"1000 body keys", R"({"path":"a","body":)" + object_with_keys(1000) + "}", "", ""},
      {"1001 body keys", R"({"path":"a","body":{"x":)" + object_with_keys(1000) + "}}", "param_invalid",
       cap + "more than 1000 total keys."},
      {"array 1000", R"({"path":"a","body":)" + array_of(1000) + "}", "", ""},
      {"array 1001", R"({"path":"a","body":)" + array_of(1001) + "}", "param_invalid",
       cap + "an array is longer than 1000."},
      {"body 16384", R"({"path":"a","body":)" + body_of_length(16384) + "}", "", ""},
      {"body 16385", R"({"path":"a","body":)" + body_of_length(16385) + "}", "param_invalid",
       cap + "request body is 16385 bytes, over the 16384-byte render bound — an operator cannot approve a body they "
             "cannot see; the call is refused rather than silently truncated."},
      // path 1 + name 1 + the quoted text: n + 4 bytes.
      {"canonical 32768", R"({"path":"a","params":{"q":")" + std::string(32764, 'x') + "\"}}", "", ""},
      {"canonical 32769", R"({"path":"a","params":{"q":")" + std::string(32765, 'x') + "\"}}", "param_invalid",
       cap + "total canonical request is 32769 bytes, over the 32768-byte cap."},
      {"curated redirect", R"({"path":"Service/Tickets/17"})", "permission_denied",
       "This path is owned by the curated action `psa_ticket_get`, which is safer and better-supported than the raw "
       "hatch. Use it instead."},
      {"redirect needs a segment", R"({"path":"service/tickets"})", "", ""},
      {"redirect before DELETE", R"({"method":"DELETE","path":"service/tickets/abc"})", "permission_denied",
       "curated action `psa_ticket_get`", true},
      {"DELETE by integer", R"({"method":"DELETE","path":"service/notes/42"})", "endpoint_unknown", "Raw DELETE", true},
      {"DELETE by name", R"({"method":"DELETE","path":"service/notes/ABC"})", "permission_denied",
       "Raw DELETE must target a single record whose id matches the vendor's declared shape (integer); `abc` does "
       "not. A DELETE by anything else is almost always a hallucination — refused."},
      {"blocklist root", R"({"path":"system"})", "permission_denied",
       head + "Reason: admin surface. This entry is blocked-pending-probe (sso-probe) and lifts only on that probe's "
              "recorded outcome. " + tail},
      {"blocklist deep", R"({"path":"system/a/b"})", "permission_denied", head + "Reason", true},
      {"prefix pattern", R"({"path":"audit/tickets"})", "permission_denied", head + tail},
      {"prefix exact", R"({"path":"audit/tick"})", "permission_denied", head + tail},
      {"prefix shorter", R"({"path":"audit/tic"})", "", ""},
  };
  const auto data = sample_data();
  for (const auto& c : cases) {
    // On success the result holds the method in force, including the GET default; otherwise it
    // holds the error.
    auto r = cn::check_raw_arguments(data, json::parse(c.args));
    if (c.cls.empty()) {
      // An ASSERT leaves the whole test, so the rows after a failing one are not run. It has to
      // stop here, since the next line reads a value that exists only on success.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, "GET") << c.name;
      continue;
    }
    // The lines below read the error, which exists only when the check refused.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().class_name(), c.cls) << c.name;
    if (c.part)
      EXPECT_NE(r.error().message.find(c.text), std::string::npos) << c.name << ": " << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.text) << c.name;
  }
}

// With no declared id shape a DELETE is refused even for a plausible id such as 42, because
// nothing can confirm that it names a single record.
TEST(Containment, DeleteShapes) {
  ContainmentData none;
  // This entry point takes the request already split up: null params and a null body pointer stand
  // for a request without either.
  auto r = cn::check_raw_request(none, "DELETE", "service/notes/42", json::value(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Raw DELETE is refused on this vendor surface: no id shape is declared, so a DELETE target cannot be "
            "verified as a single record. Use a curated action or the vendor admin console.");
  ContainmentData uuid;
  // The same 42 that satisfies the integer shape in the table fails here, so the declared shape
  // decides, not the look of the id.
  uuid.delete_id_shape = "uuid";
  r = cn::check_raw_request(uuid, "DELETE", "service/notes/42", json::value(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("shape (uuid); `42` does not"), std::string::npos);
}

TEST(Containment, CanonicalMeasureCountsNameAndCompactValue) {
  // service/tickets (15) + page (4) + 2 (1) = 20: well under every cap.
  json::value params = json::parse(R"({"page":2})");
  EXPECT_EQ(cn::check_caps(15, params, nullptr), std::nullopt);
  // 32763 + 4 + 1 = 32768, exactly at the cap, which still passes.
  EXPECT_EQ(cn::check_caps(32763, params, nullptr), std::nullopt);
  // One byte more is refused. The text comes back bare: the full check puts its "Request exceeds a
  // containment cap: " in front and a full stop after it.
  EXPECT_EQ(cn::check_caps(32764, params, nullptr), "total canonical request is 32769 bytes, over the 32768-byte cap");
}

// In these calls the pattern comes first and the request's value second.
TEST(Containment, Matchers) {
  EXPECT_TRUE(cn::method_matches(" * ", "DELETE"));
  EXPECT_TRUE(cn::method_matches("NON_GET", "post"));
  // An empty method is not treated as a non-GET one.
  EXPECT_FALSE(cn::method_matches("non_get", ""));
  EXPECT_FALSE(cn::method_matches("non_get", "get"));
  EXPECT_TRUE(cn::method_matches("delete", "DELETE"));
  // Case and a leading slash in the pattern are ignored, and `**` matches zero segments.
  EXPECT_TRUE(cn::path_matches("/System/**", "system"));
  // A `*` standing alone takes exactly one segment, so the same pattern fails below on a/b, which
  // has nothing for `c`.
  EXPECT_TRUE(cn::path_matches("a/*/c", "a/b/c"));
  EXPECT_FALSE(cn::path_matches("a/*/c", "a/b"));
  EXPECT_FALSE(cn::path_matches("a/b", "a/b/c"));
  EXPECT_TRUE(cn::path_matches("a/b*x", "a/b*x"));  // an inner asterisk is an ordinary character
  EXPECT_FALSE(cn::path_matches("a/b*x", "a/byx"));
  // An empty pattern does not act as a wildcard.
  EXPECT_FALSE(cn::path_matches("", "a"));
  // The extra list is empty, so this match comes from the built-in keys, again trimmed and
  // regardless of case.
  EXPECT_TRUE(cn::is_method_override_key(" HttpMethod ", {}));
  EXPECT_FALSE(cn::is_method_override_key("method", {}));
}

}  // namespace
