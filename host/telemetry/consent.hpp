#pragma once
// Telemetry consent bookkeeping.
#include <cstdint>
#include <filesystem>

namespace quillmere::telemetry::consent {

// Records that the current consent state was observed (once per context).
void advance_observation(const std::filesystem::path& config_dir, std::int64_t now_unix_secs);

}  // namespace quillmere::telemetry::consent
