/*
 * Decides whether a request to the manage plane may go on, and answers the routes that need no
 * suspension. before_body works on the head alone and ends in a reply or a BodyPlan; once the body
 * is read, route picks status, enroll_start or enroll_complete. Enrollment takes two calls: the
 * first creates a code for a direct local peer, the second trades that code for an operator token.
 * The handlers share the operator store, the limits and the audit path in ManageServerState, while
 * the bind rules and error texts serve run_plane at start-up.
 */
#include "host/manage/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/json.hpp>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/json_pretty.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/manage/audit.hpp"
#include "host/command_hint.hpp"
#include "host/version.hpp"

namespace quillmere::host::manage {

std::string ManageServeConfig::socket_text() const {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

std::string_view ServeError::class_name() const {
  switch (kind) {
    case Kind::bind_refused: return "bind_refused";
    case Kind::invalid_bind: return "invalid_bind";
    case Kind::port_conflict: return "port_conflict";
    case Kind::bind_failed: return "bind_failed";
    case Kind::accept_failed: return "accept_failed";
    // The returned view may point into class_name_text, so it must not outlive this error object.
    case Kind::store: return class_name_text.empty() ? std::string_view("store_io") : std::string_view(class_name_text);
    case Kind::audit: return "audit_open_failed";
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default, which
  // lets compilers warn when a new kind is not handled.
  return "bind_failed";
}

}  // namespace quillmere::host::manage

namespace quillmere::host::manage::server {

namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordShape;
using common::record::UnknownKeys;

namespace {

constexpr std::uint64_t kCapDefault = 262'144;
// 65,536 bytes more than the 1,048,576 that status reports as max_stdin_bytes, so a request body
// may be somewhat larger than that figure.
constexpr std::uint64_t kCapStdin = 1'114'112;
constexpr std::uint64_t kCapStage = 41'943'040;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Only the text is folded to lower case, so the prefix must be given in lower case. With the
// prefix "bearer ", both "Bearer x" and "BEARER x" match, while "Bearer" is too short.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Accepts tab and 0x20 to 0x7E. The loop variable is unsigned so that bytes from 0x80 up compare
// as large values and are refused; an empty value passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// Content-Length as the declared-length test reads it: an optional plus, then
// decimal digits that fit 64 bits.
std::optional<std::uint64_t> declared_length(std::string_view v) {
  if (!visible_ascii(v)) return std::nullopt;
  // from_chars takes no plus sign, so one is removed by hand: "+12" gives 12, while "++12", "12a"
  // and a number beyond 64 bits give nothing.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// The headers a forwarding proxy adds.
constexpr std::string_view kForwardHeaders[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                 "X-Forwarded-Proto", "X-Real-IP", "Via"};

}  // namespace

// ---- bind rules ------------------------------------------------------------------------------

bool is_loopback(std::string_view address) { return http_server::local_guard::is_loopback_address(address); }

// Returns the refusal text, or nothing when the bind may go ahead. The order matters: a
// certificate without its key is refused even on loopback, and the lab flag is looked at before
// the two non-loopback refusals, which differ only in the advice they give.
std::optional<std::string> check_bind(const ManageServeConfig& c) {
  if (c.tls_cert.has_value() != c.tls_key.has_value())
    return "manage serve: --tls-cert and --tls-key must both be set or both omitted (in-process TLS is not "
           "available; prefer bind 127.0.0.1 and terminate TLS at your reverse proxy).";
  if (is_loopback(c.address)) return std::nullopt;
  if (c.insecure_lab) return std::nullopt;
  if (c.tls_cert && c.tls_key)
    return "non-loopback manage bind: in-process TLS termination is not available. Bind 127.0.0.1 (or ::1) and "
           "terminate TLS at your reverse proxy (Caddy, nginx, Tailscale Serve / Funnel off by default), or pass "
           "--insecure-lab for lab-only plaintext (never for production).";
  return "non-loopback manage bind requires TLS at a reverse proxy in front of a loopback bind, or the explicit lab "
         "flag --insecure-lab (never default). Refusing to serve plaintext on a non-loopback address.";
}

// Only an address already in use becomes port_conflict; every other bind failure shares one kind,
// with the system's text telling them apart.
ServeError bind_error_text(std::string_view socket_text, bool addr_in_use, std::string_view system_text) {
  if (addr_in_use)
    return ServeError{ServeError::Kind::port_conflict,
                      "manage serve port conflict on " + std::string(socket_text) + ": " + std::string(system_text),
                      {}};
  return ServeError{ServeError::Kind::bind_failed,
                    "manage serve bind " + std::string(socket_text) + ": " + std::string(system_text), {}};
}

// ---- replies and peers ---------------------------------------------------------------------------

Reply json_response(unsigned status, const json::value& value) {
  // Members are sorted, so the order in which handlers fill their objects does not show in the
  // reply. The last field is the close flag, which callers set afterwards when a body stays
  // unread.
  return Reply{status, common::to_sorted_compact_json(value), false};
}

// The error shape shared by the refusals here, for example {"error":"not_found","message":"unknown
// manage route"}. The code is meant for programs to match on, the message for people.
Reply error_response(unsigned status, std::string_view code, std::string_view message) {
  json::object o;
  o["error"] = code;
  o["message"] = message;
  return json_response(status, o);
}

Reply audit_unavailable(std::string_view reason) {
  return error_response(503, "audit_unavailable",
                        "manage audit log cannot be written (" + std::string(reason) + "); the action was not run");
}

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:9000" gives ip
// "::1", port 9000 and text "[::1]:9000". The ip is kept without brackets, as inet_pton and the
// rate limits keyed by ip use it. A missing address or a port that does not fit 16 bits gives
// nothing.
std::optional<Peer> parse_peer(std::string_view remote) {
  const auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view ip = remote.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  const std::string_view port_text = remote.substr(colon + 1);
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size()) return std::nullopt;
  Peer peer;
  peer.ip = std::string(ip);
  peer.port = port;
  peer.text = ip.find(':') != std::string_view::npos ? "[" + peer.ip + "]:" + std::string(port_text)
                                                      : peer.ip + ":" + std::string(port_text);
  return peer;
}

namespace {

// One /proc/net/tcp{,6} address field ("0100007F:1F90") against the peer.
bool proc_address_matches(std::string_view field, const unsigned char* want, std::size_t want_len,
                          std::uint16_t want_port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = field.substr(0, colon);
  // Eight hex digits for IPv4, 32 for IPv6. This check also keeps the fixed eight-digit reads
  // below inside the field, and want_len must not exceed the 16 bytes of the buffer.
  if (hex.size() != want_len * 2) return false;
  unsigned char bytes[16];
  // The kernel prints each 32-bit word of the address in host byte order.
  for (std::size_t w = 0; w < want_len / 4; ++w) {
    std::uint32_t word = 0;
    auto [p, ec] = std::from_chars(hex.data() + w * 8, hex.data() + w * 8 + 8, word, 16);
    if (ec != std::errc()) return false;
    std::memcpy(bytes + w * 4, &word, 4);
  }
  std::uint32_t port = 0;
  const std::string_view port_hex = field.substr(colon + 1);
  auto [p, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
  if (ec != std::errc()) return false;
  // The port is printed as a plain number, so it compares directly with the host-order value:
  // "1F90" is 8080.
  return port == want_port && std::memcmp(bytes, want, want_len) == 0;
}

std::optional<uid_t> scan_proc(const char* file, const unsigned char* want, std::size_t want_len,
                               std::uint16_t port) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the column titles
  // Only sockets a process still holds count: connected ones, and those
  // whose client ended its sending side after its request (FIN_WAIT1,
  // FIN_WAIT2). An earlier connection from the same port may linger in
  // TIME_WAIT, listed with uid 0. Two such sockets on the same local address
  // that disagree leave the owner unknown.
  std::optional<uid_t> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues, timer, retr, uid;
    // The two queue sizes share one colon-joined column, as do the timer and its expiry, so the
    // uid is the eighth word. Shorter lines are skipped.
    if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
    if (st != "01" && st != "04" && st != "05") continue;  // ESTABLISHED, FIN_WAIT1, FIN_WAIT2
    if (!proc_address_matches(local, want, want_len, port)) continue;
    uid_t value = 0;
    auto [p, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    // An unreadable uid on a matching socket makes the owner unknown; going on could return the
    // uid of another row as if it were certain.
    if (ec != std::errc()) return std::nullopt;
    if (found && *found != value) return std::nullopt;
    found = value;
  }
  return found;
}

}  // namespace

std::optional<uid_t> peer_socket_uid(const Peer& peer) {
  // The peer's own socket is the one whose local address is the peer's.
  in_addr v4{};
  // IPv4 and IPv6 sockets are listed in separate tables, so the form of the address picks the
  // file. inet_pton writes network byte order, the form that the comparison expects; text that is
  // neither kind gives no owner.
  if (::inet_pton(AF_INET, peer.ip.c_str(), &v4) == 1)
    return scan_proc("/proc/net/tcp", reinterpret_cast<const unsigned char*>(&v4), 4, peer.port);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, peer.ip.c_str(), &v6) == 1)
    return scan_proc("/proc/net/tcp6", reinterpret_cast<const unsigned char*>(&v6), 16, peer.port);
  return std::nullopt;
}

// ---- pipeline ----------------------------------------------------------------------------------

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  // Names compare without regard to ASCII case, and the first match wins when a header is
  // repeated. The result is a view of the stored value, so it is valid only while the head's
  // headers are.
  for (const auto& [n, v] : headers) {
    if (common::ascii_lower(n) == common::ascii_lower(name))
      return std::string_view(v);
  }
  return std::nullopt;
}

// Chooses the cap from the path alone, before the method or route is known to exist.
// "/v1/manage/exec-stdin" gives 1,114,112 bytes, "/v1/manage/files/plugin-stage" gives 41,943,040,
// and "/v1/manage/enroll/start" falls to 262,144.
std::uint64_t body_cap(std::string_view path) {
  if (path.ends_with("/exec-stdin")) return kCapStdin;
  if (contains(path, "/files/plugin-stage")) return kCapStage;
  if (contains(path, "/files/config-import")) return kCapStdin;
  return kCapDefault;
}

// Routes that may carry large bodies get 60 s, the others 5 s; "/v1/manage/exec" is among the
// latter, unlike "/v1/manage/exec-stdin".
std::chrono::seconds body_deadline(std::string_view path) {
  if (path.ends_with("/exec-stdin") || contains(path, "/files/") || contains(path, "/plugin-stage"))
    return std::chrono::seconds(60);
  return std::chrono::seconds(5);
}

// Returns a copy, so that coroutine handlers can keep it without holding on to the head. A value
// with bytes outside visible ASCII counts as absent, which authenticate_operator answers with its
// 401 for a missing token.
std::optional<std::string> authorization_of(const RequestHead& head) {
  auto v = head.header("Authorization");
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

Reply body_too_large(std::uint64_t cap) {
  return error_response(413, "body_too_large", "request body exceeds max size (" + std::to_string(cap) + " bytes)");
}

Reply body_refusal(unsigned status, std::uint64_t cap) {
  // The cap is used only for the 413 text. A status other than 413 or 408 is answered as a 400,
  // whatever the reader reported.
  if (status == 413) return body_too_large(cap);
  if (status == 408) return error_response(408, "request_timeout", "request body did not arrive in time");
  return error_response(400, "bad_request", "failed to read body");
}

Reply health() {
  json::object o;
  o["ok"] = true;
  o["service"] = "quillmere-manage";
  o["version"] = HOST_VERSION;
  return json_response(200, o);
}

std::variant<Reply, BodyPlan> before_body(ManageServerState& state, const Peer& peer, const RequestHead& head) {
  // No web page reaches the plane, on any route: not by a cross-site request
  // (it carries `Origin` or `Sec-Fetch-Site`), not by DNS rebinding (its
  // `Host` names the page's host). A health probe may name no host at all
  // (HTTP/1.0); one that names another is refused too. The body stays unread.
  const bool health_path = head.method == "GET" && (head.path == "/v1/manage/healthz" || head.path == "/healthz");
  const auto host = http_server::local_guard::single_host(head.headers);
  const bool named = head.header("Host").has_value();
  if (!http_server::local_guard::origin_allowed(head.headers, state.surface)) {
    Reply r = error_response(403, "forbidden", "requests from a web browser are refused by the manage plane");
    r.close = true;
    return r;
  }
  // The exemption covers only a health probe without a Host header; a probe that has one goes
  // through the same check as other requests.
  if (!(health_path && !named) && !http_server::local_guard::host_allowed(host, state.surface)) {
    Reply r = error_response(403, "forbidden", "invalid Host header: the manage plane answers only the names it is bound to");
    r.close = true;
    return r;
  }
  // Answered before the rate limit, so probes do not use up the peer's allowance, but after the
  // browser and Host checks.
  if (health_path) return health();
  const auto auth = authorization_of(head);
  const bool bearer = auth && iequals_prefix(*auth, "bearer ");
  // Requests without a bearer scheme are counted by ip, as no operator is known for them. Only the
  // scheme is looked at here; the token is verified later, in the handler.
  if (!bearer && !peer_rate_check(*state.limits, peer.ip))
    return error_response(429, "rate_limited", "manage plane rate limit exceeded for this peer; retry later");
  BodyPlan plan;
  plan.cap = body_cap(head.path);
  plan.deadline = body_deadline(head.path);
  if (auto cl = head.header("Content-Length")) {
    // Refuses on the declared size before a byte of the body is read: 262,145 on a default route
    // fails, 262,144 passes. A missing or unreadable length is not judged here, and serve applies
    // the same cap while reading.
    if (auto n = declared_length(*cl); n && *n > plan.cap) {
      Reply r = body_too_large(plan.cap);
      r.close = true;  // the body stays unread
      return r;
    }
  }
  // For other methods serve leaves the body unread and passes an empty one on.
  plan.read = head.method == "POST" || head.method == "PUT" || head.method == "PATCH";
  return plan;
}

// Runs to completion without suspending, so the views it passes on need to last only for the call;
// auth_view points into the local auth.
Reply route(ManageServerState& state, const Peer& peer, const RequestHead& head, std::string_view body) {
  const auto auth = authorization_of(head);
  std::optional<std::string_view> auth_view;
  if (auth) auth_view = *auth;
  if (head.method == "GET" && head.path == "/v1/manage/status")
    return status(state.store, *state.limits, peer.text, auth_view);
  if (head.method == "POST" && head.path == "/v1/manage/enroll/start") return enroll_start(state, peer, head, body);
  if (head.method == "POST" && head.path == "/v1/manage/enroll/complete") return enroll_complete(state, peer, body);
  // A known path with the wrong method ends here as well: GET on enroll/start is a 404, not a 405.
  return error_response(404, "not_found", "unknown manage route");
}

// ---- handlers ----------------------------------------------------------------------------------

std::expected<AuthenticatedOperator, Reply> authenticate_operator(const OperatorStore& store,
                                                                  std::optional<std::string_view> authorization) {
  // One reply for an absent header, another scheme and an empty token, so these cases look the
  // same to the caller.
  const Reply missing = error_response(401, "unauthorized", "missing manage operator Bearer token");
  // "Bearer " with its space is seven characters; the size test comes first so that both substr
  // calls stay in range.
  if (!authorization || authorization->size() < 7) return std::unexpected(missing);
  const std::string_view scheme = authorization->substr(0, 7);
  if (scheme != "Bearer " && scheme != "bearer ") return std::unexpected(missing);
  const std::string_view token = common::trim_unicode_ws(authorization->substr(7));
  if (token.empty()) return std::unexpected(missing);
  auto found = verify_operator_token(store, token);
  // The result has two layers: an outer error means the store could not be consulted and gives
  // 500, while an inner empty value means that the token matched no usable operator and gives 401.
  if (!found) return std::unexpected(error_response(500, "unavailable", "operator store: " + found.error().text()));
  if (!*found)
    return std::unexpected(error_response(401, "unauthorized", "invalid, revoked, or non-manage credential"));
  return std::move(**found);
}

Reply status(const OperatorStore& store, ManageLimits& limits, std::string_view peer_text,
             std::optional<std::string_view> authorization) {
  auto who = authenticate_operator(store, authorization);
  if (!who) return who.error();
  // Counted under the operator's id, which is known only after authentication, so an invalid token
  // does not use up an operator's allowance.
  if (!rate_check(limits, who->operator_id))
    return error_response(429, "rate_limited", "manage plane rate limit exceeded for this operator; retry later");
  auto records = read_operators(store);
  if (!records) return error_response(500, "unavailable", "operator store: " + records.error().text());
  std::size_t active = 0;
  for (const auto& r : *records)
    if (!r.revoked_at) ++active;
  json::object o;
  o["authenticated_as"] = who->operator_id;
  o["default_port"] = kDefaultPort;
  // These figures are literals, not read from the limits in force: max_body_default repeats
  // kCapDefault, and a change to a limit has to be repeated here for status to stay true.
  o["limits"] = json::object{{"enroll_fail_max", 8},
                             {"max_body_default", 262144},
                             {"max_stdin_bytes", 1048576},
                             {"operator_per_min", 900},
                             {"peer_per_min", 60}};
  o["ok"] = true;
  o["operators_active"] = active;
  o["operators_total"] = records->size();
  o["p4"] = json::object{
      {"files", json::array{"POST /v1/manage/files/config-export", "POST /v1/manage/files/config-import",
                            "POST /v1/manage/files/stats-export", "POST /v1/manage/files/plugin-stage"}},
      {"process", json::array{"POST /v1/manage/process/start", "POST /v1/manage/process/stop",
                              "GET /v1/manage/process/status"}}};
  o["peer"] = peer_text;
  o["plane"] = "manage";
  return json_response(200, o);
}

namespace {

Reply bad_json() { return error_response(400, "bad_request", "invalid JSON body"); }

// A string member that may also be JSON null (read as absent).
std::expected<std::optional<std::string>, common::record::RecordError> nullable_string(const Fields& f,
                                                                                       std::string_view key) {
  const Node* v = f.get(key);
  // An explicit null gives an empty optional, the same as an absent key. Other values go to
  // opt_string, whose error the callers turn into the 400 for invalid JSON.
  if (v && v->kind == Node::Kind::Null) return std::optional<std::string>{};
  return f.opt_string(key);
}

// A direct local peer: loopback, no browser's headers, no forwarding
// proxy's headers, and the peer's socket belongs to the plane's own user. A
// failed lookup refuses.
bool direct_local_peer(const ManageServerState& state, const Peer& peer, const RequestHead& head) {
  if (!is_loopback(peer.ip)) return false;
  // A browser runs as the user too: its request is never a direct peer.
  if (http_server::local_guard::from_browser(head.headers)) return false;
  // A proxy on this host connects from loopback too, so the address alone would make its remote
  // clients look local.
  for (std::string_view h : kForwardHeaders)
    if (head.header(h)) return false;
  // Without a lookup function the owner cannot be established, so the peer is refused, just as
  // when the lookup finds no uid.
  if (!state.peer_uid) return false;
  auto uid = state.peer_uid(peer);
  return uid && *uid == state.own_uid;
}

}  // namespace

Reply enroll_start(ManageServerState& state, const Peer& peer, const RequestHead& head, std::string_view body) {
  // No token is asked for here: being a direct local peer is what entitles the caller to a code,
  // so this check comes before the limit, the parsing and the store.
  if (!direct_local_peer(state, peer, head))
    return error_response(403, "local_only",
                          "enroll/start over HTTP is loopback-only; use `" + program_command("manage enroll-start") +
                              "` on the host");
  if (!enroll_rate_check(*state.limits, peer.ip))
    return error_response(429, "rate_limited", "enroll/start rate limit exceeded; retry later");
  std::optional<std::string> label;
  std::optional<std::uint64_t> ttl;
  // The body is optional. An empty one skips parsing and leaves both settings at their defaults,
  // but one that is present must be a valid record; unknown keys in it are ignored.
  if (!body.empty()) {
    auto root = common::record::parse_json(body);
    if (!root) return bad_json();
    static const RecordShape shape{"struct EnrollStartBody", {{"label", false}, {"ttl_secs", false}}};
    auto f = Fields::open_record(*root, shape, UnknownKeys::Skip);
    if (!f) return bad_json();
    auto l = nullable_string(*f, "label");
    if (!l) return bad_json();
    auto t = f->opt_u64("ttl_secs");
    if (!t) return bad_json();
    label = std::move(*l);
    ttl = *t;
  }
  // A label that is absent, null or only whitespace becomes "operator"; "  laptop " becomes
  // "laptop".
  std::string chosen = label ? std::string(common::trim_unicode_ws(*label)) : std::string();
  if (chosen.empty()) chosen = "operator";
  // The lifetime is 900 s when not given and at most 3600 s: a ttl_secs of 7200 gives 3600, 600
  // stays 600, and 0 is passed on as 0.
  const std::uint64_t ttl_secs = ttl ? std::min<std::uint64_t>(*ttl, 3600) : 900;
  auto entry = create_enroll_code(state.store, chosen, ttl_secs);
  if (!entry) return error_response(500, "unavailable", "enroll store: " + entry.error().text());
  json::object o;
  o["code"] = entry->code;
  o["expires_at"] = unix_to_rfc3339(entry->expires_at_unix);
  o["label"] = entry->label;
  return json_response(200, o);
}

Reply enroll_complete(ManageServerState& state, const Peer& peer, std::string_view body) {
  // Checked before the body is parsed, so a locked-out peer cannot try another code, not even a
  // valid one.
  if (!enroll_check_lockout(*state.limits, peer.ip))
    return error_response(429, "enroll_locked", "too many failed enroll attempts from this peer; try again later");
  auto root = common::record::parse_json(body);
  if (!root) return bad_json();
  static const RecordShape shape{"struct EnrollCompleteBody", {{"code", true}, {"label", false}}};
  auto f = Fields::open_record(*root, shape, UnknownKeys::Skip);
  if (!f) return bad_json();
  auto code = f->req_string("code");
  if (!code) return bad_json();
  auto label = nullable_string(*f, "label");
  if (!label) return bad_json();
  std::optional<std::string_view> label_view;
  // The view points into label, which has to stay in scope until complete_enroll returns.
  if (*label) label_view = **label;
  auto done = complete_enroll(state.store, *code, label_view);
  if (!done) return error_response(500, "unavailable", "enroll store: " + done.error().text());
  // Only a code the store does not accept counts towards the lockout. Malformed bodies and store
  // errors return earlier, leaving the peer's count as it was.
  if (!*done) {
    enroll_record_failure(*state.limits, peer.ip);
    return error_response(401, "invalid_code", "enroll code invalid, expired, or already used");
  }
  // Success resets the count for this ip, so earlier mistakes do not add to later ones.
  enroll_clear_failures(*state.limits, peer.ip);
  // A new credential leaves a trace in the audit log, or does not outlive the
  // request: its token is never handed out without its row.
  if (auto row = audit::append(state.audit_path, (*done)->operator_id, {"manage-enroll", "complete"}, "allow",
                               std::nullopt, 0, std::nullopt, "manage_operator", "none", peer.text, false);
      !row) {
    (void)revoke_operator(state.store, (*done)->operator_id);
    return audit_unavailable(row.error().message);
  }
  json::object o;
  o["label"] = (*done)->label;
  o["operator_id"] = (*done)->operator_id;
  o["token"] = (*done)->token;
  return json_response(200, o);
}

}  // namespace quillmere::host::manage::server
