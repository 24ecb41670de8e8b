/*
 * Writes JSON-RPC error messages as text and keeps process-wide refusal counts, which writers and
 * readers reach through the same row and bucket lookup.
 */
#include "host/mcp/server_jsonrpc.hpp"

#include <array>
#include <atomic>

namespace quillmere::host::mcp::server {

namespace {

constexpr std::array<std::int32_t, 4> kBuckets{-32022, -32602, -32020, -32601};

// The fifth column takes codes not in kBuckets. A "stdio" refusal with code -32602 is counted at
// [0][1].
std::array<std::array<std::atomic<std::uint64_t>, 5>, 3> g_counts{};

std::size_t row_of(std::string_view transport) {
  if (transport == "stdio") return 0;
  if (transport == "remote-tunnel") return 1;
  return 2;
}

std::size_t bucket_of(std::int32_t code) {
  for (std::size_t k = 0; k < kBuckets.size(); ++k)
    if (kBuckets[k] == code) return k;
  return kBuckets.size();
}

}  // namespace

std::expected<std::string, std::string> jsonrpc_error_json(const mcp::jsonrpc::ErrorResponse& message) {
  // The writer works on values that were built or parsed, so it cannot fail.
  return mcp::jsonrpc::write_message(message);
}

void count_error_response(std::string_view transport, const mcp::jsonrpc::ErrorObject& error) {
  // Relaxed order is enough because each counter stands alone and no other data is published
  // through it.
  g_counts[row_of(transport)][bucket_of(error.code)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t error_response_count(std::string_view transport, std::int32_t code) {
  return g_counts[row_of(transport)][bucket_of(code)].load(std::memory_order_relaxed);
}

}  // namespace quillmere::host::mcp::server
