/*
 * Builds the texts that explain a port conflict; it probes and binds nothing itself. The bind
 * failure text embeds the unverified-port message, so both describe an unknown holder in the same
 * words.
 */
#include "host/doctor_runtime.hpp"

namespace quillmere::host::doctor_runtime {

std::string port_unverified_message(std::uint16_t port, std::string_view reason) {
  // The reason lands in mid-sentence before a full stop, so it should bring no closing
  // punctuation.
  return "could not check who holds transport port " + std::to_string(port) + ": " + std::string(reason) +
         ". Treat the port as unverified, not as free.";
}

std::string transport_bind_preflight(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "FATAL: the HTTP/SSE transport cannot bind 127.0.0.1:" + p +
         " because another process already holds that port. This is terminal, not transient: every relaunch of "
         "this binary will fail identically until an operator resolves the conflict, so a supervisor that restarts "
         "on failure only loops. " +
         port_unverified_message(port, kHolderProbeMissing) +
         " Then re-check with `quillmere doctor`, whose transport-port-owner section reports the same comparison.";
}

}  // namespace quillmere::host::doctor_runtime
