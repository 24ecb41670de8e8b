#pragma once
// The operator's per-plugin settings of the replica cache, `replica.toml` in
// the configuration directory: a global default TTL and, per plugin (a
// dataset), a switch and a TTL override. The plugins read the file when they
// initialise their replica; the host only shows and rewrites it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::replica {

struct DatasetSettings {
  std::optional<bool> enabled;        // absent: follows the global switch
  std::optional<std::int64_t> ttl_secs;  // absent: inherits the default or the plugin's policy
  bool operator==(const DatasetSettings&) const = default;
};

struct ReplicaConfig {
  std::optional<std::int64_t> default_ttl_secs;
  std::map<std::string, DatasetSettings> datasets;  // ascending byte order of the plugin id
  bool operator==(const ReplicaConfig&) const = default;
};

// The replica-capable plugins, in order: the only ids `replica config` may name.
inline constexpr std::string_view kReplicaCapablePlugins[] = {"psa", "rmm"};

struct ReplicaConfigError {
  enum class Kind { InvalidTtl, InvalidPluginId, NotReplicaCapable, Read, Parse, Write, Serialize };
  Kind kind;
  std::string value;            // the TTL input (untrimmed) or the plugin id
  std::string reason;           // InvalidTtl
  std::filesystem::path path;   // Read, Parse, Write
  std::string detail;           // the operating-system error or the TOML reader/writer's text
  std::string text() const;
  std::string_view class_name() const;
  // Errors in the operator's arguments (exit 2) rather than of the file (exit 1).
  bool is_argument_error() const {
    return kind == Kind::InvalidTtl || kind == Kind::InvalidPluginId || kind == Kind::NotReplicaCapable;
  }
};

std::filesystem::path replica_config_path(const std::filesystem::path& config_dir);

// The record of `<config_dir>/replica.toml`. A file that does not exist (or
// whose metadata cannot be read) is the all-absent record; one that exists
// but cannot be read, is not UTF-8 or does not fit the record is an error.
std::expected<ReplicaConfig, ReplicaConfigError> load_replica_config(const std::filesystem::path& config_dir);
// The same reading of a document's text (a leading byte-order mark is ignored).
std::expected<ReplicaConfig, ReplicaConfigError> parse_replica_config(std::string_view text,
                                                                      const std::filesystem::path& path);

// Creates the plugin's entry (with neither key) when missing and sets its TTL.
void set_dataset_ttl(ReplicaConfig& config, std::string_view plugin, std::int64_t seconds);
// Removes the plugin's TTL; an entry left with neither key goes too.
void clear_dataset_ttl(ReplicaConfig& config, std::string_view plugin);
// Creates the plugin's entry when missing and sets its switch.
void set_dataset_enabled(ReplicaConfig& config, std::string_view plugin, bool enabled);

}  // namespace quillmere::replica
