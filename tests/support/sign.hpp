#pragma once
// Signs artifacts with the development staging key the build generated, so
// tests can produce manifests the host trusts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::test {

// The 64-byte Ed25519 signature of `bytes` by the development staging key, as
// 128 lower-case hex digits.
std::string sign_hex(std::string_view bytes);
// Signs the file at `path` and writes `<path>.sig` as {"sig":"<hex>"}, or as
// {"kid":"<kid>","sig":"<hex>"} when a key id is given. The key id is only
// written, never checked: a test can make the sidecar claim any signer.
void sign_file(const std::filesystem::path& path, const std::optional<std::string>& kid = std::nullopt);
// Signs with a throwaway key that no build trusts.
std::string sign_hex_untrusted(std::string_view bytes);

}  // namespace quillmere::test
