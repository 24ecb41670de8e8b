/*
 * Stands in for a real approval channel in tests: both request calls record what they were given
 * and hand the decision to one function chosen at construction. The ready-made answers return a
 * given decision or a given error, and a test may pass its own. Afterwards the test reads the
 * recorded count and payload to see whether, and with what, it was asked.
 */
#pragma once
// A provider that counts its ceremonies and answers with a scripted function
// of the request (payload, canonical text, cancel flag).
#include <atomic>
#include <functional>

#include "common/canonical.hpp"
#include "host/approval/provider.hpp"

namespace quillmere::test {

class FakeProvider final : public host::approval::ApprovalProvider {
 public:
  using Answer = std::function<host::approval::ProviderResult(
      const host::approval::payload::RenderPayload&, std::string_view canonical, const host::approval::CancelFlag&)>;

  FakeProvider(host::approval::ProviderKind kind, Answer answer) : kind_(kind), answer_(std::move(answer)) {}

  // A verdict bound to the request, with the given decision.
  static Answer decide(host::approval::Decision d) {
    return [d](const auto& p, std::string_view canonical, const auto&) -> host::approval::ProviderResult {
      // Echoes the nonce and hashes the very text handed in, so the frame fits whichever request
      // is being answered.
      return host::approval::VerdictFrame{p.nonce, common::canonical::sha256_hex(canonical), d, std::nullopt};
    };
  }
  static Answer error(host::approval::ProviderError e) {
    return [e](const auto&, std::string_view, const auto&) -> host::approval::ProviderResult {
      return std::unexpected(e);
    };
  }

  host::approval::ProviderKind kind() const override { return kind_; }
  std::expected<void, std::string> preflight() const override { return {}; }
  host::approval::ProviderResult request(const host::approval::payload::RenderPayload& p, std::string_view canonical,
                                         host::approval::Deadline) const override {
    ++calls;
    last_payload = p;
    // This entry point has no cancel flag, so the answer gets null and must check before using it.
    return answer_(p, canonical, nullptr);
  }
  host::approval::ProviderResult request_cancellable(const host::approval::payload::RenderPayload& p,
                                                     std::string_view canonical, host::approval::Deadline,
                                                     const host::approval::CancelFlag& cancel) const override {
    ++calls;
    last_payload = p;
    return answer_(p, canonical, cancel);
  }

  // Mutable because the request methods are const. The counter is atomic but the payload is a
  // plain object, so read it once no request is running.
  mutable std::atomic<int> calls{0};
  mutable host::approval::payload::RenderPayload last_payload;

 private:
  host::approval::ProviderKind kind_;
  Answer answer_;
};

}  // namespace quillmere::test
