#pragma once
// Protocol eras. The legacy era opens a session with `initialize` and keeps
// the negotiated revision; the modern era ("2026-07-28") has no handshake and
// names its revision in every request's `_meta`. Every `initialize` is
// clamped to the legacy era before the serve loop sees it, the era of each
// request is worked out here, and traffic of the wrong era is refused with
// fixed JSON-RPC errors.
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/mcp/jsonrpc.hpp"
#include "host/mcp/mcp_session.hpp"

namespace quillmere::host::mcp::era {

inline constexpr std::array<std::string_view, 5> kSupportedRevisions{"2024-11-05", "2025-03-26", "2025-06-18",
                                                                     "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kModernRevision = "2026-07-28";
inline constexpr std::string_view kLegacyClampRevision = "2025-06-18";
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

// The modern test: the first min(length, 10) bytes compared with
// "2026-07-28"; equal prefixes are modern when the text has at least 10 bytes.
bool is_modern(std::string_view revision);
// False for an absent revision.
bool is_modern_revision(const std::optional<std::string>& revision);

// The revisions to advertise: the four legacy ones, plus the modern one when
// `include_modern`.
std::vector<std::string> legacy_revisions(bool include_modern);

// ---- refusals ---------------------------------------------------------------------------------

// -32022 for a modern-only listener asked for another revision.
mcp::jsonrpc::ErrorObject modern_only_refusal(std::string_view requested, const std::vector<std::string>& supported);
// -32020: the modern-only listener needs the version header.
mcp::jsonrpc::ErrorObject header_absent_refusal();
// -32602: the per-request `_meta` revision is missing.
mcp::jsonrpc::ErrorObject missing_meta_refusal();
// The unsupported-revision error: -32022 "Unsupported protocol version" with
// `data` {`requested`, `supported`}; `supported` defaults to the four legacy
// revisions.
mcp::jsonrpc::ErrorObject unsupported_version_error(std::string_view requested);
mcp::jsonrpc::ErrorObject unsupported_version_error(std::string_view requested, const std::vector<std::string>& supported);

// ---- operations on one message ----------------------------------------------------------------

// The names of the `_meta` fields revision "2026-07-28" requires that the
// params lack: the protocol version when it is absent or not a string, then
// the client capabilities when they are absent or not an object.
std::vector<std::string> missing_meta_fields(const std::optional<boost::json::value>& params);

// Rewrites a modern `initialize` to "2025-06-18" (its `protocolVersion` and
// its `_meta` revision); returns the revision that was asked for (the
// `protocolVersion` one when both were modern), or nothing.
std::optional<std::string> clamp_initialize(mcp::jsonrpc::Message& message);
// The answer to an `initialize` on a modern-only listener; nothing for any
// other message.
std::optional<mcp::jsonrpc::ErrorResponse> modern_initialize_refusal(const mcp::jsonrpc::Message& message,
                                                                const std::vector<std::string>& supported);
// The -32602 refusal of a request (not `initialize`, not `ping`) whose
// `_meta` lacks required fields; nothing when it passes.
std::optional<mcp::jsonrpc::ErrorResponse> meta_fields_error(const mcp::jsonrpc::Message& message);

// ---- per-request resolution -------------------------------------------------------------------

struct RequestEra {
  std::optional<std::string> revision;
  bool modern = false;
};

// The era of one request from its `_meta` revision and the revision its
// session negotiated at `initialize`, or the unsupported-revision error.
std::expected<RequestEra, mcp::jsonrpc::ErrorObject> request_era(const std::optional<std::string>& meta_revision,
                                                            const std::optional<std::string>& negotiated,
                                                            bool modern_enabled);
std::expected<RequestEra, mcp::jsonrpc::ErrorObject> request_era(const mcp::mcp_session::IncomingRequest& request,
                                                            bool modern_enabled);
// One INFO line for the first modern request of the process.
void note_first_modern_request(std::string_view revision);

// ---- the HTTP gate ----------------------------------------------------------------------------

// Request headers as (name, value) pairs; names are matched ignoring case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct ClampedInitialize {
  std::string body;
  std::string requested;
  bool header_modern = false;
};

std::optional<ClampedInitialize> clamp_http_initialize(const HttpHeaders& headers, std::string_view body);
std::optional<mcp::jsonrpc::ErrorResponse> modern_gate_refusal(const HttpHeaders& headers, std::string_view body,
                                                          bool modern_enabled);
// Runs before a `POST /mcp` body reaches the MCP service: the body to serve
// (as received or rewritten, with the headers adjusted), or the refusal to
// answer instead.
std::expected<std::string, mcp::jsonrpc::ErrorResponse> gate_http_request(HttpHeaders& headers, std::string body,
                                                                      bool modern_only, bool modern_enabled,
                                                                      std::string_view transport);
// The same, reading the headers in place: only a request whose headers the
// gate changes (an initialize it clamps) gets a copy, in `rewritten`.
std::expected<std::string, mcp::jsonrpc::ErrorResponse> gate_http_request(const HttpHeaders& headers,
                                                                      std::optional<HttpHeaders>& rewritten,
                                                                      std::string body, bool modern_only,
                                                                      bool modern_enabled, std::string_view transport);

// ---- the stdio clamp --------------------------------------------------------------------------

// Wraps a line transport's receive side: every `initialize` is clamped to
// the legacy era; until the first request other than `ping` has passed, a
// request lacking the modern `_meta` fields is answered -32602 here (through
// the inner transport's writer, counted under stdio) and dropped, and the
// connection stays open. In modern-only mode an `initialize` is refused.
class LegacyEraClamp final : public mcp::mcp_session::Transport {
 public:
  explicit LegacyEraClamp(std::shared_ptr<mcp::mcp_session::Transport> inner, bool modern_only = false);
  boost::asio::awaitable<std::optional<mcp::jsonrpc::Message>> receive() override;
  boost::asio::awaitable<bool> send_line(std::string line) override;
  std::shared_ptr<plugins::loader::CancelSignal> request_signal(const boost::json::value& id) override;
  void request_unanswered(const boost::json::value& id) override;
  bool answers_when_cancelled(const boost::json::value& id) override;

 private:
  std::shared_ptr<mcp::mcp_session::Transport> inner_;
  bool modern_only_;
  bool opener_seen_ = false;
};

}  // namespace quillmere::host::mcp::era
