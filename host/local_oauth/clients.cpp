/*
 * Decides which redirect URIs an OAuth client may use and builds the registration and server
 * metadata answers. A URI is first checked as a whole, then its scheme picks the rule: loopback
 * hosts for http, listed hosts for https, a fixed set of schemes for apps. Extra https hosts come
 * from an environment variable and a text file, read afresh by redirect_uri_allowed and
 * register_client, so an edit to the file counts from the next call. The metadata and the
 * registration answer name the same grants, challenge method and client authentication and have to
 * be changed together.
 */
#include "host/local_oauth/clients.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/text.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::host::local_oauth {

namespace {

constexpr std::size_t kMaxRedirectUriBytes = 2048;
// Compared with the scheme after lower-casing, so entries here must be in lower case.
constexpr std::string_view kAppSchemes[] = {"vscode",    "cursor",           "claude",           "windsurf",
                                            "quillmere", "quillmere-mobile", "quillmere-desktop"};

// Takes bare host names only. An entry with a scheme, path or port, such as "example.com:8443", is
// dropped whole rather than cut down to its host; ports are ignored when a URI is matched.
void add_item(std::vector<std::string>& out, std::string_view item) {
  const std::string host = common::ascii_lower(common::trim_unicode_ws(item));
  if (host.empty() || host.find_first_of("/:") != std::string::npos) return;
  out.push_back(host);
}

// The authority of the text after "://": up to the first '/', '?' or '#'.
// Nothing when it is empty or when a query or fragment follows the host
// directly (only a path may follow it).
std::optional<std::string_view> authority_of(std::string_view rest) {
  // "example.com/cb?x=1" gives "example.com", while "example.com?x=1" gives nothing because the
  // query follows the host directly.
  const std::size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos && rest[end] != '/') return std::nullopt;
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return std::nullopt;
  return authority;
}

// Admits ASCII letters, digits, '-' and '.' only, so user info, percent escapes and non-ASCII
// names fail. An international name has to come in its ASCII form.
bool is_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Works on bytes, which is sound for UTF-8: C2 is a lead byte and does not occur inside another
// character.
bool has_control_or_backslash(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

// Merges both sources into one sorted list without duplicates. The variable is split at commas,
// the file at line breaks, so the file takes one host per line.
std::vector<std::string> parse_extra_redirect_hosts(std::string_view env_value, std::string_view file_text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that the empty piece after a trailing comma is still visited. For "a.com,"
  // the second round starts at 6, the size of the text, and add_item drops the empty item.
  while (start <= env_value.size()) {
    const std::size_t comma = env_value.find(',', start);
    add_item(out, env_value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  start = 0;
  while (start < file_text.size()) {
    const std::size_t nl = file_text.find('\n', start);
    std::string_view line = file_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The rest of the line is a comment: "example.com # test" leaves "example.com" once add_item
    // has trimmed it.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    add_item(out, line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Both sources are optional. A variable that is unset or not valid UTF-8 and a file that cannot be
// read each count as empty, which leaves just the built-in hosts.
std::vector<std::string> load_extra_redirect_hosts(const std::filesystem::path& config_dir) {
  std::string env;
  if (const char* value = std::getenv("QUILLMERE_OAUTH_REDIRECT_HOSTS"); value && common::is_valid_utf8(value))
    env = value;
  std::string file;
  if (auto text = common::read_whole_file(config_dir / "local_oauth" / "redirect_hosts.txt")) file = std::move(*text);
  return parse_extra_redirect_hosts(env, file);
}

// Expects the text after "://".
bool is_loopback_redirect_host(std::string_view rest) {
  const auto authority = authority_of(rest);
  if (!authority || authority->find('@') != std::string_view::npos) return false;
  std::string_view host;
  // An IPv6 address contains colons itself, so it is cut at the closing bracket and only a port
  // may follow: "[::1]:8080" passes and "[::1]x" does not.
  if (authority->starts_with('[')) {
    const std::size_t close = authority->find(']');
    if (close == std::string_view::npos) return false;
    host = authority->substr(0, close + 1);
    const std::string_view after = authority->substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    host = authority->substr(0, authority->find(':'));
  }
  const std::string lower = common::ascii_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

// Any port is accepted, as the host is compared without it.
bool https_redirect_host_allowed(std::string_view rest, const std::vector<std::string>& extra_hosts) {
  const auto authority = authority_of(rest);
  if (!authority || authority->find('@') != std::string_view::npos) return false;
  std::string_view raw = authority->substr(0, authority->find(':'));
  while (!raw.empty() && (raw.front() == '[' || raw.front() == ']')) raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == '[' || raw.back() == ']')) raw.remove_suffix(1);
  if (!is_host_name(raw)) return false;
  const std::string host = common::ascii_lower(raw);
  if (host == "localhost" || host == "127.0.0.1") return true;
  auto matches = [&](std::string_view candidate_text) {
    const std::string candidate = common::ascii_lower(common::trim_unicode_ws(candidate_text));
    // An empty candidate is a suffix of every host and would match one that ends in a dot.
    if (candidate.empty()) return false;
    // Matches the host itself or a subdomain, with a dot required before the suffix. For
    // "example.com" (11 bytes), "app.example.com" (15) has its dot at index 3 and passes, while
    // "badexample.com" (14) has a 'd' at index 2 and fails.
    return host == candidate ||
           (host.size() > candidate.size() && host.ends_with(candidate) && host[host.size() - candidate.size() - 1] == '.');
  };
  for (std::string_view builtin : kBuiltinRedirectHosts)
    if (matches(builtin)) return true;
  for (const auto& extra : extra_hosts)
    if (matches(extra)) return true;
  return false;
}

// Every test must pass on the URI as given. Nothing is trimmed or repaired, so what was judged is
// what is later used.
bool redirect_uri_matches_allowlist(std::string_view redirect_uri, const std::vector<std::string>& extra_hosts) {
  // Judged exactly as it is used (the code's redirect and the exchange's
  // comparison take it as sent): a URI has no white space, neither around it
  // nor a raw space within. Nor a fragment: the code is added after it,
  // where the redirect's own server never receives it.
  const std::string_view uri = redirect_uri;
  if (uri.empty() || uri.size() > kMaxRedirectUriBytes) return false;
  if (common::trim_unicode_ws(uri).size() != uri.size() || uri.find(' ') != std::string_view::npos) return false;
  if (has_control_or_backslash(uri)) return false;
  if (uri.find('#') != std::string_view::npos) return false;
  if (uri.starts_with("//")) return false;
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string scheme = common::ascii_lower(uri.substr(0, sep));
  const std::string_view rest = uri.substr(sep + 3);
  // Plain http is limited to loopback; the extra hosts do not widen it.
  if (scheme == "http") return is_loopback_redirect_host(rest);
  if (scheme == "https") return https_redirect_host_allowed(rest, extra_hosts);
  for (std::string_view app : kAppSchemes)
    if (scheme == app) return !rest.empty() && rest.find("://") == std::string_view::npos;
  return false;
}

bool redirect_uri_allowed(const std::filesystem::path& config_dir, std::string_view redirect_uri) {
  return redirect_uri_matches_allowlist(redirect_uri, load_extra_redirect_hosts(config_dir));
}

// Checks everything before drawing a token, and one refused URI fails the whole request. The
// answer is built from the request and the new id; this function writes no client record.
std::expected<boost::json::object, LocalOAuthError> register_client(const LocalOAuthServer& server,
                                                                    const boost::json::value& request) {
  const auto required = [&] { return std::unexpected(LocalOAuthError::store("redirect_uris required for registration")); };
  const auto* object = request.if_object();
  if (!object) return required();
  const auto* list = object->if_contains("redirect_uris");
  if (!list || !list->is_array()) return required();
  boost::json::array uris;
  // Entries that are not strings are left out, so the request fails only when no string remains.
  for (const auto& item : list->get_array())
    if (item.is_string()) uris.push_back(item);
  if (uris.empty()) return required();
  // Loaded once, so all URIs of the request are judged by the same list.
  const auto extra = load_extra_redirect_hosts(server.config_dir());
  for (const auto& uri : uris) {
    const std::string_view text = uri.get_string();
    if (!redirect_uri_matches_allowlist(text, extra))
      return std::unexpected(LocalOAuthError::store("redirect_uri not allowed (not on allowlist): " + std::string(text)));
  }
  auto random = server.random_token(12);
  if (!random) return std::unexpected(random.error());
  std::string name = "MCP client";
  if (const auto* given = object->if_contains("client_name"); given && given->is_string())
    name = std::string(given->get_string());
  boost::json::object out;
  out["client_id"] = "qmc_" + *random;
  out["client_id_issued_at"] = server.now_unix();
  out["client_name"] = name;
  out["code_challenge_methods"] = boost::json::array{"S256"};
  out["grant_types"] = boost::json::array{"authorization_code", "refresh_token"};
  out["redirect_uris"] = std::move(uris);
  out["response_types"] = boost::json::array{"code"};
  // "none" marks a public client, which is why the answer holds no client secret.
  out["token_endpoint_auth_method"] = "none";
  return out;
}

// Strips every trailing slash first, so that the issuer and the endpoints built from it agree and
// no path starts with a double slash.
boost::json::object authorization_server_metadata(std::string_view issuer_text) {
  std::string_view trimmed = issuer_text;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string issuer(trimmed);
  boost::json::object out;
  out["authorization_endpoint"] = issuer + "/oauth/authorize";
  out["code_challenge_methods_supported"] = boost::json::array{"S256"};
  out["grant_types_supported"] = boost::json::array{"authorization_code", "refresh_token"};
  out["id_token_signing_alg_values_supported"] = boost::json::array{"none"};
  out["issuer"] = issuer;
  out["quillmere_mcp_resource_suffix"] = "/mcp";
  out["quillmere_native_client_ids"] = boost::json::array{kDesktopClientId, kMobileClientId};
  out["quillmere_static_client_id"] = kStaticClientId;
  out["quillmere_user_plane_resource_suffix"] = "/user";
  out["registration_endpoint"] = issuer + "/oauth/register";
  out["response_types_supported"] = boost::json::array{"code"};
  out["scopes_supported"] = boost::json::array{"openid", "profile", "email", "offline_access"};
  out["subject_types_supported"] = boost::json::array{"public"};
  out["token_endpoint"] = issuer + "/oauth/token";
  out["token_endpoint_auth_methods_supported"] = boost::json::array{"none"};
  return out;
}

}  // namespace quillmere::host::local_oauth
