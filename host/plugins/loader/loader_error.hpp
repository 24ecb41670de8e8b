#pragma once
// The plugin loader's one error type. Each variant has a fixed text built
// from what it carries; the class under which the dispatch reports it is
// `class_name()` (plugin_timeout, plugin_unavailable, plugin_busy, the
// plugin's own class for a failed call, plugin_error for everything else).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace quillmere::host::plugins::loader {

struct LoaderError {
  enum class Kind {
    ManifestLoad,
    ExecutableNotFound,
    ExecutableSymlink,
    HashMismatch,
    AbiMismatch,
    HostTooOld,
    UnparseableVersion,
    Spawn,
    Io,
    Protocol,
    DescribeMismatch,
    Timeout,
    CallFailed,
    NotLoaded,
    PluginBusy,
    MissingCapability,
    Cancelled,
    Register,
  };
  enum class RegisterKind { ToolCollision, PromptCollision, InvalidIdentifier };

  Kind kind = Kind::Protocol;
  // ManifestLoad: the manifest error's text; ExecutableNotFound/Symlink: the
  // path; HashMismatch: the declared digest; HostTooOld: the required version;
  // UnparseableVersion: the version text; Protocol/DescribeMismatch: the free
  // text; CallFailed: the message; NotLoaded/PluginBusy: the plugin id;
  // MissingCapability: the capability; Register: the name.
  std::string text_a;
  std::string text_b;          // HashMismatch: the computed digest; CallFailed: the class
  std::uint64_t num_a = 0;     // AbiMismatch: the plugin's; PluginBusy: the cap
  std::uint64_t num_b = 0;     // AbiMismatch: the host's
  common::IoError os_error;    // Spawn, Io
  std::optional<boost::json::value> detail;  // CallFailed
  bool outcome_unknown = false;              // Cancelled
  RegisterKind register_kind = RegisterKind::ToolCollision;

  static LoaderError manifest_load(std::string text);
  static LoaderError executable_not_found(std::string path);
  static LoaderError executable_symlink(std::string path);
  static LoaderError hash_mismatch(std::string declared, std::string computed);
  static LoaderError abi_mismatch(std::uint32_t plugin, std::uint32_t host);
  static LoaderError host_too_old(std::string required);
  static LoaderError unparseable_version(std::string text);
  static LoaderError spawn(common::IoError e);
  static LoaderError io(common::IoError e);
  static LoaderError protocol(std::string text);
  static LoaderError describe_mismatch(std::string text);
  static LoaderError timeout();
  static LoaderError call_failed(std::string class_, std::string message, std::optional<boost::json::value> detail);
  static LoaderError not_loaded(std::string plugin_id);
  static LoaderError plugin_busy(std::string plugin_id, std::uint64_t cap);
  static LoaderError missing_capability(std::string name);
  static LoaderError cancelled(bool outcome_unknown);
  static LoaderError registration(RegisterKind kind, std::string name);

  // The variant's fixed text.
  std::string text() const;
  // The class the dispatch reports: for CallFailed the plugin's class.
  std::string_view class_name() const;
  // The call's error class (CallFailed), the message, the detail.
  const std::string& call_class() const { return text_b; }
  const std::string& message() const { return text_a; }
  // The plugin's output ended (it exited or closed its stdout) before the
  // reply: a call it was running may have done its work.
  bool plugin_ended() const;
};

// Protocol text of a reply stream that ended.
inline constexpr std::string_view kPluginClosedPipe = "plugin closed the pipe";

// The error with every secret value masked, in whatever form it takes
// (common::SecretMask), in its free texts (Protocol,
// DescribeMismatch, and the message, class and detail of CallFailed).
LoaderError redact_error(LoaderError e, const std::vector<std::string>& secrets);

// Every string inside `value` (at any depth, member names included) and every
// number masked as common::SecretMask masks text.
void redact_json_value(boost::json::value& value, const std::vector<std::string>& secrets);

}  // namespace quillmere::host::plugins::loader
