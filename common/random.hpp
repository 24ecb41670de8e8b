#pragma once
// Random bytes from the operating system's entropy source: the getrandom
// system call without flags (retried when interrupted), or /dev/urandom when
// the kernel has no such call. Every store that mints ids, codes, tokens or
// temporary names draws from here.
#include <cstddef>
#include <expected>
#include <string>

#include "common/error.hpp"

namespace quillmere::common {

// Fills `out[0..n)` completely, or fails with the system's error.
std::expected<void, IoError> fill_random(unsigned char* out, std::size_t n);
// `n` random bytes as a string, or the system's error.
std::expected<std::string, IoError> random_bytes(std::size_t n);

}  // namespace quillmere::common
