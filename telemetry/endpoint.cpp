/*
 * Checks a configured endpoint text and yields either a normalised endpoint or the first problem
 * met. The text is trimmed and cut into scheme, authority and remainder, then the authority is
 * split into host and optional port. Nothing is kept between calls; the pieces are views into the
 * caller's text, and just the returned endpoint owns its strings.
 */
#include "telemetry/endpoint.hpp"

#include <cctype>
#include <optional>

#include "common/text.hpp"

namespace quillmere::telemetry::endpoint {

std::string_view problem_text(EndpointProblem p) {
  switch (p) {
    case EndpointProblem::NoScheme: return "no scheme (expected https://…)";
    case EndpointProblem::NotHttps:
      return "scheme must be https (http is allowed only for a loopback test endpoint)";
    case EndpointProblem::UserInfo:
      return "contains user info before '@', which can disguise the real destination host";
    case EndpointProblem::NoHost: return "no host";
    case EndpointProblem::MalformedHost: return "malformed host";
    case EndpointProblem::Query: return "contains a query string, which is never sent";
    case EndpointProblem::Fragment: return "contains a fragment, which is never sent";
    case EndpointProblem::WrongPath: return "path must be exactly /v1/telemetry";
  }
  return "";
}

namespace {

// The five-character limit keeps v at or below 99999, so the sum cannot overflow. Leading zeros
// pass: "00443" reads as 443. "0" and "65536" fail the final range test.
bool port_ok(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// A bracketed host needs at least one character inside, each a hex digit or a colon. An
// unbracketed one takes ASCII letters, digits, '-' and '.', with no dot at either end.
bool host_ok(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':')) return false;
    return true;
  }
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

}  // namespace

// The order of the tests decides which problem is reported: user info, host and port come before
// the scheme, and the scheme before the query, fragment and path.
std::expected<IngestEndpoint, EndpointProblem> check_endpoint(std::string_view text) {
  const std::string_view t = common::trim_unicode_ws(text);
  const auto sep = t.find("://");
  if (sep == std::string_view::npos) return std::unexpected(EndpointProblem::NoScheme);
  const std::string scheme = common::ascii_lower(t.substr(0, sep));
  const std::string_view rest = t.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view remainder = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty()) return std::unexpected(EndpointProblem::NoHost);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(EndpointProblem::UserInfo);

  std::string_view host = authority;
  std::optional<std::string_view> port;
  // Colons inside brackets belong to the host, so the port is sought after the last ']'.
  // "[a:b]:8443" gives host "[a:b]" and port "8443". Any other character after the bracket leaves
  // the whole authority as host, which host_ok then refuses.
  if (const auto br = authority.rfind(']'); br != std::string_view::npos) {
    if (br + 1 == authority.size()) {
      host = authority;
    } else if (authority[br + 1] == ':') {
      host = authority.substr(0, br + 1);
      port = authority.substr(br + 2);
      if (port->empty()) return std::unexpected(EndpointProblem::MalformedHost);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && colon != 0) {
    // A trailing colon yields an empty port, which port_ok refuses. With a leading colon nothing
    // is split off, and host_ok refuses the colon itself.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port && !port_ok(*port)) return std::unexpected(EndpointProblem::MalformedHost);
  if (!host_ok(host)) return std::unexpected(EndpointProblem::MalformedHost);
  if (scheme != "https") return std::unexpected(EndpointProblem::NotHttps);
  if (remainder.find('?') != std::string_view::npos) return std::unexpected(EndpointProblem::Query);
  if (remainder.find('#') != std::string_view::npos) return std::unexpected(EndpointProblem::Fragment);
  // The match is exact, so a missing path, a trailing slash or different letter case is refused.
  if (remainder != "/v1/telemetry") return std::unexpected(EndpointProblem::WrongPath);
  return IngestEndpoint{"https://" + std::string(authority), std::string(authority)};
}

}  // namespace quillmere::telemetry::endpoint
