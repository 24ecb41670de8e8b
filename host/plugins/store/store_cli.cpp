/*
 * Turns a `plugin` command line into changes to the plugin store and a report about them. `define`
 * binds the options to a `PluginArgs` and lets parser callbacks record which verb was chosen.
 * `run` then sends that struct on: `action` and `config test` become coroutines, the other
 * `config` verbs go to `run_config`, and store verbs go through `run_plugin_command`, which first
 * sweeps up leftovers. A refusal by the store is printed and becomes an exit status, so the error
 * side of a `Result` is left for failed writes and other I/O errors. The store helpers find the
 * config directory as the parent of the store root.
 */
#include "host/plugins/store/store_cli.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/approval/cli/approval_decide.hpp"
#include "host/cli_async.hpp"
#include "host/cli_report.hpp"
#include "host/command_hint.hpp"
#include "host/plugins/loader/plugin_action.hpp"
#include "host/plugins/config/plugin_config_test.hpp"

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <ostream>

#include "common/canonical.hpp"
#include "host/approval/given_for.hpp"
#include "host/artifact_key.hpp"
#include "host/plugins/store/recall.hpp"
#include "replica/store.hpp"

namespace quillmere::host::plugins::store::store_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using plugins::store::StoreError;

namespace {

// The parent app owns the new subcommand, so the returned pointer stays valid as long as the
// parent lives and must not be deleted. The help text is copied into a string because the parser
// keeps it longer than the view is promised to last.
CLI::App* add_sub(CLI::App& parent, const char* name, std::string_view help) {
  CLI::App* sub = parent.add_subcommand(name, std::string(help));
  sub->set_help_flag("-h,--help", "Print help");
  return sub;
}

// The parser keeps a reference to `flag` and writes it during the parse, so the flag must outlive
// the app. A local variable of the defining function would be gone by then.
void add_json(CLI::App* sub, bool& flag) { sub->add_flag("--json", flag, std::string(cli::kJsonHelp)); }

// A failed write to either stream is the runner's error.
Result written(std::ostream& s, int status) {
  // Flushing first matters: text still in the buffer can fail only when it is pushed out. A
  // stream's failure state sticks, so this one check also catches an earlier `<<` that failed.
  s.flush();
  // Streams do not promise to set `errno`. When it is 0 the error becomes EIO, so a failed write
  // is never reported with the code for success.
  if (!s) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return status;
}

// For successful results, hence the fixed status 0. Refusals in JSON go through `report_refusal`,
// which brings its own status.
Result print_json(std::ostream& out, const json::object& doc) {
  out << common::canonical::to_canonical_json(doc) << '\n';
  return written(out, 0);
}

// The status is handed through unchanged, so one helper serves successes (0) and refusals (1 or
// 2). If the write itself fails, the caller gets the I/O error and the status is lost.
Result print_line(std::ostream& s, std::string_view line, int status = 0) {
  s << line << '\n';
  return written(s, status);
}

// The recall state lies beside the store, in the directory above it. `store_root` must therefore
// be a direct child of the config directory and carry no trailing slash: the parent of
// `cfg/store/` is `cfg/store`, not `cfg`.
std::vector<plugins::store::recall::RecallBlock> recall_blocks(const fs::path& store_root) {
  return plugins::store::recall::load_config_recall_state(store_root.parent_path()).blocks;
}

// Text longer than `width` is kept whole and pushes the later columns right, so an id is never
// cut. Width is counted in bytes: `psa` at width 16 gets 13 spaces, while a name with multi-byte
// characters gets fewer than its looks suggest.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Keeps the key in the document with a null when there is no value, so readers can rely on its
// presence. Optional notes such as `not_loaded` work the other way and are left out altogether.
json::value text_or_null(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

constexpr std::string_view kPickedUpLater = cli::kPickedUpAtNextStart;

}  // namespace

// ---- the command tree ----------------------------------------------------------------------

namespace {

constexpr std::string_view kReadProfileHelp =
    "The routing/composition profile to read. Absent ⇒ the `default_profile` is resolved (interactive read)";

// The options write straight into `c` while the parser runs, after this function has returned, so
// `c` must outlive `cmd`. The callback of the chosen subcommand sets `c.verb`, which tells the
// runner which member of `c` was filled.
void define_config(CLI::App& cmd, ConfigArgs& c) {
  using Verb = ConfigArgs::Verb;
  auto* set = add_sub(cmd, "set",
                      "Store a plugin's config/credentials in the OS keychain, read from `--from-file <path>` (a "
                      "gitignored JSON file) or, with no flag, from stdin. The input is a JSON object of `{ "
                      "\"<config_key>\": \"<value>\" }`. Serving processes read the configuration once, at their "
                      "start: running servers pick a change up at their next start (`--json`: `\"applies\"`)");
  set->add_option("id", c.set.id, "The plugin id, e.g. `psa`")->required()->option_text("ID");
  // `allow_extra_args(false)` makes one `--profile` take one value. Without it a repeatable option
  // would go on collecting words: in `set --profile a psa` the id `psa` would be taken as a second
  // profile and the required ID would be missing. The option is not marked required, so the parser
  // itself accepts a line without it.
  set->add_option("--profile", c.set.profile,
                  "The routing/composition profile(s) to write into: an existing profile that can be served (not a "
                  "template). REQUIRED for a write — at least one; no "
                  "`default_profile` is consulted (a hidden-default write is the classic wrong-profile foot-gun). "
                  "Repeatable (`--profile a --profile b`) writes the SAME credential to several profiles with "
                  "per-target partial success; each target succeeds/fails independently. Interactive (TTY) entry is "
                  "single-target; multi-target requires `--from-file`")
      ->option_text("PROFILE")
      ->allow_extra_args(false);
  set->add_option("--from-file", c.set.from_file,
                  "Read the JSON creds object from this file (gitignored) instead of stdin. NEVER pass credentials as "
                  "argv — they leak to `ps` and shell history")
      ->option_text("FROM_FILE");
  set->add_flag("--force", c.set.force,
                "Overwrite an existing keychain entry with a **whole-object** replacement. Without `--force` or "
                "`--merge`, `set` REFUSES when a config already exists (valid or malformed) — so a stray `set` cannot "
                "silently clobber live credentials. Nothing is read/printed but key NAMES");
  // The parser does not make `--force` and `--merge` exclude each other, so both can arrive set
  // and the runner has to settle what the pair means.
  set->add_flag("--merge", c.set.merge,
                "Patch-merge: load the existing config (if any), overlay the keys from the incoming JSON, write the "
                "result. Untouched keys (including secrets the UI never re-displays) are preserved. Implies permission "
                "to update an existing entry without a full re-type. Compatible with `--force` (same merge)");
  add_json(set, c.set.json);
  set->add_flag("--no-input", c.set.no_input,
                "Force the raw stdin/`--from-file` path even when both stdin and stdout are terminals (interactive "
                "mode engages only when stdin AND stdout are TTYs AND this flag is absent)");
  set->callback([&c] { c.verb = Verb::Set; });

  // `get`, `test` and `schema` all fill `c.get`, so the verb alone tells them apart. The callback
  // copies `verb` because the parameter is gone when the parser calls it, while `c` refers to the
  // caller's struct and lives on.
  const auto id_profile_json = [&c](CLI::App* sub, Verb verb, std::string_view id_help, std::string_view profile_help) {
    sub->add_option("id", c.get.id, std::string(id_help))->required()->option_text("ID");
    sub->add_option("--profile", c.get.profile, std::string(profile_help))->option_text("PROFILE");
    add_json(sub, c.get.json);
    sub->callback([&c, verb] { c.verb = verb; });
  };
  id_profile_json(add_sub(cmd, "get",
                          "Show whether a plugin is configured and which config KEYS are set — never their values (a "
                          "list setting shows the secrets inside it as `(set)` or `(unset)`) — and whether the host "
                          "withholds the configuration from the plugin"),
                  Verb::Get, "The plugin id", kReadProfileHelp);

  auto* list = add_sub(
      cmd, "list",
      "Batch credential-posture view over EVERY installed plugin, from ONE consolidated keychain read. For each "
      "plugin: `config_eligible`, a `posture` (`configured` / `presence_only` / `malformed` / `not_configured`) and, "
      "for configured eligible plugins ONLY, the config KEY names (never values, never an ineligible plugin's names — "
      "those surface only on an explicit per-plugin `get`). This is the batch view the desktop app's credentials "
      "screen needs; no value is shown anywhere");
  cli::define_profile_json_args(*list, c.list, kReadProfileHelp);
  list->callback([&c] { c.verb = Verb::List; });

  // Uses the same argument shape as `get`; `run` hands `c.get` to the connection test when the
  // verb is `Test`. A field added for one of the verbs sharing it shows up in the others too.
  id_profile_json(add_sub(cmd, "test",
                          "Live-test the stored credentials: spawn the plugin, deliver its resolved config, and "
                          "dispatch ONE bounded, side-effect-free connection probe (`validate_config`) — the "
                          "connection test the desktop app's credentials form needs"),
                  Verb::Test, "The plugin id, e.g. `psa`",
                  "The routing/composition profile whose scoped credentials to test. Absent ⇒ the `default_profile` "
                  "is resolved (interactive read). No profile/default ⇒ refuse");
  id_profile_json(
      add_sub(cmd, "schema",
              "Show the installed plugin's manifest `config_schema` as JSON — the exact field list (key, description, "
              "secret, required, default) the interactive `config set` prompt already walks. Read-only, no keychain "
              "access: this is signed manifest data, not a credential. It is the graphical counterpart of the "
              "terminal prompt: the desktop app renders a generated configuration form from it instead of one built "
              "by hand for each plugin. A `secret: true` field's declared default VALUE is never included — only "
              "`has_default`"),
      Verb::Schema, "The plugin id", kReadProfileHelp);

  auto* import = add_sub(
      cmd, "import",
      "Bulk-provision every domain plugin's credentials from a dotenv file (default `~/.config/quillmere/.env`) into "
      "the OS keychain — the legacy `CW_*` names AND the v2 `QUILLMERE_<PLUGIN>_<KEY>` convention are mapped to each "
      "plugin's manifest config keys and written through the SAME keychain path as `config set`. Credential VALUES "
      "are never echoed, logged, or committed; only key NAMES / counts are reported. Already-configured plugins are "
      "skipped unless `--force`; `--dry-run` maps and reports without touching the keychain. Every line that gives "
      "no value (no `=`, a quote never closed, a key a later line sets again) is named by its number");
  import
      ->add_option("--profile", c.import_.profile,
                   "The routing/composition profile(s) to import into. REQUIRED — at least one; no default is "
                   "consulted for a credential write. Repeatable (`--profile a --profile b`) to import the SAME env "
                   "file into several profiles with per-target partial success; each target succeeds/fails "
                   "independently")
      ->option_text("PROFILE")
      ->allow_extra_args(false);
  import->add_option("--from-file", c.import_.from_file,
                     "Read from this dotenv file instead of the default `~/.config/quillmere/.env`")
      ->option_text("FROM_FILE");
  import->add_flag("--force", c.import_.force,
                   "Overwrite plugins that are ALREADY configured. Without this flag an already-configured plugin is "
                   "left untouched (reported, never clobbered)");
  import->add_flag("--dry-run", c.import_.dry_run,
                   "Map and report what WOULD be imported without touching the keychain");
  add_json(import, c.import_.json);
  import->callback([&c] { c.verb = Verb::Import; });

  // `export` is a C++ keyword, so neither this variable nor the member `export_` can bear the
  // plain name.
  auto* exp = add_sub(
      cmd, "export",
      "EXTRACT every domain plugin's stored credentials back OUT of the OS keychain into a dotenv file (v2's own "
      "`QUILLMERE_<PLUGIN>_<KEY>` names; `config import` of the result restores every key the installed plugin's "
      "manifest declares, matched without regard to case, and the export names every key that will not come back "
      "as stored) — the counterpart "
      "of `import` for moving/backing-up creds without re-typing. This writes PLAINTEXT secrets to disk, so it "
      "REQUIRES `--confirm`, writes a private file (mode `0600` on Unix; an owner-only NTFS DACL on Windows, applied "
      "before any secret is written — a failure to apply it refuses the export), default under the gitignored "
      "`.secrets/`, and refuses to overwrite without `--force`. Credential VALUES go ONLY to the file — the report "
      "prints key NAMES/counts and a delete-after-use warning, never a value.");
  exp->add_option("--profile", c.export_.profile,
                  "The routing/composition profile to export from. REQUIRED — no default is consulted (this reads "
                  "every plugin's plaintext secrets for this profile)")
      ->option_text("PROFILE");
  exp->add_option("--out", c.export_.out,
                  "Write to this dotenv file instead of the default "
                  "`<config_dir>/.secrets/quillmere-credentials.env`")
      ->option_text("OUT");
  // A plain flag to the parser: a line without it still parses, and the runner receives `confirm`
  // as false.
  exp->add_flag("--confirm", c.export_.confirm,
                "Required acknowledgement: this verb writes PLAINTEXT credentials to disk. Without it the command "
                "refuses and teaches (house dangerous-flag style)");
  exp->add_flag("--force", c.export_.force, "Overwrite the destination if it already exists (default: refuse)");
  add_json(exp, c.export_.json);
  exp->callback([&c] { c.verb = Verb::Export; });

  auto* reap = add_sub(cmd, "reap-legacy",
                       "Delete, without ever reading them, the per-plugin credential items without a profile suffix "
                       "that an install from before per-profile credentials left behind. Requires `--yes`; the "
                       "deletion closes the pre-upgrade export/downgrade recovery window. Reports per-name `deleted / "
                       "absent / failed` + an `unknowable` residual note; NEVER a value");
  reap->add_flag("--yes", c.reap.yes, "Confirm the destructive reap without an interactive prompt");
  add_json(reap, c.reap.json);
  reap->callback([&c] { c.verb = Verb::ReapLegacy; });
}

}  // namespace

// `a` must outlive `cmd`, since options and callbacks hold references into it. A callback runs for
// the subcommand that was actually given, so `a.kind` names the one member that holds this call's
// arguments; the others keep their defaults.
void define(CLI::App& cmd, PluginArgs& a) {
  using Kind = PluginCommand::Kind;

  auto* install = add_sub(cmd, "install",
                          "Verify and install a plugin from an unpacked artifact directory into the immutable store "
                          "(signature + sha256 checked before it is admitted)");
  install->footer(
      "Two forms end in the same verify-then-place step of the store: by default DIR is an unpacked artifact "
      "directory holding manifest.json, manifest.json.sig and the executable (sideload); with --from-registry the "
      "positional is a plugin id that the fetch helper `quillmere-fetch` downloads and the host verifies again byte "
      "for byte.");
  // The positional is a directory or a plugin id depending on `--from-registry`, and the two may
  // come in either order on the line. No directory check can be attached here, because it would
  // refuse an id such as `psa`.
  install
      ->add_option("dir", a.install.dir,
                   "The unpacked artifact directory (sideload), OR — with `--from-registry` — the plugin id to fetch "
                   "from the registry")
      ->required()
      ->option_text("DIR");
  add_json(install, a.install.json);
  install->add_flag("--from-registry", a.install.from_registry,
                    "Fetch the plugin from the registry instead of a local directory; the positional is then a "
                    "plugin id");
  // Accepted without `--from-registry` as well; `run_install` then goes on with the sideload and,
  // in text mode, says that the option was ignored.
  install
      ->add_option("--version", a.install.version,
                   "(Registry form) pin a specific version. v1's catalog projection is latest-only, so a `--version` "
                   "that does not match the promoted version is refused with a teaching error (older-version "
                   "resolution is post-v1 catalog data)")
      ->option_text("VERSION");
  install
      ->add_option("--registry", a.install.registry,
                   "(Registry form) registry base URL; falls back to `QUILLMERE_REGISTRY_BASE`")
      ->option_text("REGISTRY");
  install->callback([&a] { a.kind = Kind::Install; });

  auto* list = add_sub(cmd, "list", "List the installed plugins with their active version and test status");
  add_json(list, a.list.json);
  list->callback([&a] { a.kind = Kind::List; });

  // `enable` and `disable` share one argument shape and differ in the variant.
  const auto id_shape = [&a](CLI::App* sub, Kind kind) {
    // The options bind to `*shape` and are written after this lambda has returned, so the
    // arguments live on the heap and the callback's copy of the pointer keeps them alive. `enable`
    // and `disable` have separate shapes; the one chosen is copied into `a.id`. For `disable psa`
    // that leaves `kind` as `Disable` and the id `psa`.
    auto shape = std::make_shared<IdArgs>();
    cli::define_id_args(*sub, *shape, "The plugin id");
    sub->callback([&a, shape, kind] {
      a.kind = kind;
      a.id = *shape;
    });
  };
  id_shape(add_sub(cmd, "enable", "Enable an installed plugin so it loads again"), Kind::Enable);
  id_shape(add_sub(cmd, "disable", "Disable an installed plugin so it does not load (kept installed)"), Kind::Disable);

  auto* rollback = add_sub(cmd, "rollback",
                           "Roll the active version back to an installed older version (the explicit, journaled "
                           "anti-downgrade exception)");
  rollback->add_option("id", a.rollback.id, "The plugin id")->required()->option_text("ID");
  rollback->add_option("version", a.rollback.version, "The installed version to activate (must already be in the store)")
      ->required()
      ->option_text("VERSION");
  add_json(rollback, a.rollback.json);
  rollback->callback([&a] { a.kind = Kind::Rollback; });

  auto* remove = add_sub(cmd, "remove", "Remove one version (`--version`) or the whole plugin from the store");
  remove->add_option("id", a.remove.id, "The plugin id")->required()->option_text("ID");
  remove->add_option("--version", a.remove.version, "Remove only this version; omit to remove the whole plugin")
      ->option_text("VERSION");
  add_json(remove, a.remove.json);
  remove->callback([&a] { a.kind = Kind::Remove; });

  auto* config = add_sub(cmd, "config",
                         "Manage a plugin's vendor config/credentials in the OS keychain (`config set|get`). "
                         "Credentials are read from a file/stdin — never argv");
  // Called bare, `plugin config` shows its help on standard error (status 2).
  config->require_subcommand(1);
  define_config(*config, a.config);
  // For `plugin config get` this callback and the nested one both run. This one sets `a.kind`, the
  // nested one sets `a.config.verb`; as they write different fields, their order does not matter.
  config->callback([&a] { a.kind = Kind::Config; });

  auto* action = add_sub(
      cmd, "action",
      "Invoke a single **READ** action on a plugin and print its JSON result — the narrow, allowlisted surface the "
      "app uses to drive curated plugin READs (dashboard member card, PSA member picker) that have no other CLI path. "
      "READ-ONLY BY DESIGN: WRITE/INTENSE/FORBIDDEN actions cross the user's approval broker and are refused here "
      "before any spawn; this is never a general MCP-over-CLI hatch");
  action->add_option("id", a.action.id, "The plugin id, e.g. `psa`")->required()->option_text("ID");
  action->add_option("action", a.action.action, "The READ action (tool) name to invoke, e.g. `team_member_query`")
      ->required()
      ->option_text("ACTION");
  // Stored as raw text. Nothing in the parser checks that it is a JSON object; the string travels
  // in the `ActionRequest` to the action runner.
  action
      ->add_option("--args-json", a.action.args_json,
                   "A JSON **object** of tool arguments (default `{}`). Because only READ actions are invokable, these "
                   "arguments can never cause a side effect; the value is still validated to parse as a JSON object "
                   "(READ args are filters/ids, not credentials — a secret never belongs on argv)")
      ->option_text("JSON");
  action
      ->add_option("--profile", a.action.profile,
                   "The routing/composition profile whose scoped credentials to use. An interactive read verb: absent "
                   "⇒ the `default_profile` is resolved. No profile/default ⇒ refuse")
      ->option_text("PROFILE");
  add_json(action, a.action.json);
  action->callback([&a] { a.kind = Kind::Action; });
}

// The options sit on `cmd` itself, with no subcommand and no callback, so whoever defines `cmd`
// must decide what runs after the parse.
void define_catalog(CLI::App& cmd, CatalogArgs& a) {
  cmd.add_option("--registry", a.registry, "Registry base URL; falls back to `QUILLMERE_REGISTRY_BASE`")
      ->option_text("REGISTRY");
  add_json(&cmd, a.json);
}

// ---- refusals ---------------------------------------------------------------------------------

std::string refusal_text(const StoreError& e) {
  using Kind = StoreError::Kind;
  // Each case reads the fields that belong to its kind, for example both ABI numbers for
  // `AbiMismatch` or `required` and `host` for `HostTooOld`, so the code that makes a `StoreError`
  // must fill them. There is no default label: a kind without a case drops out of the switch to
  // the plain text at the end.
  switch (e.kind) {
    case Kind::VerificationFailed:
      return "Refused: the plugin's signed manifest did not verify against a trusted artifact key (" + e.manifest.text() +
             "). Only QLM-signed plugins can be installed. Nothing was admitted to the store.";
    case Kind::AbiMismatch:
      return "Refused: this plugin targets ABI " + std::to_string(e.plugin_abi) + ", but this host speaks ABI " +
             std::to_string(e.host_abi) + ". Install a build of the plugin matching your host version.";
    case Kind::HostTooOld:
      return "Refused: this plugin needs host >= " + e.required + ", but this host is " + e.host +
             ". Update Quillmere, then install the plugin.";
    case Kind::BadArtifact: return "Refused: the plugin artifact is invalid (" + e.reason + "). The package is malformed.";
    case Kind::HashMismatch:
      return "Refused: the executable's SHA-256 does not match its signed manifest — the package is corrupt or "
             "tampered. Nothing was admitted to the store.";
    case Kind::Recalled:
      return "Refused: '" + e.plugin_id + "' version " + e.version + " has been recalled (" + e.reason +
             "). Install a fixed version.";
    case Kind::NotInstalled:
      // The suggested command comes from `program_command` instead of a fixed program name, so the
      // advice is built in one place for the whole host.
      return "No plugin '" + e.plugin_id + "' is installed. Run `" + quillmere::host::program_command("plugin list") +
             "` to see what is.";
    case Kind::VersionNotInstalled:
      return "Plugin '" + e.plugin_id + "' has no installed version " + e.version +
             ". `" + quillmere::host::program_command("plugin list") + "` shows the installed versions.";
    case Kind::BadVersion: return "'" + e.version + "' is not a valid x.y.z version.";
    case Kind::Io: return "Could not complete the store operation: " + e.io.text() + ".";
    case Kind::ToolNameClash: return "Refused: " + e.reason;
  }
  // Reached by a kind that has no case above. A new kind still gives the user some text, though
  // without advice on what to do next.
  return e.text();
}

// A malformed version counts as a usage mistake and exits with 2, the status a call without a
// subcommand gets. Other refusals, such as `NotInstalled` or `HashMismatch`, exit with 1.
int refusal_status(const StoreError& e) { return e.kind == StoreError::Kind::BadVersion ? 2 : 1; }

Result report_refusal(std::string_view error_class, std::string_view message, bool json, int status,
                      std::ostream& out, std::ostream& err) {
  // JSON refusals go to `out`, where successful documents go too, so a program reads one stream
  // and looks at `status`. Text refusals go to `err`. The exit status is the same in both forms.
  if (json) {
    json::object doc;
    doc["error"] = error_class;
    doc["message"] = message;
    doc["status"] = "error";
    out << common::canonical::to_canonical_json(doc) << '\n';
    return written(out, status);
  }
  return print_line(err, message, status);
}

Result report_store_error(const StoreError& error, bool json, std::ostream& out, std::ostream& err) {
  // The returned `Result` holds a value even though the command was refused: it means that the
  // refusal was reported. Callers must return it at once, since testing it for an error would miss
  // the refusal.
  return report_refusal(error.class_name(), refusal_text(error), json, refusal_status(error), out, err);
}

// ---- list ----------------------------------------------------------------------------------------

std::expected<void, IoError> list_plugins(const fs::path& store_root, bool json, std::ostream& out) {
  const auto plugins = plugins::store::inventory(store_root, artifact_key::trusted_artifact_keys());
  // An enabled plugin the host will not load, with what to run about it.
  std::vector<std::optional<std::string>> not_loaded;
  // Yields a map from plugin id to the reason a plugin will not load. Asking once for the whole
  // store spares the loop below a separate check for each plugin.
  const auto refusals =
      plugins::store::load_refusals(store_root, artifact_key::trusted_artifact_keys(), recall_blocks(store_root));
  for (const auto& p : plugins) {
    const auto note = refusals.find(p.id);
    // Pushes one entry per plugin, so `not_loaded[k]` belongs to `plugins[k]` and neither list may
    // be sorted or filtered afterwards. A disabled plugin gets no note even if it would be
    // refused, because it is not meant to load anyway.
    not_loaded.push_back(p.enabled && note != refusals.end() ? std::optional(note->second.advice) : std::nullopt);
  }
  // Gives no value in two cases: no version is active, or the active one is not among the listed
  // versions. JSON shows that as null and the table as `unknown`.
  const auto active_status = [](const plugins::store::PluginInventory& p) -> std::optional<std::string> {
    if (!p.active) return std::nullopt;
    for (const auto& v : p.versions)
      if (v.version == *p.active) return v.test_status;
    return std::nullopt;
  };
  // JSON is tested before the empty store, so a program gets a document with an empty `plugins`
  // array and never the sentence meant for people.
  if (json) {
    json::array list;
    for (std::size_t k = 0; k < plugins.size(); ++k) {
      const auto& p = plugins[k];
      json::array versions;
      for (const auto& v : p.versions)
        versions.push_back(json::object{{"sha256_prefix", v.sha256_prefix},
                                        {"test_status", v.test_status},
                                        {"verified", v.verified},
                                        {"version", v.version}});
      json::object entry{{"active_version", text_or_null(p.active)},
                         {"enabled", p.enabled},
                         {"floor", text_or_null(p.floor)},
                         {"id", p.id},
                         {"installed_versions", std::move(versions)},
                         {"rolled_back", p.rolled_back},
                         {"test_status", text_or_null(active_status(p))}};
      // The key exists only when there is advice, so its presence alone tells a reader that an
      // enabled plugin will not load.
      if (not_loaded[k]) entry["not_loaded"] = *not_loaded[k];
      list.push_back(std::move(entry));
    }
    out << common::canonical::to_canonical_json(json::object{{"plugins", std::move(list)}}) << '\n';
  } else if (plugins.empty()) {
    out << kNoPlugins << '\n';
  } else {
    const auto row = [&out](std::string_view id, std::string_view active, std::string_view state,
                            std::string_view test) {
      out << padded(id, 16) << ' ' << padded(active, 12) << ' ' << padded(state, 9) << ' ' << test << '\n';
    };
    row("ID", "ACTIVE", "STATE", "TEST");
    for (std::size_t k = 0; k < plugins.size(); ++k) {
      const auto& p = plugins[k];
      // The marks fit the state column of 9: `disabled*` and `enabled*!` are both exactly 9 long.
      // `disabled*!` cannot occur, since a disabled plugin has no `not_loaded` note. A longer
      // state or a third mark would need a wider column.
      std::string state = p.enabled ? "enabled" : "disabled";
      if (p.rolled_back) state += '*';
      if (not_loaded[k]) state += '!';
      row(p.id, p.active.value_or("-"), state, active_status(p).value_or("unknown"));
    }
    // The legend for `*` is printed under every table, with or without a marked row. The lines for
    // `!` appear per plugin, because each carries its own advice.
    out << "\n* = active version rolled back below the installed floor (explicit).\n";
    for (std::size_t k = 0; k < plugins.size(); ++k)
      if (not_loaded[k]) out << "! = '" << plugins[k].id << "' is not loaded: " << *not_loaded[k] << ".\n";
  }
  // The same check as in `written`, repeated because this function has no status to return.
  // Standing after both output forms, it covers every row written above.
  out.flush();
  if (!out) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return {};
}

// ---- store verbs -----------------------------------------------------------------------------------

Result run_install(const fs::path& store_root, const fs::path& config_dir, bool is_system_account,
                   const InstallArgs& args, std::ostream& out, std::ostream& err) {
  (void)is_system_account;  // never the Windows SYSTEM account on this platform
  if (args.from_registry) return run_registry_install(store_root, config_dir, args, out, err);
  // These options have no effect on a sideload, so the user is told on `err` and the install goes
  // on. With `--json` the note is left out.
  if ((args.version || args.registry) && !args.json) {
    err << kSideloadOptionsIgnored << '\n';
    // If the note cannot be written, the command ends here, before anything in the store has
    // changed.
    if (auto w = written(err, 0); !w) return w;
  }
  const auto keys = artifact_key::trusted_artifact_keys();
  // The trusted keys and the recall blocks are read afresh for this install, so a recall recorded
  // since an earlier install is taken into account.
  auto r = plugins::store::install_from_dir(store_root, args.dir, keys, recall_blocks(store_root));
  if (!r) return report_store_error(r.error(), args.json, out, err);
  return print_install_outcome(store_root, *r, "sideload", args.json, out);
}

std::optional<std::string> not_loaded_advice(const fs::path& store_root, std::string_view plugin_id) {
  // This check must stay first: the next line joins the id to the store path, and an id with path
  // parts in it could lead out of the store.
  if (!plugins::store::is_valid_plugin_id(plugin_id)) return std::nullopt;
  // A disabled plugin is not expected to load, so it gets no advice. No value from this function
  // can therefore mean an invalid id, a disabled plugin or one that loads; callers can conclude no
  // more than that there is nothing to add.
  if (!plugins::store::load_plugin_state(store_root / plugin_id).enabled) return std::nullopt;
  auto note = plugins::store::load_refusal(store_root, plugin_id, artifact_key::trusted_artifact_keys(),
                                           recall_blocks(store_root));
  if (!note) return std::nullopt;
  return note->advice;
}

namespace {

// The standing approvals of `plugin_id`'s tools that the store as it is now
// leaves behind (the tool's class rose or its plan requirement was dropped):
// they no longer approve it, and the operator is told which.
std::vector<approval::StaleApproval> stale_approvals_of(const fs::path& store_root, std::string_view plugin_id) {
  // Compares the approvals with the store as it stands at this moment. Callers must ask after the
  // install or rollback has finished, or the list would describe the previous version.
  auto all = approval::stale_standing_approvals(store_root.parent_path());
  std::erase_if(all, [&](const approval::StaleApproval& s) {
    // The plugin id is the part of the key before the first colon, and it must match in full. For
    // plugin `psa`, the key `psa:team_member_query` is kept and `psa2:team_member_query` is
    // dropped, which a plain prefix test would let through. A key without a colon is compared
    // whole.
    return std::string_view(s.key).substr(0, s.key.find(':')) != plugin_id;
  });
  return all;
}

json::array stale_approvals_json(const std::vector<approval::StaleApproval>& stale) {
  json::array out;
  for (const auto& s : stale) {
    json::object o{{"approval", s.what}, {"tool", s.key}, {"now", approval::subject_json(s.now)}};
    // `given` may be absent. The key is then null rather than missing, so every entry has the same
    // members.
    o["given_for"] = s.given ? json::value(approval::subject_json(*s.given)) : json::value(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

std::string stale_approvals_text(const fs::path& store_root, const std::vector<approval::StaleApproval>& stale) {
  // An empty list gives an empty string, so callers can append the result without a test.
  // Otherwise the text begins with a newline, because it follows a finished sentence on the
  // caller's line.
  if (stale.empty()) return {};
  std::string text = "\nStanding approvals that no longer apply (" + std::to_string(stale.size()) + "):\n";
  for (const auto& s : stale) text += "  - " + approval::stale_approval_line(s) + "\n";
  text += approval::stale_approvals_hint(store_root.parent_path());
  return text;
}

}  // namespace

Result print_install_outcome(const fs::path& store_root, const plugins::store::InstallOutcome& outcome,
                             std::string_view source, bool json_output, std::ostream& out) {
  const plugins::store::InstallOutcome* r = &outcome;
  // Installing a version that is already there is a success: the status is `ok` and the exit code
  // 0, and only `action` or the opening words differ. Repeating an install in a script therefore
  // does no harm.
  const bool already = r->action == plugins::store::InstallAction::AlreadyInstalled;
  // Both lookups read the store, so this function must be called after the install has taken
  // effect. They come before the choice of output form, so that JSON and text report the same
  // facts.
  const auto not_loaded = not_loaded_advice(store_root, r->id);
  const auto stale = stale_approvals_of(store_root, r->id);
  if (json_output) {
    json::object doc{{"action", already ? "already_installed" : "installed"},
                     {"active", r->active},
                     {"active_version", r->active_version},
                     {"id", r->id},
                     {"source", source},
                     {"status", "ok"},
                     {"version", r->version}};
    if (not_loaded) doc["not_loaded"] = *not_loaded;
    if (!stale.empty()) doc["approvals_no_longer_applying"] = stale_approvals_json(stale);
    return print_json(out, doc);
  }
  // An installed version need not become the active one. With 1.3.0 active and 1.2.0 just
  // installed, the text says 1.3.0 was kept and offers `plugin rollback` with the id and 1.2.0.
  // `shell_word` quotes both, so the command can be pasted into a shell as it is.
  std::string where =
      r->active ? std::string("active")
                : "kept " + r->active_version + " active — activate it with `" +
                      quillmere::host::command_in(store_root.parent_path(), "plugin rollback " + shell_word(r->id) +
                                                                                " " + shell_word(r->version)) +
                      "`";
  if (not_loaded) where += "; not loaded: " + *not_loaded;
  if (already)
    return print_line(out, "Already installed: '" + r->id + "' " + r->version + " (" + where + ")." +
                               stale_approvals_text(store_root, stale));
  return print_line(out, "Installed '" + r->id + "' " + r->version + " (" + where + ")." +
                             stale_approvals_text(store_root, stale));
}

Result run_enable_disable(const fs::path& store_root, const IdArgs& args, bool enable, std::ostream& out,
                          std::ostream& err) {
  // Changes the stored state and nothing else here: no running process is told. Both output forms
  // therefore say that the change applies at the next start.
  auto r = plugins::store::set_enabled(store_root, args.id, enable);
  if (!r) return report_store_error(r.error(), args.json, out, err);
  if (args.json)
    return print_json(out, json::object{{"action", enable ? "enable" : "disable"},
                                        {cli::kAppliesMember, cli::kAppliesNextStart},
                                        {"enabled", enable},
                                        {"id", args.id},
                                        {"status", "ok"}});
  return print_line(out, "Plugin '" + args.id + (enable ? "' enabled. " : "' disabled (kept installed). ") +
                             std::string(kPickedUpLater));
}

Result run_rollback(const fs::path& store_root, const RollbackArgs& args, std::ostream& out, std::ostream& err) {
  auto r = plugins::store::rollback(store_root, args.id, args.version, artifact_key::trusted_artifact_keys(),
                           recall_blocks(store_root));
  if (!r) return report_store_error(r.error(), args.json, out, err);
  // Taken after the rollback has succeeded, because the version now active may class its tools
  // differently from the one approved. A refused rollback has already returned and lists nothing.
  const auto stale = stale_approvals_of(store_root, args.id);
  if (args.json) {
    json::object doc{{"action", "rollback"},
                     {"active_version", r->active_version},
                     {cli::kAppliesMember, cli::kAppliesNextStart},
                     {"id", args.id},
                     {"rolled_back", r->rolled_back},
                     {"status", "ok"}};
    if (!stale.empty()) doc["approvals_no_longer_applying"] = stale_approvals_json(stale);
    return print_json(out, doc);
  }
  // `rolled_back` can be false after a successful call: the same verb also activates an installed
  // version that was kept inactive. The remark about the floor is added only when the outcome
  // reports it.
  return print_line(out, "Plugin '" + args.id + "' now runs " + r->active_version +
                             (r->rolled_back ? " (rolled back below the installed floor, journaled). "
                                             : ". ") +
                             std::string(kPickedUpLater) + stale_approvals_text(store_root, stale));
}

Result run_remove(const fs::path& store_root, const RemoveArgs& args, std::ostream& out, std::ostream& err) {
  // The presence of `--version` decides the scope. Leaving it out removes the whole plugin, so an
  // absent version must never be replaced by a default before this point.
  auto r = args.version ? plugins::store::remove_version(store_root, args.id, *args.version)
                        : plugins::store::remove_plugin(store_root, args.id);
  if (!r) return report_store_error(r.error(), args.json, out, err);
  // Removing the active version can leave only versions below the floor.
  const auto not_loaded = args.version ? not_loaded_advice(store_root, args.id) : std::nullopt;
  if (args.json) {
    // `removed` names the scope and `version` is null when the whole plugin went. `not_loaded` can
    // appear only after removing a single version, since otherwise nothing is left that could
    // load.
    json::object doc{{"action", "remove"},
                     {"id", args.id},
                     {"removed", args.version ? "version" : "plugin"},
                     {"status", "ok"},
                     {"version", text_or_null(args.version)}};
    if (not_loaded) doc["not_loaded"] = *not_loaded;
    return print_json(out, doc);
  }
  if (args.version) {
    std::string text = "Removed '" + args.id + "' " + *args.version + " from the store.";
    if (not_loaded) text += "\n'" + args.id + "' is not loaded now: " + *not_loaded + ".";
    return print_line(out, text);
  }
  return print_line(out, "Removed plugin '" + args.id + "' from the store (its credentials and profiles are kept).");
}

std::optional<std::string> purge_replica_db_files(const fs::path& config_dir, std::string_view profile_id,
                                                  std::string_view plugin_id) {
  // Ids come from the command line: never let one name a path outside the replica directory.
  const auto plain = [](std::string_view s) {
    // A plain name passes, such as `psa`. The empty string, `.`, `..` and anything with a slash,
    // like `../x`, are turned down. A NUL byte is barred too, because system calls end a path
    // there and would act on a shorter name than the one checked.
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
  };
  // The return value is a warning to show, not a success flag. No value covers a finished purge, a
  // store that does not exist and an id turned down here, so a caller cannot tell these apart.
  if (!plain(profile_id) || !plain(plugin_id)) return std::nullopt;
  const fs::path store = quillmere::replica::store_path(config_dir / "profile-data" / profile_id, plugin_id);
  // Nothing on disk: no lock file or directory is made for it.
  if (quillmere::replica::existing_store_files(store) == 0) return std::nullopt;
  // Built before the first step that can fail, because each failure below ends this same sentence
  // with its own cause.
  const std::string what = "the replica cache of '" + std::string(plugin_id) + "' in profile '" +
                           std::string(profile_id) + "' (" + store.string() + ") was not purged: ";
  // Taken before the purge and kept in a named variable until the function returns, so the files
  // are not deleted under a plugin that is using them. Moving this into an inner scope would end
  // the lock's life before `purge_store` runs.
  auto locks = quillmere::replica::lock_stores({store});
  if (!locks) {
    // A store held elsewhere is something the user can put right, so the message gives the command
    // to run once the plugin has stopped. Other lock failures show the underlying error instead.
    if (locks.error().held_elsewhere)
      return what + "a running plugin holds it; stop it and run `" +
             quillmere::host::command_in(config_dir, "replica purge --plugin " + shell_word(plugin_id)) + "`";
    return what + "could not acquire its lifetime lock (" + locks.error().error.text() + ")";
  }
  if (auto r = quillmere::replica::purge_store(store); !r) return what + r.error().text();
  return std::nullopt;
}

// ---- runner ------------------------------------------------------------------------------------------

namespace {

plugins::loader::plugin_action::ActionRequest action_request(const ActionArgs& a) {
  // The values are matched by position, so their order must follow the members of `ActionRequest`.
  // Swapping two strings would still compile and send, say, the profile as the arguments.
  return plugins::loader::plugin_action::ActionRequest{a.id, a.action, a.args_json, a.profile, a.json};
}

// The path and the request are taken by value because a coroutine may run long after its caller's
// temporaries are gone. The streams are references, so they must stay alive until the coroutine
// has finished.
boost::asio::awaitable<cli::Status> run_action(fs::path config_dir, plugins::loader::plugin_action::ActionRequest request,
                                               std::ostream& out, std::ostream& err) {
  co_return cli::from_runner(co_await plugins::loader::plugin_action::run(config_dir, std::move(request), out, err));
}

// `plugin action` for callers without a runtime: on an event loop of its own,
// which ends with the action (its plugin is gone by then).
Result run_action_blocking(const fs::path& config_dir, const ActionArgs& args, std::ostream& out, std::ostream& err) {
  boost::asio::io_context io;
  // Only queues the coroutine; nothing happens until `io.run()`. Passing `config_dir` and the
  // streams by reference is fine because this function does not return before the action has
  // ended.
  auto done = boost::asio::co_spawn(io, plugins::loader::plugin_action::run(config_dir, action_request(args), out, err),
                                    boost::asio::use_future);
  // Returns when the loop has no work left, so the future is ready and `get` does not wait.
  // Calling `get` first would block forever, as no other thread drives the loop. An exception
  // thrown in the coroutine comes out of `get`.
  io.run();
  return done.get();
}

}  // namespace

Result run_plugin_command(const PluginCommand& command, const fs::path& config_dir, std::ostream& out,
                          std::ostream& err) {
  using Kind = PluginCommand::Kind;
  // The store root is derived from the config directory here and passed down. The helpers go back
  // with `parent_path()`, so a root from anywhere else would make them read recalls and approvals
  // in the wrong place.
  const fs::path store_root = plugins::store::store_root(config_dir);
  // What a killed command left (a half-filled staging directory above all)
  // goes before this one looks at the store.
  if (command.kind != Kind::Config && command.kind != Kind::Action && command.kind != Kind::None)
    plugins::store::sweep_stale_store(store_root);
  switch (command.kind) {
    case Kind::Install: return run_install(store_root, config_dir, false, command.install, out, err);
    case Kind::List: {
      // `list_plugins` has no status of its own, so success is turned into 0 here and a failed
      // write is passed on as the error.
      if (auto r = list_plugins(store_root, command.list.json, out); !r) return std::unexpected(r.error());
      return 0;
    }
    case Kind::Enable: return run_enable_disable(store_root, command.id, true, out, err);
    case Kind::Disable: return run_enable_disable(store_root, command.id, false, out, err);
    case Kind::Rollback: return run_rollback(store_root, command.rollback, out, err);
    case Kind::Remove: return run_remove(store_root, command.remove, out, err);
    // Standard input and output must both be terminals for the command to count as interactive. If
    // either is a pipe or a file, prompting would hang or spoil the output, so `run_config` is
    // told not to expect a person.
    case Kind::Config: return run_config(command.config, config_dir, ::isatty(0) == 1 && ::isatty(1) == 1, out, err);
    case Kind::Action: return run_action_blocking(config_dir, command.action, out, err);
    case Kind::None: break;
  }
  // The parser never gets here (the family needs a subcommand); an in-process
  // caller that names none is refused like a bare `plugin`.
  return print_line(err, "Error: `plugin` needs a subcommand", 2);
}

namespace {

// The arguments are owned by the coroutine, so moving the id and profile out of them is harmless
// to the caller. `args.json` is a separate member and keeps its value in the same call.
boost::asio::awaitable<cli::Status> run_test(fs::path config_dir, ConfigTestArgs args, std::ostream& out,
                                             std::ostream& err) {
  co_return cli::from_runner(co_await plugins::config::plugin_config_test::run_connection_test(
      std::move(config_dir), std::move(args.id), std::move(args.profile), args.json, out, err));
}

}  // namespace

cli::Outcome run(const PluginArgs& args, cli::RunEnv& env) {
  // The action is handed back as an awaitable to run on the caller's event loop. Going through
  // `run_plugin_command` would instead start a second loop and block this thread until the plugin
  // had finished.
  if (args.kind == PluginCommand::Kind::Action)
    return cli::awaiting(run_action(env.config_dir(), action_request(args.action), env.out, env.err));
  if (args.kind == PluginCommand::Kind::Config) {
    // `Test` is picked out before `run_config` because it spawns a plugin and has to be awaited.
    // The remaining config verbs are done by the time `run` returns.
    if (args.config.verb == ConfigArgs::Verb::Test)
      return cli::awaiting(run_test(env.config_dir(), args.config.get, env.out, env.err));
    // Whether a person is present comes from `env`, whereas `run_plugin_command` asks the terminal
    // itself. A caller that supplies its own streams can thus decide it without a real terminal.
    return run_config(args.config, env.config_dir(), env.interactive(), env.out, env.err);
  }
  // With `Action` and `Config` dealt with, what arrives here is a store verb or no verb at all,
  // and the latter is refused with status 2.
  return run_plugin_command(args, env.config_dir(), env.out, env.err);
}

}  // namespace quillmere::host::plugins::store::store_cli
