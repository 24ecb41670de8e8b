// The `plugin config` verbs: list, get, schema, set (file, stdin or the
// terminal dialogue), import, export, test and reap-legacy.
//
// Credential values never reach an output stream: results name keys only,
// and `get --json` adds just the values of keys the manifest declares plain.
// Every buffer that held credential text is wiped before release.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <ostream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/artifact_key.hpp"
#include "host/cli_report.hpp"
#include "host/command_hint.hpp"
#include "host/plugins/config/env_export.hpp"
#include "host/plugins/config/env_import.hpp"
#include "host/plugins/config/interactive_config.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/config/plugin_config_test.hpp"
#include "host/profile/profile.hpp"
#include "host/plugins/store/store.hpp"
#include "host/plugins/store/store_cli.hpp"

namespace quillmere::host::plugins::store::store_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace pc = plugins::config::plugin_config;
using common::IoError;

namespace {

// A verb's exit status is handed back only once the stream has taken the text: the flush brings a
// full disk or closed pipe to light here, and the failure is returned as an IoError in place of
// `status`. When errno holds zero, EIO stands in, so the error is never "no error".
Result written(std::ostream& s, int status) {
  s.flush();
  if (!s) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return status;
}

// Prints and passes `status` through, so `return print_line(err, text, 2)` both tells the user and
// sets the exit status. In this code 2 goes with a refusal or wrong usage and 1 with an operation
// that failed.
Result print_line(std::ostream& s, std::string_view line, int status = 0) {
  s << line << '\n';
  return written(s, status);
}

// One canonical JSON document and a newline, with the same pass-through of `status` as print_line.
// Callers send it to `out` for failures too, so a script that asked for JSON has one stream to
// parse.
Result print_json(std::ostream& out, const json::object& doc, int status = 0) {
  out << common::canonical::to_canonical_json(doc) << '\n';
  return written(out, status);
}

// Names as a terminal line shows them (a stored key may predate the rule a
// key is now checked against).
std::string joined(const std::vector<std::string>& names) {
  // The names "a" and "b" give "a, b", and an empty list gives an empty string, so callers that
  // need a word for "no keys" choose it themselves: config_posture prints "-",
  // report_config_exists a phrase.
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += common::escape_for_terminal(n);
  }
  return out;
}

// Names go in unescaped, unlike in `joined`: escaping for a terminal would change the key names a
// script reads back, and the JSON writer does its own quoting.
json::array string_array(const std::vector<std::string>& names) {
  json::array a;
  for (const auto& n : names) a.emplace_back(n);
  return a;
}

// Width is counted in bytes. Text that is already as wide or wider is returned whole, so a long
// plugin id pushes its row's later columns to the right instead of being cut.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Wipes a string when the scope ends.
struct WipeString {
  // A reference, so the guard must be declared after the string it watches: it is then destroyed
  // first, while the string is still alive. It wipes what the string holds at that moment,
  // including text assigned after the guard was made.
  std::string& s;
  ~WipeString() { secrets::keychain::wipe(s); }
};
struct WipeMap {
  // Same rule as WipeString: declare it after the map. It covers early returns as well, so a
  // function that holds parsed credentials needs no wipe on each of its exits.
  pc::ValueMap& m;
  ~WipeMap() { secrets::keychain::wipe(m); }
};

// Whether the host hands the stored configuration to the plugin: the
// `--json` members (`withheld`, and `withheld_reason` when it is) and the
// human sentence for a withheld one.
void add_withheld(json::object& doc, const pc::ConfigStatus& status) {
  doc["withheld"] = status.withheld_by.has_value();
  if (status.withheld_by) doc["withheld_reason"] = pc::withheld_reason(status);
}

std::string withheld_sentence(std::string_view id, const pc::ConfigStatus& status) {
  return "The host never hands this configuration to '" + std::string(id) + "': " + pc::withheld_reason(status) +
         ".";
}

// After a write: when the plugin is going to see it. A config-eligible
// plugin's configuration lives in the install-secrets vault, which a running
// secrets broker serves as it was at the broker's start.
void add_applies(json::object& doc, const pc::ConfigStatus& status) {
  // The JSON member only tells "never" from the next start. The human sentence in applies_sentence
  // also separates a config-eligible plugin, whose configuration comes through the vault, from
  // other plugins.
  doc[cli::kAppliesMember] = status.withheld_by ? std::string_view("never") : cli::kAppliesNextStart;
  add_withheld(doc, status);
}

std::string applies_sentence(std::string_view id, const pc::ConfigStatus& status) {
  if (status.withheld_by) return withheld_sentence(id, status);
  return std::string(status.config_eligible ? cli::kVaultPickedUpAtNextStart : cli::kPickedUpAtNextStart);
}

}  // namespace

// ---- profile rules ----------------------------------------------------------------------------

std::expected<std::optional<std::vector<std::string>>, IoError> require_explicit_profiles(
    const std::vector<std::string>& profiles, std::ostream& err) {
  using R = std::expected<std::optional<std::vector<std::string>>, IoError>;
  // Results have three layers, shared by the helpers below: an IoError means the message could not
  // be printed, an empty optional means the refusal was printed and the caller returns 2, and a
  // value holds the parsed ids. Callers must test the layers in that order.
  if (profiles.empty()) {
    auto w = print_line(err,
                        "this write verb requires at least one explicit `--profile <id>` — a hidden-default write is "
                        "the classic wrong-profile foot-gun; no `default_profile` is consulted for a credential "
                        "write. Repeat `--profile` to write several profiles.");
    if (!w) return std::unexpected(w.error());
    return R(std::nullopt);
  }
  std::vector<std::string> out;
  // One id that does not parse refuses the whole list, before anything is written, so a typing
  // error in the last `--profile` cannot leave the earlier profiles changed.
  for (const auto& p : profiles) {
    auto id = profile::parse_profile_id(p);
    if (!id) {
      auto w = print_line(err, id.error().text());
      if (!w) return std::unexpected(w.error());
      return R(std::nullopt);
    }
    // Repeats are dropped after parsing, keeping the order of first mention: a, b, a becomes a, b.
    // Otherwise the second write to `a` would meet the entry the first one had just stored and
    // report it as existing, and the one-profile test in run_config_set would count wrongly.
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return R(std::move(out));
}

// The single-profile form of the rule above, with the same three layers of result. `plugin config
// export` uses it, so an export too names its profile and never falls back to a default.
std::expected<std::optional<std::string>, IoError> require_explicit_profile(const std::optional<std::string>& profile,
                                                                            std::ostream& err) {
  using R = std::expected<std::optional<std::string>, IoError>;
  if (!profile) {
    auto w = print_line(err,
                        "this write verb requires an explicit `--profile <id>` — a hidden-default write is the "
                        "classic wrong-profile foot-gun; no `default_profile` is consulted for a credential write.");
    if (!w) return std::unexpected(w.error());
    return R(std::nullopt);
  }
  auto id = profile::parse_profile_id(*profile);
  if (!id) {
    auto w = print_line(err, id.error().text());
    if (!w) return std::unexpected(w.error());
    return R(std::nullopt);
  }
  return R(std::move(*id));
}

std::expected<std::optional<std::string>, IoError> resolve_read_profile(const fs::path& config_dir,
                                                                        const std::optional<std::string>& profile,
                                                                        std::ostream& err) {
  using R = std::expected<std::optional<std::string>, IoError>;
  // Unlike the write verbs, a read may leave the profile out: the empty optional is passed on and
  // resolve_profile settles which profile is meant. Only when it cannot is the selection text
  // printed and an empty optional returned, which callers turn into exit status 2.
  auto resolved = profile::resolve_profile(profile, config_dir);
  if (resolved) return R(resolved->id);
  auto w = print_line(err, resolved.error().selection_text());
  if (!w) return std::unexpected(w.error());
  return R(std::nullopt);
}

namespace {

// A write into a profile that does not exist, or that can never be served (a
// template), stores a credential nothing ever reads: refused with the
// profile's own class and text before anything is read or written. Any other
// failure to load the profile is left to the write, as before. Only read: the
// profile store's one-time identity migration is not run by a credential write.
std::expected<std::optional<int>, IoError> refuse_unusable_profiles(const fs::path& config_dir,
                                                                     const std::vector<std::string>& profiles,
                                                                     bool json, std::ostream& out, std::ostream& err) {
  using R = std::expected<std::optional<int>, IoError>;
  auto store = profile::ProfileStore::open(config_dir, false);
  // A profile store that cannot be opened refuses nothing here. An empty optional means "go on",
  // while a number is the exit status the caller must return at once.
  if (!store) return R(std::nullopt);
  // The full list is checked before the caller writes to any profile, so a missing second profile
  // stops the first one from being written too. The first unusable profile ends the loop and is
  // the one reported.
  for (const auto& id : profiles) {
    std::optional<std::pair<std::string, std::string>> refusal;  // class, text
    auto loaded = store->load(id);
    if (!loaded) {
      // Only "not found" refuses. Other load errors leave `refusal` empty and the loop moves on.
      if (loaded.error().kind == profile::ProfileError::Kind::NotFound)
        refusal.emplace(loaded.error().class_name(), loaded.error().text());
    } else if (loaded->is_template()) {
      // Being a template is not enough on its own: the refusal takes its class and text from
      // check_runnable, so a template that passes that check is let through.
      if (auto gate = profile::check_runnable(*loaded, config_dir); !gate)
        refusal.emplace(gate.error().class_name(), gate.error().text());
    }
    if (!refusal) continue;
    const std::string message = "Refused: " + refusal->second + ". Nothing was stored.";
    // JSON goes to `out` with the profile's error class as `error`, plain text goes to `err`, and
    // both carry status 2. Note that `json` is the flag here, while `json::` still names the
    // namespace, because a name before `::` is looked up without regard to variables.
    Result r = json ? print_json(out,
                                 json::object{{"error", refusal->first},
                                              {"message", message},
                                              {"profile", id},
                                              {"status", "error"}},
                                 2)
                    : print_line(err, message, 2);
    if (!r) return std::unexpected(r.error());
    return R(*r);
  }
  return R(std::nullopt);
}

}  // namespace

// ---- read verbs --------------------------------------------------------------------------------

Result report_credential_error(const pc::PluginCredentialError& error, bool json, std::ostream& out,
                               std::ostream& err) {
  // The common exit for failures of the credential store: status 1 either way. The class name is
  // there for scripts to test, and the text is the part meant for people.
  if (json)
    return print_json(out, json::object{{"error", error.class_name()}, {"message", error.text()}, {"status", "error"}},
                      1);
  return print_line(err, error.text(), 1);
}

// Builds the table in two passes: first a row per plugin in the store's inventory, then each row's
// posture. Eligible plugins are looked up in one consolidated read, the others are asked for one
// by one. Nothing is printed until the postures are complete, so a keychain failure gives an error
// and no partial table.
Result config_posture(const fs::path& config_dir, const std::optional<std::string>& profile, bool json,
                      std::ostream& out, std::ostream& err) {
  auto profile_id = resolve_read_profile(config_dir, profile, err);
  if (!profile_id) return std::unexpected(profile_id.error());
  if (!*profile_id) return 2;

  struct Row {
    std::string id;
    bool eligible = false;
    bool requires_config = false;
    // Filled in by the second pass with "configured", "malformed", "not_configured" or
    // "presence_only". These words appear unchanged in the JSON and in the table.
    std::string posture;
    std::vector<std::string> keys;
  };
  std::vector<Row> rows;
  for (const auto& entry : plugins::store::inventory(plugins::store::store_root(config_dir), artifact_key::trusted_artifact_keys())) {
    const auto status = pc::config_status(config_dir, entry.id);
    rows.push_back(Row{entry.id, status.config_eligible, status.requires_config, {}, {}});
  }
  // When no plugin is eligible the consolidated configuration is not read at all, so its state
  // cannot fail a listing that has no use for it.
  const bool any_eligible = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.eligible; });
  pc::StoredKeyNames presence;
  if (any_eligible) {
    // One read of the profile's consolidated configuration for the whole table.
    presence = pc::credential_presence(**profile_id);
    // An unreadable keychain ends the verb with an error. Going on would leave `presence.keys`
    // empty and show configured plugins as "not_configured".
    if (presence.kind == pc::StoredKeyNames::Kind::unavailable) {
      pc::PluginCredentialError e;
      e.kind = pc::PluginCredentialError::Kind::KeychainUnavailable;
      e.detail = presence.message;
      return report_credential_error(e, json, out, err);
    }
  }
  for (auto& row : rows) {
    if (row.eligible) {
      // Being present in the map and having keys are separate facts. An entry with an empty key
      // list is stored but unusable, hence "malformed", and its row keeps no key names.
      auto it = presence.keys.find(row.id);
      if (it != presence.keys.end()) {
        row.posture = it->second.empty() ? "malformed" : "configured";
        if (!it->second.empty()) {
          row.keys = it->second;
          std::sort(row.keys.begin(), row.keys.end());
        }
      } else {
        // A plugin missing from the map is normally not configured. If the consolidated
        // configuration as a whole was malformed, its absence proves nothing, so the row says
        // "malformed" instead.
        row.posture = presence.kind == pc::StoredKeyNames::Kind::malformed ? "malformed" : "not_configured";
      }
      continue;
    }
    // For a plugin that is not config-eligible only the existence of its profile item is asked
    // for. That is why the posture is "presence_only" and the key column shows "-": the listing
    // has not learned which keys the item holds.
    const auto item = pc::profile_item_exists(row.id, **profile_id);
    if (item.state == pc::Presence::unavailable) {
      pc::PluginCredentialError e;
      e.kind = pc::PluginCredentialError::Kind::KeychainUnavailable;
      e.detail = item.error;
      return report_credential_error(e, json, out, err);
    }
    row.posture = item.state == pc::Presence::present ? "presence_only" : "not_configured";
  }

  if (json) {
    json::array plugins;
    for (const auto& r : rows)
      plugins.push_back(json::object{{"config_eligible", r.eligible},
                                     {"id", r.id},
                                     {"key_names", string_array(r.keys)},
                                     {"posture", r.posture},
                                     {"requires_config", r.requires_config}});
    return print_json(out, json::object{{"plugins", std::move(plugins)}});
  }
  if (rows.empty()) return print_line(out, kNoPlugins);
  out << padded("ID", 16) << ' ' << padded("ELIGIBLE", 9) << ' ' << padded("POSTURE", 15) << ' ' << "KEYS" << '\n';
  for (const auto& r : rows)
    out << padded(r.id, 16) << ' ' << padded(r.eligible ? "yes" : "no", 9) << ' ' << padded(r.posture, 15) << ' '
        << (r.keys.empty() ? std::string("-") : joined(r.keys)) << '\n';
  return written(out, 0);
}

// Tells three states apart: no entry at all, an entry without usable names (malformed), and a
// configured one. All three exit with 0, so a script must look at `configured` and `malformed` and
// not at the exit status. `status` has to be taken by the caller before the call, because it is
// compared with the manifest again after the read.
Result config_show(const pc::PluginCredentialStore& store, std::string_view plugin_id, const pc::ConfigStatus& status,
                   bool json, std::ostream& out, std::ostream& err) {
  auto loaded = store.read_display(plugin_id, status);
  if (!loaded) return report_credential_error(loaded.error(), json, out, err);
  const std::string id(plugin_id);
  // A plugin that never receives its configuration is named as such, stored or not.
  const std::string withheld = status.withheld_by ? "\n" + withheld_sentence(id, status) : std::string();
  // Each of the three JSON answers goes through here, so none can leave out the withheld members.
  // The document is taken by value because those members are added to it.
  auto shown = [&](json::object doc) {
    add_withheld(doc, status);
    return print_json(out, doc);
  };
  if (!*loaded) {
    if (json)
      return shown(json::object{{"configured", false},
                                {"id", id},
                                {"keys", json::array()},
                                {"malformed", false},
                                {"values", json::object()}});
    return print_line(out, "Plugin '" + id + "': not configured. Set it with `" +
                               quillmere::host::command_in(store.config_dir(),
                                                           "plugin config set " + shell_word(id) + " --profile " +
                                                               shell_word(store.profile_id()) +
                                                               " --from-file <creds.json>") +
                               "`." + withheld);
  }
  // Moved out so that a single object holds the values, and the guard on the next line wipes that
  // object on each way out, the malformed one included.
  pc::DisplayView view = std::move(**loaded);
  WipeMap wipe_values{view.values};
  if (view.names.empty()) {
    if (json)
      return shown(json::object{{"configured", false},
                                {"id", id},
                                {"keys", json::array()},
                                {"malformed", true},
                                {"values", json::object()}});
    return print_line(out, "Plugin '" + id +
                               "': an entry exists but its stored config is MALFORMED (not a usable JSON object of "
                               "string values), so it is treated as unconfigured. Rewrite it with `" +
                               quillmere::host::command_in(store.config_dir(),
                                                           "plugin config set " + shell_word(id) + " --profile " +
                                                               shell_word(store.profile_id()) +
                                                               " --force --from-file <creds.json>") +
                               "`." + withheld);
  }
  // Sorted so that the output does not depend on the order in which the store returned the names.
  std::sort(view.names.begin(), view.names.end());
  // The manifest may have changed since the status was taken: then no value
  // is shown, since what is plain may no longer be.
  if (!pc::config_status_unchanged(status, store.config_dir(), plugin_id)) secrets::keychain::wipe(view.values);
  // The key names are still shown after the check above has wiped the values, since only values
  // can turn from plain to secret. The text form has no use for the values at all.
  if (json) {
    json::object values;
    for (const auto& [k, v] : view.values) values[k] = v;
    return shown(json::object{{"configured", true},
                              {"id", id},
                              {"keys", string_array(view.names)},
                              {"malformed", false},
                              {"values", std::move(values)}});
  }
  return print_line(out, "Plugin '" + id + "': configured (keys: " + joined(view.names) +
                             "). Secret values are never displayed." + withheld);
}

// With `--json` the schema document is printed as schema_fields built it. The text form picks out
// the few members it shows and puts up with fields of the wrong type, because their content comes
// from the plugin.
Result config_schema(const fs::path& config_dir, std::string_view plugin_id, bool json, std::ostream& out,
                     std::ostream& err) {
  auto doc = plugins::config::interactive_config::schema_fields(config_dir, plugin_id);
  if (!doc) {
    if (json)
      return print_json(
          out, json::object{{"error", "schema_unavailable"}, {"message", doc.error().text()}, {"status", "error"}}, 1);
    return print_line(err, doc.error().text(), 1);
  }
  if (json) {
    out << common::canonical::to_canonical_json(*doc) << '\n';
    return written(out, 0);
  }
  const json::array* fields = nullptr;
  // `fields` stays null when the member is missing or is not an array. The heading then says 0
  // field(s) and no rows follow. The document itself must be an object, since as_object throws on
  // any other kind.
  if (const auto* f = doc->as_object().if_contains("fields"); f && f->is_array()) fields = &f->get_array();
  out << "Config schema for '" << plugin_id << "' (" << (fields ? fields->size() : 0) << " field(s)):\n";
  if (fields) {
    for (const auto& el : *fields) {
      // Null for an element that is not an object. The two lambdas below check for it, so such an
      // element prints as a row with empty text instead of stopping the listing.
      const auto* o = el.if_object();
      auto str = [&](const char* key) -> std::string {
        const auto* v = o ? o->if_contains(key) : nullptr;
        // The plugin's own text: shown escaped, as every name from outside.
        return v && v->is_string() ? common::escape_for_terminal(v->get_string()) : std::string();
      };
      auto flag = [&](const char* key) {
        const auto* v = o ? o->if_contains(key) : nullptr;
        // Only a real JSON `true` sets the flag. A string "true" or the number 1 counts as false,
        // and so does a missing member.
        return v && v->is_bool() && v->get_bool();
      };
      out << "  " << str("key") << (flag("required") ? " (required)" : "") << (flag("secret") ? " (secret)" : "")
          << " — " << str("description") << '\n';
    }
  }
  return written(out, 0);
}

// Deletion is behind `--yes`: without it the explanation goes to `err`, the status is 2, and
// neither the profiles nor the keychain is looked at.
Result reap_legacy(const fs::path& config_dir, bool yes, bool json, std::ostream& out, std::ostream& err) {
  if (!yes) {
    err << "Refusing to reap legacy credentials without confirmation. Re-run with `--yes`.\n"
        << "This DELETES the pre-profile (v0.2.x) keychain items this version never reads. After deletion the "
           "pre-upgrade export/downgrade recovery window is gone — recover by re-entering credentials per profile "
           "from the vendor consoles. No value is read or logged.\n";
    return written(err, 2);
  }
  const auto lists = pc::profile_plugin_pairs(config_dir);
  const auto report = pc::reap_legacy_items(config_dir, lists.installed, lists.referenced);
  // An item that was already absent is no failure, so running the verb twice succeeds the second
  // time. A single failed deletion makes the status 1, although the other items may have been
  // deleted.
  const int status = report.failed.empty() ? 0 : 1;
  if (json) {
    json::array failed;
    for (const auto& [name, why] : report.failed) failed.emplace_back(name);
    // The JSON form names failed items without their reasons, which only the text form prints.
    // `unknowable` is always true: it is the counterpart of the closing note in the text form,
    // that items of plugins uninstalled earlier cannot be listed.
    return print_json(out,
                      json::object{{"absent", string_array(report.absent)},
                                   {"deleted", string_array(report.deleted)},
                                   {"failed", std::move(failed)},
                                   {"unknowable", true}},
                      status);
  }
  out << "reap-legacy: " << report.deleted.size() << " deleted, " << report.absent.size() << " already absent, "
      << report.failed.size() << " failed\n";
  // Each stream is checked before the next part is printed, so the summary on `out` comes ahead of
  // the failures on `err`. Returning early here only ends the report, as the deletions have
  // already been made.
  if (auto w = written(out, 0); !w) return w;
  for (const auto& [name, why] : report.failed) err << "  FAILED " << name << ": " << why << '\n';
  if (auto w = written(err, 0); !w) return w;
  return print_line(out,
                    "note: a per-item blob for a plugin uninstalled BEFORE this run is not enumerable — see the "
                    "uninstall docs for the legacy names to remove manually.",
                    status);
}

// ---- set ------------------------------------------------------------------------------------------

std::expected<std::string, std::string> read_creds_file(const fs::path& path) {
  // Returns the file's bytes or a ready-made refusal text. The path is examined first, without
  // opening it, so that each kind of wrong file gets its own message. The limits are then enforced
  // again by the open flags and the read loop, because the file may change in between.
  const std::string shown = path.string();
  auto unreadable = [&](int err) {
    return std::unexpected("Could not read creds file " + shown + ": " + IoError::from_errno(err).text() + ".");
  };
  struct stat st {};
  // lstat looks at the link itself. With stat the symlink test below could never be true, since
  // stat reports on the link's target.
  if (::lstat(path.c_str(), &st) != 0) return unreadable(errno);
  if (S_ISLNK(st.st_mode))
    return std::unexpected("Refused: creds file " + shown +
                           " is a symlink. Provide a regular file — a symlink could point the reader at an "
                           "unintended target. Nothing was stored.");
  if (!S_ISREG(st.st_mode))
    return std::unexpected("Refused: creds file " + shown +
                           " is not a regular file (a directory or device is not accepted). Provide a plain JSON "
                           "file. Nothing was stored.");
  // A file of exactly kMaxCredsFileBytes is accepted, one byte more is refused. The size is only
  // what lstat saw, so the count of bytes really read is tested again after the loop.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCredsFileBytes)
    return std::unexpected("Refused: creds file " + shown + " is " + std::to_string(st.st_size) + " bytes, over the " +
                           std::to_string(kMaxCredsFileBytes) +
                           "-byte cap. A config blob is tiny — check the file. Nothing was stored.");
  // Opened without following a link, so the checked path is the read one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // If a symlink has taken the path since lstat, O_NOFOLLOW makes the open fail and the user gets
  // the read error. O_NONBLOCK matters for a FIFO: opening one for reading would otherwise wait
  // for a writer.
  if (fd < 0) return unreadable(errno);
  std::string bytes;
  // Room for the largest accepted file is set aside at once. For a file within the cap the string
  // therefore never reallocates, which would free an older buffer with credential text still in
  // it.
  bytes.reserve(kMaxCredsFileBytes + 1);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that arrives before any byte is read is not an error, so the read is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close and the wiping calls may overwrite it before the
      // message is made.
      const int e = errno;
      ::close(fd);
      secrets::keychain::wipe(bytes);
      ::explicit_bzero(buf, sizeof buf);
      return unreadable(e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Stops as soon as the cap is passed, so a file that keeps growing cannot keep the loop going.
    // The refusal is made after the loop, where the descriptor is closed and the buffer cleared
    // for both outcomes.
    if (bytes.size() > kMaxCredsFileBytes) break;
  }
  ::close(fd);
  ::explicit_bzero(buf, sizeof buf);
  // Too much was read, so what was read is wiped here: on this path the caller receives only the
  // message and could not do it.
  if (bytes.size() > kMaxCredsFileBytes) {
    secrets::keychain::wipe(bytes);
    return std::unexpected("Refused: creds file " + shown + " exceeds the " + std::to_string(kMaxCredsFileBytes) +
                           "-byte cap. A config blob is tiny — check the file. Nothing was stored.");
  }
  return bytes;
}

// Turns credential text into the key-to-value map, or into a refusal text. The tests run in a
// fixed order (syntax, object, key names, value types, emptiness, structured values), and the
// first that fails decides the message. Nothing has been written when this runs, which is what
// "Nothing was stored" in the texts relies on.
std::expected<pc::ValueMap, std::string> parse_credentials_json(std::string_view text) {
  auto parsed = common::record::parse_json(text);
  if (!parsed)
    return std::unexpected(
        "The credentials must be a JSON object of string values (`{ \"base_url\": \"…\", \"private_key\": \"…\" }`). "
        "Parse error: " +
        parsed.error().text() + ". Nothing was stored.");
  common::record::Node& node = *parsed;
  // The parsed tree is a second copy of the credentials. The guard wipes it on each return from
  // here on, and the map returned at the end is built before the guard runs.
  struct WipeNode {
    common::record::Node& n;
    ~WipeNode() { secrets::keychain::wipe(n); }
  } wipe{node};
  using NK = common::record::Node::Kind;
  if (node.kind != NK::Table) {
    std::string what = "value";
    // Only the kind of the value is named, never its content, since a bare string given by mistake
    // may be the secret itself.
    switch (node.kind) {
      case NK::Null: what = "null"; break;
      case NK::Bool: what = "boolean"; break;
      case NK::Int:
      case NK::UInt:
      case NK::Float: what = "number"; break;
      case NK::String: what = "string"; break;
      case NK::Array: what = "array"; break;
      default: break;
    }
    return std::unexpected("The credentials must be a JSON OBJECT of string values, not a " + what +
                           ". Nothing was stored.");
  }
  // Pointers, so the secret values are not copied again just to be sorted. Sorting makes the
  // message independent of the input's order: for {"b":1,"a":2} it is always 'a' that is named
  // first.
  std::vector<const std::pair<std::string, common::record::Node>*> members;
  for (const auto& m : node.members) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // Key names are settled for the whole object before any value is looked at. The key is quoted
  // here because it has just failed the rule; the later messages can print keys as they are, since
  // they have passed it.
  for (const auto* m : members)
    if (auto why = pc::key_name_refusal(m->first))
      return std::unexpected("Config key " + common::debug_quote(m->first) + " " + *why + ". Nothing was stored.");
  for (const auto* m : members)
    if (m->second.kind != NK::String)
      return std::unexpected("Config value for '" + m->first +
                             "' must be a string (config values are strings). Nothing was stored.");
  // An empty object gets through both loops above without a complaint. Accepting it would let
  // `--force` replace a stored configuration with one that has no keys.
  if (members.empty())
    return std::unexpected(
        std::string("No config keys found in the input. Provide a non-empty JSON object of string values. Nothing was "
                    "stored."));
  // Has to come after the type test: `s` is the member's text only for a String node.
  for (const auto* m : members)
    if (pc::unreadable_structured(m->second.s)) return std::unexpected(pc::unreadable_structured_refusal(m->first));
  return pc::collect_string_members(node);
}

std::expected<std::optional<int>, IoError> check_no_existing_config(const pc::PluginCredentialStore& store,
                                                                    std::string_view plugin_id, bool force, bool merge,
                                                                    bool json, std::ostream& out, std::ostream& err) {
  using R = std::expected<std::optional<int>, IoError>;
  // Both flags mean that an existing entry is expected: `--force` replaces it and `--merge`
  // patches it, so the store is not even read. As in refuse_unusable_profiles, an empty optional
  // means "go on" and a number is the exit status.
  if (force || merge) return R(std::nullopt);
  auto keys = store.read_keys(plugin_id);
  if (!keys) {
    auto r = report_credential_error(keys.error(), json, out, err);
    if (!r) return std::unexpected(r.error());
    return R(*r);
  }
  // No entry at all is the only state that lets a plain write go on. A malformed entry comes back
  // as an empty key list, which still counts as existing and is refused.
  if (!*keys) return R(std::nullopt);
  Result r = report_config_exists(plugin_id, **keys, json, out, err);
  if (!r) return std::unexpected(r.error());
  return R(*r);
}

Result report_config_exists(std::string_view plugin_id, const std::vector<std::string>& keys, bool json,
                            std::ostream& out, std::ostream& err) {
  // Used by the early check and also when the locked create finds an entry, so the user sees the
  // same refusal and status 2 in both cases.
  const std::string detail =
      keys.empty() ? std::string("present but malformed — no readable keys") : "keys: " + joined(keys);
  return json ? print_json(out,
                           json::object{{"error", "config_exists"},
                                        {"id", plugin_id},
                                        {"keys", string_array(keys)},
                                        {"status", "error"}},
                           2)
              : print_line(err,
                           "Refused: config for '" + std::string(plugin_id) + "' already exists in the OS keychain (" +
                               detail +
                               "). Overwriting would replace the stored credentials. Re-run with `--force` to "
                               "replace the whole object, or `--merge` to patch only the keys you send. Nothing "
                               "was changed.",
                           2);
}

namespace {

using RNode = common::record::Node;

// The pointer leads into `entry` and lasts only as long as that node is neither changed nor
// destroyed. Null covers three cases that callers treat alike: the member is missing, is not a
// string, or is empty.
const std::string* nonempty_string(const RNode& entry, std::string_view name) {
  const RNode* n = entry.find(name);
  return n != nullptr && n->kind == RNode::Kind::String && !n->s.empty() ? &n->s : nullptr;
}

bool is_marker(const RNode& value, std::string_view marker) { return value.kind == RNode::Kind::String && value.s == marker; }

// A secret member that holds nothing: absent, null, empty, or a marker sent
// back in its place. Anything else (a number, an object) holds a secret.
bool blank_secret(const RNode* value) {
  return value == nullptr || value->kind == RNode::Kind::Null ||
         (value->kind == RNode::Kind::String &&
          (value->s.empty() || value->s == pc::kSecretSetMarker || value->s == pc::kSecretUnsetMarker));
}

// The member that identifies an entry in both lists: the one the schema
// marks, else the first of name, url and id, provided every entry of both
// lists carries it as a non-empty string and no list repeats a value.
std::optional<std::string_view> identity_member(const RNode& stored, const RNode& incoming, std::string_view marked) {
  // The set is made anew for each list, because the same value in both lists is exactly what pairs
  // two entries, while a repeat inside one list makes the pairing ambiguous. With stored names a,
  // b and sent names a, a the member "name" is rejected.
  auto identifies = [&](std::string_view member) {
    for (const RNode* list : {&stored, &incoming}) {
      std::set<std::string_view> seen;
      for (const RNode& e : list->items) {
        if (e.kind != RNode::Kind::Table) return false;
        const std::string* v = nonempty_string(e, member);
        if (v == nullptr || !seen.insert(*v).second) return false;
      }
    }
    return true;
  };
  // A member marked by the schema is the only candidate. If some entry lacks it, there is no
  // fallback to name, url or id: the lists then count as having no identifying member, and
  // paired_entries compares whole entries instead.
  if (!marked.empty()) return identifies(marked) ? std::optional(marked) : std::nullopt;
  // The order matters when several would do: name wins over url, and url over id. If two sent
  // entries share a name but have different urls, url is used, provided the stored list allows it
  // too.
  for (std::string_view member : {"name", "url", "id"})
    if (identifies(member)) return member;
  return std::nullopt;
}

// The first entry of the sent list that repeats the value an earlier one
// holds in the schema's identifying member: (its position, the earlier's),
// from 1.
std::optional<std::pair<std::size_t, std::size_t>> repeated_entry(const RNode& incoming, std::string_view marked) {
  // Without a marked member a repeat is no contradiction, since nothing has declared its values
  // unique. Such lists are left to identity_member, which just passes over a member with repeats.
  if (marked.empty()) return std::nullopt;
  std::map<std::string_view, std::size_t> seen;
  for (std::size_t k = 0; k < incoming.items.size(); ++k) {
    const RNode& e = incoming.items[k];
    if (e.kind != RNode::Kind::Table) continue;
    const std::string* v = nonempty_string(e, marked);
    if (v == nullptr) continue;
    // Positions are stored from 1, as the user counts them. For a, b, a the third emplace finds
    // the first entry and the result is {3, 1}. Entries without a usable value were skipped above
    // but still count in the numbering.
    auto [at, fresh] = seen.emplace(*v, k + 1);
    if (!fresh) return std::pair{k + 1, at->second};
  }
  return std::nullopt;
}

// `node` without its secret members, at any depth, as JSON text.
std::string without_secrets(const RNode& node, const RNode* schema) {
  // Works on a copy, because the caller still needs the secrets in the original for carrying them
  // over.
  RNode copy = node;
  // A lambda cannot call itself by name, so it is passed to itself as `self`. The schema pointer
  // moves down in step with the node, so that each level is judged by its own part of the schema.
  auto strip = [](auto& self, RNode& n, const RNode* s) -> void {
    if (n.kind == RNode::Kind::Table) {
      for (auto& [name, value] : n.members)
        if (pc::is_secret_member(name, s)) secrets::keychain::wipe(value);
      // Erasing comes after wiping, as erasing alone would free the secret's memory with its
      // content intact. A secret member goes as a whole, even when it is an object or a list, so
      // the walk below meets only plain members.
      std::erase_if(n.members, [s](const auto& m) { return pc::is_secret_member(m.first, s); });
      for (auto& [name, value] : n.members) self(self, value, pc::member_schema(s, name));
    } else if (n.kind == RNode::Kind::Array) {
      for (auto& item : n.items) self(self, item, pc::items_schema(s));
    }
  };
  strip(strip, copy, schema);
  std::string out = common::record::to_json(copy);
  secrets::keychain::wipe(copy);
  return out;
}

// True when the two entries hold the same members apart from secrets, at
// any depth (a nested list's secrets included).
bool same_plain_members(const RNode& a, const RNode& b, const RNode* schema) {
  // Comparing the JSON text compares every depth at once. If `token` is secret,
  // {"url":"u","token":"x"} and {"url":"u","token":""} both come down to {"url":"u"} and are the
  // same, while another url, or a nested list of another length, makes them differ.
  std::string x = without_secrets(a, schema), y = without_secrets(b, schema);
  const bool same = x == y;
  secrets::keychain::wipe(x);
  secrets::keychain::wipe(y);
  return same;
}

// A secret member sent back as the unset marker is a blank. The set marker
// stays until a stored secret takes its place.
void unmark_unset(RNode& node, const RNode* schema) {
  // Changes the sent list in place, before it is paired and written back as text, so the marker's
  // own text is never stored as if it were a secret.
  if (node.kind == RNode::Kind::Array) {
    for (auto& item : node.items) unmark_unset(item, pc::items_schema(schema));
  } else if (node.kind == RNode::Kind::Table) {
    for (auto& [name, value] : node.members) {
      // The secret test comes first, so a plain member whose text happens to equal the marker
      // keeps it.
      if (pc::is_secret_member(name, schema) && is_marker(value, pc::kSecretUnsetMarker))
        value.s.clear();
      else
        unmark_unset(value, pc::member_schema(schema, name));
    }
  }
}

// Copies into `to` each secret of `from` that `to` leaves blank, at any
// depth, whatever its type; the two hold the same members apart from secrets.
void carry_secrets(const RNode& from, RNode& to, const RNode* schema) {
  if (from.kind == RNode::Kind::Array && to.kind == RNode::Kind::Array) {
    // Going by position is right here and only here: the caller has found the plain members equal
    // at every depth, so nested lists have the same length and their entries stand in the same
    // order.
    for (std::size_t k = 0; k < from.items.size() && k < to.items.size(); ++k)
      carry_secrets(from.items[k], to.items[k], pc::items_schema(schema));
    return;
  }
  if (from.kind != RNode::Kind::Table || to.kind != RNode::Kind::Table) return;
  for (const auto& [name, value] : from.members) {
    auto it = std::find_if(to.members.begin(), to.members.end(), [&](const auto& m) { return m.first == name; });
    if (!pc::is_secret_member(name, schema)) {
      if (it != to.members.end()) carry_secrets(value, it->second, pc::member_schema(schema, name));
      continue;
    }
    // Nothing is copied when the stored secret is blank itself, or when the sent entry brings a
    // secret of its own: a newly typed value always wins over the stored one.
    if (blank_secret(&value) || !blank_secret(it == to.members.end() ? nullptr : &it->second)) continue;
    // The sent entry may have left the member out altogether. It is then added, so leaving a
    // secret out and sending it empty have the same result.
    if (it == to.members.end()) {
      to.members.emplace_back(name, value);
    } else {
      secrets::keychain::wipe(it->second);
      it->second = value;
    }
  }
}

// The stored entry each sent entry stands for (nothing for one that stands
// for none): the one with the same value of `key` when the lists have an
// identifying member; else a stored entry whose members other than secrets
// are all the same (the one at the sent entry's position when several are),
// each stored entry standing for one sent entry at most. Never pairing by
// position alone: a removed entry would hand its place, and its partner's
// blank, to the next.
std::vector<const RNode*> paired_entries(const RNode& stored, const RNode& incoming,
                                         std::optional<std::string_view> key, const RNode* item_schema) {
  // The result runs parallel to the sent list: pairs[k] belongs to incoming.items[k], and null
  // means it has no partner. The pointers lead into `stored`, whose list must not be changed while
  // they are in use.
  std::vector<const RNode*> pairs(incoming.items.size(), nullptr);
  std::vector<bool> taken(stored.items.size(), false);
  for (std::size_t k = 0; k < incoming.items.size(); ++k) {
    const RNode& to = incoming.items[k];
    if (to.kind != RNode::Kind::Table) continue;
    // identity_member has made sure that the value is unique in both lists, so the first match is
    // the only one and `taken` need not be consulted. With stored a, b and only b sent, entry 0 is
    // paired with stored entry 1, not with the one at its own position.
    if (key) {
      const std::string* id = nonempty_string(to, *key);
      for (std::size_t j = 0; j < stored.items.size(); ++j)
        if (const std::string* v = nonempty_string(stored.items[j], *key); v != nullptr && id != nullptr && *v == *id) {
          pairs[k] = &stored.items[j];
          taken[j] = true;
          break;
        }
      continue;
    }
    std::optional<std::size_t> found;
    for (std::size_t j = 0; j < stored.items.size(); ++j) {
      if (taken[j] || stored.items[j].kind != RNode::Kind::Table) continue;
      if (!same_plain_members(stored.items[j], to, item_schema)) continue;
      // The first match is kept unless the one at the sent entry's own position matches as well.
      // If stored entries 0 and 2 both equal sent entry 2, `found` is first 0 and then 2, where
      // the search stops.
      if (!found || j == k) found = j;
      if (j == k) break;
    }
    if (found) {
      pairs[k] = &stored.items[*found];
      taken[*found] = true;
    }
  }
  return pairs;
}

// The stored entries no sent entry stands for.
std::vector<const RNode*> unclaimed_entries(const RNode& stored, const std::vector<const RNode*>& pairs) {
  // Entries are compared by address, not by content, so two stored entries that look alike remain
  // distinct. For this to work `pairs` must have been made from this same `stored` node.
  std::vector<const RNode*> out;
  for (const RNode& e : stored.items)
    if (std::find(pairs.begin(), pairs.end(), &e) == pairs.end()) out.push_back(&e);
  return out;
}

// The first secret `from` holds that `to` leaves blank, named by its path
// ("token", "creds[].token"): a nested list's entries are paired as the top
// level's are, and a nested entry that stands for no stored one loses what
// a stored entry left unclaimed holds. Nothing when `to` loses none.
std::optional<std::string> lost_secret(const RNode& from, const RNode* to, const std::string& path, const RNode* schema);

std::optional<std::string> lost_in_list(const RNode& from, const RNode& to, const std::string& path,
                                        const RNode* schema) {
  const RNode* item_schema = pc::items_schema(schema);
  // A stored list that holds anything but objects has no members that could be compared, so the
  // search ends here for it.
  if (!std::all_of(from.items.begin(), from.items.end(), [](const RNode& n) { return n.kind == RNode::Kind::Table; }))
    return std::nullopt;
  // No marked member is passed for a nested list, so only name, url and id can identify its
  // entries. Otherwise they are paired by having the same plain members.
  const auto pairs = paired_entries(from, to, identity_member(from, to, {}), item_schema);
  const auto unclaimed = unclaimed_entries(from, pairs);
  for (std::size_t k = 0; k < to.items.size(); ++k) {
    if (pairs[k] != nullptr) {
      if (auto lost = lost_secret(*pairs[k], &to.items[k], path, item_schema)) return lost;
      continue;
    }
    // An entry without a partner might be any of the stored entries left over, so it is held
    // against each of them, and the first secret it would lose is reported.
    for (const RNode* u : unclaimed)
      if (auto lost = lost_secret(*u, &to.items[k], path, item_schema)) return lost;
  }
  return std::nullopt;
}

// Walks the stored node and looks for the counterpart of each member in the sent one. Where the
// counterpart is missing, or the two are not of the same container kind, that branch ends without
// a finding.
std::optional<std::string> lost_secret(const RNode& from, const RNode* to, const std::string& path, const RNode* schema) {
  if (to == nullptr) return std::nullopt;
  if (from.kind == RNode::Kind::Array) {
    if (to->kind != RNode::Kind::Array) return std::nullopt;
    // The path grows as the walk descends: the member creds gives "creds", its list "creds[]", and
    // the prefix "creds[]." plus the name gives "creds[].token". It has no position in it; the
    // top-level entry number is kept separately in the refusal.
    return lost_in_list(from, *to, path + "[]", schema);
  }
  if (from.kind != RNode::Kind::Table || to->kind != RNode::Kind::Table) return std::nullopt;
  const std::string prefix = path.empty() ? std::string() : path + ".";
  for (const auto& [name, value] : from.members) {
    if (pc::is_secret_member(name, schema)) {
      // A loss needs both sides: something stored and a blank sent. A different secret in the sent
      // entry is a replacement, and the walk does not go inside secret members.
      if (!blank_secret(&value) && blank_secret(to->find(name))) return prefix + name;
      continue;
    }
    if (auto lost = lost_secret(value, to->find(name), prefix + name, pc::member_schema(schema, name))) return lost;
  }
  return std::nullopt;
}

}  // namespace

// Merges one setting whose value is a list of objects in JSON text. An empty optional says that
// this does not apply and the sent value is to be used as it is, a text is the merged list, and a
// refusal tells which entry cannot be given a stored secret. Neither argument is changed: the work
// is done on parsed copies, which are wiped on return.
std::expected<std::optional<std::string>, ListMergeRefusal> merge_secret_subfields(std::string_view stored,
                                                                                   std::string_view incoming,
                                                                                   std::string_view marked_key,
                                                                                   const common::record::Node* schema) {
  using Node = common::record::Node;
  using R = std::expected<std::optional<std::string>, ListMergeRefusal>;
  auto s = common::record::parse_json(pc::structured_text(stored));
  if (!s) return R(std::nullopt);
  auto i = common::record::parse_json(pc::structured_text(incoming));
  // Holds references to both parse results and tests each for success when it ends, as a failed
  // parse has no node to wipe.
  struct WipeBoth {
    std::expected<Node, common::record::RecordError>& a;
    std::expected<Node, common::record::RecordError>& b;
    ~WipeBoth() {
      if (a) secrets::keychain::wipe(*a);
      if (b) secrets::keychain::wipe(*b);
    }
  } wipe{s, i};
  // The merge needs two lists, and the stored one must hold only objects. The sent list may hold
  // other items: the loop below skips them and they stay as sent.
  if (!i || s->kind != Node::Kind::Array || i->kind != Node::Kind::Array) return R(std::nullopt);
  if (!std::all_of(s->items.begin(), s->items.end(), [](const Node& n) { return n.kind == Node::Kind::Table; }))
    return R(std::nullopt);
  const Node* item_schema = pc::items_schema(schema);
  // The schema says its member identifies an entry: two entries sent with
  // the same value of it cannot both stand for the stored one.
  if (auto twice = repeated_entry(*i, marked_key))
    return R(std::unexpected(ListMergeRefusal{twice->first, {}, std::string(marked_key), twice->second, false}));
  unmark_unset(*i, schema);
  // Entries are paired by the member that identifies them, so a removed or
  // reordered entry never hands its secret to another; without one, with a
  // stored entry whose other members are all the same. However paired, a
  // stored secret goes only into an entry whose other members are all
  // unchanged: a changed entry (a new url under the same name) that leaves a
  // stored secret blank is refused, so a secret is never sent to an endpoint
  // it was not given for. An entry that stands for no stored one (new, or
  // renamed) and leaves blank a secret that a stored entry no sent entry
  // stands for holds is refused too: it may be that entry renamed, and its
  // secret would be dropped with success reported.
  const auto key = identity_member(*s, *i, marked_key);
  const auto pairs = paired_entries(*s, *i, key, item_schema);
  const auto unclaimed = unclaimed_entries(*s, pairs);
  const std::string member = key ? std::string(*key) : std::string();
  for (std::size_t k = 0; k < i->items.size(); ++k) {
    Node& to = i->items[k];
    if (to.kind != Node::Kind::Table) continue;
    if (const Node* from = pairs[k]) {
      // With name as the identifying member and token secret, let {name a, url u, token T} be
      // stored. Sending name a, url u and an empty token gets T back. With url v and an empty
      // token, lost_secret returns "token" and entry 1 is refused. With url v and a new token
      // nothing is lost, and the entry stays as sent.
      if (same_plain_members(*from, to, item_schema)) {
        carry_secrets(*from, to, item_schema);
        continue;
      }
      if (auto lost = lost_secret(*from, &to, {}, item_schema))
        return R(std::unexpected(ListMergeRefusal{k + 1, std::move(*lost), member, 0, false}));
      continue;
    }
    // Let {name a, token T} be stored. Sending only {name b} with an empty token is refused, as it
    // may be `a` renamed. Sending `a` as well claims the stored entry, leaves `unclaimed` empty
    // and lets the new `b` in with its blank token.
    for (const Node* u : unclaimed)
      if (auto lost = lost_secret(*u, &to, {}, item_schema))
        return R(std::unexpected(ListMergeRefusal{k + 1, std::move(*lost), member, 0, true}));
  }
  return R(common::record::to_json(*i));
}

namespace {

// The stored map with the incoming keys laid over it (list settings keep
// their stored secret sub-fields), or the refusal text when a list entry
// would need a stored secret it cannot safely be given. Replaced values are
// wiped.
std::expected<pc::ValueMap, std::string> merged_map(const std::optional<pc::ValueMap>& stored,
                                                    const pc::ValueMap& incoming,
                                                    const std::map<std::string, std::string>& merge_keys,
                                                    const RNode* config_schema) {
  // With nothing stored there are no secrets to carry over, so the sent map is the result and a
  // merge acts like a first write.
  if (!stored) return incoming;
  // Starting from the stored map is what keeps the keys that were not sent: stored a=1, b=2 and
  // sent b=3, c=4 give a=1, b=3, c=4.
  pc::ValueMap out = *stored;
  for (const auto& [key, value] : incoming) {
    std::string next = value;
    // Only a key present on both sides goes through the list merge. An ordinary string goes
    // through it too and gets an empty optional back, so the sent value simply replaces it.
    if (auto have = stored->find(key); have != stored->end()) {
      auto marked = merge_keys.find(key);
      auto merged = merge_secret_subfields(have->second, value,
                                           marked == merge_keys.end() ? std::string_view{} : marked->second,
                                           pc::property_schema(config_schema, key));
      // Both working copies are wiped before the message is built. The message uses entry numbers
      // and the names of keys and members, never their values.
      if (!merged) {
        secrets::keychain::wipe(next);
        pc::wipe(out);
        const auto& r = merged.error();
        // `repeats` is nonzero only for two sent entries with the same identifying value, so it is
        // tested first: that refusal has no `field` to name, which the other messages need.
        if (r.repeats != 0)
          return std::unexpected("Refused: entries #" + std::to_string(r.repeats) + " and #" + std::to_string(r.entry) +
                                 " of '" + key + "' hold the same '" + r.member +
                                 "', the member that identifies an entry: which stored entry (and secret) each "
                                 "stands for cannot be told. Send each entry once. Nothing was stored.");
        if (r.unpaired)
          return std::unexpected(
              "Refused: entry #" + std::to_string(r.entry) + " of '" + key +
              "' stands for no stored entry (new, or renamed) and leaves '" + r.field +
              "' blank, while a stored entry that no sent entry stands for holds one: it may be that entry renamed, "
              "and a stored secret is never carried into another entry. Send its '" + r.field +
              "' again, or replace the whole setting with --force. Nothing was stored.");
        const std::string head = "Refused: entry #" + std::to_string(r.entry) + " of '" + key + "' differs from the stored entry ";
        if (!r.member.empty())
          return std::unexpected(head + "with the same '" + r.member + "' and leaves '" + r.field +
                                 "' blank. A stored secret is carried only into an entry whose other members are all "
                                 "unchanged, so it never goes to a changed endpoint: send its '" + r.field +
                                 "' again. Nothing was stored.");
        return std::unexpected(head + "at its position and leaves '" + r.field +
                               "' blank. The entries carry no member that identifies them (name, url or id), so the "
                               "stored secret is not carried into a changed entry: send its '" +
                               r.field + "' again. Nothing was stored.");
      }
      if (*merged) {
        secrets::keychain::wipe(next);
        next = std::move(**merged);
      }
    }
    // For a new key this creates an empty slot. For a known one it is the copy of the stored
    // value, which is wiped before the new value is moved in.
    auto& slot = out[key];
    secrets::keychain::wipe(slot);
    slot = std::move(next);
  }
  return out;
}

std::vector<std::string> keys_of(const pc::ValueMap& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  return keys;
}

// Writes the incoming map, or with `merge` lays it over the stored one in
// one locked read-modify-write. The written key names, or the store's failure.
// A merge that refuses writes nothing and leaves its text in `refused`.
// Without `force` a plain write only creates: the stored entry it finds,
// in the same locked step, is left as it is and its key names are put in
// `existing` (a check made before the lock is only a courtesy: another
// writer may store its entry in between).
pc::CredResult<std::vector<std::string>> store_values(const pc::PluginCredentialStore& store,
                                                      std::string_view plugin_id, const pc::ValueMap& incoming,
                                                      bool merge, bool force, std::optional<std::string>& refused,
                                                      std::optional<std::vector<std::string>>& existing) {
  // Success alone does not mean that something was written: the caller must look at `existing` and
  // `refused` before taking the returned names as stored. The schema may be missing; `declared` is
  // then null, no list has a marked member, and the merge works by name, url, id or equal entries.
  const auto schema = pc::installed_config_schema(store.config_dir(), plugin_id);
  const RNode* declared = schema ? &*schema : nullptr;
  existing.reset();
  if (!merge) {
    // The assignment is intended: it stores the text for the caller and tests it in one step. The
    // map is passed twice because in a plain write what is sent is also what would be stored.
    if ((refused = pc::marker_refusal(incoming, incoming, declared))) return std::vector<std::string>{};
    if (!force) {
      auto created = store.create(plugin_id, incoming);
      if (!created) return std::unexpected(created.error());
      if (*created) {
        existing = std::move(*created);
        return std::vector<std::string>{};
      }
      return keys_of(incoming);
    }
    if (auto w = store.write(plugin_id, incoming); !w) return std::unexpected(w.error());
    return keys_of(incoming);
  }
  const auto merge_keys = declared ? pc::list_merge_keys(declared) : std::map<std::string, std::string>{};
  std::vector<std::string> keys;
  // The callback receives the map as it stands at the moment of writing, so the merge is based on
  // current values and not on an earlier read. Returning an empty optional leaves the store as it
  // is, and `refused` then holds the reason.
  auto w = store.update(plugin_id, [&](const std::optional<pc::ValueMap>& current) -> std::optional<pc::ValueMap> {
    auto next = merged_map(current, incoming, merge_keys, declared);
    // Markers are looked for in the merged result, after stored secrets have taken the place of
    // the set markers they belong to. Testing the sent map earlier would refuse entries that the
    // merge can complete.
    if (next)
      if (auto marked = pc::marker_refusal(*next, incoming, declared)) {
        pc::wipe(*next);
        next = std::unexpected(std::move(*marked));
      }
    if (!next) {
      refused = std::move(next.error());
      return std::nullopt;
    }
    // Cleared on success, so that a text already in the caller's variable is not taken for a
    // refusal of this write. The keys are those of the whole merged map, including ones that were
    // kept and not sent.
    refused.reset();
    keys = keys_of(*next);
    return std::optional<pc::ValueMap>(std::move(*next));
  });
  if (!w) return std::unexpected(w.error());
  return keys;
}

}  // namespace

// The path for a single profile: look for an existing entry, parse, store, then report. `text` is
// parsed only after the first check, so an existing configuration is reported even when the input
// is bad.
Result config_set_one_profile(const pc::PluginCredentialStore& store, std::string_view plugin_id,
                              std::string_view text, bool force, bool merge, bool json, std::ostream& out,
                              std::ostream& err) {
  auto check = check_no_existing_config(store, plugin_id, force, merge, json, out, err);
  if (!check) return std::unexpected(check.error());
  if (*check) return **check;
  auto incoming = parse_credentials_json(text);
  if (!incoming) return print_line(err, incoming.error(), 2);
  WipeMap wipe{*incoming};
  std::optional<std::string> refused;
  std::optional<std::vector<std::string>> existing;
  auto keys = store_values(store, plugin_id, *incoming, merge, force, refused, existing);
  if (!keys) return report_credential_error(keys.error(), json, out, err);
  // `existing` and `refused` both come with an otherwise successful result and an empty key list,
  // so they must be dealt with before the success report below, which would claim a write that did
  // not happen.
  if (existing) return report_config_exists(plugin_id, *existing, json, out, err);
  if (refused)
    return json ? print_json(out,
                             json::object{{"error", "secret_required"},
                                          {"id", plugin_id},
                                          {"message", *refused},
                                          {"status", "error"}},
                             2)
                : print_line(err, *refused, 2);
  // Asked for after the write, so that the sentence on when the plugin sees its configuration
  // reflects the manifest as it is now.
  const auto status = pc::config_status(store.config_dir(), plugin_id);
  if (json) {
    json::object doc{{"id", plugin_id}, {"keys", string_array(*keys)}, {"merged", merge}, {"status", "ok"}};
    add_applies(doc, status);
    return print_json(out, doc);
  }
  return print_line(out, "Stored config for '" + std::string(plugin_id) + "' in the OS keychain (keys: " +
                             joined(*keys) + "). Values are never displayed.\n" +
                             applies_sentence(plugin_id, status));
}

// Writes the same credentials to several profiles, each on its own: a profile that fails or
// already has an entry is noted and the loop goes on, and nothing already written is taken back.
// The result pairs the exit status with the profiles really written, which the caller needs even
// when the status is not 0.
std::expected<std::pair<int, std::vector<std::string>>, IoError> config_set(
    const std::vector<std::string>& profiles, const fs::path& config_dir, std::string_view plugin_id,
    std::string_view text, bool force, bool merge, bool json, std::ostream& out, std::ostream& err) {
  using R = std::expected<std::pair<int, std::vector<std::string>>, IoError>;
  const std::string id(plugin_id);
  // Parsed once, before the first write, so bad input leaves every profile as it was.
  auto incoming = parse_credentials_json(text);
  if (!incoming) {
    Result r = json ? print_json(out,
                                 json::object{{"error", "invalid_credentials"},
                                              {"id", id},
                                              {"message", incoming.error()},
                                              {"status", "error"}},
                                 2)
                    : print_line(err, incoming.error(), 2);
    if (!r) return std::unexpected(r.error());
    return R(std::pair<int, std::vector<std::string>>{2, {}});
  }
  WipeMap wipe{*incoming};
  std::vector<std::string> done;
  json::array targets;
  bool any_error = false;
  bool any_exists = false;
  for (const auto& profile : profiles) {
    pc::PluginCredentialStore store(config_dir, profile);
    std::optional<std::string> refused;
    std::optional<std::vector<std::string>> existing;
    auto keys = store_values(store, plugin_id, *incoming, merge, force, refused, existing);
    // A successful result is checked first for `existing`, then for `refused`. Only what gets past
    // these two and the error case below is added to `done`.
    if (keys && existing) {
      any_exists = true;
      const std::string detail =
          existing->empty() ? std::string("present but malformed — no readable keys") : "keys: " + joined(*existing);
      targets.push_back(json::object{{"keys", string_array(*existing)}, {"profile", profile}, {"status", "exists"}});
      if (!json)
        if (auto w = print_line(err, "profile " + profile + ": config for '" + id + "' already exists (" + detail +
                                         ") — skipped (re-run with --force to overwrite). Nothing was changed for "
                                         "this profile.");
            !w)
          return std::unexpected(w.error());
      continue;
    }
    if (keys && refused) {
      any_error = true;
      targets.push_back(json::object{{"error", "secret_required"},
                                     {"message", *refused},
                                     {"profile", profile},
                                     {"status", "error"}});
      if (!json)
        if (auto w = print_line(err, "profile " + profile + ": " + *refused); !w) return std::unexpected(w.error());
      continue;
    }
    if (!keys) {
      any_error = true;
      targets.push_back(json::object{{"error", keys.error().class_name()},
                                     {"message", keys.error().text()},
                                     {"profile", profile},
                                     {"status", "error"}});
      if (!json)
        if (auto w = print_line(err, "profile " + profile + ": " + keys.error().text()); !w)
          return std::unexpected(w.error());
      continue;
    }
    done.push_back(profile);
    targets.push_back(json::object{{"keys", string_array(*keys)}, {"profile", profile}, {"status", "ok"}});
    if (!json)
      if (auto w = print_line(out, "profile " + profile + ": stored config for '" + id + "' (keys: " + joined(*keys) +
                                       "). Values are never displayed.");
          !w)
        return std::unexpected(w.error());
  }
  // An error outranks an existing entry: ok, exists and error give 1 and "error", while ok and
  // exists give 2 and "partial". When all the profiles already have an entry the result is also 2
  // and "partial", so the `targets` list has to show whether anything was written.
  const int status = any_error ? 1 : any_exists ? 2 : 0;
  const auto config = pc::config_status(config_dir, plugin_id);
  if (json) {
    json::object doc{{"id", id},
                     {"status", any_error ? "error" : any_exists ? "partial" : "ok"},
                     {"targets", std::move(targets)}};
    if (!done.empty()) add_applies(doc, config);
    auto w = print_json(out, doc);
    if (!w) return std::unexpected(w.error());
  } else if (!done.empty()) {
    if (auto w = print_line(out, applies_sentence(id, config)); !w) return std::unexpected(w.error());
  }
  return R(std::pair<int, std::vector<std::string>>{status, std::move(done)});
}

namespace {

// The replica cache of each written pair goes; then, once, the note about
// legacy items still present.
void after_write(const fs::path& config_dir, const std::vector<std::pair<std::string, std::string>>& pairs,
                 std::ostream& err) {
  // Each pair is (profile, plugin) in that order; both are plain strings, so the compiler would
  // not notice a swap. A cache that cannot be purged gives a warning only, since the credentials
  // are already stored and the exit status stands.
  for (const auto& [profile, plugin] : pairs)
    if (auto warning = purge_replica_db_files(config_dir, profile, plugin))
      err << "warning: " << common::escape_for_terminal(*warning) << "\n";
  if (!pairs.empty()) pc::legacy_items_note(config_dir, err);
}

// A credential written for a plugin the store does not hold, or that the
// profile's allowlist does not admit, is named: nothing uses it yet.
void warn_unused(const fs::path& config_dir, std::string_view plugin_id, const std::vector<std::string>& profiles,
                 std::ostream& err) {
  // No profile written means nothing to warn about, for example after a config_set in which each
  // profile already had an entry. The installed ids are then read once and used for each profile.
  if (profiles.empty()) return;
  const auto ids = pc::store_view().list_plugin_ids(plugins::store::store_root(config_dir));
  const std::set<std::string> installed(ids.begin(), ids.end());
  for (const auto& profile : profiles) {
    const auto target = plugins::config::env_import::load_target(config_dir, profile, installed);
    if (auto w = plugins::config::env_import::plugin_warning(target, plugin_id))
      err << "WARNING: "
          << common::escape_for_terminal(plugins::config::env_import::warning_text(*w, target, "credential")) << "\n";
  }
}

}  // namespace

// Settles the target profiles before any credential is read, then takes the text from the
// dialogue, a file or stdin. The three sources end in the same store functions, and the follow-up
// work is done only for profiles that were written.
Result run_config_set(const ConfigSetArgs& args, const fs::path& config_dir, bool interactive, std::ostream& out,
                      std::ostream& err) {
  auto profiles = require_explicit_profiles(args.profile, err);
  if (!profiles) return std::unexpected(profiles.error());
  if (!*profiles) return 2;
  const std::vector<std::string>& targets = **profiles;
  auto unusable = refuse_unusable_profiles(config_dir, targets, args.json, out, err);
  if (!unusable) return std::unexpected(unusable.error());
  if (*unusable) return **unusable;

  // The dialogue needs a terminal and neither `--no-input` nor `--from-file`. In the remaining
  // cases without a file, stdin is read to its end.
  if (!args.no_input && !args.from_file && interactive) {
    if (targets.size() > 1)
      return print_line(err,
                        "Refusing: interactive credential entry writes to one profile at a time. To write the same "
                        "credential to several profiles at once, provide it with `--from-file <creds.json>`.",
                        2);
    pc::PluginCredentialStore store(config_dir, targets.front());
    // An existing configuration is refused before anything is typed.
    auto check = check_no_existing_config(store, args.id, args.force, args.merge, args.json, out, err);
    if (!check) return std::unexpected(check.error());
    if (*check) return **check;
    // The two readers are passed in as functions, one for ordinary lines and one for hidden input,
    // and `out` is where the dialogue prints its questions.
    auto answers = plugins::config::interactive_config::prompt_config(config_dir, args.id, plugins::config::interactive_config::read_stdin_line,
                                                     plugins::config::interactive_config::read_hidden_line, out);
    if (!answers) return print_line(err, answers.error().text(), 2);
    // The answers are turned back into JSON text, so typed values go through the same parsing and
    // refusals as a file's.
    std::string text = plugins::config::interactive_config::values_to_json(*answers);
    WipeString wipe{text};
    // The store operation looks again, under the lock its write takes: an
    // entry stored while the values were typed is not replaced.
    auto r = config_set_one_profile(store, args.id, text, args.force, args.merge, args.json, out, err);
    if (r && *r == 0) {
      after_write(config_dir, {{targets.front(), args.id}}, err);
      warn_unused(config_dir, args.id, targets, err);
    }
    return r;
  }

  std::string text;
  // Set up while the string is still empty, so that the returns below, the one for bad UTF-8
  // included, wipe whatever has been read by then.
  WipeString wipe{text};
  if (args.from_file) {
    auto bytes = read_creds_file(*args.from_file);
    if (!bytes) return print_line(err, bytes.error(), 2);
    text = std::move(*bytes);
  } else {
    auto bytes = plugins::config::interactive_config::read_stdin_to_end();
    if (!bytes) return print_line(err, "Could not read credentials from stdin: " + bytes.error().text() + ".", 2);
    text = std::move(*bytes);
    if (!common::is_valid_utf8(text))
      return print_line(err, "Could not read credentials from stdin: stream did not contain valid UTF-8.", 2);
  }

  // One profile and several give different JSON: a single object with `keys` here, a `targets`
  // list below. Scripts depend on that difference, so the two paths should not be merged without
  // care.
  if (targets.size() == 1) {
    pc::PluginCredentialStore store(config_dir, targets.front());
    auto r = config_set_one_profile(store, args.id, text, args.force, args.merge, args.json, out, err);
    if (r && *r == 0) {
      after_write(config_dir, {{targets.front(), args.id}}, err);
      warn_unused(config_dir, args.id, targets, err);
    }
    return r;
  }
  auto r = config_set(targets, config_dir, args.id, text, args.force, args.merge, args.json, out, err);
  if (!r) return std::unexpected(r.error());
  std::vector<std::pair<std::string, std::string>> pairs;
  // Built from the profiles reported as written and not from those asked for, so a partly
  // successful run still purges the caches and gives its warnings for the profiles that did
  // change.
  for (const auto& p : r->second) pairs.emplace_back(p, args.id);
  after_write(config_dir, pairs, err);
  warn_unused(config_dir, args.id, r->second, err);
  return r->first;
}

// ---- the verb table ----------------------------------------------------------------------------

Result run_config(const ConfigArgs& args, const fs::path& config_dir, bool interactive, std::ostream& out,
                  std::ostream& err) {
  using Verb = ConfigArgs::Verb;
  // Hands each verb its own arguments. The rule to keep is that writing verbs go through the
  // explicit-profile helpers, while get and list let resolve_read_profile choose.
  switch (args.verb) {
    case Verb::None: return print_line(err, "a subcommand is required but one was not provided", 2);
    case Verb::Set: return run_config_set(args.set, config_dir, interactive, out, err);
    case Verb::Get: {
      auto profile = resolve_read_profile(config_dir, args.get.profile, err);
      if (!profile) return std::unexpected(profile.error());
      if (!*profile) return 2;
      pc::PluginCredentialStore store(config_dir, **profile);
      // The status is taken here, before config_show reads the store, and config_show compares it
      // with the manifest afterwards. Taking it after the read would leave a change in between
      // unnoticed.
      return config_show(store, args.get.id, pc::config_status(config_dir, args.get.id), args.get.json, out, err);
    }
    case Verb::List: return config_posture(config_dir, args.list.profile, args.list.json, out, err);
    case Verb::Test: {
      // Runs the coroutine to its end on this thread. run() returns when no work is left, so the
      // future is ready by then, and get() returns the test's result or throws the exception it
      // ended with. Test and schema take their options from `args.get`.
      boost::asio::io_context io;
      auto done = boost::asio::co_spawn(
          io, plugins::config::plugin_config_test::run_connection_test(config_dir, args.get.id, args.get.profile, args.get.json, out, err),
          boost::asio::use_future);
      io.run();
      return done.get();
    }
    case Verb::Schema: return config_schema(config_dir, args.get.id, args.get.json, out, err);
    case Verb::Import: {
      auto profiles = require_explicit_profiles(args.import_.profile, err);
      if (!profiles) return std::unexpected(profiles.error());
      if (!*profiles) return 2;
      // The same two checks as for `config set`, made before the import file is opened, so that a
      // dry run reports an unusable profile as well.
      auto unusable = refuse_unusable_profiles(config_dir, **profiles, args.import_.json, out, err);
      if (!unusable) return std::unexpected(unusable.error());
      if (*unusable) return **unusable;
      auto r = plugins::config::env_import::run_import(config_dir, **profiles, args.import_.from_file, args.import_.force,
                                      args.import_.dry_run, args.import_.json, out, err);
      if (!r) return std::unexpected(r.error());
      // A dry run skips the follow-up work, which belongs to profiles that were written: no cache
      // is purged and no note is given.
      if (!args.import_.dry_run) {
        std::vector<std::pair<std::string, std::string>> pairs;
        // A set, so that a plugin imported into several profiles gets its note once, while `pairs`
        // keeps every combination for the cache purge. Inside this block the name hides the stream
        // helper `written`.
        std::set<std::string> written;
        for (const auto& [profile, plugins] : r->targets)
          for (const auto& plugin : plugins) {
            pairs.emplace_back(profile, plugin);
            written.insert(plugin);
          }
        after_write(config_dir, pairs, err);
        // An imported configuration the host never hands to its plugin is
        // named, as `config set` names it.
        for (const auto& plugin : written)
          if (const auto status = pc::config_status(config_dir, plugin); status.withheld_by)
            err << "note: " << common::escape_for_terminal(withheld_sentence(plugin, status)) << "\n";
      }
      // The status comes from the import itself. The warnings and notes above do not change it.
      return r->exit_status;
    }
    case Verb::Export: {
      auto profile = require_explicit_profile(args.export_.profile, err);
      if (!profile) return std::unexpected(profile.error());
      if (!*profile) return 2;
      return plugins::config::env_export::run_export(config_dir, **profile, args.export_.out, args.export_.confirm, args.export_.force,
                                    args.export_.json, out, err);
    }
    case Verb::ReapLegacy: return reap_legacy(config_dir, args.reap.yes, args.reap.json, out, err);
  }
  // Reached only if `verb` holds a value that has no case above, which is answered as wrong usage.
  return 2;
}

}  // namespace quillmere::host::plugins::store::store_cli
