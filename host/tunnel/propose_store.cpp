// The approval app's view of the remote proposal files: its verdict route
// finds a proposal by request id, re-checks the posture and the approver for
// the proposal's profile, rewrites the record once the call ran and appends
// the history line, all through the tunnel's own record and history code.
#include <boost/json.hpp>

#include "host/approval/app_surface.hpp"
#include "host/tunnel/propose.hpp"

namespace quillmere::host::tunnel::propose {

namespace {

namespace fs = std::filesystem;
namespace app = approval::app_surface;
using common::IoError;

// Takes the record by value so its strings are moved, not copied. policy_sequence has no field in
// the app's record and is dropped here, which is why write_back reads it from the stored record
// again.
app::RemoteProposalRecord to_app(RemoteProposalRecord r) {
  return app::RemoteProposalRecord{std::move(r.proposal_id), std::move(r.request_id), std::move(r.tool),
                                   std::move(r.args),        std::move(r.profile_id), std::move(r.subject),
                                   std::move(r.issuer),      std::move(r.created_at), r.executed};
}

// Keeps nothing between calls: each method takes the config directory and passes the work to a
// function of this namespace, changing only the record type or the shape of the result.
class FileProposalStore final : public app::RemoteProposalStore {
 public:
  // Keeps three outcomes apart: an IoError when the scan failed, an empty optional when it ran but
  // matched nothing, and the proposal id otherwise. A caller has to test both layers, because
  // "nothing found" still counts as a successful result.
  std::expected<std::optional<std::string>, IoError> scan(const fs::path& config_dir,
                                                          std::string_view request_id) override {
    auto found = scan_remote_pending(config_dir, request_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>{};
    return std::optional<std::string>{(*found)->proposal_id};
  }
  std::expected<std::optional<app::RemoteProposalRecord>, IoError> find(const fs::path& config_dir,
                                                                        std::string_view proposal_id) override {
    auto found = find_remote_proposal(config_dir, proposal_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<app::RemoteProposalRecord>{};
    // The record belongs to the local result, so it can be moved from without a copy.
    return std::optional<app::RemoteProposalRecord>{to_app(std::move(**found))};
  }
  std::expected<void, IoError> write_back(const fs::path& config_dir, const app::RemoteProposalRecord& r) override {
    // The sequence it was made under stays as recorded.
    std::uint64_t sequence = 0;
    // The app's record carries no sequence, so the stored one is looked up by proposal id before
    // the file is rewritten. Without this read, marking a proposal as executed would also put 0
    // over its recorded sequence.
    if (auto stored = find_remote_proposal(config_dir, r.proposal_id); stored && *stored)
      sequence = (*stored)->policy_sequence;
    return write_remote_proposal(config_dir, RemoteProposalRecord{r.proposal_id, r.request_id, r.tool, r.args,
                                                                  r.profile_id, r.subject, r.issuer, r.created_at,
                                                                  r.executed, sequence});
  }
  std::expected<void, IoError> append_history(const fs::path& config_dir, const app::RemoteHistoryEntry& e) override {
    return append_history_text(config_dir, app::remote_history_line(e));
  }
  void retire(const fs::path& config_dir, std::string_view proposal_id) override {
    retire_decided_proposal(config_dir, proposal_id);
  }
  bool remote_write_allowed_for(const fs::path& config_dir, std::string_view profile_id) override {
    // The namespace has to be spelled out: inside the class the bare name finds this method, which
    // would then call itself without end. The same holds for the other forwards that share a name
    // with their target.
    return propose::remote_write_allowed_for(config_dir, profile_id);
  }
  std::optional<std::string> require_mobile_approver(const fs::path& config_dir,
                                                     std::string_view profile_id) override {
    auto ready = propose::require_mobile_approver(config_dir, profile_id);
    // The sense turns round here: an empty optional means the approver is ready, and a string is
    // the reason it is not.
    if (ready) return std::nullopt;
    return ready.error();
  }
  std::string payload_digest(const boost::json::value& value) override { return propose::payload_digest(value); }
  std::optional<std::string> exposure_withdrawn(const fs::path& config_dir, std::string_view proposal_id) override {
    return propose::exposure_withdrawn(config_dir, proposal_id);
  }
};

}  // namespace

std::shared_ptr<app::RemoteProposalStore> proposal_store() { return std::make_shared<FileProposalStore>(); }

}  // namespace quillmere::host::tunnel::propose
