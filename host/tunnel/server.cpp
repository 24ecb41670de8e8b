/*
 * Supplies the building blocks from which a tunnel request is judged and answered: tests on
 * headers, method, path and body, the discovery documents, and one function for each fixed reply.
 * The functions share no changing state and none of them decides the order of the tests; the
 * caller does that and returns the reply that fits. Header tests go through one case-blind lookup
 * that takes the first match. Refusals pass through refusal_body and documents through
 * sorted_json, and both end in json_response, so the wire format is set in one place.
 */
#include "host/tunnel/server.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "host/context/context.hpp"
#include "host/http_server/http_server.hpp"
#include "host/mcp/jsonrpc.hpp"
#include "host/mcp/server_jsonrpc.hpp"
#include "host/tunnel/tunnel.hpp"

#include <boost/json.hpp>

namespace quillmere::host::tunnel::server {

namespace {

// Folds only A to Z, by hand, so the result does not depend on the process locale. Bytes above
// 0x7F must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns a pointer into the caller's list, valid only while that list is unchanged. With
// duplicate headers the first one wins and later ones are never looked at.
const std::string* first_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool visible_ascii_or_tab(std::string_view value) {
  // Read as unsigned so that a byte such as 0xC3 compares as 195 and fails the upper bound,
  // whatever the sign of plain char.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string> bearer_from_authorization(const Headers& headers) {
  const std::string* value = first_header(headers, "authorization");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view v = *value;
  // Both accepted prefixes are seven characters long, which makes the remove_prefix(7) below
  // valid. "Bearer   abc " gives "abc", while "Bearer" alone and "BEARER abc" give nothing.
  if (v.size() <= 6 || !(v.starts_with("Bearer ") || v.starts_with("bearer "))) return std::nullopt;
  v.remove_prefix(7);
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

bool is_authority(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto alnum = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The closing bracket must be at index 3 or later, so at least two characters lie inside:
    // "[::]" passes and "[:]" does not. The characters are checked, but not whether they form a
    // real address.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : text.substr(1, close - 1))
      if (!hex(c) && c != ':' && c != '.') return false;
    host = {};
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // Splits at the first colon. In "host:80:90" the port becomes "80:90", which the digit test at
    // the end refuses; "host:" is refused at once for its empty port.
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
      const char c = host[i];
      if (alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
      // An escape needs two hex digits after the sign and still inside the host: "a%2Fb" passes,
      // "a%2" does not. Skipping two characters here and one in the loop header steps over the
      // whole escape.
      if (c == '%' && i + 2 < host.size() && hex(host[i + 1]) && hex(host[i + 2])) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  // Shared by both forms. An absent port is empty and passes; the number itself is not
  // range-checked, so "99999" is accepted.
  if (port.size() > 5) return false;
  for (char c : port)
    if (!digit(c)) return false;
  return true;
}

std::string resource_metadata_url(const Headers& headers) {
  // The Host value lands inside a quoted challenge parameter: only a plain
  // authority is taken, never a quote, comma or white space.
  const std::string* host = first_header(headers, "host");
  // Without a usable Host the bare path is returned, so a missing or odd header still yields a
  // challenge.
  if (host && is_authority(*host)) return "https://" + *host + std::string(kProtectedResourcePath);
  return std::string(kProtectedResourcePath);
}

}  // namespace quillmere::host::tunnel::server

// ---- request tests, documents and answers --------------------------------------------------------


namespace quillmere::host::tunnel::server {

namespace json = boost::json;

namespace {

std::string_view trim_ascii(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return v;
}

// Compact JSON of a host-built object with its members sorted by name.
std::string sorted_json(const json::object& o) {
  // Pointers are sorted instead of members, so each value is copied only once, into the new
  // object. They stay valid because the source object is not changed meanwhile.
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object sorted;
  // Boost.JSON objects keep insertion order, so adding the members in sorted order is what fixes
  // the order of the output.
  for (auto* kv : members) sorted.emplace(kv->key(), kv->value());
  return mcp::jsonrpc::to_compact(sorted);
}

std::string refusal_body(std::string_view error, std::string_view message) {
  json::object o;
  o.emplace("error", error);
  o.emplace("message", message);
  return mcp::jsonrpc::to_compact(o);
}

constexpr std::string_view kInstructions =
    "Quillmere remote tunnel: a READ-only, explicitly-exposed MCP surface. Only the operator-signed exposure "
    "allowlist is reachable. A WRITE or INTENSE tool is refused unless the operator signed it as propose-mode AND "
    "enabled the propose posture, in which case the call becomes a proposal that executes only after an approved "
    "out-of-band device verdict, never inline. Call tools/list for what this surface actually exposes.";

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  // With no ';' find returns npos and substr takes the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", then trimmed and matched.
  std::string_view media = value->substr(0, value->find(';'));
  return iequals(trim_ascii(media), "application/json");
}

bool is_post(std::string_view method) { return iequals(method, "POST"); }

bool method_allowed(std::string_view method) {
  static constexpr std::string_view kAllowed[] = {"initialize",      "ping",
                                                  "tools/list",      "tools/call",
                                                  "server/discover", "notifications/initialized",
                                                  "notifications/cancelled"};
  // Exact and case-sensitive, unlike the HTTP method test: "Tools/List" is not served. A method
  // missing from this list is refused even if the MCP service could handle it.
  for (auto m : kAllowed)
    if (m == method) return true;
  return false;
}

bool is_authorization_server_path(std::string_view path) {
  // Matches anywhere in the path, so forms with a prefix or suffix count too, such as
  // "/mcp/.well-known/openid-configuration" or "/.well-known/oauth-authorization-server/mcp".
  return path.find("/.well-known/oauth-authorization-server") != std::string_view::npos ||
         path.find("/.well-known/openid-configuration") != std::string_view::npos;
}

bool is_protected_resource_path(std::string_view path) { return path.find(kProtectedResourcePath) != std::string_view::npos; }

std::uint64_t header_bytes(const Headers& headers) {
  std::uint64_t sum = 0;
  for (const auto& [name, value] : headers) {
    const std::uint64_t add = static_cast<std::uint64_t>(name.size()) + value.size();
    // Compares against the room left before adding, so the sum sticks at the maximum and cannot
    // wrap round to a small number that would pass a size limit.
    sum = add > UINT64_MAX - sum ? UINT64_MAX : sum + add;
  }
  return sum;
}

bool looks_like_batch(std::string_view body) {
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // Decided by the first byte that is not JSON white space, without parsing. An empty or
    // all-blank body is not a batch.
    return c == '[';
  }
  return false;
}

json::object protected_resource_document(const RemotePolicy& policy) {
  json::object o;
  o.emplace("authorization_servers", json::array{json::value(policy.issuer)});
  o.emplace("bearer_methods_supported", json::array{"header"});
  o.emplace("resource", policy.audience);
  return o;
}

json::object authorization_server_metadata(const RemotePolicy& policy) {
  std::string base = policy.issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  json::object o;
  o.emplace("authorization_endpoint", base + "/protocol/openid-connect/auth");
  o.emplace("code_challenge_methods_supported", json::array{"S256"});
  o.emplace("grant_types_supported", json::array{"authorization_code", "refresh_token"});
  o.emplace("issuer", base);
  o.emplace("jwks_uri", base + "/protocol/openid-connect/certs");
  o.emplace("registration_endpoint", base + "/clients-registrations/openid-connect");
  o.emplace("response_types_supported", json::array{"code"});
  o.emplace("scopes_supported", json::array{"openid", "profile", "email"});
  o.emplace("token_endpoint", base + "/protocol/openid-connect/token");
  o.emplace("token_endpoint_auth_methods_supported", json::array{"none", "client_secret_basic", "client_secret_post"});
  return o;
}

json::object build_tunnel_server_info() {
  json::object info;
  info.emplace("protocolVersion", "2025-06-18");
  // The empty tools object is meaningful: its presence declares the capability to an MCP client,
  // so it must not be dropped as empty.
  info.emplace("capabilities", json::object{{"tools", json::object()}});
  info.emplace("serverInfo", json::object{{"name", kTunnelServerName}, {"version", context::kHostVersion}});
  info.emplace("instructions", kInstructions);
  return info;
}

http_server::Reply json_response(unsigned status, std::string body) {
  return http_server::Reply::json(status, std::move(body));
}

http_server::Reply health_ok() { return json_response(200, R"({"status":"ok"})"); }

http_server::Reply protected_resource_response(const RemotePolicy& policy) {
  return json_response(200, sorted_json(protected_resource_document(policy)));
}

http_server::Reply authorization_server_response(const RemotePolicy& policy) {
  return json_response(200, sorted_json(authorization_server_metadata(policy)));
}

http_server::Reply jsonrpc_refusal(const mcp::jsonrpc::ErrorResponse& refusal) {
  auto text = host::mcp::server::jsonrpc_error_json(refusal);
  if (!text) {
    common::log::error(kLogTarget, "failed to serialise a JSON-RPC refusal: " + text.error());
    // This fallback builds its body by another route, through refusal_body, so it does not repeat
    // the step that has just failed.
    return internal_error();
  }
  return json_response(400, std::move(*text));
}

http_server::Reply invalid_request(std::string_view message) {
  return json_response(400, refusal_body("invalid_request", message));
}

http_server::Reply token_required(std::string_view resource_metadata) {
  auto r = json_response(401, refusal_body("unauthorized", "a bearer token is required"));
  // The URL is put between quotes without escaping, so the caller must pass text free of quotes.
  // resource_metadata_url keeps to that by taking only a plain authority from the Host header.
  r.headers.emplace_back("www-authenticate", "Bearer resource_metadata=\"" + std::string(resource_metadata) + "\"");
  return r;
}

http_server::Reply token_rejected() {
  // One text for all causes, so the client cannot tell from the body why its token failed.
  return json_response(401, refusal_body("unauthorized", "the presented token was rejected"));
}

http_server::Reply forbidden(std::string_view message) { return json_response(403, refusal_body("forbidden", message)); }

http_server::Reply method_unavailable() {
  // Shares its error word with post_only but not its status: 403 here is about the JSON-RPC
  // method, 405 there about the HTTP method.
  return json_response(403, refusal_body("method_not_allowed", "this MCP method is not available on the remote tunnel"));
}

http_server::Reply not_found() {
  // The paths are listed by hand, so a change to the served paths has to be made in this text too.
  return json_response(404, refusal_body("not_found",
                                         "known paths: /mcp , /healthz , /.well-known/oauth-protected-resource , "
                                         "/.well-known/oauth-authorization-server , /.well-known/openid-configuration"));
}

http_server::Reply post_only() {
  return json_response(405, refusal_body("method_not_allowed", "the remote tunnel is stateless POST-only"));
}

http_server::Reply request_timeout() {
  return json_response(408, refusal_body("request_timeout", "the request body was not received in time"));
}

http_server::Reply payload_too_large() {
  // The figure is only text; nothing here measures the body. If the limit changes, this message
  // must change with it, as must the one for headers.
  return json_response(413, refusal_body("payload_too_large", "request body exceeds the 1 MiB limit"));
}

http_server::Reply unsupported_media_type() {
  return json_response(415, refusal_body("unsupported_media_type", "POST /mcp requires application/json"));
}

http_server::Reply rate_limited() {
  return json_response(429, refusal_body("rate_limited", "request rate exceeds the remote tunnel budget"));
}

http_server::Reply header_fields_too_large() {
  return json_response(431, refusal_body("header_fields_too_large", "request headers exceed the 16 KiB limit"));
}

http_server::Reply internal_error() { return json_response(500, refusal_body("internal", "internal error")); }

http_server::Reply overloaded() {
  return json_response(503, refusal_body("overloaded", "the remote tunnel is at its concurrency ceiling"));
}

}  // namespace quillmere::host::tunnel::server
