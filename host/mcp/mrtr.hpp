#pragma once
// Multi-round requests: the signed request state that a modern client
// carries from an input-required answer to its repeated `tools/call`.
//
// A state is "rs1." B64(E || P) "." B64(T): P the envelope JSON, E its expiry
// (milliseconds since the epoch, unsigned 64-bit big-endian), T the
// HMAC-SHA256 under the process's key over a fixed domain label, the length
// and text of the binding "{iss}|{aud}|tool={tool}" and E || P. B64 is
// unpadded URL-safe base64. The key is fresh in every process, so a state
// survives neither a restart nor a move to another process; a nonce is
// accepted once.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quillmere::host::mcp::mrtr {

// Opens the HMAC input of every request state (24 bytes with the final NUL).
inline constexpr std::string_view kDomainLabel{"quillmere-host/mrtr/rs1\0", 24};
inline constexpr std::string_view kIssuer = "quillmere-host";
inline constexpr std::string_view kAudience = "quillmere-host/mcp/mrtr";
inline constexpr std::int64_t kTtlMs = 600'000;

// A refused request state. Every kind reaches the client as the tool error
// class `mrtr_state_invalid`; the kind's text goes to the log.
struct MrtrError {
  enum class Kind { Integrity, DifferentTool, DifferentArguments, AlreadyConsumed, ProcessingFailure };
  Kind kind;
  std::string text() const;
  std::string_view class_name() const { return "mrtr_state_invalid"; }
};

struct RequestStateEnvelope {
  std::int64_t v = 1;
  std::string iss;
  std::string aud;
  std::string sub;
  std::string profile;
  std::string tool;
  std::string args_sha256;
  std::string nonce;
};

// The envelope as compact JSON, members in the order above.
std::string write_envelope(const RequestStateEnvelope& envelope);
// Reads an envelope: members in any order (or the array form), unknown
// members ignored; a missing or repeated member fails.
std::optional<RequestStateEnvelope> read_envelope(std::string_view json);

// The per-process minting and verifying state.
class RequestStateStore {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch

  // Draws the key from the OS entropy source; stops the process with "OS
  // entropy for the MRTR session signing key" when that fails.
  RequestStateStore(std::string sub, std::string profile, Clock clock = {});
  // With a given key (tests).
  RequestStateStore(std::string sub, std::string profile, std::array<unsigned char, 32> key, Clock clock);

  const std::string& sub() const { return sub_; }
  const std::string& profile() const { return profile_; }
  std::int64_t ttl_ms() const { return kTtlMs; }
  std::int64_t now_ms() const;

 private:
  friend std::expected<std::string, MrtrError> mint_request_state(RequestStateStore&, std::string_view,
                                                                  const boost::json::value&);
  friend std::expected<void, MrtrError> verify_request_state(RequestStateStore&, std::string_view,
                                                             const boost::json::value&, std::string_view);
  friend std::string seal_for_test(const RequestStateStore&, std::string_view, std::uint64_t, std::string_view);

  std::string sub_;
  std::string profile_;
  std::array<unsigned char, 32> key_{};
  Clock clock_;
  std::mutex consumed_mu_;  // "mrtr consumed lock"
  std::map<std::string, std::int64_t> consumed_;
};

// SHA-256 (lower-case hex) of the arguments written compactly with members
// sorted by name at every depth; strings are not normalised.
std::expected<std::string, MrtrError> args_digest(const boost::json::value& arguments);

std::expected<std::string, MrtrError> mint_request_state(RequestStateStore& store, std::string_view tool,
                                                         const boost::json::value& arguments);
// Accepts a state once: integrity (not sealed by this store for `tool`,
// expired, no envelope, wrong v/iss/aud), then the tool, then the argument
// digest, then the nonce (consumed only when everything before passed).
std::expected<void, MrtrError> verify_request_state(RequestStateStore& store, std::string_view tool,
                                                    const boost::json::value& arguments, std::string_view state);

// The input-required result for a needs-input payload's message and
// requested schema: `inputRequests` {"needs_input": elicitation request},
// `requestState`, `resultType` "input_required". Nothing when minting fails.
std::optional<boost::json::value> input_required_result(RequestStateStore& store, std::string_view tool,
                                                        const boost::json::value& arguments, std::string_view message,
                                                        const boost::json::value& requested_schema);

// The `content` of `inputResponses.needs_input` when its `action` is "accept".
std::optional<boost::json::value> needs_input_response(const boost::json::value& input_responses);

std::int64_t now_unix_ms();

// Seals an arbitrary payload with the store's key (tests forge and expire
// states with it).
std::string seal_for_test(const RequestStateStore& store, std::string_view tool, std::uint64_t expiry_ms,
                          std::string_view payload);

}  // namespace quillmere::host::mcp::mrtr
