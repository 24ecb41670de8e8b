/*
 * Carries a person's verdict between an approval provider and its caller: it writes the verdict as
 * JSON, reads it back under strict rules, and supplies cancellable waiting, the tier check, reason
 * clean-up and nonces. File bytes enter through verdict_frame_from_file, which checks size,
 * encoding and JSON shape before verdict_frame_from_node checks the members. The sleepers share
 * one process-wide mutex and condition variable, while each request brings its own flag. Random
 * bytes come through a replaceable function pointer that starts out as os_entropy.
 */
#include "host/approval/provider.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/random.h>

#include <cerrno>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/approval/display_text.hpp"

namespace quillmere::host::approval {

namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;

namespace {

// One wake-up for every provider's sleep: cancellations are rare, and a
// woken sleeper that was not cancelled sleeps on.
std::mutex& cancel_mu() {
  // A function-local static is built on first use, so a call made during another file's static
  // initialisation still finds a constructed mutex.
  static std::mutex mu;
  return mu;
}
std::condition_variable& cancel_cv() {
  static std::condition_variable cv;
  return cv;
}

}  // namespace

void cancel_now(const CancelFlag& cancel) {
  if (!cancel) return;
  {
    // Set under the sleepers' lock, so none checks the flag and then
    // misses the wake-up.
    std::lock_guard lock(cancel_mu());
    cancel->store(true);
  }
  // Sleepers with different flags wait on the same variable, so notify_one could wake the wrong
  // one and leave the cancelled one asleep.
  cancel_cv().notify_all();
}

bool sleep_unless_cancelled(const CancelFlag& cancel, std::chrono::steady_clock::duration d) {
  if (!cancel) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(cancel_mu());
  // The predicate is tested before the first wait and after each wake-up, so a flag raised earlier
  // returns at once and another request's cancellation only resumes the wait. On timeout the
  // result is the flag's value at that moment.
  return cancel_cv().wait_for(lock, d, [&] { return cancel->load(); });
}

std::string_view decision_name(Decision d) { return d == Decision::approved ? "approved" : "denied"; }

json::object verdict_frame_object(const VerdictFrame& frame) {
  json::object o;
  o["nonce"] = frame.nonce;
  o["payload_hash"] = frame.payload_hash;
  o["decision"] = decision_name(frame.decision);
  // An absent reason leaves the member out instead of writing null; the reader accepts both forms.
  if (frame.reason) o["reason"] = *frame.reason;
  return o;
}

std::string verdict_frame_json(const VerdictFrame& frame) { return json::serialize(verdict_frame_object(frame)); }

std::expected<VerdictFrame, RecordError> verdict_frame_from_node(const Node& node) {
  auto f = Fields::open(node, {"nonce", "payload_hash", "decision", "reason"}, common::record::UnknownKeys::Skip,
                        "struct VerdictFrame");
  if (!f) return std::unexpected(f.error());
  VerdictFrame frame;
  auto nonce = f->req_string("nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto hash = f->req_string("payload_hash");
  if (!hash) return std::unexpected(hash.error());
  // Only the two listed names get past this check, so the conditional below cannot turn an unknown
  // word into a denial.
  auto decision = f->req_variant("decision", {"approved", "denied"});
  if (!decision) return std::unexpected(decision.error());
  frame.nonce = std::move(*nonce);
  frame.payload_hash = std::move(*hash);
  frame.decision = *decision == "approved" ? Decision::approved : Decision::denied;
  if (const Node* r = f->get("reason"); r && r->kind != Node::Kind::Null) {
    auto reason = f->opt_string("reason");
    if (!reason) return std::unexpected(reason.error());
    frame.reason = std::move(*reason);
  }
  return frame;
}

std::string VerdictFrameError::text() const {
  if (kind == Kind::Oversized) return "verdict frame exceeds the " + std::to_string(kVerdictFrameCap) + "-byte cap";
  return "verdict frame is not exactly one well-formed JSON object";
}

std::expected<VerdictFrame, VerdictFrameError> verdict_frame_from_file(std::string_view bytes) {
  // Size is checked first, so an oversized input is neither scanned nor parsed. Exactly 65536
  // bytes pass; 65537 do not.
  if (bytes.size() > kVerdictFrameCap) return std::unexpected(VerdictFrameError{VerdictFrameError::Kind::Oversized});
  const VerdictFrameError not_one{VerdictFrameError::Kind::NotOneObject};
  if (!common::is_valid_utf8(bytes)) return std::unexpected(not_one);
  auto node = common::record::parse_json(bytes);
  if (!node || node->kind != Node::Kind::Table) return std::unexpected(not_one);
  auto frame = verdict_frame_from_node(*node);
  // A missing or mistyped member gives the same error as malformed JSON; the record reader's
  // detail is dropped here.
  if (!frame) return std::unexpected(not_one);
  return std::move(*frame);
}

std::string ProviderError::text() const {
  switch (kind) {
    case Kind::Unavailable: return "approval provider unavailable: " + detail;
    case Kind::Failed: return "approval provider failed: " + detail;
    case Kind::FramingViolation: return "approval verdict framing violation: " + frame_error.text();
    case Kind::Expired: return "approval request expired";
  }
  return {};
}

bool tier_allows(ProviderKind kind, RiskClass risk, bool allow_desktop_for_intense) {
  // A non-security provider may confirm anything below intense. For intense, only app_dialog can
  // pass, and only with the setting on.
  if (is_security_tier(kind) || risk != RiskClass::intense) return true;
  return kind == ProviderKind::app_dialog && allow_desktop_for_intense;
}

std::string ReasonTooLong::text() const {
  return "reason is " + std::to_string(count) + " Unicode scalars, over the " + std::to_string(kReasonCap) + " cap";
}

std::expected<std::optional<std::string>, ReasonTooLong> normalize_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::optional<std::string>{};
  // Normalising comes before counting, so "e" plus a combining acute accent counts as one scalar,
  // not two. The trimmed view points into nfc, hence the copy on return.
  const std::string nfc = common::canonical::nfc_normalize(*reason);
  const std::string_view trimmed = common::trim_unicode_ws(nfc);
  if (trimmed.empty()) return std::optional<std::string>{};
  const std::size_t count = char_count(trimmed);
  if (count > kReasonCap) return std::unexpected(ReasonTooLong{count});
  return std::optional<std::string>(std::string(trimmed));
}

// ---- entropy ----------------------------------------------------------------------------

bool os_entropy(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked: if 10 of 16 arrive, the next call asks for 6
    // at offset 10.
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero bytes would make no progress and keep the loop running for good.
    if (r == 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

namespace {
// Atomic, so replacing the source while another thread draws is not a data race.
std::atomic<EntropySource> g_entropy{&os_entropy};
}

// A null source restores os_entropy, so the pointer called by fill_entropy is never null.
void set_entropy_source_for_test(EntropySource source) { g_entropy.store(source ? source : &os_entropy); }

bool fill_entropy(unsigned char* out, std::size_t n) { return g_entropy.load()(out, n); }

std::string nonce_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: 0xA7 becomes "a7", and small bytes keep their leading zero.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::optional<std::string> draw_nonce() {
  unsigned char bytes[16];
  // On failure the buffer may be partly filled, so no nonce is made from it.
  if (!fill_entropy(bytes, sizeof bytes)) return std::nullopt;
  return nonce_hex(bytes, sizeof bytes);
}

}  // namespace quillmere::host::approval
