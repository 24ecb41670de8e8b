#pragma once
// Writing `replica.toml`, the TTL texts the operator types, and the locked
// read-change-write that every edit of the file goes through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "replica/config.hpp"

namespace quillmere::host::replica::replica_config {

using quillmere::replica::ReplicaConfig;
using quillmere::replica::ReplicaConfigError;

// Bounds of a TTL entered on the command line (inclusive), in seconds.
inline constexpr std::int64_t kMinTtlSecs = 60;
inline constexpr std::int64_t kMaxTtlSecs = 2592000;

// The whole record as TOML: `default_ttl_secs` first when set, then one
// `[datasets.<plugin>]` table per entry (`enabled`, then `ttl_secs`), each
// header after a blank line unless it opens the file. A dataset key that is
// not a bare key is written quoted. The empty record is the empty text.
std::expected<std::string, ReplicaConfigError> render_replica_config(const ReplicaConfig& config);
// Renders and replaces `<config_dir>/replica.toml` atomically. Takes no lock.
std::expected<void, ReplicaConfigError> write_replica_config(const std::filesystem::path& config_dir,
                                                             const ReplicaConfig& config);

// Bare seconds or a number with `s`, `m`, `h` or `d`; 60 to 2592000 seconds.
std::expected<std::int64_t, ReplicaConfigError> parse_duration(std::string_view text);

// Under the exclusive flock of `replica.toml.lock` (waiting for it): loads
// the record, applies `change` and writes the record back, also when it is
// unchanged. The configuration directory is created when missing.
std::expected<void, ReplicaConfigError> edit_replica_config(const std::filesystem::path& config_dir,
                                                            const std::function<void(ReplicaConfig&)>& change);

}  // namespace quillmere::host::replica::replica_config
