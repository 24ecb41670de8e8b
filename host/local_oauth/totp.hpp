#pragma once
// The TOTP second factor: HMAC-SHA-1, 6 digits, 30-second steps from the
// epoch, the current step and one either side accepted.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/local_oauth/error.hpp"

namespace quillmere::host::local_oauth {

// 20 random bytes as 32 characters of upper-case base32 without padding.
std::expected<std::string, LocalOAuthError> generate_totp_secret(const EntropySource& entropy = os_entropy);

// The bytes of a base32 secret (either case; '=' and white space skipped
// anywhere); nothing when another character is present.
std::optional<std::string> decode_base32(std::string_view secret);

// The six-digit code of `counter`. Nothing for a secret that does not
// decode or decodes to no bytes: such a secret (only an edited account file
// holds one) matches no code.
std::optional<std::string> hotp_sha1(std::string_view secret, std::uint64_t counter);

// The typed code (trimmed, exactly six ASCII digits) against the steps
// around the wall clock reading `unix_seconds` (before the epoch reads as 0).
bool verify_totp_at(std::string_view secret, std::string_view typed, std::int64_t unix_seconds);
// The same check, answering the time step whose code matched: the current
// step first, then the one before, then the one after.
std::optional<std::uint64_t> matched_totp_step(std::string_view secret, std::string_view typed,
                                               std::int64_t unix_seconds);
// The same at the current wall clock.
bool verify_totp(std::string_view secret, std::string_view typed);

// "otpauth://totp/Quillmere:<name>?secret=...&issuer=Quillmere&digits=6&period=30".
std::string totp_uri(std::string_view account_name, std::string_view secret);

// The text as a QR code (level M, smallest version, 4-module quiet zone) in
// an SVG document at least 168 pixels wide; nothing when no version holds it.
std::optional<std::string> totp_qr_svg(std::string_view text);

}  // namespace quillmere::host::local_oauth
