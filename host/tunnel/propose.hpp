#pragma once
// The install-wide remote write posture: the top-level `remote_write` key of
// approval.toml, which admits remote write proposals when it is "propose".
#include <filesystem>

namespace quillmere::host::tunnel::propose {

// True exactly when approval.toml in `config_dir` has the top-level string
// `remote_write = "propose"`; false when the file is missing, unreadable or
// does not parse.
bool remote_write_is_propose(const std::filesystem::path& config_dir);

}  // namespace quillmere::host::tunnel::propose
