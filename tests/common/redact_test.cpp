#include "common/redact.hpp"

#include <gtest/gtest.h>

using quillmere::common::push_owned;
using quillmere::common::redact_known_values;
using quillmere::common::secret_forms;

namespace {

struct RedactCase {
  std::vector<std::string> values;
  std::string text;
  std::string expected;
};

TEST(Redact, ReplacesKnownValues) {
  const std::string stars_and_x = [] {
    std::string t;
    for (int i = 0; i < 500; ++i) t += "x*";
    return t;
  }();
  const RedactCase cases[] = {
      // The longer value wins, whatever the list order.
      {{"abcd", "abcdefgh"}, "xabcdefghx", "x***redacted***x"},
      {{"abcd", "abcdefgh"}, "abcd-abcdefgh", "***redacted***-***redacted***"},
      // Overlapping occurrences, of one value or of two, become one marker:
      // no part of a secret is left beside it.
      {{"aaaa"}, "aaaaa", "***redacted***"},
      {{"aaaa"}, "aaaa-aaaa", "***redacted***-***redacted***"},
      {{"abcdef", "zzab"}, "zzabcdef!", "***redacted***!"},
      {{"abcd", "bcde"}, "abcde", "***redacted***"},
      // Adjacent occurrences stay separate markers.
      {{"tok1", "tok2"}, "tok1tok2", "***redacted******redacted***"},
      // One pass over the original text: a marker already written is never
      // searched, whatever the values look like.
      {{"xyz-redacted", "redacted"}, "xyz-redacted", "***redacted***"},
      {{"d***", "redacted", "****"}, "redacted d***", "***redacted*** ***redacted***"},
      {{"***redacted***"}, "a***redacted***b", "a***redacted***b"},
      // A value too short to be masked without showing itself withholds the
      // whole text, even beside longer values; one that does not occur
      // masks nothing.
      {{"k"}, "api_key=1", "***redacted***"},
      {{"longsecret", "k"}, "api_key=longsecret", "***redacted***"},
      {{"abc"}, "xabcx", "***redacted***"},
      {{"k"}, "api_val=1", "api_val=1"},
      {{"x", "*", "*", "*", "*"}, stars_and_x, "***redacted***"},
      // Exact bytes only.
      {{"Secret"}, "secret SECRET Secret", "secret SECRET ***redacted***"},
      {{" tok "}, "a tok b", "a***redacted***b"},
      {{"token"}, "no match here", "no match here"},
      {{}, "unchanged \x01 text", "unchanged \x01 text"},
      {{"abcd"}, "", ""},
      {{"ab\ncd"}, "x ab\ncd y", "x ***redacted*** y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_known_values(c.text, c.values), c.expected) << c.text;
}

// Values built to match inside markers or to overlap everywhere: the output
// never grows past the marker's share of each masked byte.
TEST(Redact, OutputStaysBoundedByInput) {
  struct BoundCase {
    std::vector<std::string> values;
    std::string unit;
  };
  const BoundCase cases[] = {
      {{"x", "*", "*", "*", "*"}, "x*"},
      {{"****", "redacted", "d***", "***r"}, "****redacted"},
      {{"abcd", "bcda", "cdab", "dabc"}, "abcd"},
      {{"x*x*"}, "x*"},
      {{"abcd", "wxyz"}, "abcdwxyz"},
  };
  for (const auto& c : cases) {
    std::string text;
    while (text.size() < 1000) text += c.unit;
    const std::string out = redact_known_values(text, c.values);
    EXPECT_LE(out.size(), text.size() * 4) << c.unit;
    EXPECT_NE(out.find(quillmere::common::kRedactedMarker), std::string::npos) << c.unit;
  }
}

// A secret shows in text the way the text encodes it: inside a JSON string
// (escaped quotes and backslashes, \u escapes in either case, an escaped
// slash), in a URL (percent-encoded by any library's rules, `+` for a
// space), one line of it alone, with other line ends, as a number. The text
// is decoded and the secret looked for in what it decodes to: every
// encoder's form is masked, the span it was written in replaced.
TEST(Redact, SecretFormsMaskEveryEncoding) {
  struct FormCase {
    const char* what;
    std::string secret;
    std::string text;
    std::string expected;
  };
  const std::string pem = "-----BEGIN KEY-----\nMIIBsecretline1abc\nQUJDRGVGaGlqa2xt\n-----END KEY-----\n";
  const FormCase cases[] = {
      {"JSON escapes", "p\"w\\d9", R"({"password":"p\"w\\d9"})", R"({"password":"***redacted***"})"},
      {"\\u lower case", "p\u00e4ssw0rd", R"(pw=p\u00e4ssw0rd.)", "pw=***redacted***."},
      {"\\u upper case", "p\u00e4ssw0rd", R"(pw=p\u00E4ssw0rd.)", "pw=***redacted***."},
      {"percent upper", "p\u00e4ssw0rd", "pw=p%C3%A4ssw0rd&x", "pw=***redacted***&x"},
      {"percent lower", "p\u00e4ssw0rd", "pw=p%c3%a4ssw0rd&x", "pw=***redacted***&x"},
      {"surrogate pair", "ke\xF0\x9F\x94\x91y-1", R"(k=ke\ud83d\udd11y-1)", "k=***redacted***"},
      {"form encoding", "a b&c/d", "q=a+b%26c%2Fd", "q=***redacted***"},
      {"query keeps reserved", "a b&c/d", "q=a%20b&c/d;", "q=***redacted***;"},
      {"escaped slash", "a b&c/d", R"({"k":"a b&c\/d"})", R"({"k":"***redacted***"})"},
      {"JSON line feed", "line1\nline2", R"({"pem":"line1\nline2"})", R"({"pem":"***redacted***"})"},
      {"percent line feed", "line1\nline2", "x=line1%0Aline2", "x=***redacted***"},
      {"JSON quoting JSON", "line1\n\"q\u00e4", R"({"args":"{\"pem\":\"line1\\n\\\"q\\u00e4\"}"})",
       R"({"args":"{\"pem\":\"***redacted***\"}"})"},
      {"HTML-safe JSON", "a&b<c>d-1", R"({"k":"a\u0026b\u003Cc\u003Ed-1"})", R"({"k":"***redacted***"})"},
      {"URI component", "x!*'()&=y", "q=x!*'()%26%3Dy;", "q=***redacted***;"},
      // Python's urllib.parse.quote keeps `/` and encodes `+` and `=`; Go's
      // PathEscape encodes `/` and keeps `+`, `=` and `&`; Java's URLEncoder
      // writes a space as `+` and encodes `*`-less reserved bytes.
      {"Python quote", "ab+c=d/e f", "u=ab%2Bc%3Dd/e%20f&", "u=***redacted***&"},
      {"Go PathEscape", "ab+c=d/e f", "/v1/ab+c=d%2Fe%20f/x", "/v1/***redacted***/x"},
      {"Java URLEncoder", "ab+c=d/e f", "u=ab%2Bc%3Dd%2Fe+f&", "u=***redacted***&"},
      {"PHP json_encode", "r\u00e9s/um\u00e9-9", R"({"k":"r\u00e9s\/um\u00e9-9"})", R"({"k":"***redacted***"})"},
      {"U+2028 escaped", "x\u2028y-secret", R"({"k":"x\u2028y-secret"})", R"({"k":"***redacted***"})"},
      {"script escapes", "x\u00e9y-secret", R"(k='x\xe9y-secret' or "x\u{e9}y-secret")",
       "k='***redacted***' or \"***redacted***\""},
      {"a line of a PEM key", pem, "bad line: MIIBsecretline1abc.", "bad line: ***redacted***."},
      {"a PEM line in JSON", pem, R"({"l":"QUJDRGVGaGlqa2xt\n"})", R"({"l":"***redacted***\n"})"},
      {"CRLF line ends", pem,
       "k=-----BEGIN KEY-----\r\nMIIBsecretline1abc\r\nQUJDRGVGaGlqa2xt\r\n-----END KEY-----\r\n!",
       "k=***redacted***\r\n!"},
      {"secret with CRLF", "one-secret\r\ntwo-secret", "one-secret\ntwo-secret", "***redacted***"},
      {"a number", "98765432", R"({"detail":{"account":98765432}})", R"({"detail":{"account":***redacted***}})"},
      {"a trailing line feed stays", "tok-secret-9\n", "a tok-secret-9\nnext line", "a ***redacted***\nnext line"},
      {"plain word", "plainword", "a plainword b", "a ***redacted*** b"},
      {"base64 with plus, raw", "ab+cd/ef==", "k=ab+cd/ef==;", "k=***redacted***;"},
      {"nothing to mask", "plainword", R"(a \u00zz %zz \x b+c)", R"(a \u00zz %zz \x b+c)"},
      {"percent mixed case", "p\u00e4ssw0rd", "pw=p%c3%A4ssw0rd&x", "pw=***redacted***&x"},
      // A URL encoded twice (a link inside a redirect), JSON inside a query,
      // and HTML quoting a value.
      {"percent encoded twice", "ab+c/d=e", "next=%3Fk%3Dab%252Bc%252Fd%253De%26", "next=%3Fk%3D***redacted***%26"},
      {"JSON inside a query", "x\u00e9y-secret", "q=%7B%22k%22%3A%22x%5Cu00e9y-secret%22%7D",
       "q=%7B%22k%22%3A%22***redacted***%22%7D"},
      {"HTML references", "a+b/c=d&e", R"(<input value="a&#43;b&sol;c&#x3D;d&amp;e">)",
       R"(<input value="***redacted***">)"},
      // Encodings of the bytes themselves: a wire dump, and base64 at any
      // alignment in either alphabet (the characters that share bits with a
      // neighbour go with it).
      {"hexadecimal", "hexsecret", "body: 686578736563726574 END 686578736563726574", "body: ***redacted*** END ***redacted***"},
      {"base64 of user:secret", "s3cr3t-value", "Authorization: Basic YWxpY2U6czNjcjN0LXZhbHVl\r\n",
       "Authorization: Basic YWxpY2U***redacted***\r\n"},
      {"base64url, offset", "tok?>~secret", "X-Token: eHRvaz8-fnNlY3JldA;", "X-Token: e***redacted***;"},
      {"a number spelled otherwise", "24681357", R"({"f":2.4681357E7,"g":24681357.0,"h":2.5E7,"i":-1.0})",
       R"({"f":***redacted***,"g":***redacted***,"h":2.5E7,"i":-1.0})"},
      {"base64 in JSON", "tok?>~secret", R"({"h":"0b2s\/Pn5zZWNyZXQ="})", R"({"h":"***redacted***="})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quillmere::common::redact_secrets(c.text, {c.secret}), c.expected) << c.what << ": " << c.text;
  EXPECT_EQ(secret_forms({"plainword", "", "plainword"}), (std::vector<std::string>{"plainword"}));
  EXPECT_TRUE(secret_forms({""}).empty());
  // Short lines of a multi-line secret are not masked alone (they are no
  // secret on their own); a short secret anywhere withholds the whole text.
  EXPECT_EQ(quillmere::common::redact_secrets("x: END y", {"header-line-1\nEND"}), "x: END y");
  EXPECT_EQ(quillmere::common::redact_secrets("pin=%31%32%33", {"123"}), "***redacted***");
}

// A secret of digits read back from JSON as a number, however the number
// was spelled or rounded; other numbers, and secrets too short to mask, not.
TEST(Redact, NumbersThatAreSecrets) {
  const quillmere::common::SecretMask mask({"24681357", "0042", "12345678901234567890123", "tok-1234", "987"});
  for (double v : {24681357.0, 2.4681357e7, 42.0, 1.2345678901234567890123e22})
    EXPECT_TRUE(mask.matches_number(v)) << v;
  for (double v : {24681358.0, 1234.0, 987.0, 0.0})
    EXPECT_FALSE(mask.matches_number(v)) << v;
}

// Decoding makes the output no larger than masking raw text would: each
// marker still stands for at least kShortestMaskableValue original bytes.
TEST(Redact, DecodedMatchesStayBounded) {
  std::string text;
  while (text.size() < 3000) text += "%61%61%61%61";
  const std::string out = quillmere::common::redact_secrets(text, {"aaaa"});
  EXPECT_LE(out.size(), text.size() * 4);
  EXPECT_EQ(out.find("%61"), std::string::npos) << out;
}

TEST(Redact, EmptyValuesAreIgnored) {
  const std::string text = "key=abcd other=xyz";
  EXPECT_EQ(redact_known_values(text, {"", "abcd", ""}), redact_known_values(text, {"abcd"}));
  EXPECT_EQ(redact_known_values(text, {""}), text);
}

TEST(Redact, PushOwnedSkipsEmptyAndCopies) {
  std::vector<std::string> values;
  push_owned(values, "");
  EXPECT_TRUE(values.empty());
  std::string source = "token";
  push_owned(values, source);
  source[0] = 'X';
  push_owned(values, "token");
  EXPECT_EQ(values, (std::vector<std::string>{"token", "token"}));
}

}  // namespace
