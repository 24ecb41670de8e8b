#pragma once
// The management confirmation: before a change that makes the host less safe
// is committed, a security-tier provider must approve a payload made for that
// change. No grants, learned policies, quiet windows or cooldown take part.
#include <string>
#include <string_view>

#include "host/approval/provider.hpp"

namespace quillmere::host::approval::ceremony {

struct ConfirmOutcome {
  enum class Kind { Confirmed, Refused, Unavailable };
  Kind kind = Kind::Refused;
  std::string message;
  std::string error_class;  // for Refused; "confirm_unavailable" as callers report Unavailable

  std::string_view class_name() const {
    return kind == Kind::Unavailable ? std::string_view("confirm_unavailable") : std::string_view(error_class);
  }
};

// The payload of one confirmation (exposed for tests and `approval test`).
payload::RenderPayload confirmation_payload(std::string nonce, std::string_view operation, std::string_view summary);

ConfirmOutcome confirm_posture_change(const ApprovalProvider& provider, std::string_view operation,
                                      std::string_view summary, Deadline deadline);

}  // namespace quillmere::host::approval::ceremony
