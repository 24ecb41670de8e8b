#pragma once
// The manage plane's operator store: `manage/operators.json` (every operator
// ever enrolled, with the SHA-256 of its bearer token, never the token) and
// `manage/pending.json` (one-time enrol codes). Both files are read and
// rewritten whole on every operation, so a change made by another process
// (`manage operator revoke`) is seen by the next request. Every
// read-modify-write holds an exclusive lock on `manage/.store.lock`, so a
// code makes one operator and a revocation is never undone by a completion
// that read the older list; readers take no lock (the atomic write gives them
// the old or the new file, never a mix).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmere::host::manage {

// A store failure: the file could not be read or written (io), or its
// contents are not a valid store file (corrupt).
struct StoreError {
  enum class Kind { io, corrupt };
  Kind kind = Kind::io;
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return kind == Kind::io ? "store_io" : "store_corrupt"; }
  static StoreError from_io(const common::IoError& e) { return {Kind::io, e.text()}; }
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// The `manage` directory under the configuration directory.
struct OperatorStore {
  std::filesystem::path dir;
  std::filesystem::path operators_path() const { return dir / "operators.json"; }
  std::filesystem::path pending_path() const { return dir / "pending.json"; }
  std::filesystem::path lock_path() const { return dir / ".store.lock"; }
};

struct OperatorRecord {
  std::string operator_id;
  std::string label;
  std::string token_hash;
  std::string created_at;
  std::optional<std::string> revoked_at;
  std::int64_t expires_at_unix = 0;
  bool operator==(const OperatorRecord&) const = default;
};

struct PendingEnroll {
  std::string code;
  std::string label;
  std::int64_t expires_at_unix = 0;
  bool consumed = false;
  bool operator==(const PendingEnroll&) const = default;
};

struct AuthenticatedOperator {
  std::string operator_id;
  std::string label;
};

struct CompletedEnroll {
  std::string operator_id;
  std::string token;
  std::string label;
};

inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::int64_t kOperatorLifeSecs = 31'536'000;

// Creates `manage` (0700) and an empty `operators.json` when it has none.
StoreResult<OperatorStore> load_operator_store(const std::filesystem::path& config_dir);

StoreResult<std::vector<OperatorRecord>> read_operators(const OperatorStore& store);
StoreResult<std::vector<OperatorRecord>> load_operators(const OperatorStore& store);
StoreResult<void> write_operators(const OperatorStore& store, const std::vector<OperatorRecord>& operators);
StoreResult<std::vector<PendingEnroll>> read_pending_enrolls(const OperatorStore& store);
StoreResult<void> write_pending_enrolls(const OperatorStore& store, const std::vector<PendingEnroll>& codes);

// The file texts (two-space indented, no trailing newline) and their readers.
std::string operators_file_text(const std::vector<OperatorRecord>& operators);
std::string pending_file_text(const std::vector<PendingEnroll>& codes);
StoreResult<std::vector<OperatorRecord>> parse_operators_file(std::string_view text);
StoreResult<std::vector<PendingEnroll>> parse_pending_file(std::string_view text);

// Each operation below reads the wall clock (whole seconds since the epoch)
// once; the `now` forms take it from the caller.
StoreResult<PendingEnroll> create_enroll_code(const OperatorStore& store, std::string_view label, std::uint64_t ttl_secs);
StoreResult<PendingEnroll> create_enroll_code(const OperatorStore& store, std::string_view label, std::uint64_t ttl_secs,
                                              std::int64_t now);
// Nothing when no usable code matches.
StoreResult<std::optional<CompletedEnroll>> complete_enroll(const OperatorStore& store, std::string_view code,
                                                            std::optional<std::string_view> label);
StoreResult<std::optional<CompletedEnroll>> complete_enroll(const OperatorStore& store, std::string_view code,
                                                            std::optional<std::string_view> label, std::int64_t now);
StoreResult<std::optional<AuthenticatedOperator>> verify_operator_token(const OperatorStore& store,
                                                                        std::string_view token);
StoreResult<std::optional<AuthenticatedOperator>> verify_operator_token(const OperatorStore& store,
                                                                        std::string_view token, std::int64_t now);
StoreResult<std::size_t> count_active_operators(const OperatorStore& store);
StoreResult<std::size_t> count_active_operators(const OperatorStore& store, std::int64_t now);
// True when the id exists (revoked now or earlier).
StoreResult<bool> revoke_operator(const OperatorStore& store, std::string_view operator_id);
StoreResult<bool> revoke_operator(const OperatorStore& store, std::string_view operator_id, std::int64_t now);

std::string hash_token(std::string_view token);
// `count` bytes of the operating system's entropy, or its error.
std::expected<std::string, common::IoError> random_bytes(std::size_t count);
std::string unix_to_rfc3339(std::int64_t secs);
std::int64_t wall_now();

// The code, id and token forms of the given random bytes.
std::string code_from_bytes(std::string_view bytes);
std::string operator_id_from_bytes(std::string_view bytes);
std::string token_from_bytes(std::string_view bytes);

}  // namespace quillmere::host::manage
