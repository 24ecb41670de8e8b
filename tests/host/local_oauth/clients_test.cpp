// The redirect allowlist (with the forms that would send a code elsewhere),
// the extra hosts, client registration and the discovery document.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "host/local_oauth/clients.hpp"
#include "host/local_oauth/tokens.hpp"
#include "tests/support/tempdir.hpp"

namespace lo = quillmere::host::local_oauth;
namespace fs = std::filesystem;

// All rows share a one-entry extra list, so the corp.example rows pass only because of that
// argument, while claude.ai, chatgpt.com and vscode.dev pass without being listed. A subdomain
// must end at a dot: app.CORP.example matches corp.example, evilcorp.example does not.
TEST(LocalOAuthAllowlist, RedirectUris) {
  const std::vector<std::string> extra = {"corp.example"};
  // The flag is the expected verdict. Two rows split their string literal before "b" because b is
  // a hex digit, and the \x80 or \xa0 escape would otherwise swallow it. Those rows set the
  // control character U+0080, refused, against U+00A0, accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      // loopback over http
      {"http://localhost/cb", true},
      {"http://localhost:33418/any/path?x=1", true},
      {"http://localhost", true},
      {"http://127.0.0.1:9/cb", true},
      {"http://[::1]:8080/cb", true},
      {"HTTP://LOCALHOST:8080/cb", true},
      {"http://sub.localhost/cb", false},
      {"http://example.com/cb", false},
      {"http://localhost:8080?x=1", false},
      {"http://localhost/cb\\x", false},
      // https: built-in and extra hosts and their subdomains
      {"https://claude.ai/api/mcp/auth_callback", true},
      {"https://www.chatgpt.com/cb", true},
      {"https://vscode.dev/redirect", true},
      {"https://localhost:8443/cb", true},
      {"HTTPS://LOCALHOST/cb", true},
      {"https://app.CORP.example/cb", true},
      {"https://corp.example/", true},
      {"https://evilcorp.example/cb", false},
      {"https://notclaude.ai/cb", false},
      {"https://user@localhost/cb", false},
      {"https://claude.ai", true},
      {"https://claude.ai?x", false},
      {"https://claude.ai#x", false},
      // the forms that carried the code to another host
      {"http://localhost:1@evil.example/cb", false},
      {"http://localhost@evil.example/cb", false},
      {"https://evil.example?.claude.ai/", false},
      {"https://evil.example#.claude.ai/", false},
      {"https://evil.example%2f.claude.ai/", false},
      {"https://evil.example\\.claude.ai/", false},
      // app schemes
      {"cursor://anysphere.cursor-retrieval/oauth/callback", true},
      {"vscode://x", true},
      {"Quillmere-Desktop://auth", true},
      {"cursor://", false},
      {"cursor://a://b", false},
      {"ftp://localhost/cb", false},
      // shape
      {"//localhost/cb", false},
      {"://localhost/cb", false},
      {"localhost/cb", false},
      {"http://local\thost/cb", false},
      {"http://localhost/a\xc2\x80" "b", false},
      {"http://localhost/a\xc2\xa0" "b", true},
      {"  http://localhost/cb  ", false},
      {"http://localhost/cb#", false},
      {"http://localhost/cb#x", false},
      {"quillmere-desktop://auth#x", false},
      {"", false},
  };
  for (const auto& [uri, ok] : cases) EXPECT_EQ(lo::redirect_uri_matches_allowlist(uri, extra), ok) << uri;
  // The prefix is 17 characters, so resize adds 2031 letters to reach exactly 2048, the longest
  // URI accepted. The host is loopback throughout, which leaves length as the only reason for the
  // refusal at 2049.
  std::string longest = "http://localhost/";
  longest.resize(2048, 'a');
  EXPECT_TRUE(lo::redirect_uri_matches_allowlist(longest, extra));
  longest.push_back('a');
  EXPECT_FALSE(lo::redirect_uri_matches_allowlist(longest, extra));
}

TEST(LocalOAuthAllowlist, ExtraHostsFromBothSources) {
  // The first argument is split at commas, the second at line ends, with # starting a comment.
  // Entries are trimmed and lowercased, and those carrying a port, scheme or path are dropped
  // whole. B.example and B.EXAMPLE therefore merge, and the merged list comes back sorted.
  const auto hosts = lo::parse_extra_redirect_hosts(" B.example ,,a.example,host:8443,https://x.example, a.example",
                                                    "# a comment\r\nc.example # trailing\r\n\n  \nd.example/x\n"
                                                    "B.EXAMPLE");
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  // The entry host:8443 is not cut down to host, so it permits nothing, not even a URI with that
  // very port.
  EXPECT_FALSE(lo::redirect_uri_matches_allowlist("https://host:8443/cb", hosts));

  quillmere::test::TempDir tmp;
  // The directory does not exist yet, which must read as an empty list. The environment variable
  // is a second source, so a machine that sets it may rightly see hosts here.
  EXPECT_TRUE(lo::load_extra_redirect_hosts(tmp.path()).empty() || std::getenv("QUILLMERE_OAUTH_REDIRECT_HOSTS"));
  fs::create_directories(tmp.path() / "local_oauth");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next check reads it.
  std::ofstream(tmp.path() / "local_oauth" / "redirect_hosts.txt") << "Team.Example\n";
  EXPECT_TRUE(lo::redirect_uri_allowed(tmp.path(), "https://sso.team.example/cb"));
  EXPECT_FALSE(lo::redirect_uri_allowed(tmp.path(), "https://steam.example/cb"));
}

TEST(LocalOAuthRegistration, RegistersWithoutStoring) {
  quillmere::test::TempDir tmp;
  lo::ServerSeams seams;
  // A clock before the epoch shows that the issue time is held at 0 rather than going negative.
  seams.wall_clock = [] { return std::int64_t{-5}; };
  lo::LocalOAuthServer server(tmp.path(), seams);
  // The 7 is skipped rather than refused, since a usable string remains beside it.
  auto first = lo::register_client(server, boost::json::parse(R"({"redirect_uris":["http://localhost/cb",7]})")).value();
  EXPECT_EQ(boost::json::serialize(first).substr(0, 12), R"({"client_id")");
  std::vector<std::string> keys;
  for (const auto& member : first) keys.emplace_back(member.key());
  // Boost.JSON objects keep insertion order, so this checks the order in which the members were
  // added.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const std::string id = std::string(first.at("client_id").as_string());
  // Four characters of prefix and 24 lowercase hex digits.
  ASSERT_EQ(id.size(), 28u);
  EXPECT_EQ(id.substr(0, 4), "qmc_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(first.at("client_name"), "MCP client");
  EXPECT_EQ(first.at("client_id_issued_at").to_number<std::int64_t>(), 0);
  EXPECT_EQ(first.at("redirect_uris"), boost::json::array{"http://localhost/cb"});
  EXPECT_EQ(first.at("token_endpoint_auth_method"), "none");

  auto second =
      lo::register_client(server, boost::json::parse(R"({"redirect_uris":["https://claude.ai/cb"],"client_name":"X"})"))
          .value();
  EXPECT_NE(second.at("client_id"), first.at("client_id"));
  EXPECT_EQ(second.at("client_name"), "X");

  const std::string required = "local auth store: redirect_uris required for registration";
  // Non-string entries are dropped, so [1,2] ends up as empty as [], and a body that is no object
  // gets the same message.
  for (std::string_view body : {R"({})", R"({"redirect_uris":[]})", R"({"redirect_uris":[1,2]})",
                                R"({"redirect_uris":"http://localhost/cb"})", R"([])"}) {
    EXPECT_EQ(lo::register_client(server, boost::json::parse(body)).error().text(), required) << body;
  }
  // One refused URI fails the whole registration, even after an allowed one, and the error quotes
  // the offender.
  EXPECT_EQ(lo::register_client(server, boost::json::parse(
                                            R"({"redirect_uris":["http://localhost/cb","https://evil.example?.claude.ai/"]})"))
                .error()
                .text(),
            "local auth store: redirect_uri not allowed (not on allowlist): https://evil.example?.claude.ai/");
  // Checked last, so it covers the accepted and the refused registrations alike.
  EXPECT_FALSE(fs::exists(tmp.path() / "local_oauth"));
}

TEST(LocalOAuthDiscovery, MetadataDocument) {
  // Both trailing slashes are stripped before the endpoints are built. Their paths start with
  // /oauth themselves, so an issuer ending in /oauth gives the doubled segment expected below.
  auto doc = lo::authorization_server_metadata("https://gw.example/oauth//");
  EXPECT_EQ(doc.at("issuer"), "https://gw.example/oauth");
  EXPECT_EQ(doc.at("token_endpoint"), "https://gw.example/oauth/oauth/token");
  EXPECT_EQ(doc.at("quillmere_native_client_ids"), (boost::json::array{"quillmere-desktop", "quillmere-mobile"}));
  std::vector<std::string> keys;
  for (const auto& member : doc) keys.emplace_back(member.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Adding or removing a metadata member means changing this count, and a new one must also keep
  // the keys sorted.
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_EQ(lo::authorization_server_metadata(lo::kLocalIssuerUrl).at("registration_endpoint"),
            "https://quillmere.localhost/oauth/oauth/register");
}
