#pragma once
// JSON-RPC refusals of the MCP fronts: the refusal's bytes and the
// process-wide refusal counters.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "host/mcp/jsonrpc.hpp"

namespace quillmere::host::mcp::server {

// The message as compact JSON in member order (`jsonrpc`, `id` when known,
// `error` with `code`, `message` and `data` when present).
std::expected<std::string, std::string> jsonrpc_error_json(const mcp::jsonrpc::ErrorResponse& message);

// Counts one JSON-RPC refusal: the row is the transport label ("stdio",
// "remote-tunnel", anything else counts as "other"), the bucket its code
// (-32022, -32602, -32020, -32601, anything else).
void count_error_response(std::string_view transport, const mcp::jsonrpc::ErrorObject& error);
// The count of a row ("stdio", "remote-tunnel", "other") and bucket (a code;
// a code outside the four named ones reads the "any other" bucket).
std::uint64_t error_response_count(std::string_view transport, std::int32_t code);

}  // namespace quillmere::host::mcp::server
