/*
 * Turns replica.toml into a ReplicaConfig, edits such a record in memory and words the errors.
 * load_replica_config finds and reads the file, then hands its text to parse_replica_config, which
 * stops at the first thing that does not fit. The edit functions change only the record they are
 * given, so saving it is left to the caller.
 */
#include "replica/config.hpp"

#include <sys/stat.h>

#include <limits>
#include <vector>

#include "common/file.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace quillmere::replica {

namespace fs = std::filesystem;
namespace record = common::record;

std::string ReplicaConfigError::text() const {
  switch (kind) {
    case Kind::InvalidTtl: return "invalid TTL " + common::debug_quote(value) + ": " + reason;
    case Kind::InvalidPluginId:
      return "invalid --plugin id " + common::debug_quote(value) +
             ": use a plugin identifier (lowercase letters, digits, `_` or `-`)";
    case Kind::NotReplicaCapable: {
      std::string ids;
      // The separator goes before each id but the first, which gives `psa, rmm`.
      for (auto id : kReplicaCapablePlugins) ids += (ids.empty() ? "" : ", ") + std::string(id);
      return "plugin " + common::debug_quote(value) + " has no replica cache \xE2\x80\x94 replica-capable plugins: " +
             ids;
    }
    case Kind::Read: return "could not read " + path.string() + ": " + detail;
    case Kind::Parse: return path.string() + " is not valid TOML: " + detail;
    case Kind::Write: return "could not write " + path.string() + ": " + detail;
    case Kind::Serialize: return "could not serialize replica config: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators, since each of them returns above.
  return {};
}

std::string_view ReplicaConfigError::class_name() const {
  switch (kind) {
    case Kind::InvalidTtl: return "invalid_ttl";
    case Kind::InvalidPluginId: return "invalid_plugin_id";
    case Kind::NotReplicaCapable: return "not_replica_capable";
    case Kind::Read: return "read_error";
    case Kind::Parse: return "parse_error";
    case Kind::Write: return "write_error";
    case Kind::Serialize: return "serialize_error";
  }
  return "internal_error";
}

fs::path replica_config_path(const fs::path& config_dir) { return config_dir / "replica.toml"; }

std::expected<ReplicaConfig, ReplicaConfigError> parse_replica_config(std::string_view text, const fs::path& path) {
  // Each reader error becomes a Parse error that carries the path. The path serves only this
  // message; the function never opens it.
  auto parse_error = [&](const record::RecordError& e) {
    return std::unexpected(ReplicaConfigError{ReplicaConfigError::Kind::Parse, {}, {}, path, e.text()});
  };
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = record::parse_toml(text);
  if (!doc) return parse_error(doc.error());
  // Unknown keys are refused, so a misspelt setting is reported instead of being silently ignored.
  auto top = record::Fields::open(*doc, {"default_ttl_secs", "datasets"}, record::UnknownKeys::Refuse);
  if (!top) return parse_error(top.error());
  // These are the limits of the integer type itself, so no narrower range of TTL is asked for
  // here.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  ReplicaConfig config;
  auto ttl = top->opt_int("default_ttl_secs", kMin, kMax, "i64");
  if (!ttl) return parse_error(ttl.error());
  config.default_ttl_secs = *ttl;
  auto datasets = top->opt_table("datasets");
  if (!datasets) return parse_error(datasets.error());
  // A null pointer means the file has no `datasets` table, which is no error: the map stays empty.
  if (*datasets != nullptr) {
    for (const auto& [plugin, node] : (*datasets)->members) {
      auto entry = record::Fields::open(node, {"enabled", "ttl_secs"}, record::UnknownKeys::Refuse,
                                        "struct DatasetSettings");
      if (!entry) return parse_error(entry.error());
      DatasetSettings d;
      auto enabled = entry->opt_bool("enabled");
      if (!enabled) return parse_error(enabled.error());
      auto secs = entry->opt_int("ttl_secs", kMin, kMax, "i64");
      if (!secs) return parse_error(secs.error());
      d.enabled = *enabled;
      d.ttl_secs = *secs;
      // An entry with neither key is still stored, with both fields absent. The id is not compared
      // with kReplicaCapablePlugins, so a file that names another plugin still loads.
      config.datasets[plugin] = d;
    }
  }
  return config;
}

std::expected<ReplicaConfig, ReplicaConfigError> load_replica_config(const fs::path& config_dir) {
  const fs::path path = replica_config_path(config_dir);
  // Metadata that cannot be read, for whatever reason, is "no settings".
  struct stat st {};
  // ::stat follows links, so a dangling link at this name also yields the all-absent record.
  if (::stat(path.c_str(), &st) != 0) return ReplicaConfig{};
  auto text = common::read_utf8_file(path);
  if (!text) return std::unexpected(ReplicaConfigError{ReplicaConfigError::Kind::Read, {}, {}, path, text.error().text()});
  return parse_replica_config(*text, path);
}

// An existing entry keeps its switch, as only the TTL is assigned. The seconds are stored as
// given, so any range check belongs before this call.
void set_dataset_ttl(ReplicaConfig& config, std::string_view plugin, std::int64_t seconds) {
  config.datasets[std::string(plugin)].ttl_secs = seconds;
}

void clear_dataset_ttl(ReplicaConfig& config, std::string_view plugin) {
  auto it = config.datasets.find(std::string(plugin));
  if (it == config.datasets.end()) return;
  it->second.ttl_secs.reset();
  // This tests whether a switch is present, not its value. An entry with enabled = false and a TTL
  // of 60 stays as enabled = false; erasing it would make the plugin follow the global switch
  // again.
  if (!it->second.enabled) config.datasets.erase(it);
}

void set_dataset_enabled(ReplicaConfig& config, std::string_view plugin, bool enabled) {
  config.datasets[std::string(plugin)].enabled = enabled;
}

}  // namespace quillmere::replica
