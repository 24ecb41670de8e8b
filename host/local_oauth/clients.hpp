#pragma once
// What MCP clients meet before any sign-in: the redirect allowlist, dynamic
// client registration (nothing is stored) and the discovery document.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "host/local_oauth/error.hpp"

namespace quillmere::host::local_oauth {

class LocalOAuthServer;

// Web services of AI clients whose https redirect hosts (and subdomains) are
// always admitted. None of them hands out subdomains to users.
inline constexpr std::string_view kBuiltinRedirectHosts[] = {
    "claude.ai", "claude.com",    "anthropic.com", "chatgpt.com", "openai.com",  "grok.com",
    "x.ai",      "perplexity.ai", "mistral.ai",    "cursor.com",  "windsurf.com", "vscode.dev",
};

// Client ids that need no registration.
inline constexpr std::string_view kDesktopClientId = "quillmere-desktop";
inline constexpr std::string_view kMobileClientId = "quillmere-mobile";
inline constexpr std::string_view kStaticClientId = "quillmere";

// The operator's extra https redirect hosts from QUILLMERE_OAUTH_REDIRECT_HOSTS
// (commas) and `local_oauth/redirect_hosts.txt` (lines, '#' comments):
// trimmed, lower-cased, without items holding '/' or ':', sorted, unique.
std::vector<std::string> load_extra_redirect_hosts(const std::filesystem::path& config_dir);
// The same parsing of the two sources' texts (for tests and the loader).
std::vector<std::string> parse_extra_redirect_hosts(std::string_view env_value, std::string_view file_text);

// The host rules of the allowlist, applied to the text after "://".
bool is_loopback_redirect_host(std::string_view rest);
bool https_redirect_host_allowed(std::string_view rest, const std::vector<std::string>& extra_hosts);

// Whether an authorization code may ever be sent to `redirect_uri`.
bool redirect_uri_matches_allowlist(std::string_view redirect_uri, const std::vector<std::string>& extra_hosts);
bool redirect_uri_allowed(const std::filesystem::path& config_dir, std::string_view redirect_uri);

// RFC 7591 registration: the response object, members in sorted order.
std::expected<boost::json::object, LocalOAuthError> register_client(const LocalOAuthServer& server,
                                                                    const boost::json::value& request);

// The RFC 8414 document for an issuer base URL (trailing slashes dropped).
boost::json::object authorization_server_metadata(std::string_view issuer);

}  // namespace quillmere::host::local_oauth
