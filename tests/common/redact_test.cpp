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
// slash) or in a URL (percent-encoded, either case, `+` for a space, with or
// without the characters a query may hold). Every such form is masked.
TEST(Redact, SecretFormsMaskEveryEncoding) {
  struct FormCase {
    std::string secret;
    std::string text;
    std::string expected;
  };
  const FormCase cases[] = {
      {"p\"w\\d9", R"({"password":"p\"w\\d9"})", R"({"password":"***redacted***"})"},
      {"p\u00e4ssw0rd", R"(pw=p\u00e4ssw0rd.)", "pw=***redacted***."},
      {"p\u00e4ssw0rd", R"(pw=p\u00E4ssw0rd.)", "pw=***redacted***."},
      {"p\u00e4ssw0rd", "pw=p%C3%A4ssw0rd&x", "pw=***redacted***&x"},
      {"p\u00e4ssw0rd", "pw=p%c3%a4ssw0rd&x", "pw=***redacted***&x"},
      {"ke\xF0\x9F\x94\x91y-1", R"(k=ke\ud83d\udd11y-1)", "k=***redacted***"},
      {"a b&c/d", "q=a+b%26c%2Fd", "q=***redacted***"},
      {"a b&c/d", "q=a%20b%26c%2Fd", "q=***redacted***"},
      {"a b&c/d", "q=a%20b&c/d;", "q=***redacted***;"},
      {"a b&c/d", R"({"k":"a b&c\/d"})", R"({"k":"***redacted***"})"},
      {"line1\nline2", R"({"pem":"line1\nline2"})", R"({"pem":"***redacted***"})"},
      {"line1\nline2", "x=line1%0Aline2", "x=***redacted***"},
      // JSON text quoting JSON text escapes once more.
      {"line1\n\"q\u00e4", R"({"args":"{\"pem\":\"line1\\n\\\"q\\u00e4\"}"})", R"({"args":"{\"pem\":\"***redacted***\"}"})"},
      // Encoders that escape HTML-significant characters, and a script's
      // URI-component encoder (keeps !*'(), encodes & and =).
      {"a&b<c>d-1", R"({"k":"a\u0026b\u003cc\u003ed-1"})", R"({"k":"***redacted***"})"},
      {"a&b<c>d-1", R"({"k":"a\u0026b\u003Cc\u003Ed-1"})", R"({"k":"***redacted***"})"},
      {"x!*'()&=y", "q=x!*'()%26%3Dy;", "q=***redacted***;"},
      // Forms of a plain word are the word itself.
      {"plainword", "a plainword b", "a ***redacted*** b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_known_values(c.text, secret_forms({c.secret})), c.expected) << c.text;
  EXPECT_EQ(secret_forms({"plainword", "", "plainword"}), (std::vector<std::string>{"plainword"}));
  EXPECT_TRUE(secret_forms({""}).empty());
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
