/*
 * Lays out a plugin package on disk from a PackageSpec. The executable is written first, then a
 * manifest carrying its digest, then a signature over that manifest, so each step depends on the
 * one before.
 */
#include "tests/support/plugin_package.hpp"

#include "common/canonical.hpp"
#include "tests/support/sign.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {

// Values are pasted in without escaping: the plain strings must need none, and `tools`,
// `config_schema` and `prompts` must already be JSON text.
std::string manifest_text(const PackageSpec& spec, const std::string& sha256) {
  return "{\"id\":\"" + spec.id + "\",\"version\":\"" + spec.version +
         "\",\"abi_version\":" + std::to_string(spec.abi_version) + ",\"min_host_version\":\"" +
         spec.min_host_version + "\",\"tools\":" + spec.tools + ",\"artifact\":{\"file\":\"" + spec.executable +
         "\",\"sha256\":\"" + sha256 + "\"}" +
         (spec.config_schema ? ",\"config_schema\":" + *spec.config_schema : std::string()) +
         (spec.prompts ? ",\"prompts\":" + *spec.prompts : std::string()) + "}";
}

void write_package(const std::filesystem::path& dir, const PackageSpec& spec) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  write_file(dir / spec.executable, spec.body);
  fs::permissions(dir / spec.executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  // Setting `declared_sha256` makes the manifest disagree with the body while its signature still
  // matches the manifest text.
  const std::string manifest =
      manifest_text(spec, spec.declared_sha256.value_or(common::canonical::sha256_hex(spec.body)));
  write_file(dir / "manifest.json", manifest);
  switch (spec.signature) {
    case PackageSpec::Signature::Trusted: sign_file(dir / "manifest.json"); break;
    case PackageSpec::Signature::Untrusted:
      write_file(dir / "manifest.json.sig", "{\"sig\":\"" + sign_hex_untrusted(manifest) + "\"}");
      break;
    // Nothing is written or removed, so a sidecar already in a reused directory stays.
    case PackageSpec::Signature::Missing: break;
  }
}

}  // namespace quillmere::test
