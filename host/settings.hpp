#pragma once
// The operator's non-secret settings in `<config_dir>/settings.toml`.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::settings {

struct Settings {
  std::optional<std::string> locale;
  std::optional<std::string> member;
  std::optional<std::string> timezone;
  std::optional<std::string> replica;
  std::optional<std::string> registry_env;
  std::optional<std::string> default_profile;
  bool operator==(const Settings&) const = default;
};

struct SettingsError {
  enum class Kind { UnknownKey, InvalidValue, Read, Toml, Write, Serialize };
  Kind kind;
  std::string key;
  std::string value;
  std::string reason;
  std::filesystem::path path;
  std::string detail;  // I/O error text, TOML reader/writer message
  std::string text() const;
  // unknown_key, invalid_value, read_error, parse_error, write_error, serialize_error
  std::string_view class_name() const;
};

// The five settings that can be read and set by name, in order.
inline constexpr std::string_view kKnownKeys[] = {"locale", "member", "timezone", "replica", "registry_env"};

std::filesystem::path settings_path(const std::filesystem::path& config_dir);
std::expected<Settings, SettingsError> load_settings(const std::filesystem::path& config_dir);
std::expected<void, SettingsError> save_settings(const std::filesystem::path& config_dir, const Settings& s);
std::expected<std::string, SettingsError> serialize(const Settings& s);
std::expected<Settings, SettingsError> parse(std::string_view text, const std::filesystem::path& path);
std::optional<std::string> get_value(const Settings& s, std::string_view key);
std::expected<void, SettingsError> set_value(Settings& s, std::string_view key, std::string_view value);
std::expected<std::string, SettingsError> require_non_blank(std::string_view key, std::string_view value);

// Runs `change` on the loaded record under the exclusive flock of
// `settings.toml.lock`, then saves it. Every writer of settings.toml uses this.
template <typename F>
std::expected<void, SettingsError> locked_update(const std::filesystem::path& config_dir, F&& change);
std::expected<void, SettingsError> set_replica_switch(const std::filesystem::path& config_dir, std::string_view value);

// An exclusive flock on settings.toml.lock, released on destruction.
class SettingsLock {
 public:
  static std::expected<SettingsLock, SettingsError> acquire(const std::filesystem::path& config_dir);

 private:
  explicit SettingsLock(file_lock::FileLock lock) : lock_(std::move(lock)) {}
  file_lock::FileLock lock_;
};

template <typename F>
std::expected<void, SettingsError> locked_update(const std::filesystem::path& config_dir, F&& change) {
  auto lock = SettingsLock::acquire(config_dir);
  if (!lock) return std::unexpected(lock.error());
  auto s = load_settings(config_dir);
  if (!s) return std::unexpected(s.error());
  if (std::expected<void, SettingsError> r = change(*s); !r) return r;
  return save_settings(config_dir, *s);
}

}  // namespace quillmere::host::settings
