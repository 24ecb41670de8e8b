#pragma once
// The host's own version and the plugin protocol (ABI) version it speaks.
// The build reads HOST_VERSION from this file for the project version, so the
// executable never reports two versions.
#include <cstdint>
#include <string_view>

namespace quillmere::host {

inline constexpr std::string_view HOST_VERSION = "0.7.6";
inline constexpr std::uint32_t HOST_ABI_VERSION = 1;

}  // namespace quillmere::host
