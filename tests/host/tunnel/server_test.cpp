#include "host/tunnel/server.hpp"

#include <gtest/gtest.h>

namespace ts = quillmere::host::tunnel::server;

namespace {

TEST(TunnelServerHelpers, BearerFromAuthorization) {
  struct Case {
    const char* what;
    ts::Headers headers;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"capitalised scheme", {{"Authorization", "Bearer abc.def"}}, "abc.def"},
      {"lower-case scheme, name in any case", {{"AUTHORIZATION", "bearer xyz"}}, "xyz"},
      {"token trimmed", {{"authorization", "Bearer   tok \t"}}, "tok"},
      {"only the first header counts", {{"authorization", "Basic Zm9v"}, {"authorization", "Bearer later"}}, std::nullopt},
      {"no header", {{"host", "example.test"}}, std::nullopt},
      {"other scheme", {{"authorization", "Basic Zm9vOmJhcg=="}}, std::nullopt},
      {"upper-case scheme is not one of the two spellings", {{"authorization", "BEARER tok"}}, std::nullopt},
      {"empty token", {{"authorization", "Bearer    "}}, std::nullopt},
      {"scheme alone", {{"authorization", "Bearer"}}, std::nullopt},
      {"control byte", {{"authorization", "Bearer to\x01k"}}, std::nullopt},
      {"non-ASCII byte", {{"authorization", "Bearer to\xc3\xa9k"}}, std::nullopt},
      {"tab inside is visible enough", {{"authorization", "Bearer a\tb"}}, "a\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::bearer_from_authorization(c.headers), c.token) << c.what;
}

TEST(TunnelServerHelpers, ResourceMetadataUrl) {
  struct Case {
    ts::Headers headers;
    std::string url;
  };
  const std::vector<Case> cases = {
      {{{"Host", "gw.example.test:8443"}}, "https://gw.example.test:8443/.well-known/oauth-protected-resource"},
      {{{"host", "127.0.0.1:9090"}}, "https://127.0.0.1:9090/.well-known/oauth-protected-resource"},
      {{}, "/.well-known/oauth-protected-resource"},
      {{{"host", ""}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "evil\r\nx"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "h\xc3\xa9"}}, "/.well-known/oauth-protected-resource"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::resource_metadata_url(c.headers), c.url);
}

}  // namespace
