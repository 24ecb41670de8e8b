#pragma once
// The install-wide fact "approval was configured": the keychain item
// `ca.quillmere.app.approval-sentinel` and the marker file
// `<config>/.approval-configured` ("configured\n", mode 0600). Either copy
// counts; the marker file alone still protects against a deleted approval.toml
// when no keychain is reachable.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/file_identity.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval {

struct SentinelError {
  // KeychainRefused: the keychain answered a delete with a refusal and still
  // holds the entry; the marker file was left alone.
  enum class Kind { Record, Clear, KeychainRefused };
  Kind kind = Kind::Record;
  common::IoError io;
  std::string text() const;
  std::string_view class_name() const { return "sentinel_not_recorded"; }
};

// Which copy now holds the fact after a record.
enum class SentinelBacking { keychain, marker_only };
// "keychain" / "marker file only".
std::string_view backing_text(SentinelBacking b);
// "keychain" / "marker_only", as the JSON outputs write it.
std::string_view backing_word(SentinelBacking b);

inline constexpr std::string_view kMarkerFileName = ".approval-configured";

// The approval sentinel of one configuration directory. Virtual so that the
// policy writer can be driven with a stand-in.
class ConfiguredMarker : public ConfiguredProbe {
 public:
  explicit ConfiguredMarker(std::filesystem::path marker_path) : marker_path_(std::move(marker_path)) {}
  static std::shared_ptr<ConfiguredMarker> for_config_dir(const std::filesystem::path& config_dir);

  const std::filesystem::path& marker_path() const { return marker_path_; }
  // The marker file can be stat'ed, or else the keychain item is present.
  // The keychain's answer is kept while neither the marker file nor its
  // directory changed (the operations that record or clear the fact write or
  // remove the marker file beside the keychain item), so a serving process
  // asks the keychain once rather than on every call.
  using ConfiguredProbe::is_configured;
  bool is_configured(change_watch::Look& look) const override;
  virtual std::expected<SentinelBacking, SentinelError> record() const;
  virtual std::expected<void, SentinelError> clear() const;

 private:
  struct KeychainAnswer {
    common::FileIdentity marker;
    common::FileIdentity dir;
    bool present = false;
  };
  struct Cache {
    std::mutex mu;
    std::optional<KeychainAnswer> answer;
  };
  void forget_answer() const;

  std::filesystem::path marker_path_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

std::expected<SentinelBacking, SentinelError> write_configured_marker(const ConfiguredMarker& marker);
std::expected<void, SentinelError> remove_configured_marker(const ConfiguredMarker& marker);

}  // namespace quillmere::host::approval
