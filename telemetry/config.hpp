#pragma once
// `telemetry/config.toml`: the operator's switch and the optional ingest
// endpoint. Read afresh by every operation; readers never fail.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/endpoint.hpp"

namespace quillmere::telemetry::config {

namespace fs = std::filesystem;

enum class RequestedSetting { Off, On, Absent, Unreadable };

struct ConfigFile {
  bool has_section = false;
  std::optional<bool> enabled;
  std::optional<std::string> endpoint;
};

fs::path config_path(const fs::path& config_dir);

// While one lives on this thread, the readers below answer for its
// configuration directory from a single read of config.toml: a report that
// shows several of its values reads the file once, and shows them as of one
// moment. Scopes nest; a write inside one is not seen by it.
class ReadOnce {
 public:
  explicit ReadOnce(const fs::path& dir);
  ~ReadOnce();
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

  struct State;  // what the scope read, and the scope around it

 private:
  State* state_;
};

// Parses the file's text; the error carries the TOML reader's message.
std::expected<ConfigFile, std::string> parse_config(std::string_view text);

RequestedSetting read_requested(const fs::path& dir);
bool explicitly_disabled(const fs::path& dir);
// The endpoint exactly as written when it is not blank; nothing validated.
std::optional<std::string> configured_endpoint(const fs::path& dir);
// The configured endpoint when it passes the check.
std::optional<endpoint::IngestEndpoint> read_endpoint(const fs::path& dir);
// The code of the configured endpoint's first problem, or kNoProblem.
int endpoint_problem(const fs::path& dir);
// FNV-1a over the file's bytes and then its length (8 bytes, little-endian).
std::optional<std::uint64_t> config_fingerprint(const fs::path& dir);
std::uint64_t fingerprint_bytes(std::string_view bytes);

// The endpoint as a TOML basic string: only `"` and `\` get a backslash, and
// C0 controls, DEL and C1 controls become \uXXXX.
std::string toml_endpoint(std::string_view endpoint);
// The text `telemetry on|off` writes.
std::string config_text(bool enabled, const std::optional<std::string>& endpoint);

struct WriteConfigError {
  enum class Kind { WriteError, ConsentChangeIncomplete };
  Kind kind = Kind::WriteError;
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const {
    return kind == Kind::WriteError ? "write_error" : "consent_change_incomplete";
  }
};

// Rewrites config.toml (keeping a non-blank endpoint) and runs the consent
// observation; fails when the file cannot be written or the change cannot be
// completed (the file then holds the new value).
std::expected<void, WriteConfigError> write_config(const fs::path& dir, bool enabled, std::uint64_t now);

}  // namespace quillmere::telemetry::config
