#pragma once
// Runtime checks the doctor report and the serve modes share. For now: the
// explanation of a port conflict that stops the local HTTP transport.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::host::doctor_runtime {

// Why the port's holder could not be identified: no holder probe exists yet.
inline constexpr std::string_view kHolderProbeMissing = "the port-owner probe is not available in this build";

// The status message of a port whose holder could not be checked.
std::string port_unverified_message(std::uint16_t port, std::string_view reason);

// The explanation of a failed bind of 127.0.0.1:<port> because the port is
// held: "FATAL: the HTTP/SSE transport cannot bind 127.0.0.1:<port> because
// ..." with what is known of the holder. Always a text.
std::string transport_bind_preflight(std::uint16_t port);

}  // namespace quillmere::host::doctor_runtime
