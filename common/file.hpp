#pragma once
// Reading whole files, with the system's error on failure.
#include <expected>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace quillmere::common {

// The whole content of a file (EINTR retried).
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);
// The same, refusing content that is not valid UTF-8 with the error text
// "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path);

}  // namespace quillmere::common
