#pragma once
// Unpacked plugin packages for store tests: an executable, its manifest and
// the manifest's signature sidecar, written into one directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmere::test {

struct PackageSpec {
  std::string id = "acme";
  std::string version = "1.0.0";
  std::uint32_t abi_version = 1;
  std::string min_host_version = "0.1.0";
  std::string executable = "acme-plugin";
  std::string body = "#!/bin/sh\nexit 0\n";
  std::string tools = R"([{"name":"ping","risk_class":"READ","test_status":"passed"}])";
  std::optional<std::string> declared_sha256;  // default: the body's digest
  std::optional<std::string> config_schema;    // JSON text of the manifest's `config_schema`
  std::optional<std::string> prompts;          // JSON text of the manifest's `prompts`
  enum class Signature { Trusted, Untrusted, Missing } signature = Signature::Trusted;
};

// The manifest text of `spec` declaring `sha256`.
std::string manifest_text(const PackageSpec& spec, const std::string& sha256);
// Creates `dir` with manifest.json, manifest.json.sig and the executable (0755).
void write_package(const std::filesystem::path& dir, const PackageSpec& spec);

}  // namespace quillmere::test
