/*
 * Turns test builds into routes on a local HTTP server: objects stored under their digests, and a
 * catalog that points at them. Each change to the entries or the advisory rebuilds the whole
 * catalog text and routes it again. What the manifest declares, what the catalog claims and what
 * is served can be set apart, so a test can make them disagree.
 */
#include "tests/support/local_registry.hpp"

#include "common/canonical.hpp"
#include "tests/support/sign.hpp"

namespace quillmere::test {

namespace {

std::string digest_of(const std::string& bytes) { return "sha256:" + common::canonical::sha256_hex(bytes); }

std::string obj_ref(const std::string& digest, std::uint64_t size) {
  return "{\"digest\":\"" + digest + "\",\"size\":" + std::to_string(size) + "}";
}

}  // namespace

// Routes an empty catalog at once, so a fetch before the first `publish` gets a valid document
// instead of a 404.
LocalRegistry::LocalRegistry() { serve_catalog(); }

void LocalRegistry::publish(const RegistryBuild& b) {
  const std::string manifest = manifest_text(b.spec, b.spec.declared_sha256.value_or(
                                                         common::canonical::sha256_hex(b.spec.body)));
  const std::string sidecar = "{\"sig\":\"" + sign_hex(manifest) + "\"}";
  const std::string served = b.served_body.value_or(b.spec.body);
  // The path and catalog digest follow `spec.body` even when `served_body` differs, so a replaced
  // executable arrives under a digest it does not match.
  const std::string artifact_digest = digest_of(b.spec.body);
  const auto serve = [&](const std::string& digest, const std::string& bytes, bool stall = false) {
    server_.route("/v1/objects/" + digest, {200, bytes, "application/octet-stream", {}, stall});
  };
  serve(digest_of(manifest), manifest);
  serve(digest_of(sidecar), sidecar);
  serve(artifact_digest, served, b.stall_artifact);
  artifact_paths_[b.spec.id] = "/v1/objects/" + artifact_digest;
  // Publishing an id twice adds a second entry, while `artifact_paths_` keeps only the newer path.
  // Values are joined in without JSON escaping, so they must not hold quotes or backslashes.
  entries_.push_back("{\"id\":\"" + b.spec.id + "\",\"version\":\"" + b.catalog_version.value_or(b.spec.version) +
                     "\",\"target\":\"" + b.target + "\",\"objects\":{\"manifest\":" +
                     obj_ref(digest_of(manifest), manifest.size()) + ",\"manifest_sig\":" +
                     obj_ref(digest_of(sidecar), sidecar.size()) + ",\"artifact\":" +
                     obj_ref(artifact_digest, b.catalog_artifact_size.value_or(served.size())) + "}}");
  // Comes after the object routes, so a client that sees the new entry can already fetch what it
  // names.
  serve_catalog();
}

void LocalRegistry::set_advisory(std::string text, std::string signature) {
  advisory_.emplace(std::move(text), std::move(signature));
  serve_catalog();
}

std::string LocalRegistry::artifact_path(const std::string& id) const {
  auto it = artifact_paths_.find(id);
  return it == artifact_paths_.end() ? std::string() : it->second;
}

std::string LocalRegistry::catalog_text() const {
  std::string out = "{\"schema\":\"catalog-v1\",\"plugins\":[";
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    if (k) out += ',';
    out += entries_[k];
  }
  out += ']';
  if (advisory_) {
    // The advisory goes in as a raw JSON value, not a quoted string, which keeps its bytes exactly
    // as the caller passed them.
    out += ",\"recall_advisory\": " + advisory_->first + ",\"recall_advisory_sig\":\"" + advisory_->second +
           "\",\"recall_advisory_kid\":\"recall-authority-1\"";
  }
  out += ",\"skills\":[{\"id\":\"triage\",\"version\":\"1.0.0\"}]}";
  return out;
}

void LocalRegistry::serve_catalog() { server_.route("/v1/catalog", {200, catalog_text(), "application/json", {}}); }

}  // namespace quillmere::test
