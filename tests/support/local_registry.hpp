#pragma once
// A plugin registry on 127.0.0.1 for tests: it serves the catalog at
// /v1/catalog and each published object (signed manifest, sidecar,
// executable) at /v1/objects/<digest>, the paths the fetch helper asks for.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/plugin_package.hpp"

namespace quillmere::test {

struct RegistryBuild {
  PackageSpec spec;
  std::string target;                          // the catalog entry's target ("" = any)
  std::optional<std::string> catalog_version;  // what the catalog claims; default spec.version
  std::optional<std::string> served_body;      // executable bytes actually served; default spec.body
  std::optional<std::uint64_t> catalog_artifact_size;  // the executable's size the catalog claims; default served
  bool stall_artifact = false;  // the executable's download never finishes (HttpServer::Response::stall)
};

class LocalRegistry {
 public:
  LocalRegistry();
  std::string base_url() const { return server_.base_url(); }
  const HttpServer& server() const { return server_; }

  // Serves the build's objects and lists it in the catalog.
  void publish(const RegistryBuild& build);
  // Carries an advisory (its exact text) and its signature in the catalog.
  void set_advisory(std::string text, std::string signature);
  // The object path of the executable published for `id`.
  std::string artifact_path(const std::string& id) const;
  // The catalog document as served.
  std::string catalog_text() const;

 private:
  void serve_catalog();

  HttpServer server_;
  std::vector<std::string> entries_;
  std::map<std::string, std::string> artifact_paths_;
  std::optional<std::pair<std::string, std::string>> advisory_;
};

}  // namespace quillmere::test
