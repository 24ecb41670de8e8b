#pragma once
// The exact text a paired phone signs for a session grant, and its check.
#include <string>
#include <string_view>
#include <vector>

#include "host/approval/grants.hpp"

namespace quillmere::host::approval::grant_sig {

// Compact JSON, members in the fixed (sorted) order, strings escaped as given
// (no normalisation); nulls for an absent expiry or call cap.
std::string grant_signing_payload(const GrantRecord& grant);
// True when `signature_b64` verifies as ES256 over the payload under one of the keys.
bool verify_grant(const std::vector<DeviceKey>& keys, const GrantRecord& grant, std::string_view signature_b64);
// The check handed to the clock-floor consumption: the stored record's own signature.
bool verify_stored_grant(const std::vector<DeviceKey>& keys, const GrantRecord& grant);

}  // namespace quillmere::host::approval::grant_sig
