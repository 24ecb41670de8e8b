// The registry side of the `plugin` family and the `catalog` command: the
// registry install (`plugin install <id> --from-registry`), the refresh of the
// recall state after each catalog fetch, and the catalog view. Every network
// operation goes through the fetch helper; what it downloads is verified here
// again before the store's verify-then-place step admits it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <variant>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/command_hint.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/registry_client.hpp"
#include "host/plugins/store/store_cli.hpp"
#include "host/version.hpp"

namespace quillmere::host::plugins::store::store_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace rc = plugins::store::registry_client;
using common::IoError;

namespace {

constexpr std::string_view kLogTarget = "quillmere_host::store_cli";
// Bound of 8 MiB (8 * 1024 * 1024) on the catalog, applied twice: the helper gets it with the
// request, and read_capped enforces it again on the file the helper leaves.
constexpr std::uint64_t kCatalogCap = 8388608;

// Seconds since the epoch, for comparison with an advisory's expiry. A clock set before 1970
// yields 0 rather than a negative time.
std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// A refusal of the registry path: its class, its text and the exit status.
struct Refusal {
  std::string cls;
  std::string message;
  // 1 is the status of a failed operation; resolve() overrides it with 2 when the registry choice
  // itself is unusable.
  int status = 1;
};

Refusal from_registry_error(const rc::RegistryError& e) { return {std::string(e.class_name()), e.text(), 1}; }

rc::RegistryError op_failed(std::string label, const rc::OpResult& r) {
  // The most specific cause wins: the operation's own error text, then the HTTP status (404 gives
  // "http 404"), then a bare "failed".
  std::string detail = r.error ? *r.error : r.http_status ? "http " + std::to_string(*r.http_status) : "failed";
  return {rc::RegistryError::Kind::OpFailed, std::move(detail), std::move(label)};
}

// Runs `job` and checks that every operation succeeded; `labels` name them.
std::expected<void, rc::RegistryError> fetch(const rc::FetchJob& job, const std::vector<std::string>& labels) {
  // Two levels of failure: the helper run as a whole can fail here, or it can run and report
  // single operations as failed in the loop below.
  auto results = rc::run_fetch_job(rc::helper_path(), job);
  if (!results) return std::unexpected(results.error());
  // Results are matched to labels by position, so a caller must pass one label per operation, in
  // the order of `job.ops`. Only the first failed operation is reported.
  for (std::size_t k = 0; k < results->size(); ++k)
    if (!(*results)[k].ok) return std::unexpected(op_failed(labels[k], (*results)[k]));
  return {};
}

// Reads a fetched file of at most `cap` bytes.
std::expected<std::string, std::string> read_capped(const fs::path& path, std::uint64_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string() + ": " + std::system_category().message(errno));
  std::string bytes;
  char buf[65536];
  // The last, short chunk makes read() fail but still sets gcount(), so both are tested. A file of
  // 100000 bytes is taken as 65536 and then 34464; the third pass reads nothing and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    // Tested after each chunk, so an oversized file stops the read at most one buffer past the
    // cap. A file of exactly `cap` bytes is accepted.
    if (bytes.size() > cap) return std::unexpected("larger than " + std::to_string(cap) + " bytes");
  }
  return bytes;
}

// The parsed catalog together with the exact bytes it was parsed from, which are also the bytes
// written to the cache.
struct FetchedCatalog {
  rc::Catalog catalog;
  std::string bytes;
};

// Job 1: the catalog, cached as `catalog.json` once it parses.
std::expected<FetchedCatalog, rc::RegistryError> fetch_catalog(const fs::path& config_dir, const std::string& base) {
  // The process id keeps two commands running at once in the same config directory from writing to
  // the same download file.
  const fs::path temp = config_dir / (".catalog.json.fetch-" + std::to_string(::getpid()));
  // Removes the download on every way out, success included, because the cache is written
  // separately from the bytes in memory. The error code overload keeps a failed removal from
  // throwing out of the destructor.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{temp};
  rc::FetchJob job;
  job.base_url = base;
  // The config directory serves as staging root because the temporary file lies directly in it.
  job.staging_root = config_dir.string();
  job.ops = {rc::GetJson{rc::catalog_path(HOST_VERSION), kCatalogCap, temp.string()}};
  if (auto r = fetch(job, {"catalog"}); !r) return std::unexpected(r.error());
  auto bytes = read_capped(temp, kCatalogCap);
  if (!bytes)
    return std::unexpected(rc::RegistryError{rc::RegistryError::Kind::HelperOutputInvalid, "catalog: " + bytes.error(), {}});
  // Parsing comes before the cache write, so a malformed reply leaves the previous `catalog.json`
  // as it was.
  auto catalog = rc::parse_catalog(*bytes);
  if (!catalog)
    return std::unexpected(
        rc::RegistryError{rc::RegistryError::Kind::HelperOutputInvalid, "catalog: " + catalog.error().text(), {}});
  // A failed cache write fails the whole fetch, even though a usable catalog is already in memory.
  if (auto w = atomic_file::write_atomic(config_dir / "catalog.json", *bytes); !w)
    return std::unexpected(rc::RegistryError{rc::RegistryError::Kind::Io, w.error().text(), {}});
  return FetchedCatalog{std::move(*catalog), std::move(*bytes)};
}

// The registry to use, or the refusal of an unknown channel name.
std::expected<rc::RegistryResolution, Refusal> resolve(const fs::path& config_dir,
                                                       const std::optional<std::string>& registry) {
  // On success `base` is always set, and callers dereference it without a check. Both refusals
  // below carry status 2.
  auto r = rc::resolve_registry(config_dir, registry);
  if (r.refused_value) return std::unexpected(Refusal{"registry_channel_refused", rc::refused_channel_message(*r.refused_value), 2});
  if (!r.base)
    return std::unexpected(Refusal{"registry_channel_refused",
                                   "No registry is configured: pass `--registry <url>` or set QUILLMERE_REGISTRY_BASE.", 2});
  return r;
}

std::string target_of_host() { return "linux-" + std::string(rc::host_arch()); }

// The 64 hex digits of a digest text, lower case, without a `sha256:` prefix.
std::string digest_hex(std::string_view text) {
  std::string_view v = common::trim_unicode_ws(text);
  // The prefix is matched in any case and dropped only if something follows it: " SHA256:AB12 "
  // becomes "ab12". Length and digits are not checked here; the result is meant for comparing two
  // digests.
  if (v.size() > 7 && common::ascii_lower(v.substr(0, 7)) == "sha256:") v.remove_prefix(7);
  return common::ascii_lower(v);
}

// The catalog command line for the registry a command was given (none: the
// channel's), in `config_dir`.
std::string registry_catalog_command(const fs::path& config_dir, const std::optional<std::string>& registry) {
  // The registry value goes through shell_word because the result is shown to the user as a
  // command to run.
  return quillmere::host::command_in(config_dir,
                                     registry ? "catalog --registry " + shell_word(*registry) : std::string("catalog"));
}

// Runs from cheap checks to costly ones: registry, catalog, recall state, entry, version and
// declared sizes are settled before the store is locked. Then the signed manifest is fetched and
// verified, and only after that the artifact. Failures keep two types because the caller reports
// store errors differently from refusals.
std::expected<plugins::store::InstallOutcome, std::variant<Refusal, plugins::store::StoreError>> registry_install(
    const fs::path& store_root, const fs::path& config_dir, const InstallArgs& args) {
  using Failure = std::variant<Refusal, plugins::store::StoreError>;
  const auto fail = [](Refusal r) { return std::unexpected<Failure>(std::move(r)); };
  const auto fail_registry = [&](const rc::RegistryError& e) { return fail(from_registry_error(e)); };

  auto resolution = resolve(config_dir, args.registry);
  if (!resolution) return fail(resolution.error());
  // A reference into `resolution`, which therefore has to stay alive and unchanged until the last
  // fetch.
  const std::string& base = *resolution->base;

  auto fetched = fetch_catalog(config_dir, base);
  if (!fetched) return fail_registry(fetched.error());
  // Done before the plugin is looked up, so a stale or unverifiable recall state stops the install
  // whatever was asked for. The resulting blocks are kept for the placement step at the end.
  const auto refresh = refresh_recall_state(config_dir, fetched->catalog, unix_now(), args.registry);
  if (refresh.refusal) return fail(Refusal{refresh.refusal->first, refresh.refusal->second, 1});

  // For a registry install the `dir` argument carries the plugin id, not a path.
  const std::string& id = args.dir;
  const std::string target = target_of_host();
  // Points into `fetched->catalog.plugins`, so that vector must not be moved or changed while
  // `entry` is in use.
  const rc::PluginEntry* entry = nullptr;
  // Only a valid plugin id names a store directory.
  if (plugins::store::is_valid_plugin_id(id))
    for (const auto& e : fetched->catalog.plugins)
      if (e.id == id && (e.target.empty() || e.target == target)) {
        // The first match in catalog order wins. An entry with an empty target fits every host, so
        // it is chosen over an exact match listed after it.
        entry = &e;
        break;
      }
  if (!entry)
    return fail(Refusal{"not_in_catalog",
                        "The registry catalog has no build of '" + id + "' for this host (" + target +
                            "). Run `" + registry_catalog_command(config_dir, args.registry) +
                            "` to see what is available."});
  // Versions are compared as plain text, so the requested one must be spelled exactly as in the
  // catalog.
  if (args.version && *args.version != entry->version)
    return fail(Refusal{"version_not_in_catalog",
                        "The registry offers '" + id + "' only at version " + entry->version +
                            " (v1's catalog projection is latest-only); `--version " + *args.version +
                            "` cannot be resolved. Omit `--version` to install " + entry->version + "."});

  // Every object is downloaded against its declared size and the package cap:
  // a catalog that declares more than the cap is refused before any download.
  const std::uint64_t declared[] = {entry->objects.manifest.size, entry->objects.manifest_sig.size,
                                    entry->objects.artifact.size};
  std::uint64_t total = 0;
  bool too_large = false;
  for (const std::uint64_t size : declared) {
    // Compares with the room left instead of adding first, since a sum of huge declared sizes
    // could wrap around. `total` never exceeds the cap, so the subtraction cannot wrap either.
    // With a cap of 100 and sizes 10, 20 and 80, the room left is 100, 90 and 70, and the third
    // size is refused. Once set, the flag stays set.
    too_large = too_large || size > rc::kMaxPackageBytes - total;
    if (!too_large) total += size;
  }
  if (too_large)
    return fail(Refusal{"package_too_large",
                        "The registry declares '" + id + "' " + entry->version + " larger than the " +
                            std::to_string(rc::kMaxPackageBytes) +
                            "-byte limit of a plugin package. Nothing was downloaded."});

  // Held from here to the return, so staging, verification and placement happen under one lock.
  auto lock = plugins::store::lock_store(store_root);
  if (!lock) return std::unexpected<Failure>(lock.error());
  auto staging = plugins::store::create_staging_dir(*lock, store_root, id);
  if (!staging) return std::unexpected<Failure>(staging.error());
  // Declared after `lock` and `staging`, so it is destroyed before them and discards the directory
  // while the lock is still held. Moving it above `lock` would break that. It runs after a
  // successful placement too.
  struct Cleanup {
    const plugins::store::StoreLock& lock;
    fs::path p;
    ~Cleanup() { plugins::store::discard_staging(lock, p); }
  } cleanup{*lock, *staging};

  rc::FetchJob job;
  job.base_url = base;
  job.staging_root = staging->string();
  const auto object = [](const rc::ObjRef& ref, std::string_view name) {
    // After the size check above, the minimum equals the declared size; it restates the package
    // limit for each single request.
    return rc::GetObject{ref.digest, ref.size, std::min(ref.size, rc::kMaxPackageBytes), std::string(name)};
  };
  // The two small files come first, so nothing of the artifact is requested until the signature
  // has been checked. The labels passed to fetch() follow this order.
  job.ops = {object(entry->objects.manifest, plugins::store::kManifestFile),
             object(entry->objects.manifest_sig, plugins::store::kSidecarFile)};
  if (auto r = fetch(job, {"manifest", "manifest_sig"}); !r) return fail_registry(r.error());

  // The same key set is used for this first check and again when the version is placed.
  const auto keys = artifact_key::trusted_artifact_keys();
  auto manifest = plugins::store::verify_signed_manifest(*staging, keys);
  if (!manifest)
    return fail_registry({rc::RegistryError::Kind::ManifestUntrusted, manifest.error().text(), {}});
  // The signed manifest must describe the build the catalog promised, before
  // anything executable is downloaded.
  if (manifest->id != entry->id || manifest->version != entry->version)
    return fail_registry({rc::RegistryError::Kind::ProjectionMismatch,
                          "manifest " + manifest->id + " " + manifest->version + " vs catalog " + entry->id + " " +
                              entry->version,
                          {}});
  // The catalog's digest selects the artifact to download, while the manifest's digest is the
  // signed one, so the two must agree. Both are normalised first, since one may carry the
  // `sha256:` prefix or upper case digits and the other not.
  if (digest_hex(manifest->artifact.sha256) != digest_hex(entry->objects.artifact.digest))
    return fail_registry({rc::RegistryError::Kind::ProjectionMismatch,
                          "manifest " + manifest->id + " sha256:" + digest_hex(manifest->artifact.sha256) +
                              " vs catalog " + entry->id + " " + entry->objects.artifact.digest,
                          {}});

  // Only the operations are replaced; base URL and staging root stay, so the artifact lands beside
  // its manifest. Its file name comes from the verified manifest, not from the catalog.
  job.ops = {object(entry->objects.artifact, manifest->artifact.file)};
  if (auto r = fetch(job, {"artifact"}); !r) return fail_registry(r.error());

  // Placement receives the recall blocks as they stood after this run's refresh, not those of an
  // earlier run.
  auto placed = plugins::store::place_staged_version(*lock, store_root, *staging, keys, refresh.blocks);
  if (!placed)
    return fail_registry({rc::RegistryError::Kind::Store, placed.error().text(), {}});
  return std::move(*placed);
}

}  // namespace

RecallRefresh refresh_recall_state(const fs::path& config_dir, const rc::Catalog& catalog, std::int64_t now,
                                   const std::optional<std::string>& registry) {
  const auto state_file = plugins::store::recall::state_path(config_dir);
  const auto sentinel = plugins::store::recall::sentinel_path(config_dir);
  const auto keys = plugins::store::recall::recall_key_set();
  auto state = plugins::store::recall::load_recall_state(state_file, sentinel, keys, 0);
  // An advisory counts only together with its signature. If either is absent, the state already on
  // disk decides alone.
  if (catalog.recall_advisory && catalog.recall_advisory_sig) {
    auto outcome = plugins::store::recall::verify_advisory(state_file, sentinel, state, *catalog.recall_advisory,
                                           *catalog.recall_advisory_sig, keys, now);
    if (!outcome) {
      // A rejected advisory is logged and does not by itself refuse the install; the verdict
      // depends on the status of `state` below.
      common::log::warn(kLogTarget, "recall advisory refused on catalog refresh: " + outcome.error().text());
    } else if (outcome->accepted) {
      common::log::info(kLogTarget, "recall advisory accepted on catalog refresh",
                        {{"added", static_cast<std::uint64_t>(outcome->added)}});
    }
  }
  RecallRefresh r;
  // Filled in whether or not a refusal follows, so the caller must test `refusal` before going on
  // with the blocks.
  r.blocks = state.blocks;
  if (state.status == plugins::store::recall::RecallStatus::Verified) {
    // An advisory is still good in the second it expires: with expires_at 1000, a `now` of 1000
    // passes and 1001 is refused. A verified state without an advisory counts as stale and is
    // reported with zeros.
    if (!state.advisory || state.advisory->expires_at < now) {
      const std::uint64_t sequence = state.advisory ? state.advisory->sequence : 0;
      const std::int64_t expires = state.advisory ? state.advisory->expires_at : 0;
      r.refusal = {"stale_recall_state",
                   "The recall advisory is stale (sequence " + std::to_string(sequence) + ", expired at " +
                       std::to_string(expires) +
                       ") and could not be refreshed to a current one this run. Refusing this registry install until "
                       "a fresh advisory is fetched. Run `" + registry_catalog_command(config_dir, registry) +
                       "` while online to refresh it, then retry."};
    }
  } else if (state.status == plugins::store::recall::RecallStatus::FailClosed) {
    r.refusal = {"recall_state_unverified",
                 "Recall state existed but is now missing or could not be verified, and the registry served no "
                 "trusted advisory to re-establish it this run. Refusing this registry install (fail-closed). Run `" +
                 registry_catalog_command(config_dir, registry) +
                 "` while online to re-fetch and verify a fresh recall advisory, then retry."};
  }
  // With any status other than the two handled above, `refusal` stays empty and the install may
  // proceed.
  return r;
}

Result run_registry_install(const fs::path& store_root, const fs::path& config_dir, const InstallArgs& args,
                            std::ostream& out, std::ostream& err) {
  auto r = registry_install(store_root, config_dir, args);
  if (!r) {
    // Store errors arrive here only from locking the store or creating the staging directory. A
    // failed placement was already turned into a registry refusal.
    if (const auto* s = std::get_if<plugins::store::StoreError>(&r.error()))
      return report_store_error(*s, args.json, out, err);
    const auto& refusal = std::get<Refusal>(r.error());
    return report_refusal(refusal.cls, refusal.message, args.json, refusal.status, out, err);
  }
  return print_install_outcome(store_root, *r, "registry", args.json, out);
}

Result show_registry(const fs::path& config_dir, const std::optional<std::string>& registry, bool json_output,
                     std::ostream& out, std::ostream& err) {
  // Shares resolve() and fetch_catalog() with the install, so a listing also renews the cached
  // `catalog.json` and fails with the same classes and statuses.
  auto resolution = resolve(config_dir, registry);
  if (!resolution) {
    const auto& f = resolution.error();
    return report_refusal(f.cls, f.message, json_output, f.status, out, err);
  }
  auto fetched = fetch_catalog(config_dir, *resolution->base);
  if (!fetched) {
    const auto f = from_registry_error(fetched.error());
    return report_refusal(f.cls, f.message, json_output, f.status, out, err);
  }
  // For its effect on the recall state only.
  (void)refresh_recall_state(config_dir, fetched->catalog, unix_now());

  // Read once before any output, so all rows reflect the same view of the store.
  const auto installed = plugins::store::inventory(plugins::store::store_root(config_dir), artifact_key::trusted_artifact_keys());
  const auto active_of = [&](std::string_view id) -> std::optional<std::string> {
    for (const auto& p : installed)
      if (p.id == id) return p.active;
    return std::nullopt;
  };
  // The word "custom" appears only in the text view; the JSON output gives null for a registry
  // without a channel name.
  const std::string channel = resolution->channel.value_or("custom");
  if (json_output) {
    json::array plugins;
    for (const auto& e : fetched->catalog.plugins) {
      json::object o{{"id", e.id}, {"target", e.target}, {"version", e.version}};
      // The key is left out when there is no active version, whereas the text view prints "-".
      if (auto a = active_of(e.id)) o["installed"] = *a;
      plugins.push_back(std::move(o));
    }
    json::object doc{{"base", *resolution->base},
                     {"channel", resolution->channel ? json::value(*resolution->channel) : json::value(nullptr)},
                     {"plugins", std::move(plugins)},
                     {"source", rc::source_name(resolution->source)},
                     {"status", "ok"}};
    // The catalog holds the skills as JSON text, so they are parsed again before being embedded.
    // If that strict parse fails, the key is dropped and the rest is still printed.
    if (fetched->catalog.skills) {
      auto skills = common::canonical::from_str_strict(*fetched->catalog.skills);
      if (skills) doc["skills"] = std::move(*skills);
    }
    out << common::canonical::to_canonical_json(doc) << '\n';
  } else {
    out << "Registry: " << *resolution->base << " (" << channel << ")\n";
    const auto row = [&out](std::string_view id, std::string_view available, std::string_view installed_version) {
      std::string line(id);
      // The maximum makes resize() pad but never cut: an id of 5 bytes is filled to 24, one of 30
      // stays whole and pushes its row to the right.
      line.resize(std::max<std::size_t>(line.size(), 24), ' ');
      std::string avail(available);
      avail.resize(std::max<std::size_t>(avail.size(), 12), ' ');
      out << line << ' ' << avail << ' ' << installed_version << '\n';
    };
    row("ID", "AVAILABLE", "INSTALLED");
    // Entries are not filtered by target, so builds for other hosts are listed as well.
    for (const auto& e : fetched->catalog.plugins) row(e.id, e.version, active_of(e.id).value_or("-"));
  }
  // Flushing first brings buffered write errors to light before the stream is tested. errno may be
  // 0 at that point, so EIO stands in to keep the failure from looking like success.
  out.flush();
  if (!out) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return 0;
}

cli::Outcome run_catalog(const CatalogArgs& args, cli::RunEnv& env) {
  return show_registry(env.config_dir(), args.registry, args.json, env.out, env.err);
}

}  // namespace quillmere::host::plugins::store::store_cli
