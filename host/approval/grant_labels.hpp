#pragma once
// Risk labels that make a session grant tight (shorter, fewer calls).
#include <array>
#include <string_view>

namespace quillmere::host::approval::grant_labels {

inline constexpr std::array<std::string_view, 6> GRANT_EXCLUDED_LABELS = {
    "edr_policy", "finance_write", "approver_contact", "edr_tenancy_move", "alert_suppression", "edr_protection_toggle",
};

// Byte-for-byte, case-sensitive membership.
bool is_excluded(std::string_view risk_label);

}  // namespace quillmere::host::approval::grant_labels
