/*
 * Sorts MCP traffic into a legacy era, opened by `initialize`, and a modern era, where a request
 * names its revision in `_meta`, and rewrites or refuses messages that mix the two. HTTP requests
 * go through `gate_http_request` with their headers and body, while stdio messages go through
 * `LegacyEraClamp::receive`, which wraps another transport. When legacy clients are allowed, a
 * modern `initialize` is clamped to a legacy revision; in modern-only mode it is refused.
 * `request_era` then settles the era of a single request from its `_meta` version and the
 * session's negotiated one. The era test `is_modern` underlies all of these paths.
 */
#include "host/mcp/era.hpp"

#include <atomic>
#include <cstring>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "common/json_exact.hpp"
#include "host/mcp/server_jsonrpc.hpp"

namespace quillmere::host::mcp::era {

namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "quillmere_host::era";

json::array to_array(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// Replaces each `{}` with the next argument. Inserted text is not scanned again, so a requested
// revision that itself contains `{}` cannot use up a later argument. Once the arguments run out,
// further `{}` pairs are copied as they stand.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] == '{' && k + 1 < pattern.size() && pattern[k + 1] == '}' && it != args.end()) {
      out += *it++;
      ++k;
    } else {
      out += pattern[k];
    }
  }
  return out;
}

// The result points into `params` and is valid only as long as that value is neither changed nor
// destroyed. Null covers absent params, params that are not an object, and an absent key alike.
const json::value* params_member(const std::optional<json::value>& params, std::string_view key) {
  if (!params || !params->is_object()) return nullptr;
  return params->get_object().if_contains(key);
}

std::optional<std::string> string_member(const std::optional<json::value>& params, std::string_view key) {
  const auto* v = params_member(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The unsigned loop variable matters: with a signed char, bytes from 0x80 up would be negative. An
// empty value passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The `mcp-protocol-version` header when present and tab-or-visible-ASCII.
std::optional<std::string> version_header(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    // 20 is the length of `mcp-protocol-version`; the check also keeps the index into that literal
    // below within range.
    if (name.size() != 20) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(name[k])) == "mcp-protocol-version"[k];
    if (!same) continue;
    // The first header with this name decides. If its value is unreadable the version counts as
    // absent, and a later duplicate is not tried.
    if (!visible_ascii(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Only the existing header's name is folded to lower case, so `lower_name` must already be lower
// case. The first match gets the new value and keeps its own spelling; without a match the header
// is appended.
void set_header(HttpHeaders& headers, std::string_view lower_name, std::string value) {
  for (auto& [name, v] : headers) {
    if (name.size() != lower_name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(name[k])) == lower_name[k];
    if (same) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(lower_name), std::move(value));
}

// The body as one parsed message, when it is one.
std::optional<mcp::jsonrpc::Message> parse_one(std::string_view body) {
  auto read = mcp::jsonrpc::read_message(body);
  if (auto* m = std::get_if<mcp::jsonrpc::Message>(&read)) return std::move(*m);
  return std::nullopt;
}

std::atomic<bool> g_first_modern_seen{false};

}  // namespace

// Compares at most the first ten bytes with the modern revision, the length of a YYYY-MM-DD date,
// for which text order is also date order. The value is not checked to be a date: `zzz` sorts
// after any digit and so counts as modern.
bool is_modern(std::string_view revision) {
  const std::size_t n = std::min<std::size_t>(revision.size(), 10);
  const int cmp = std::memcmp(revision.data(), kModernRevision.data(), n);
  if (cmp != 0) return cmp > 0;
  // Reached when the compared bytes are equal. A shorter prefix of the modern revision, or an
  // empty string, is legacy; the full ten bytes with any suffix are modern.
  return revision.size() >= 10;
}

bool is_modern_revision(const std::optional<std::string>& revision) { return revision && is_modern(*revision); }

std::vector<std::string> legacy_revisions(bool include_modern) {
  std::vector<std::string> out;
  for (auto r : kSupportedRevisions)
    if (include_modern || !is_modern(r)) out.emplace_back(r);
  return out;
}

// `requested` may be empty, as when an `initialize` names no revision; the data member is still
// written, so the client sees both sides of the mismatch.
mcp::jsonrpc::ErrorObject modern_only_refusal(std::string_view requested, const std::vector<std::string>& supported) {
  json::object data;
  data["supported"] = to_array(supported);
  data["requested"] = requested;
  return {-32022,
          fill("This server supports only MCP protocol revision {}. Requested revision: {}. Update your MCP client to "
               "one that supports MCP {}.",
               {kModernRevision, requested, kModernRevision}),
          json::value(std::move(data))};
}

mcp::jsonrpc::ErrorObject header_absent_refusal() {
  return {-32020,
          fill("This server supports only MCP protocol revision {}, which REQUIRES an MCP-Protocol-Version header on "
               "every request. The header is absent.",
               {kModernRevision}),
          std::nullopt};
}

// For a request whose header already names a modern revision but whose `_meta` lacks the version,
// so the fault lies in the params and not in the revision.
mcp::jsonrpc::ErrorObject missing_meta_refusal() {
  return {mcp::jsonrpc::kInvalidParams,
          fill("request _meta is missing the required {} field; MCP {} negotiates the protocol revision per request",
               {kMetaProtocolVersion, kModernRevision}),
          std::nullopt};
}

// Offers only the legacy revisions, because its callers here refuse a modern revision where the
// session or the closed modern gate rules it out.
mcp::jsonrpc::ErrorObject unsupported_version_error(std::string_view requested) {
  return unsupported_version_error(requested, legacy_revisions(false));
}

mcp::jsonrpc::ErrorObject unsupported_version_error(std::string_view requested, const std::vector<std::string>& supported) {
  json::object data;
  data["requested"] = requested;
  data["supported"] = to_array(supported);
  return {-32022, "Unsupported protocol version", json::value(std::move(data))};
}

// Returns the names of the required fields that are absent or of the wrong type. Without any
// `_meta` both are listed. The version only has to be a string; which revision it names is not
// judged here.
std::vector<std::string> missing_meta_fields(const std::optional<json::value>& params) {
  std::vector<std::string> missing;
  const auto* meta = mcp::jsonrpc::meta_of(params);
  const json::value* pv = meta ? meta->if_contains(kMetaProtocolVersion) : nullptr;
  if (!pv || !pv->is_string()) missing.emplace_back(kMetaProtocolVersion);
  const json::value* caps = meta ? meta->if_contains(kMetaClientCapabilities) : nullptr;
  // Capabilities that are not an object count as missing.
  if (!caps || !caps->is_object()) missing.emplace_back(kMetaClientCapabilities);
  return missing;
}

// Edits the message in place and returns the revision the client first asked for, or nothing when
// no field was changed. Legacy revisions and other methods pass through untouched.
std::optional<std::string> clamp_initialize(mcp::jsonrpc::Message& message) {
  auto* req = std::get_if<mcp::jsonrpc::Request>(&message);
  if (!req || req->method != "initialize" || !req->params || !req->params->is_object()) return std::nullopt;
  auto& params = req->params->get_object();
  std::optional<std::string> requested;
  if (auto* pv = params.if_contains("protocolVersion"); pv && pv->is_string() && is_modern(pv->get_string())) {
    requested = std::string(pv->get_string());
    *pv = kLegacyClampRevision;
  }
  // The copy in `_meta` must be clamped as well: left modern beside a legacy negotiated version,
  // it would make `request_era` refuse the request.
  if (auto* meta = params.if_contains("_meta"); meta && meta->is_object()) {
    if (auto* mv = meta->get_object().if_contains(kMetaProtocolVersion);
        mv && mv->is_string() && is_modern(mv->get_string())) {
      // When both places named a modern revision, the one from `protocolVersion` is reported.
      if (!requested) requested = std::string(mv->get_string());
      *mv = kLegacyClampRevision;
    }
  }
  return requested;
}

std::optional<mcp::jsonrpc::ErrorResponse> modern_initialize_refusal(const mcp::jsonrpc::Message& message,
                                                                const std::vector<std::string>& supported) {
  const auto* req = std::get_if<mcp::jsonrpc::Request>(&message);
  if (!req || req->method != "initialize") return std::nullopt;
  // A missing or non-string version becomes the empty string, which is not modern, so such an
  // `initialize` gets the revision refusal below.
  const std::string pv = string_member(req->params, "protocolVersion").value_or("");
  if (!is_modern(pv)) return mcp::jsonrpc::ErrorResponse{req->id, modern_only_refusal(pv, supported)};
  // The client asked for a modern revision but opened with the legacy handshake, so it is told to
  // change the opening rather than the revision.
  return mcp::jsonrpc::ErrorResponse{
      req->id,
      {mcp::jsonrpc::kInvalidParams,
       fill("MCP protocol revision {} does not use the initialize handshake; it negotiates per request through _meta. "
            "Send a modern request instead of initialize. Requested revision: {}.",
            {kModernRevision, pv}),
       std::nullopt}};
}

// Checks requests only: notifications and responses have no reply to carry an error. `initialize`
// is exempt because it belongs to the legacy handshake, and `ping` may come before either kind of
// opening.
std::optional<mcp::jsonrpc::ErrorResponse> meta_fields_error(const mcp::jsonrpc::Message& message) {
  const auto* req = std::get_if<mcp::jsonrpc::Request>(&message);
  if (!req || req->method == "initialize" || req->method == "ping") return std::nullopt;
  auto missing = missing_meta_fields(req->params);
  if (missing.empty()) return std::nullopt;
  std::string joined;
  for (const auto& m : missing) {
    if (!joined.empty()) joined += ", ";
    joined += m;
  }
  return mcp::jsonrpc::ErrorResponse{
      req->id, {mcp::jsonrpc::kInvalidParams, "request _meta is missing or has malformed required fields: " + joined, {}}};
}

void note_first_modern_request(std::string_view revision) {
  // The exchange sets the flag and reads the old value in one step, so of several concurrent first
  // requests exactly one logs.
  if (g_first_modern_seen.exchange(true)) return;
  common::log::info(kTarget, "MCP modern era: first per-request protocol revision seen (no initialize handshake)",
                    {{"request_protocol", revision}});
}

// A `_meta` version takes precedence over the negotiated one. With neither, the revision is left
// empty and the era is legacy.
std::expected<RequestEra, mcp::jsonrpc::ErrorObject> request_era(const std::optional<std::string>& meta,
                                                            const std::optional<std::string>& negotiated,
                                                            bool modern_enabled) {
  // A modern `_meta` version is refused on a session that negotiated a legacy revision, and
  // everywhere while the modern gate is closed. A session with no negotiated version is no
  // conflict, so there the modern request goes ahead if the gate is open.
  if (meta && is_modern(*meta) && ((negotiated && !is_modern(*negotiated)) || !modern_enabled))
    return std::unexpected(unsupported_version_error(*meta));
  const std::optional<std::string> effective = meta ? meta : negotiated;
  if (!meta && effective && is_modern(*effective)) {
    common::log::warn(kTarget,
                      "a MODERN negotiated protocol version arrived with no per-request _meta version on a transport "
                      "without the era clamp (a real legacy initialize session that echoed a modern number, or a "
                      "synthetic stateless peer); serving it under legacy host semantics",
                      {{"negotiated_protocol", *effective}});
    // The negotiated number alone does not make a request modern. The clamp revision is returned
    // in its place, so the revision and the era flag agree.
    return RequestEra{std::string(kLegacyClampRevision), false};
  }
  // After the branch above, only a `_meta` version can still be modern here.
  const bool modern = is_modern_revision(effective);
  if (modern) note_first_modern_request(*effective);
  return RequestEra{effective, modern};
}

// Gathers the two versions for the overload above. A `_meta` version that is not a string counts
// as absent, and so does the negotiated one when the request has no session.
std::expected<RequestEra, mcp::jsonrpc::ErrorObject> request_era(const mcp::mcp_session::IncomingRequest& request,
                                                            bool modern_enabled) {
  std::optional<std::string> meta;
  if (const auto* m = request.meta()) {
    if (const auto* v = m->if_contains(kMetaProtocolVersion); v && v->is_string()) meta = std::string(v->get_string());
  }
  std::optional<std::string> negotiated;
  if (request.session) negotiated = request.session->negotiated_protocol();
  return request_era(meta, negotiated, modern_enabled);
}

// ---- HTTP ------------------------------------------------------------------------------------------

std::optional<ClampedInitialize> clamp_http_initialize(const HttpHeaders& headers, std::string_view body) {
  // A body that neither spells `initialize` nor holds an escape cannot name
  // that method: the other requests are not read twice.
  if (body.find("initialize") == std::string_view::npos && body.find('\\') == std::string_view::npos)
    return std::nullopt;
  // Read as the message reader reads it: a body it refuses is left as sent,
  // for the framework to refuse.
  auto read = common::json_exact::read(body);
  if (!read || !read->is_object()) return std::nullopt;
  json::value doc = std::move(*read);
  auto& obj = doc.get_object();
  const auto* method = obj.if_contains("method");
  if (!method || !method->is_string() || method->get_string() != "initialize") return std::nullopt;
  const auto hv = version_header(headers);
  json::object* params = nullptr;
  if (auto* p = obj.if_contains("params"); p && p->is_object()) params = &p->get_object();
  std::optional<std::string> pv;
  if (params) {
    if (auto* v = params->if_contains("protocolVersion"); v && v->is_string()) pv = std::string(v->get_string());
  }
  // When header and body name different revisions, nothing is rewritten: clamping them would hide
  // the disagreement from whoever reads the request next.
  if (hv && pv && *hv != *pv) return std::nullopt;
  std::optional<std::string> requested;
  if (pv && is_modern(*pv)) {
    requested = pv;
    (*params)["protocolVersion"] = kLegacyClampRevision;
  }
  if (params) {
    if (auto* meta = params->if_contains("_meta"); meta && meta->is_object()) {
      if (auto* mv = meta->get_object().if_contains(kMetaProtocolVersion);
          mv && mv->is_string() && is_modern(mv->get_string())) {
        if (!requested) requested = std::string(mv->get_string());
        *mv = kLegacyClampRevision;
      }
    }
  }
  // Nothing modern was found, so the caller keeps the body byte for byte and does not get a
  // re-serialised copy.
  if (!requested) return std::nullopt;
  // The flag tells the caller to clamp the header too; otherwise it would still name the modern
  // revision beside a legacy body.
  return ClampedInitialize{mcp::jsonrpc::to_compact(doc), *requested, hv && is_modern(*hv)};
}

// Refuses a request whose header alone claims a modern revision while the modern gate is closed.
// Bodies that do not parse, messages that are not requests, and `initialize`, which the clamp
// deals with, all pass.
std::optional<mcp::jsonrpc::ErrorResponse> modern_gate_refusal(const HttpHeaders& headers, std::string_view body,
                                                          bool modern_enabled) {
  if (modern_enabled) return std::nullopt;
  const auto hv = version_header(headers);
  if (!hv || !is_modern(*hv)) return std::nullopt;
  auto message = parse_one(body);
  if (!message) return std::nullopt;
  const auto* req = std::get_if<mcp::jsonrpc::Request>(&*message);
  if (!req || req->method == "initialize") return std::nullopt;
  // A request with its own `_meta` version is left to `request_era`, which gives the same error
  // while the gate is closed.
  if (mcp::jsonrpc::meta_string(req->params, kMetaProtocolVersion)) return std::nullopt;
  return mcp::jsonrpc::ErrorResponse{req->id, unsupported_version_error(*hv)};
}

// Same gate for callers that own their headers: these are replaced only if the other overload made
// a changed copy.
std::expected<std::string, mcp::jsonrpc::ErrorResponse> gate_http_request(HttpHeaders& headers, std::string body,
                                                                      bool modern_only, bool modern_enabled,
                                                                      std::string_view transport) {
  std::optional<HttpHeaders> rewritten;
  auto gated = gate_http_request(std::as_const(headers), rewritten, std::move(body), modern_only, modern_enabled,
                                 transport);
  if (rewritten) headers = std::move(*rewritten);
  return gated;
}

// Returns the body to pass on, perhaps rewritten, or the error to answer with. `in` is never
// changed: `rewritten` is filled only when an `initialize` was clamped, and the caller must then
// use those headers with the returned body.
std::expected<std::string, mcp::jsonrpc::ErrorResponse> gate_http_request(const HttpHeaders& in,
                                                                      std::optional<HttpHeaders>& rewritten,
                                                                      std::string body, bool modern_only,
                                                                      bool modern_enabled, std::string_view transport) {
  if (!modern_only) {
    if (auto clamped = clamp_http_initialize(in, body)) {
      // The headers are copied only here, so a request that needs no clamp costs no copy.
      rewritten.emplace(in);
      HttpHeaders& headers = *rewritten;
      common::log::info(kTarget, "MCP initialize over HTTP requested a modern revision; clamped to the legacy era",
                        {{"transport", transport},
                         {"requested_protocol", clamped->requested},
                         {"negotiated_protocol", kLegacyClampRevision},
                         {"rewrote_version_header", clamped->header_modern}});
      if (clamped->header_modern) set_header(headers, "mcp-protocol-version", std::string(kLegacyClampRevision));
      body = std::move(clamped->body);
      // Must follow the body swap. The length can change even between revisions of equal size,
      // because the compact form drops the whitespace the client sent.
      set_header(headers, "content-length", std::to_string(body.size()));
    }
    // Judges the headers as they will be passed on; the original ones could still show the modern
    // revision that was just clamped.
    if (auto refusal = modern_gate_refusal(rewritten ? *rewritten : in, body, modern_enabled)) {
      common::log::warn(kTarget,
                        "refused a request declaring a MODERN revision in MCP-Protocol-Version with no _meta version: "
                        "this transport's modern gate is closed",
                        {{"transport", transport}});
      return std::unexpected(std::move(*refusal));
    }
    return body;
  }

  auto message = parse_one(body);
  // Only a request with an id can be answered with an error, so text that does not parse,
  // notifications and responses go on unchanged.
  if (!message) return body;
  const auto* req = std::get_if<mcp::jsonrpc::Request>(&*message);
  if (!req) return body;
  const std::vector<std::string> modern_list{std::string(kModernRevision)};
  std::optional<mcp::jsonrpc::ErrorObject> refusal;
  if (req->method == "initialize") {
    // The optional always holds a value here, since the message is known to be an `initialize`
    // request and both of that function's remaining paths return an error.
    refusal = modern_initialize_refusal(*message, modern_list)->error;
  } else if (req->method == "server/discover") {
    // Discovery passes with neither a version header nor a `_meta` version.
    return body;
  } else if (mcp::jsonrpc::meta_string(req->params, kMetaProtocolVersion)) {
    return body;
  } else if (const auto hv = version_header(in); !hv) {
    // From here on the request has no `_meta` version, and the header picks the most exact
    // refusal: absent, then legacy, then modern but without the `_meta` field.
    refusal = header_absent_refusal();
  } else if (!is_modern(*hv)) {
    refusal = modern_only_refusal(*hv, modern_list);
  } else {
    refusal = missing_meta_refusal();
  }
  common::log::warn(kTarget, "MODERN-ONLY: refused a legacy-shaped or incomplete-modern request",
                    {{"transport", transport}, {"error_code", refusal->code}});
  return std::unexpected(mcp::jsonrpc::ErrorResponse{req->id, std::move(*refusal)});
}

// ---- the stdio clamp -----------------------------------------------------------------------------

LegacyEraClamp::LegacyEraClamp(std::shared_ptr<mcp::mcp_session::Transport> inner, bool modern_only)
    : inner_(std::move(inner)), modern_only_(modern_only) {}

boost::asio::awaitable<bool> LegacyEraClamp::send_line(std::string line) {
  // The inner transport's own coroutine, without one of the clamp's around it.
  return inner_->send_line(std::move(line));
}

// The clamp keeps no state per request, so this and the next two methods hand the id straight to
// the inner transport.
std::shared_ptr<plugins::loader::CancelSignal> LegacyEraClamp::request_signal(const boost::json::value& id) {
  return inner_->request_signal(id);
}

void LegacyEraClamp::request_unanswered(const boost::json::value& id) { inner_->request_unanswered(id); }

bool LegacyEraClamp::answers_when_cancelled(const boost::json::value& id) {
  return inner_->answers_when_cancelled(id);
}

// Loops until there is a message to deliver. A refused message is answered here and never reaches
// the caller, which just waits for the next one. The result is empty when the inner transport ends
// or a refusal cannot be sent.
boost::asio::awaitable<std::optional<mcp::jsonrpc::Message>> LegacyEraClamp::receive() {
  for (;;) {
    auto message = co_await inner_->receive();
    if (!message) co_return std::nullopt;
    if (modern_only_) {
      // Runs for every message, so an `initialize` sent later in the session is refused too,
      // whichever revision it names.
      if (auto refusal = modern_initialize_refusal(*message, {std::string(kModernRevision)})) {
        common::log::warn(kTarget, "MODERN-ONLY: rejected an initialize on stdio; the modern era has no handshake");
        // The reply goes straight to the inner transport and not through the caller, so it is
        // counted here.
        mcp::server::count_error_response("stdio", refusal->error);
        std::string line = mcp::jsonrpc::write_message(*refusal);
        if (!co_await inner_->send_line(std::move(line))) co_return std::nullopt;
        continue;
      }
    } else if (auto requested = clamp_initialize(*message)) {
      common::log::info(kTarget,
                        "MCP initialize requested a modern revision; clamped to the legacy era (an initialize "
                        "opening always selects the legacy era)",
                        {{"requested_protocol", *requested}, {"negotiated_protocol", kLegacyClampRevision}});
    }
    // The `_meta` check applies only until a session is open; the `initialize` handling above goes
    // on for its whole length.
    if (opener_seen_) co_return message;
    if (auto refusal = meta_fields_error(*message)) {
      common::log::warn(kTarget,
                        "MCP modern session opener is missing required _meta fields; answered -32602 (a session "
                        "opened without initialize must carry them on its first request; the MCP framework would "
                        "otherwise end the serve without a response)");
      mcp::server::count_error_response("stdio", refusal->error);
      std::string line = mcp::jsonrpc::write_message(*refusal);
        if (!co_await inner_->send_line(std::move(line))) co_return std::nullopt;
      // `opener_seen_` stays false, so the client may try again and its next request is checked in
      // the same way.
      continue;
    }
    // Notifications, responses and `ping` do not open the session. After a `ping`, a `tools/list`
    // without `_meta` is still refused; sent again with both fields it opens the session, and
    // later requests skip the check. An `initialize` that gets this far opens it as well.
    if (const auto* req = std::get_if<mcp::jsonrpc::Request>(&*message); req && req->method != "ping")
      opener_seen_ = true;
    co_return message;
  }
}

}  // namespace quillmere::host::mcp::era
