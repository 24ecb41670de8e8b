#pragma once
// The host facts of a telemetry envelope.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quillmere::telemetry::envelope {

// The major and minor numbers of a dotted version text ("1.4.2" -> 1, 4);
// nothing when the first two parts are not numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> version_major_minor(std::string_view version);

}  // namespace quillmere::telemetry::envelope
