#include "host/tunnel/propose.hpp"

#include <system_error>

#include "common/file.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/policy.hpp"
#include "host/approval/toml_edit.hpp"
#include "host/atomic_file.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::tunnel::propose {

namespace fs = std::filesystem;

bool remote_write_is_propose(const fs::path& config_dir) {
  auto bytes = common::read_whole_file(config_dir / "approval.toml");
  if (!bytes || !common::is_valid_utf8(*bytes)) return false;
  auto root = common::record::parse_toml(*bytes);
  if (!root) return false;
  const auto* value = root->find("remote_write");
  return value && value->kind == common::record::Node::Kind::String && value->s == "propose";
}

namespace {

std::unexpected<std::string> write_failed(std::string_view detail) {
  return std::unexpected("write approval.toml: " + std::string(detail));
}

}  // namespace

std::expected<void, std::string> set_remote_write_posture(const fs::path& config_dir, bool propose) {
  const fs::path path = approval::policy_path(config_dir);
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  {
    // The same lock as every other writer of approval.toml: without it a
    // posture edit committed between this read and this write would be lost.
    auto lock = file_lock::FileLock::acquire(config_dir / ".approval.toml.lock");
    if (!lock) return write_failed(lock.error().text());
    std::optional<approval::toml_edit::Document> doc;
    auto bytes = common::read_whole_file(path);
    if (!bytes) {
      if (bytes.error().code != std::errc::no_such_file_or_directory) return write_failed(bytes.error().text());
      // No approval.toml reads as off already. A file holding only the key
      // would turn the install into a configured strict policy without a
      // provider, so "off" writes nothing here.
      if (!propose) return {};
      doc = approval::toml_edit::Document::parse("");
    } else {
      doc = approval::toml_edit::Document::parse(*bytes);
      if (!doc) {
        // Never replace the rest of the policy by a document of one key.
        std::string why = "stream did not contain valid UTF-8";
        if (common::is_valid_utf8(*bytes))
          if (auto parsed = common::record::parse_toml(*bytes); !parsed) why = parsed.error().text();
        return write_failed("the existing file is not valid TOML (" + why + ")");
      }
    }
    if (!doc || !doc->set_root("remote_write", propose ? "\"propose\"" : "\"off\""))
      return write_failed("the remote_write key could not be set");
    if (auto w = atomic_file::write_atomic(path, doc->text()); !w) return write_failed(w.error().text());
  }
  if (remote_write_is_propose(config_dir) != propose)
    return std::unexpected(std::string("approval.toml write did not stick (remote_write re-read mismatch)"));
  return {};
}

MobileApproverStatus assess_mobile_approver(const fs::path& config_dir, std::optional<std::string_view> profile_id) {
  MobileApproverStatus status;
  if (profile_id) status.profile_id = std::string(*profile_id);
  auto cache = approval::PolicyCache::for_config_dir(config_dir);
  const approval::EffectivePolicy policy = approval::effective_policy_for_profile(*cache, profile_id);
  status.mobile_app_active =
      approval::posture_level(policy.posture).has_value() && policy.provider == approval::ProviderKind::mobile_app;
  // The registry is read where it lies; the store is not opened, since
  // opening creates its directories and sweeps them, and this only looks.
  const approval::mobile_store::MobileStore store{config_dir / "mobile_app", {}};
  if (auto devices = approval::mobile_store::load_devices(store)) {
    for (const auto& d : *devices)
      if (!d.revoked_at && (!profile_id || d.profile_id == *profile_id)) ++status.active_devices;
  }
  return status;
}

std::string mobile_approver_missing_message(const MobileApproverStatus& status) {
  if (!status.mobile_app_active)
    return "remote WRITE/INTENSE propose requires active approval provider mobile_app (pair an iPhone and set it "
           "active first)";
  if (status.active_devices >= 1) return {};
  const std::string scope = status.profile_id ? " for profile " + *status.profile_id : std::string();
  return "remote WRITE/INTENSE propose requires at least one enrolled (non-revoked) iPhone approver" + scope +
         "; run `quillmere approval pair`";
}

std::expected<MobileApproverStatus, std::string> require_mobile_approver(const fs::path& config_dir,
                                                                         std::optional<std::string_view> profile_id) {
  auto status = assess_mobile_approver(config_dir, profile_id);
  if (!status.ready()) return std::unexpected(mobile_approver_missing_message(status));
  return status;
}

}  // namespace quillmere::host::tunnel::propose
