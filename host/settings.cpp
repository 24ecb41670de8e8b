/*
 * Reads, checks, changes and writes the settings kept as optional strings in settings.toml. Data
 * goes from load_settings through parse into a Settings, through set_value for a checked change,
 * and back out through serialize and save_settings, with field linking key names to members.
 * Neither load_settings nor save_settings takes the lock, so a read-change-write cycle must hold a
 * SettingsLock throughout, or one writer can undo another's change.
 */
#include "host/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/plugins/store/registry_client.hpp"

namespace quillmere::host::settings {

namespace fs = std::filesystem;
using common::IoError;

namespace {

// The keys the file may hold, in the order serialize writes them. parse and serialize dereference
// the result of field unchecked, so a key added here needs a branch in field too. set_value and
// get_value go by kKnownKeys instead.
constexpr std::string_view kAllKeys[] = {"locale", "member", "timezone", "replica", "registry_env", "default_profile"};

SettingsError make(SettingsError::Kind k) { return SettingsError{k, {}, {}, {}, {}, {}}; }

SettingsError invalid(std::string_view key, std::string_view value, std::string reason) {
  SettingsError e = make(SettingsError::Kind::InvalidValue);
  e.key = key;
  e.value = value;
  e.reason = std::move(reason);
  return e;
}

SettingsError io_error(SettingsError::Kind k, const fs::path& path, const IoError& io) {
  SettingsError e = make(k);
  e.path = path;
  e.detail = io.text();
  return e;
}

// Points into s, so the result is valid only while s lives; null for a name without a member.
std::optional<std::string>* field(Settings& s, std::string_view key) {
  if (key == "locale") return &s.locale;
  if (key == "member") return &s.member;
  if (key == "timezone") return &s.timezone;
  if (key == "replica") return &s.replica;
  if (key == "registry_env") return &s.registry_env;
  if (key == "default_profile") return &s.default_profile;
  return nullptr;
}

bool is_known(std::string_view key) {
  for (auto k : kKnownKeys)
    if (k == key) return true;
  return false;
}

}  // namespace

std::string SettingsError::text() const {
  switch (kind) {
    case Kind::UnknownKey: {
      std::string known;
      for (auto k : kKnownKeys) known += (known.empty() ? "" : ", ") + std::string(k);
      return "unknown setting '" + key + "' — known settings: " + known;
    }
    case Kind::InvalidValue:
      return "invalid value for '" + key + "' (" + common::debug_quote(value) + "): " + reason;
    case Kind::Read: return "could not read " + path.string() + ": " + detail;
    case Kind::Toml: return path.string() + " is not valid TOML: " + detail;
    case Kind::Write: return "could not write " + path.string() + ": " + detail;
    case Kind::Serialize: return "could not serialize settings: " + detail;
  }
  return {};
}

std::string_view SettingsError::class_name() const {
  switch (kind) {
    case Kind::UnknownKey: return "unknown_key";
    case Kind::InvalidValue: return "invalid_value";
    case Kind::Read: return "read_error";
    case Kind::Toml: return "parse_error";
    case Kind::Write: return "write_error";
    case Kind::Serialize: return "serialize_error";
  }
  return "internal_error";
}

fs::path settings_path(const fs::path& config_dir) { return config_dir / "settings.toml"; }

std::expected<Settings, SettingsError> parse(std::string_view text, const fs::path& path) {
  auto toml_error = [&](std::string msg) {
    SettingsError e = make(SettingsError::Kind::Toml);
    e.path = path;
    e.detail = std::move(msg);
    return std::unexpected(e);
  };
  auto doc = common::record::parse_toml(text);
  if (!doc) return toml_error(doc.error().text());
  std::vector<std::string_view> declared(std::begin(kAllKeys), std::end(kAllKeys));
  // An undeclared key is refused rather than ignored: serialize writes only the keys in kAllKeys,
  // so an ignored one would be lost at the next save.
  auto fields = common::record::Fields::open(*doc, declared, common::record::UnknownKeys::Refuse);
  if (!fields) return toml_error(fields.error().text());
  Settings s;
  for (auto key : kAllKeys) {
    auto v = fields->opt_string(key);
    if (!v) return toml_error(v.error().text());
    *field(s, key) = std::move(*v);
  }
  return s;
}

std::expected<Settings, SettingsError> load_settings(const fs::path& config_dir) {
  const fs::path path = settings_path(config_dir);
  // Only a path that does not exist counts as "no settings"; any other
  // failure (a dangling link included) is unreadable settings, so callers
  // fail closed.
  auto text = common::read_utf8_file(path);
  if (!text) {
    // not_a_directory is the case where a parent of the path is a plain file. A dangling link also
    // reads as no_such_file, and entry_exists tells it from a true absence.
    const auto code = text.error().code;
    if ((code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) &&
        !common::entry_exists(path))
      return Settings{};
    return std::unexpected(io_error(SettingsError::Kind::Read, path, text.error()));
  }
  return parse(*text, path);
}

std::expected<std::string, SettingsError> serialize(const Settings& s) {
  std::string out;
  // field needs a mutable Settings, so a copy is searched and s stays untouched.
  Settings copy = s;
  for (auto key : kAllKeys) {
    const auto& v = *field(copy, key);
    // An unset value gets no line, so it is read back as unset and not as an empty string.
    if (!v) continue;
    auto quoted = common::toml_basic_string(*v);
    if (!quoted) {
      SettingsError e = make(SettingsError::Kind::Serialize);
      e.detail = "the value of `" + std::string(key) + "` is not valid UTF-8";
      return std::unexpected(e);
    }
    out += std::string(key) + " = " + *quoted + "\n";
  }
  return out;
}

std::expected<void, SettingsError> save_settings(const fs::path& config_dir, const Settings& s) {
  const fs::path path = settings_path(config_dir);
  // Serialized before the file is touched, so a value that is not valid UTF-8 leaves the old
  // settings in place.
  auto bytes = serialize(s);
  if (!bytes) return std::unexpected(bytes.error());
  auto r = atomic_file::write_atomic(path, *bytes);
  if (!r) return std::unexpected(io_error(SettingsError::Kind::Write, path, r.error()));
  return {};
}

std::optional<std::string> get_value(const Settings& s, std::string_view key) {
  // An unknown key and a known key without a value both give nothing; a caller cannot tell them
  // apart from the result.
  if (!is_known(key)) return std::nullopt;
  Settings copy = s;
  return *field(copy, key);
}

// Trims only for the test and returns the value as given, so " Bob " keeps its spaces while "  "
// is refused.
std::expected<std::string, SettingsError> require_non_blank(std::string_view key, std::string_view value) {
  if (common::trim_unicode_ws(value).empty()) return std::unexpected(invalid(key, value, "must not be empty"));
  return std::string(value);
}

// Each branch validates before it assigns, so a failed call leaves s as it was. This changes
// memory only; saving is up to the caller.
std::expected<void, SettingsError> set_value(Settings& s, std::string_view key, std::string_view value) {
  if (!is_known(key)) {
    SettingsError e = make(SettingsError::Kind::UnknownKey);
    e.key = key;
    return std::unexpected(e);
  }
  if (key == "locale") {
    // Stored in lower case, so "FR" becomes "fr", while an error quotes the value as typed.
    std::string v = common::ascii_lower(value);
    if (v != "fr" && v != "en") return std::unexpected(invalid(key, value, "must be 'fr' or 'en'"));
    s.locale = v;
  } else if (key == "member" || key == "timezone") {
    auto v = require_non_blank(key, value);
    if (!v) return std::unexpected(v.error());
    *field(s, key) = *v;
  } else if (key == "replica") {
    std::string v = common::ascii_lower(value);
    if (v != "on" && v != "off")
      return std::unexpected(invalid(key, value, "must be 'on' or 'off' (the replica-cache kill-switch)"));
    s.replica = v;
  } else {  // registry_env
    // registry_env takes the channel that parse_channel returns and not the raw text.
    auto ch = plugins::store::registry_client::parse_channel(value);
    if (!ch)
      return std::unexpected(invalid(
          key, value, "must be one of prod, staging, dev (each channel is a different plugin-signing trust root)"));
    s.registry_env = *ch;
  }
  return {};
}

// The lock file sits in the configuration directory, so the directory must exist before the lock
// can be taken. Both failures are reported as Write errors, each with its own path.
std::expected<SettingsLock, SettingsError> SettingsLock::acquire(const fs::path& config_dir) {
  std::error_code ec;
  // An empty configuration directory is the working directory, which exists;
  // the library refuses to "create" an empty path.
  if (!config_dir.empty()) common::create_private_dirs(config_dir, ec);
  if (ec) return std::unexpected(io_error(SettingsError::Kind::Write, config_dir, IoError::from_code(ec)));
  const fs::path lock_path = config_dir / "settings.toml.lock";
  auto lock = file_lock::FileLock::acquire(lock_path, 0600);
  if (!lock) return std::unexpected(io_error(SettingsError::Kind::Write, lock_path, lock.error()));
  return SettingsLock(std::move(*lock));
}

std::expected<void, SettingsError> set_replica_switch(const fs::path& config_dir, std::string_view value) {
  // Goes through set_value, so "OFF" is stored as "off" and words other than on and off are
  // refused inside the update.
  return locked_update(config_dir, [&](Settings& s) { return set_value(s, "replica", value); });
}

}  // namespace quillmere::host::settings
