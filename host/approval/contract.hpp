#pragma once
// The version of the verdict contract between the host and the approval app.
// A verdict of any other version, lower or higher, is refused: there is no
// negotiation.
#include <cstdint>

namespace quillmere::host::approval::contract {

inline constexpr std::uint32_t CONTRACT_VERSION = 2;

}  // namespace quillmere::host::approval::contract
