#pragma once
// The plugin registry as the host sees it: which registry to use (channel
// table, resolution from flag, environment and settings), the catalog it
// serves, and the network fetch helper `quillmere-fetch` that performs every
// download. The host itself opens no network connection: it writes a
// `fetch-job-v1` document to the helper and reads one `OpResult` line back per
// operation.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fetch_job.hpp"
#include "common/record.hpp"

namespace quillmere::host::plugins::store::registry_client {

// Canonical registry channel (`prod`, `staging`, `dev`) for an alias: trims
// Unicode whitespace, lower-cases ASCII. Nothing for any other text.
std::optional<std::string> parse_channel(std::string_view text);

// ---- channels and resolution ---------------------------------------------------

// One registry channel. The doctor's registry section shows this same table.
struct Channel {
  std::string_view name;
  std::string_view endpoint;                 // base URL, no trailing slash
  bool deployed;                             // a fixed fact of this build
  std::optional<std::string_view> artifact_kid;  // the key id its plugins are signed with
};

inline constexpr std::array<Channel, 3> kChannels = {{
    {"prod", "https://registry.quillmere.app", true, "qlm-artifact-1"},
    {"staging", "https://registry.staging.quillmere.app", false, "staging-artifact-1"},
    {"dev", "https://registry.dev.quillmere.app", false, std::nullopt},
}};
// When the deployed flags above were last checked.
inline constexpr std::string_view kChannelsProbedOn = "2026-08-14";
// "prod, staging, dev"
std::string channel_names();
const Channel* find_channel(std::string_view name);
// The channel whose endpoint equals `base` exactly.
const Channel* channel_of_base(std::string_view base);

enum class Source { flag, env_base, env_channel, setting, build_default, refused };
std::string_view source_name(Source s);

struct RegistryResolution {
  std::optional<std::string> base;
  std::optional<std::string> refused_value;   // a channel name no channel accepts
  std::optional<std::string> settings_error;  // why settings.toml could not be read
  std::optional<std::string> channel;         // recognised from the base
  Source source = Source::build_default;
};

// Which registry plugin installs use: the override (`--registry`), else
// QUILLMERE_REGISTRY_BASE, else the channel named by QUILLMERE_REGISTRY_ENV,
// else `registry_env` of settings.toml, else production. Bases are trimmed and
// lose trailing slashes; blank values are ignored, and an environment base
// that is not http:// or https:// is ignored with a warning. An unknown
// channel name resolves to nothing (source `refused`), never to production.
// Reads only the environment and settings.toml; never fails.
RegistryResolution resolve_registry(const std::filesystem::path& config_dir,
                                    const std::optional<std::string>& override_base);

// The sentence every command shows for a refused channel name.
std::string refused_channel_message(std::string_view value);

// ---- fetch jobs ------------------------------------------------------------------

// The job document and result lines, shared with the helper itself.
using common::fetch_job::FetchJob;
using common::fetch_job::FetchOp;
using common::fetch_job::GetJson;
using common::fetch_job::GetObject;
using common::fetch_job::OpResult;
using common::fetch_job::PostApns;
using common::fetch_job::PostJson;
using common::fetch_job::op_result_json;
using common::fetch_job::parse_op_result;
using common::fetch_job::serialize_job;

// ---- errors ----------------------------------------------------------------------

struct RegistryError {
  enum class Kind {
    HelperUnavailable,
    HelperFailed,
    HelperOutputInvalid,
    OpFailed,
    Io,
    ManifestUntrusted,
    ProjectionMismatch,
    Store,
  };
  Kind kind;
  std::string detail;
  std::string label;  // OpFailed: which object ("catalog", "manifest", ...)

  std::string text() const;
  std::string_view class_name() const;
};

// `quillmere-fetch` beside the running executable; the bare name when the
// executable's directory is unknown (run_fetch_job then refuses it). Never
// looked up on PATH or in the working directory.
std::filesystem::path helper_path();

// Runs one job through the helper at `helper` and returns one result per
// operation, in order. The helper is killed when it outlives
// connect_timeout_secs + op_timeout_secs * ops + 5 seconds.
std::expected<std::vector<OpResult>, RegistryError> run_fetch_job(const std::filesystem::path& helper,
                                                                  const FetchJob& job);

// ---- catalog ---------------------------------------------------------------------

struct ObjRef {
  std::string digest;
  std::uint64_t size = 0;
};
struct PluginObjects {
  ObjRef manifest;
  ObjRef manifest_sig;
  ObjRef artifact;
};
struct PluginEntry {
  std::string id;
  std::string version;
  std::string target;  // "" = any target
  PluginObjects objects;
};

inline constexpr std::string_view kCatalogSchema = "catalog-v1";

// The largest plugin package a registry install downloads: the manifest, its
// signature and the executable together. The catalog that declares the sizes
// is not signed, so its sizes alone never bound what is written to staging.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;

struct Catalog {
  std::vector<PluginEntry> plugins;
  // The advisory's exact characters as served (its signature covers them).
  std::optional<std::string> recall_advisory;
  std::optional<std::string> recall_advisory_sig;
  std::optional<std::string> recall_advisory_kid;
  // The `skills` array, exact characters, when the catalog has one.
  std::optional<std::string> skills;
};

std::expected<Catalog, common::record::RecordError> parse_catalog(std::string_view text);

// The catalog path for this machine: /v1/catalog?os=linux&arch=<arch>&host_version=<v>.
std::string catalog_path(std::string_view host_version);
// "x86_64" or "aarch64" (the machine this build runs on).
std::string_view host_arch();

}  // namespace quillmere::host::plugins::store::registry_client
