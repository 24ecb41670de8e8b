/*
 * Decides whether the Host and Origin headers of a request fit the local listener it reached. A
 * Surface is built first, by loopback_pages or bound, and holds the port, the accepted host names
 * in lower case and, from loopback_pages, the accepted page origins. Requests are then judged
 * against it: single_host gives the optional value that host_allowed takes, and origin_allowed
 * looks at the headers a browser adds. Nothing is kept here between calls, so the Surface carries
 * all that the checks need.
 */
#include "host/http_server/local_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace quillmere::host::http_server::local_guard {

namespace {

// Kept in lower case, because same_name folds only its first argument and loopback_pages copies
// these without add_name.
constexpr std::string_view kLoopbackNames[] = {"localhost", "127.0.0.1", "[::1]"};

// ASCII lower case without the C locale's lookup.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `a` is `name` (lower case) ignoring ASCII case; compared in place, since
// this runs on every request.
bool same_name(std::string_view a, std::string_view name) {
  if (a.size() != name.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != name[i]) return false;
  return true;
}

bool is_ipv4_literal(std::string_view text) {
  char buf[INET_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a{};
  return ::inet_pton(AF_INET, buf, &a) == 1;
}

// "[...]" around an IPv6 address.
bool is_ipv6_literal(std::string_view text) {
  char buf[INET6_ADDRSTRLEN];
  if (text.size() < 3 || text.front() != '[' || text.back() != ']' || text.size() - 2 >= sizeof buf) return false;
  std::memcpy(buf, text.data() + 1, text.size() - 2);
  buf[text.size() - 2] = '\0';
  in6_addr a{};
  return ::inet_pton(AF_INET6, buf, &a) == 1;
}


bool is_wildcard_address(std::string_view address) {
  const std::string a(address);
  in_addr v4{};
  // INADDR_ANY is zero, so it compares equal in either byte order.
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return v4.s_addr == INADDR_ANY;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_any, sizeof v6) == 0;
  return false;
}

void add_name(std::vector<std::string>& names, std::string name) {
  for (char& c : name) c = ascii_lower(c);
  for (const auto& n : names)
    if (n == name) return;
  names.push_back(std::move(name));
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  const std::string a(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

Surface loopback_pages(std::uint16_t port) {
  Surface s;
  s.port = port;
  for (std::string_view n : kLoopbackNames) s.names.emplace_back(n);
  const std::string p = std::to_string(port);
  s.origins = {"http://localhost:" + p, "http://127.0.0.1:" + p, "http://[::1]:" + p};
  return s;
}

// Leaves `origins` empty, which makes origin_allowed refuse whatever from_browser recognises.
Surface bound(std::string_view address, std::uint16_t port, std::vector<std::string> announced) {
  Surface s;
  s.port = port;
  if (is_wildcard_address(address)) {
    s.any_address = true;
    add_name(s.names, "localhost");
  } else {
    // An IPv6 address is stored in brackets, the form it takes in a Host header: "::1" becomes
    // "[::1]".
    add_name(s.names, address.find(':') != std::string_view::npos ? "[" + std::string(address) + "]"
                                                                    : std::string(address));
    if (is_loopback_address(address))
      for (std::string_view n : kLoopbackNames) add_name(s.names, std::string(n));
  }
  for (auto& n : announced)
    if (!n.empty()) add_name(s.names, std::move(n));
  return s;
}

bool host_allowed(std::optional<std::string_view> host, const Surface& surface) {
  if (!host) return false;
  std::string_view name = *host;
  // The port, when given, is the bound one, written as the listener's.
  std::string_view port_text;
  const auto colon = name.rfind(':');
  // A ']' after the last colon means the colon belongs to an IPv6 literal: "[::1]" has no port,
  // while "[::1]:8080" splits into "[::1]" and "8080".
  if (colon != std::string_view::npos && name.find(']', colon) == std::string_view::npos) {
    port_text = name.substr(colon + 1);
    name = name.substr(0, colon);
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, surface.port);
    // Compared as text, so for port 8080 both "08080" and an empty port ("localhost:") are
    // refused. A Host without a colon skips this check.
    if (port_text != std::string_view(digits, static_cast<std::size_t>(end - digits))) return false;
  }
  if (name.empty()) return false;
  for (const auto& n : surface.names)
    if (same_name(name, n)) return true;
  // A wildcard listener can be reached at any address of the machine, so an IP literal passes
  // there, but a DNS name must still be listed.
  return surface.any_address && (is_ipv4_literal(name) || is_ipv6_literal(name));
}

std::optional<std::string_view> single_host(const Headers& headers) {
  std::optional<std::string_view> found;
  for (const auto& [name, value] : headers) {
    if (!same_name(name, "host")) continue;
    // A repeated Host is ambiguous and gives the same result as none, which host_allowed refuses.
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

bool from_browser(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (same_name(name, "origin")) return true;
    constexpr std::string_view kFetch = "sec-fetch-";
    // The bare prefix does not count, nor does sec-fetch-mode by itself; any other header starting
    // with the prefix does.
    if (name.size() > kFetch.size() && same_name(name.substr(0, kFetch.size()), kFetch) &&
        !same_name(name, "sec-fetch-mode"))
      return true;
  }
  return false;
}

bool origin_allowed(const Headers& headers, const Surface& surface) {
  // With no origins of its own, the surface serves only requests without browser headers;
  // otherwise a request lacking Origin passes the loop below.
  if (surface.origins.empty()) return !from_browser(headers);
  // Every `Origin` sent must be one of the surface's own.
  for (const auto& [name, value] : headers) {
    if (!same_name(name, "origin")) continue;
    bool own = false;
    for (const auto& o : surface.origins) own = own || value == o;
    if (!own) return false;
  }
  return true;
}

}  // namespace quillmere::host::http_server::local_guard
