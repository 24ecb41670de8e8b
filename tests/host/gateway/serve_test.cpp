// The serve mode's pure decisions: the listening address and the issuer test.
#include <gtest/gtest.h>

#include "host/gateway/server.hpp"

namespace gw = quillmere::host::gateway::server;

namespace {

TEST(GatewayServe, BindAddress) {
  struct Case {
    std::optional<std::string_view> env;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "127.0.0.1:9090"},
      {"", "127.0.0.1:9090"},
      {" \t\u3000", "127.0.0.1:9090"},
      {"  0.0.0.0  ", "0.0.0.0:9090"},
      {"\u00a010.1.2.3\n", "10.1.2.3:9090"},
      {"::1", "[::1]:9090"},
      {"fe80::1", "[fe80::1]:9090"},
      {"localhost", "127.0.0.1:9090"},
      {"127.0.0.1:9000", "127.0.0.1:9090"},
      {"[::1]", "127.0.0.1:9090"},
      {"fe80::1%eth0", "127.0.0.1:9090"},
      {"1.2.3", "127.0.0.1:9090"},
      {"\xff\xfe", "127.0.0.1:9090"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gw::bind_address(9090, c.env).text(), c.text) << (c.env ? std::string(*c.env) : "<unset>");
}

TEST(GatewayServe, HttpsIssuer) {
  for (std::string_view yes : {"https://idp.example.test", "https://idp.example.test/realms/main/", "https://h:8443"})
    EXPECT_TRUE(gw::is_https_issuer(yes)) << yes;
  // The scheme matches in lower case only, a host must follow it, and whitespace refuses the
  // issuer wherever it stands: unlike the bind address, nothing is trimmed.
  for (std::string_view no : {"https://", "https:///path", "http://idp.example.test", "HTTPS://idp.example.test",
                              "https://idp example.test", "https://idp\u2003x/", " https://idp.example.test", ""})
    EXPECT_FALSE(gw::is_https_issuer(no)) << no;
}

}  // namespace
