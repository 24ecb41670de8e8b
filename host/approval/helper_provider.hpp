#pragma once
// The `os_biometric` provider: runs the signed helper `quillmere-biometric`
// beside the host executable with the payload on standard input and reads one
// verdict frame from its standard output. The helper is opened once without
// following links, that descriptor is hashed against the signed integrity
// file `<name>.integrity.json` (+ `.sig`), and that same descriptor is
// executed, so the file that was verified is the file that runs.
#include <expected>
#include <filesystem>
#include <string>

#include "host/approval/provider.hpp"

namespace quillmere::host::approval {

// The directory of the running executable joined with `quillmere-biometric`
// (the bare name when that directory cannot be determined).
std::filesystem::path biometric_helper_path();
// The path checks, ending with the integrity check.
std::expected<void, std::string> verify_helper_path(const std::filesystem::path& path);
std::expected<void, std::string> verify_helper_integrity(const std::filesystem::path& path);

// A child's wait status in words: "exit status: N" or "signal: N (SIGNAME)".
std::string wait_status_text(int status);

class HelperProvider final : public ApprovalProvider {
 public:
  explicit HelperProvider(std::filesystem::path helper) : helper_(std::move(helper)) {}
  ProviderKind kind() const override { return ProviderKind::os_biometric; }
  std::expected<void, std::string> preflight() const override;
  ProviderResult request(const payload::RenderPayload& payload, std::string_view canonical,
                         Deadline deadline) const override;
  // Ends the helper (and its prompt) once `cancel` is raised.
  ProviderResult request_cancellable(const payload::RenderPayload& payload, std::string_view canonical,
                                     Deadline deadline, const CancelFlag& cancel) const override;
  const std::filesystem::path& helper() const { return helper_; }

 private:
  std::filesystem::path helper_;
};

}  // namespace quillmere::host::approval
