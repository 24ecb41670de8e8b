// The "Plugin trust anchor" section: which artifact-signing key ids this
// binary trusts, which key id each installed plugin version declares, whether
// each verifies now, and whether the two sets have drifted apart so that every
// plugin would be refused at load.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/file.hpp"
#include "host/command_hint.hpp"
#include "host/artifact_key.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/store.hpp"
#include "common/text.hpp"

namespace quillmere::host::doctor::doctor_runtime {

namespace {

using Kind = TrustAnchorVerdict::Kind;

// Where an operator gets a host that trusts a key id it does not trust yet.
struct InstallHint {
  // Compared for exact equality with a declared kid. A kid without a row here still gets a
  // message, with the general sentence in place of a specific host.
  std::string_view kid;
  // Placed between "Install " and a comma by desync_message, so it has to read as a noun phrase
  // without closing punctuation.
  std::string_view description;
};
constexpr std::array<InstallHint, 3> kInstallHints = {{
    {"dev-artifact-1", "a debug host with QUILLMERE_DEV_ARTIFACT_KEY set (the dev anchor never ships in --release)"},
    {"staging-artifact-1", "a host built with `--features staging-trust`"},
    {"beta-artifact-1", "a host built with `--features beta-trust`"},
}};

// Left-aligns `text` in a field of `width` characters; a longer text is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped,
  // so "é" (C3 A9) counts once. Counting bytes would leave columns with such text too narrow.
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(text);
  // The test also guards the unsigned subtraction: 20 characters in a width of 16 would make width
  // - chars wrap to a huge count.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// Enumerates `dir` to the end; the first failure, opening included.
std::error_code enumerate(const fs::path& dir) {
  std::error_code ec;
  // The error_code overloads report a failure instead of throwing. The loop tests ec first, so an
  // iterator that failed to open or advance is not advanced again.
  fs::directory_iterator it(dir, ec);
  while (!ec && it != fs::directory_iterator()) it.increment(ec);
  return ec;
}

// Each label is ten characters wide, so the message after it starts in the same column whatever
// the verdict.
std::string_view prefix_of(Kind kind) {
  switch (kind) {
    case Kind::no_plugins:
    case Kind::all_verified: return "status:   ";
    case Kind::anchor_desync:
    case Kind::signature_failure: return "WARNING:  ";
    case Kind::store_unreadable: return "UNKNOWN:  ";
  }
  return "UNKNOWN:  ";
}

// Expects a verdict of kind anchor_desync, the one kind for which trust_anchor_verdict fills
// declared_kids. With any other kind the text would claim that the sidecars declare no kid.
std::string desync_message(const TrustAnchorVerdict& v) {
  const std::string declared =
      v.declared_kids.empty() ? "no kid at all (the sidecars declare none)" : "kid " + backticked_kids(v.declared_kids);
  const std::string trusted = v.trusted_kids.empty() ? "this binary trusts NO artifact-signing kid at all"
                                                     : "this binary trusts only " + backticked_kids(v.trusted_kids);
  std::string hint = " Install a host whose trust anchor covers that kid,";
  // The first declared kid that has a row wins. The kids arrive sorted, so with beta-artifact-1
  // and staging-artifact-1 both declared, the beta host is suggested. The pointer stays valid
  // because the table has static storage, and the cast gives both returns of the lambda the same
  // type.
  const auto found = [&] {
    for (const auto& kid : v.declared_kids)
      for (const auto& row : kInstallHints)
        if (row.kid == kid) return &row;
    return static_cast<const InstallHint*>(nullptr);
  }();
  if (found) hint = fmt::format(" Install {},", found->description);
  return fmt::format(
      "TRUST-ANCHOR DESYNC - the installed plugin manifests are signed by {} (declared, unauthenticated) and {}: the "
      "intersection is EMPTY, so every installed plugin is refused at load and its tools silently disappear from the "
      "MCP surface.{} or re-sign the installed plugins with a kid this binary already trusts.",
      declared, trusted, hint);
}

}  // namespace

// These strings become the "verdict" value of the JSON output, so renaming one changes what its
// readers see. A value outside the enumerators reads as unreadable, not as healthy.
std::string_view trust_anchor_verdict_name(Kind kind) {
  switch (kind) {
    case Kind::no_plugins: return "no_plugins";
    case Kind::all_verified: return "all_verified";
    case Kind::anchor_desync: return "anchor_desync";
    case Kind::signature_failure: return "signature_failure";
    case Kind::store_unreadable: return "store_unreadable";
  }
  return "store_unreadable";
}

std::string backticked_kids(const std::vector<std::string>& kids) {
  std::string out;
  for (const auto& kid : kids) {
    // Testing the output instead of an index works because each kid adds at least its two quotes,
    // even when the kid is empty.
    if (!out.empty()) out += ", ";
    out += "`" + kid + "`";
  }
  return out;
}

// Keeps the order of the key set, which is also the order in which the report lists the trusted
// kids.
std::vector<std::string> trusted_kid_names(const artifact_key::TrustedArtifactKeys& keys) {
  std::vector<std::string> out;
  out.reserve(keys.keys.size());
  for (const auto& key : keys.keys) out.push_back(key.key_id);
  return out;
}

// The result is a claim read from the sidecar, not the outcome of a signature check. An unreadable
// file, malformed JSON, a document that is no object and a kid that is missing or no string all
// give nullopt, so callers cannot tell these cases apart.
std::optional<std::string> declared_sidecar_kid(const fs::path& version_dir) {
  const auto text = common::read_whole_file(version_dir / plugins::store::kSidecarFile);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(*text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto* kid = doc.as_object().if_contains("kid");
  if (!kid || !kid->is_string()) return std::nullopt;
  return std::string(kid->as_string());
}

// Yields one entry per version directory. It has no way to report a directory that could not be
// listed, which is why scan_installed_artifacts enumerates the store before calling it.
std::vector<InstalledArtifact> installed_artifacts(const fs::path& config_dir,
                                                   const artifact_key::TrustedArtifactKeys& keys) {
  const fs::path root = plugins::store::store_root(config_dir);
  std::vector<InstalledArtifact> out;
  for (const auto& id : plugins::store::list_plugin_ids(root)) {
    // Version texts are distinct as texts ("1.0.0", "01.0.0"), but the
    // directories of a version are found by its value: each value is walked
    // once so that no directory is counted twice.
    std::vector<plugins::store::VersionTriple> seen;
    for (const auto& version : plugins::store::installed_versions(root, id)) {
      const auto triple = plugins::store::parse_version_triple(version);
      // A version text that does not parse is left out of the report. For a repeated value, the
      // directories appear under whichever text came first.
      if (!triple || std::find(seen.begin(), seen.end(), *triple) != seen.end()) continue;
      seen.push_back(*triple);
      // A version may have several directories, and each is verified on its own. The counts in the
      // verdict are therefore counts of directories, not of plugins.
      for (const auto& dir : plugins::store::list_version_dirs(root, id, version))
        out.push_back(InstalledArtifact{id, version, declared_sidecar_kid(dir),
                                        plugins::store::verify_signed_manifest(dir, keys).has_value()});
    }
  }
  return out;
}

// Checks that the root and then each plugin directory can be read to the end before it collects
// anything. An error here becomes the store_unreadable verdict, while an empty list becomes
// no_plugins.
std::expected<std::vector<InstalledArtifact>, std::string> scan_installed_artifacts(
    const fs::path& config_dir, const artifact_key::TrustedArtifactKeys& keys) {
  const fs::path root = plugins::store::store_root(config_dir);
  std::error_code ec;
  // The status value is dropped because the error code alone separates an absent root from one
  // that could not be looked at.
  static_cast<void>(fs::status(root, ec));
  // Only absence means "no plugins". Any other failure to look at the root
  // (a search permission missing above it, say) is as unchecked as a root
  // that cannot be listed.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<InstalledArtifact>{};
  if (const auto err = enumerate(root))
    return std::unexpected(
        fmt::format("the plugin store root {} exists but could not be enumerated ({})", root.string(), err.message()));
  // One unreadable plugin directory fails the whole scan. A partial list could otherwise end as
  // all_verified with that plugin unchecked.
  for (const auto& id : plugins::store::list_plugin_ids(root)) {
    const fs::path dir = root / id;
    if (const auto err = enumerate(dir))
      return std::unexpected(fmt::format("the installed plugin directory {} could not be enumerated ({})",
                                         dir.string(), err.message()));
  }
  return installed_artifacts(config_dir, keys);
}

// Decides from its arguments alone, without touching the store. For example, three artifacts that
// all fail and declare only untrusted kids give anchor_desync; if one of the three verifies, the
// result is signature_failure with failing = 2.
TrustAnchorVerdict trust_anchor_verdict(std::vector<std::string> trusted_kids,
                                        std::expected<std::vector<InstalledArtifact>, std::string> scan) {
  TrustAnchorVerdict v;
  v.trusted_kids = std::move(trusted_kids);
  if (!scan) {
    // The artifact list stays empty on this path, so a reader has to look at the kind before
    // taking an empty list to mean that nothing is installed.
    v.kind = Kind::store_unreadable;
    v.scan_error = std::move(scan.error());
    return v;
  }
  v.artifacts = std::move(*scan);
  const std::size_t n = v.artifacts.size();
  std::size_t failing = 0;
  std::vector<std::string> declared;
  for (const auto& a : v.artifacts) {
    if (!a.verifies_now) ++failing;
    if (a.declared_kid) declared.push_back(*a.declared_kid);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first. It also gives
  // the message and the install hint a fixed order.
  std::sort(declared.begin(), declared.end());
  declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
  // A single declared kid that is trusted rules out a desync. With no declared kid at all this is
  // false, so a store where every artifact fails and none names a kid counts as a desync.
  const bool trusted_hit = std::any_of(declared.begin(), declared.end(), [&](const std::string& kid) {
    return std::find(v.trusted_kids.begin(), v.trusted_kids.end(), kid) != v.trusted_kids.end();
  });
  // The empty store has to be tested first: with n = 0, failing is 0 as well, and the next branch
  // would report all_verified.
  if (n == 0) {
    v.kind = Kind::no_plugins;
  } else if (failing == 0) {
    v.kind = Kind::all_verified;
  } else if (failing == n && !trusted_hit) {
    v.kind = Kind::anchor_desync;
    v.declared_kids = std::move(declared);
  } else {
    v.kind = Kind::signature_failure;
    v.failing = failing;
  }
  return v;
}

// Both output forms use this text, so they cannot disagree on the explanation. Each kind reads
// just the fields that trust_anchor_verdict fills for it.
std::string trust_anchor_message(const TrustAnchorVerdict& v) {
  switch (v.kind) {
    case Kind::no_plugins: return "no plugins installed - nothing to verify";
    case Kind::all_verified:
      return fmt::format("OK - {} installed artifact(s) verify under this binary's trust anchor(s)",
                         v.artifacts.size());
    case Kind::signature_failure:
      return fmt::format(
          "{} installed artifact(s) do not verify, but this binary DOES trust the kid their sidecars declare - so the "
          "anchors are not the problem. Re-install the affected plugin(s) (`{}`); a manifest whose bytes were edited "
          "after signing, a revoked kid, or a missing `{}` all land here.",
          v.failing, quillmere::host::program_command("plugin install <path>"), plugins::store::kSidecarFile);
    case Kind::store_unreadable:
      return fmt::format(
          "could not check what signed the installed plugins: {}. A store that cannot be enumerated reads as an EMPTY "
          "store, which is the very symptom this section diagnoses (every tool gone), so it is reported as unchecked "
          "rather than as a clean machine. Check the ownership and permissions of that directory, and that the volume "
          "holding it is mounted.",
          v.scan_error);
    case Kind::anchor_desync: return desync_message(v);
  }
  return {};
}

WriteResult render_trust_anchor(const TrustAnchorVerdict& v, bool json, std::ostream& out) {
  const std::string message = trust_anchor_message(v);
  if (json) {
    boost::json::array artifacts;
    for (const auto& a : v.artifacts) {
      boost::json::object o;
      // A missing kid is written as null, so the member is present for every artifact.
      o["declared_kid"] = a.declared_kid ? boost::json::value(*a.declared_kid) : boost::json::value(nullptr);
      // Constant because the kid comes from parsing the sidecar; even for an artifact that
      // verifies, this field repeats the declaration.
      o["declared_kid_is_unauthenticated"] = true;
      o["id"] = a.id;
      o["verifies_now"] = a.verifies_now;
      o["version"] = a.version;
      artifacts.push_back(std::move(o));
    }
    boost::json::array trusted;
    for (const auto& kid : v.trusted_kids) trusted.push_back(boost::json::value(kid));
    boost::json::object doc;
    doc["artifacts"] = std::move(artifacts);
    boost::json::array not_loadable;
    for (const auto& [id, why] : v.not_loadable) not_loadable.push_back(boost::json::object{{"id", id}, {"reason", why}});
    // Needs both a good verdict and no refused plugin, so "verdict" can be all_verified while
    // "healthy" is false.
    doc["healthy"] = (v.kind == Kind::no_plugins || v.kind == Kind::all_verified) && v.not_loadable.empty();
    doc["not_loadable"] = std::move(not_loadable);
    doc["message"] = message;
    doc["section"] = "trust_anchor";
    doc["trusted_kids"] = std::move(trusted);
    // Lets a reader tell a store that could not be checked from one that was checked and failed,
    // as "healthy" is false for both.
    doc["unknown"] = v.kind == Kind::store_unreadable;
    doc["verdict"] = trust_anchor_verdict_name(v.kind);
    write_json_line(out, doc);
    return finish_section(out);
  }
  write_title(out, "Plugin trust anchor");
  out << "this binary accepts: "
      << (v.trusted_kids.empty() ? std::string("(no artifact-signing kid)") : backticked_kids(v.trusted_kids)) << "\n";
  // The widths are minimums: a longer id, version or kid is printed whole and shifts the rest of
  // its row.
  for (const auto& a : v.artifacts)
    out << "  " << pad(a.id, 16) << " " << pad(a.version, 10) << " signed by (declared) "
        << pad(a.declared_kid.value_or("(none)"), 18) << " verifies now: " << (a.verifies_now ? "true" : "false")
        << "\n";
  out << prefix_of(v.kind) << " " << message << "\n";
  // Follows any verdict, a good one included. The fixed label is eleven characters wide, matching
  // the ten of prefix_of plus the space after it.
  for (const auto& [id, why] : v.not_loadable)
    out << "WARNING:   plugin '" << id << "' is enabled but will not run: " << why << ".\n";
  return finish_section(out);
}

WriteResult trust_anchor_section(const fs::path& config_dir, bool json, std::ostream& out) {
  // One key set serves the names, the scan and the load check, so the listed kids are those the
  // signatures were checked against.
  const auto keys = artifact_key::trusted_artifact_keys();
  auto verdict = trust_anchor_verdict(trusted_kid_names(keys), scan_installed_artifacts(config_dir, keys));
  // An unreadable store already has the verdict unknown, so the load check is skipped for it.
  if (verdict.kind != Kind::store_unreadable) {
    const fs::path root = plugins::store::store_root(config_dir);
    const auto recall = plugins::store::recall::load_config_recall_state(config_dir);
    // Disabled plugins are left out because the report line says that the plugin is enabled. The
    // advice is escaped here, before either output form, so the JSON carries the escaped text too.
    for (const auto& [id, note] : plugins::store::load_refusals(root, keys, recall.blocks))
      if (!note.disabled) verdict.not_loadable.emplace_back(id, common::escape_for_terminal(note.advice));
  }
  return render_trust_anchor(verdict, json, out);
}

}  // namespace quillmere::host::doctor::doctor_runtime
