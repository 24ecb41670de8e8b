#pragma once
// The document the host hands the network fetch helper `quillmere-fetch`
// (schema "fetch-job-v1") and the result line the helper prints for each of
// its operations. Both ends use these definitions, so the wire format lives
// in one place.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/record.hpp"

namespace quillmere::common::fetch_job {

// GET base_url + path; the body (at most max_bytes) is stored at dest.
struct GetJson {
  std::string path;
  std::uint64_t max_bytes = 0;
  std::string dest;
};
// GET the object with this content digest ("sha256:<64 hex>"); the helper
// checks size and digest before it keeps the file at dest.
struct GetObject {
  std::string digest;
  std::optional<std::uint64_t> expected_size;
  std::uint64_t max_bytes = 0;
  std::string dest;
};
// POST a JSON body to base_url + path; the response (at most max_bytes) goes
// to dest. `body_json` is JSON text, embedded in the job as a value.
struct PostJson {
  std::string path;
  std::string body_json;
  std::uint64_t max_bytes = 0;
  std::string dest;
};
// A push notification; `payload_json` is JSON text, embedded as a value.
struct PostApns {
  std::string device_token;
  std::string payload_json;
  std::string apns_topic;
  std::string apns_push_type;
  std::string apns_priority;
  std::string apns_expiration;
  std::optional<std::string> apns_collapse_id;
};
using FetchOp = std::variant<GetJson, GetObject, PostJson, PostApns>;

inline constexpr std::string_view kSchema = "fetch-job-v1";
// The environment variable naming the process that started the helper: the
// helper ends when that process does, and refuses to start without it alive.
inline constexpr std::string_view kParentEnv = "QUILLMERE_FETCH_PARENT";

// The environment a helper is started with: this process's own, with
// kParentEnv naming this process (an inherited value is dropped), so the
// helper ends with the process that started it.
class HelperEnvironment {
 public:
  HelperEnvironment();
  HelperEnvironment(const HelperEnvironment&) = delete;
  HelperEnvironment& operator=(const HelperEnvironment&) = delete;
  // A null-terminated list for posix_spawn, valid while this object lives.
  char* const* envp() { return entries_.data(); }

 private:
  std::string parent_;
  std::vector<char*> entries_;
};

struct FetchJob {
  std::string schema{kSchema};
  std::string base_url;
  std::optional<std::string> bearer;
  std::string staging_root;
  std::uint64_t connect_timeout_secs = 10;
  std::uint64_t op_timeout_secs = 30;
  std::vector<FetchOp> ops;
};

// The job as one compact JSON document with its members in the fixed order
// (schema, base_url, bearer when present, staging_root, connect_timeout_secs,
// op_timeout_secs, ops); each operation starts with `op`. Fails only when a
// JSON-valued member is not valid JSON text.
std::expected<std::string, std::string> serialize_job(const FetchJob& job);
// Reads a job document (the helper's side); unknown members are refused.
std::expected<FetchJob, record::RecordError> parse_job(std::string_view text);

// One result line of the helper, answering the operation at `op_index`.
struct OpResult {
  std::uint64_t op_index = 0;
  bool ok = false;  // `status`: "ok" or "fail"
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> sha256;
  std::optional<std::string> error;
  std::optional<std::string> wire_error;
  std::optional<std::string> wire_message;
  std::optional<std::string> apns_id;
};

// Reads one result line: an object (members in any order, unknown ones
// skipped) or an array of the nine values.
std::expected<OpResult, record::RecordError> parse_op_result(std::string_view line);
// The line the helper prints: compact, the nine members in declaration order.
std::string op_result_json(const OpResult& r);

}  // namespace quillmere::common::fetch_job
