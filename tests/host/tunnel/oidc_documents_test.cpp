// The provider's documents as the verifier reads them, the strict JSON reader
// that tokens and tunnel request bodies go through, and the type-name match.
#include <gtest/gtest.h>

#include <string>

#include "host/tunnel/oidc.hpp"

namespace {

namespace oidc = quillmere::host::tunnel::oidc;

// Feeds literal texts to the OIDC readers and compares either the value they return or a part of
// the refusal's text. The strict JSON reader, the key set, the discovery document, the type-name
// match and the proxy switch each have a test of their own, and the tests share no state, so their
// order is free. This helper nests empty arrays, depth 2 giving [[]], and with it the first table
// fixes the nesting limit: 127 levels are read, 128 are refused.
std::string oidc_documents_nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(OidcStrictJson, RefusesRepeatedNamesAtAnyDepthOnly) {
  struct Case {
    std::string text;
    // Duplicate and Malformed are both refusals. They stay apart because the error carries a
    // duplicate flag and a text of its own for repeated names, and the loop checks both.
    enum { Ok, Duplicate, Malformed } want;
  };
  const Case cases[] = {
      {R"({"a":1,"a":1})", Case::Duplicate},
      {R"({"x":{"a":1,"b":{"a":2,"a":3}}})", Case::Duplicate},
      {R"([1,{"k":true,"k":false}])", Case::Duplicate},
      {R"({"a":"x","\u0061":"y"})", Case::Duplicate},  // an escape of the same letter
      {R"([{"a":1},{"a":2}])", Case::Ok},               // separate objects may share names
      {R"({"kid":1,"KID":2})", Case::Ok},               // names differ in case only
      {"{\"a\":1} \n\n  ", Case::Ok},
      {"{\"a\":1} x", Case::Malformed},
      {"{\"a\":1}{}", Case::Malformed},
      {oidc_documents_nested_arrays(127), Case::Ok},
      {oidc_documents_nested_arrays(128), Case::Malformed},
      {"", Case::Malformed},
  };
  for (const auto& c : cases) {
    auto v = oidc::read_strict_json(c.text);
    // Keeps failure messages short, since the deepest row is 256 characters long.
    const std::string shown = c.text.substr(0, 40);
    if (c.want == Case::Ok) {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // while v holds a value.
      EXPECT_TRUE(v.has_value()) << shown << ": " << v.error().text();
      continue;
    }
    ASSERT_FALSE(v.has_value()) << shown;
    EXPECT_EQ(v.error().duplicate, c.want == Case::Duplicate) << shown;
    if (c.want == Case::Duplicate) EXPECT_EQ(v.error().text(), "duplicate object member name");
    else EXPECT_NE(v.error().text(), "duplicate object member name") << shown;
  }
}

// Members the reader knows are held to their type and may appear once, while others are skipped:
// kty twice is refused, x5t twice is not. A missing keys member gives an empty set, but keys set
// to null is refused.
TEST(OidcDocuments, KeySetReading) {
  struct Case {
    const char* name;
    std::string text;
    int keys;                   // -1: refused
    const char* error_part = "";  // a part of the refusal's text
  };
  const Case cases[] = {
      {"no keys member", R"({"other":1})", 0},
      {"keys null", R"({"keys":null})", -1, "invalid type: null"},
      {"keys not an array", R"({"keys":{}})", -1, "invalid type"},
      {"null kid and extra members", R"({"keys":[{"kty":"RSA","kid":null,"x5c":["AA"],"d":"secret"}]})", 1},
      {"one key lacks kty", R"({"keys":[{"kty":"RSA"},{"kid":"a"}]})", -1, "missing field `kty`"},
      {"numeric kid", R"({"keys":[{"kty":"RSA","kid":7}]})", -1, "invalid type: integer `7`"},
      {"listed member twice", R"({"keys":[{"kty":"RSA","kty":"EC"}]})", -1, "duplicate field `kty`"},
      {"unlisted member twice", R"({"keys":[{"kty":"RSA","x5t":"a","x5t":"b"}]})", 1},
      {"key_ops of texts", R"({"keys":[{"kty":"EC","key_ops":["verify"]}]})", 1},
      {"key_ops with a number", R"({"keys":[{"kty":"EC","key_ops":[1]}]})", -1, "invalid type"},
      {"key not an object", R"({"keys":["RSA"]})", -1, "struct Jwk"},
      {"document not an object", R"([])", -1, "struct Jwks"},
      {"trailing characters", R"({"keys":[]} ,)", -1, ""},
  };
  for (const auto& c : cases) {
    auto set = oidc::read_jwks(c.text);
    if (c.keys < 0) {
      ASSERT_FALSE(set.has_value()) << c.name;
      // find returns 0 for an empty error_part, so the row with trailing characters asks for a
      // refusal of whatever wording.
      EXPECT_NE(set.error().find(c.error_part), std::string::npos) << c.name << ": " << set.error();
    } else {
      ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error();
      EXPECT_EQ(set->keys.size(), static_cast<std::size_t>(c.keys)) << c.name;
    }
  }
  auto set = oidc::read_jwks(
      R"({"keys":[{"kty":"EC","kid":null,"crv":"P-256","x":"xx","y":"yy","use":"sig","alg":"ES256"},
                  {"kty":"RSA","kid":"r1","n":"nn","e":"AQAB","key_ops":["verify"]}]})");
  ASSERT_TRUE(set.has_value()) << set.error();
  // A kid of null reads the same as no kid.
  EXPECT_FALSE(set->keys[0].kid.has_value());
  EXPECT_EQ(set->keys[0].crv, "P-256");
  EXPECT_EQ(set->keys[1].kid, "r1");  // document order
  EXPECT_EQ(set->keys[1].key_ops, std::vector<std::string>{"verify"});
}

TEST(OidcDocuments, DiscoveryReading) {
  auto doc = oidc::read_discovery_doc(
      R"({"issuer":"https://idp.example","jwks_uri":"https://idp.example/keys","token_endpoint":"https://t",
          "grant_types_supported":["client_credentials"]})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->issuer, "https://idp.example");
  EXPECT_EQ(doc->jwks_uri, "https://idp.example/keys");

  // The four refusals in turn: jwks_uri missing, an issuer that is a number, the issuer given
  // twice, and a document that is a text.
  for (const char* bad : {R"({"issuer":"https://idp.example"})", R"({"issuer":1,"jwks_uri":"https://k"})",
                          R"({"issuer":"a","issuer":"b","jwks_uri":"https://k"})", R"("text")"}) {
    EXPECT_FALSE(oidc::read_discovery_doc(bad).has_value()) << bad;
  }
  auto not_object = oidc::read_discovery_doc("[1]");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_NE(not_object.error().find("struct DiscoveryDoc"), std::string::npos) << not_object.error();
}

TEST(OidcDocuments, TypeNamesMatchIgnoringAsciiCaseOnly) {
  const auto types = oidc::default_token_types();
  EXPECT_TRUE(oidc::contains_ignore_ascii_case(types, "jwt"));
  EXPECT_TRUE(oidc::contains_ignore_ascii_case(types, "AT+JWT"));
  EXPECT_TRUE(oidc::contains_ignore_ascii_case(types, "Application/At+Jwt"));
  EXPECT_FALSE(oidc::contains_ignore_ascii_case(types, "JWT "));
  EXPECT_FALSE(oidc::contains_ignore_ascii_case(types, "at+jw"));
  // The second bytes, A9 and 89, differ by 0x20, just as upper and lower case do in ASCII. A fold
  // that flipped this bit without first checking for an ASCII letter would match them.
  EXPECT_FALSE(oidc::contains_ignore_ascii_case({"\xC3\xA9t"}, "\xC3\x89t"));  // é vs É
  EXPECT_FALSE(oidc::contains_ignore_ascii_case({}, "JWT"));
}

// Space around the word and its case are ignored, but the whole word must match: "yes please"
// fails, and so does "on". An unset variable counts as off, like an empty one.
TEST(OidcDocuments, ProxySwitch) {
  EXPECT_TRUE(oidc::env_flag_enabled(" YES "));
  EXPECT_TRUE(oidc::env_flag_enabled("\xE2\x80\x83true\t"));  // an em space around it
  EXPECT_TRUE(oidc::env_flag_enabled("1"));
  EXPECT_FALSE(oidc::env_flag_enabled("on"));
  EXPECT_FALSE(oidc::env_flag_enabled(""));
  EXPECT_FALSE(oidc::env_flag_enabled(std::nullopt));
  EXPECT_FALSE(oidc::env_flag_enabled("yes please"));
}

}  // namespace
