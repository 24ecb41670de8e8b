/*
 * Parses and runs the `profile` command family. `define` binds the options of each subcommand to
 * fields of one ProfileArgs and has the chosen subcommand's callback record itself in `sub`; `run`
 * hands the parsed record to a Runner, which switches on `sub`. A handler builds an Io for its
 * output, works through ProfileStore or the settings, and ends by passing its exit status to
 * `finish`. Edits of an existing profile hold the store lock from read to write. Credential
 * teardown, tool checks and the delete prompt come in through RunContext, with fallbacks where it
 * leaves them unset.
 */
#include "host/profile/profile_cli.hpp"
#include "host/command_hint.hpp"
#include "host/profile/profile_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <memory>
#include <set>
#include <variant>

#include "common/canonical.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "host/cli.hpp"
#include "host/cli_report.hpp"
#include "host/connect/connect_cli.hpp"
#include "host/gateway/config.hpp"
#include "host/gateway/identity_map.hpp"
#include "host/gateway/worker_process.hpp"
#include "host/gateway/worker_routes.hpp"
#include "host/identity/identity_traces.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/settings.hpp"
#include "host/tunnel/tunnel.hpp"

namespace quillmere::host::profile::profile_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using profile::Profile;
using profile::ProfileError;
using profile::ProfileStore;

// ---- errors -------------------------------------------------------------------------------

std::string ProfileCliError::text() const {
  // Each kind reads only its own fields, so whoever builds the error must fill the ones that match
  // `kind`. The return after the switch is reached only by a value outside the enumerators.
  switch (kind) {
    case Kind::Profile: return profile.text();
    case Kind::Identity: return identity_text;
    case Kind::Settings: return "settings: " + settings_text;
    case Kind::MigrationMarker:
      return "could not write migration marker " + marker_path.string() + ": " + marker_error;
  }
  return settings_text;
}

// Gives the stable word for the same error that `text` puts in prose. Profile and identity errors
// pass on the class they came with; the other two kinds have fixed words here.
std::string_view ProfileCliError::class_name() const {
  switch (kind) {
    case Kind::Profile: return profile.class_name();
    case Kind::Identity: return identity_class;
    case Kind::Settings: return "settings_error";
    case Kind::MigrationMarker: return "write_error";
  }
  return "settings_error";
}

// ---- default seams --------------------------------------------------------------------------

CredentialReport DeleteTeardown::delete_profile_credentials(const fs::path&, std::string_view) const { return {}; }

// Unlike the credential half of the default teardown, which reports nothing done, this one does
// real work: it goes through the MCP client configurations found by `client_env_paths`. A test
// that must not touch them has to pass its own teardown.
std::vector<ClientRemoval> DeleteTeardown::remove_profile_entries(std::string_view profile_id,
                                                                  const fs::path& config_dir) const {
  return connect::connect_cli::remove_profile_entries(profile_id, connect::connect_cli::client_env_paths(), config_dir);
}

void DeleteTeardown::legacy_items_note(const fs::path&, std::ostream&) const {}

// Without a real check no name is questioned: `profile tools` then accepts every well-formed tool
// id, whether or not the plugin offers it.
std::vector<ToolFinding> InstalledToolCheck::check(const fs::path&, const Profile&, std::string_view,
                                                   const std::vector<std::string>&) const {
  return {};
}

std::vector<ToolFinding> InstalledToolCheck::check_plugins(const fs::path&, const std::vector<std::string>&) const {
  return {};
}

// ---- the command tree ------------------------------------------------------------------------

namespace {

constexpr const char* kJsonHelp = "Emit machine-readable JSON instead of human text";

// The parser keeps a reference to `flag` and writes it while parsing, so the variable has to
// outlive the parser's run. The same holds for every field `define` binds.
void add_json(CLI::App* sub, bool& flag) { sub->add_flag("--json", flag, kJsonHelp); }

// Only a subcommand named on the command line can be parsed, so only such a
// subcommand gets a help option: one for each of them would cost a short
// command such as `profile list` a good part of its own work.
CLI::App* add_sub(CLI::App& parent, const char* name, const char* help) {
  // The match is on the bare word anywhere on the command line, not on its position. `profile show
  // list` therefore gives a help option to both `show` and `list`, which costs a little time and
  // changes nothing else.
  CLI::App* sub = parent.add_subcommand(name, help);
  const auto words = cli::command_line_words();
  if (std::find(words.begin(), words.end(), name) != words.end()) sub->set_help_flag("-h,--help", "Print help");
  return sub;
}

// Adds the shared id + json shape to `sub`; the parsed values are copied into
// `target` when `sub` was chosen. The shape's storage lives as long as the
// parser (it is owned by the callback).
void define_id_shape(CLI::App* sub, ProfileIdArgs& target, ProfileArgs& a, ProfileArgs::Sub which,
                     std::string_view id_help) {
  // The callback below holds a copy of this shared pointer, which keeps the storage alive after
  // this function returns; a plain local would leave the parser writing through a dangling
  // reference.
  auto shape = std::make_shared<cli::IdJsonArgs>();
  cli::define_id_args(*sub, *shape, id_help);
  // Runs after the options are parsed, so `shape` is filled by then. `a` and `target` are captured
  // by reference and must still exist when the command line is parsed.
  sub->callback([&a, &target, shape, which] {
    a.sub = which;
    target = ProfileIdArgs{shape->id, shape->json};
  });
}

// Shared by `create` and `template create`. A template gets no `--localhost` option at all, so
// passing it there is a parse error rather than a setting that is dropped.
void define_create(CLI::App* sub, ProfileCreateArgs& a, bool with_localhost) {
  sub->add_option("id", a.id, "The new profile id")->required()->option_text("ID");
  sub->add_option("--display-name", a.display_name, "Human-readable name shown for the profile")
      ->option_text("<DISPLAY_NAME>");
  // The text is kept as typed and split later by `parse_list`. An absent option and an empty value
  // both end as an empty list, which admits every plugin.
  sub->add_option("--plugins", a.plugins,
                  "Comma-separated plugin allowlist; empty or absent admits every installed plugin")
      ->option_text("<PLUGINS>");
  if (with_localhost)
    sub->add_flag("--localhost", a.localhost, "Allow this profile to be served over the local HTTP transport");
  add_json(sub, a.json);
}

}  // namespace

// Only declares options and callbacks; nothing is read from disk here. A new subcommand needs its
// options, a callback that sets `a.sub`, and a case in `Runner::run`; without the callback `run`
// would not know which command was chosen.
void define(CLI::App& cmd, ProfileArgs& a) {
  using Sub = ProfileArgs::Sub;
  // The subcommands are added while the family has no help flag, so that
  // they do not each inherit one (`add_sub` gives one to a named subcommand);
  // the family's own comes back after them.
  const bool family_help = cmd.get_help_ptr() != nullptr;
  // Called without arguments this removes the family's help flag. The last line of the function
  // restores it, and only if there was one at the start.
  cmd.set_help_flag();

  auto* create = add_sub(cmd, "create",
                         "Create a flat profile (no kind, no identity bound; bind one with `quillmere identity "
                         "reassign-profile <id> --to <identity>` before serving it)");
  define_create(create, a.create, true);
  create->callback([&a] { a.sub = Sub::create; });

  auto* list = add_sub(cmd, "list", "List every profile with its kind, identity, localhost setting and plugins");
  add_json(list, a.list.json);
  list->callback([&a] { a.sub = Sub::list; });

  auto* show = add_sub(cmd, "show", "Show one profile");
  define_id_shape(show, a.show, a, Sub::show, "The profile id");

  auto* del = add_sub(cmd, "delete",
                      "Delete a profile and tear down its credentials (keychain items, transport token, profile "
                      "data) and its MCP client entries");
  del->add_option("id", a.remove.id, "The profile id")->required()->option_text("ID");
  del->add_flag("--yes", a.remove.yes, "Delete without asking (required when there is no terminal)");
  add_json(del, a.remove.json);
  del->callback([&a] { a.sub = Sub::remove; });

  auto* rename = add_sub(cmd, "rename", "Change a profile's display name (the id stays)");
  rename->add_option("id", a.rename.id, "The profile id")->required()->option_text("ID");
  rename->add_option("--display-name", a.rename.display_name, "The new display name")
      ->required()
      ->option_text("<DISPLAY_NAME>");
  add_json(rename, a.rename.json);
  rename->callback([&a] { a.sub = Sub::rename; });

  auto* set_default = add_sub(cmd, "set-default",
                              "Retired: serving never follows a default profile — always refuses; pass `--profile "
                              "<id>` explicitly instead");
  // The id is still parsed although nothing uses it, so an old command line such as `profile
  // set-default work` reaches the explanation of the refusal instead of failing as a usage error.
  define_id_shape(set_default, a.set_default, a, Sub::set_default, "The profile id (ignored — command refuses)");

  auto* unset_default = add_sub(cmd, "unset-default", "Clear the legacy `default_profile` pointer in settings.toml");
  add_json(unset_default, a.unset_default.json);
  unset_default->callback([&a] { a.sub = Sub::unset_default; });

  auto* migrate = add_sub(cmd, "migrate",
                          "Bind an identity to every flat profile that has none (re-runs the one-time identity "
                          "migration); `default_profile` is reported, never changed");
  add_json(migrate, a.migrate.json);
  migrate->callback([&a] { a.sub = Sub::migrate; });

  auto* tools = add_sub(cmd, "tools", "Set (`--set a,b`) or clear (`--clear`) one plugin's tool allowlist");
  tools->add_option("id", a.tools.id, "The profile id")->required()->option_text("ID");
  tools->add_option("--plugin", a.tools.plugin, "The plugin whose tool allowlist changes")
      ->required()
      ->option_text("<PLUGIN>");
  // The group makes the parser demand exactly one of its two options. `--set ""` counts as given,
  // which is how a plugin is limited to no tools; leaving `--set` out is not the same thing.
  auto* tools_change = tools->add_option_group("change", "Exactly one of --set or --clear");
  tools_change->add_option("--set", a.tools.set,
                           "Comma-separated tool ids this profile admits from the plugin; empty admits none")
      ->option_text("<TOOLS>");
  // Clearing drops the plugin's entry altogether, whereas `--set ""` keeps an entry with no tools
  // in it. The two leave different files and show up differently in `drift`.
  tools_change->add_flag("--clear", a.tools.clear, "Remove the plugin's tool allowlist");
  tools_change->require_option(1);
  add_json(tools, a.tools.json);
  tools->callback([&a] { a.sub = Sub::tools; });

  auto* plugins = add_sub(cmd, "plugins", "Replace the plugin allowlist (an empty list admits every plugin)");
  plugins->add_option("id", a.plugins.id, "The profile id")->required()->option_text("ID");
  plugins->add_option("--set", a.plugins.set, "Comma-separated plugin ids; empty admits every installed plugin")
      ->required()
      ->option_text("<PLUGINS>");
  add_json(plugins, a.plugins.json);
  plugins->callback([&a] { a.sub = Sub::plugins; });

  auto* localhost = add_sub(cmd, "localhost",
                            "Allow (`--on`) or refuse (`--off`) serving this profile over the local HTTP transport");
  localhost->add_option("id", a.localhost.id, "The profile id")->required()->option_text("ID");
  auto* state = localhost->add_option_group("state", "Exactly one of --on or --off");
  state->add_flag("--on", a.localhost.on, "Permit the local HTTP listener for this profile");
  state->add_flag("--off", a.localhost.off, "Refuse the local HTTP listener for this profile");
  // As with `tools`, neither flag and both flags are refused while parsing; the handler tests it
  // again for arguments that did not come through this parser.
  state->require_option(1);
  add_json(localhost, a.localhost.json);
  localhost->callback([&a] { a.sub = Sub::localhost; });

  auto* tmpl = add_sub(cmd, "template", "Template profiles: composition-only parents that instances are forked from");
  // `template` has no callback of its own. Requiring a subcommand keeps a bare `profile template`
  // from parsing with `a.sub` never set.
  tmpl->require_subcommand(1);
  auto* tmpl_create = add_sub(*tmpl, "create", "Create a template profile (no identity; cannot be served)");
  define_create(tmpl_create, a.template_create, false);
  tmpl_create->callback([&a] { a.sub = Sub::template_create; });

  auto* fork = add_sub(cmd, "fork", "Fork an instance profile from a template, bound to an identity");
  fork->add_option("--from", a.fork.from, "The template to fork from")->required()->option_text("<TEMPLATE>");
  // The identity that follows is required too, but not marked so for the parser: `Runner::fork`
  // refuses its absence with IdentityRequired, so that the error comes out in the command's own
  // form, JSON included.
  fork->add_option("--id", a.fork.id, "The new instance profile id")->required()->option_text("<ID>");
  fork->add_option("--identity", a.fork.identity, "The identity the instance acts for (required)")
      ->option_text("<IDENTITY>");
  fork->add_option("--display-name", a.fork.display_name,
                   "Display name; defaults to the identity's display name, else the new id")
      ->option_text("<DISPLAY_NAME>");
  add_json(fork, a.fork.json);
  fork->callback([&a] { a.sub = Sub::fork; });

  auto* drift = add_sub(cmd, "drift", "Show how a child instance's composition differs from its parent template");
  define_id_shape(drift, a.drift, a, Sub::drift, "Child instance profile id");

  auto* resync = add_sub(cmd, "resync",
                         "Pull composition (plugins, tools, plugin_tools) from the parent template into a child");
  define_id_shape(resync, a.resync, a, Sub::resync, "Child instance profile id to pull composition from its parent");
  if (family_help) cmd.set_help_flag("-h,--help", "Print help");
}

// ---- running ---------------------------------------------------------------------------------

std::string set_default_retired_text(const fs::path& config_dir) {
  // `Runner::run` reports this with exit status 2 and does so before opening the store or the
  // settings, so the refusal reads the same whatever state the configuration is in.
  return "Refused: `profile set-default` no longer sets a default — serving never follows a default profile. Pass "
         "`--profile <id>` explicitly (`serve --profile <id>`, `transport http serve --profile <id>`, or the "
         "`profile` key of transport.toml). The legacy `default_profile` pointer is only read by interactive read "
         "verbs; clear it with `" +
         command_in(config_dir, "profile unset-default") + "`.";
}

std::string no_profiles_text(const fs::path& config_dir) {
  return "No profiles yet — create one with `" + command_in(config_dir, "profile create <id>") + "`.";
}

namespace {

// Output of one command: where results, notes and errors go.
class Io : public cli::Report {
 public:
  // The prefix goes to the shared report base, which all output of a command passes through. The
  // using declaration below keeps the base's other `fail` overloads visible; the two declared here
  // would otherwise hide them.
  Io(bool json, std::ostream& out, std::ostream& err) : cli::Report(json, out, err, "quillmere profile: ") {}
  using cli::Report::fail;
  // The qualified call matters in both overloads: an unqualified `fail(e)` would choose the same
  // overload again and never return.
  int fail(const ProfileError& e) { return cli::Report::fail(e); }
  int fail(const ProfileCliError& e) { return cli::Report::fail(e); }
};

// Wraps a settings error so that it is reported like the others: its text gains the `settings: `
// prefix and its class becomes `settings_error`.
ProfileCliError settings_failure(const settings::SettingsError& e) {
  ProfileCliError c;
  c.kind = ProfileCliError::Kind::Settings;
  c.settings_text = e.text();
  return c;
}

// The `default_profile` pointer as far as it can be read; displays only.
std::optional<std::string> default_profile(const fs::path& config_dir) {
  // Settings that cannot be loaded count as no default, so `show` and `list` still work beside a
  // broken settings.toml. Commands that change the pointer load the settings themselves and report
  // the error.
  auto s = settings::load_settings(config_dir);
  if (!s) return std::nullopt;
  return s->default_profile;
}

// "a, b ,a" -> [a, b]: items trimmed, empty items and repeats dropped.
std::vector<std::string> parse_list(std::string_view text) {
  // For `a, b ,a` the first comma is at 1 and gives `a`; the search goes on from 2, finds the
  // comma at 5 and gives `b` after trimming; from 6 no comma is left, so the rest, `a`, is taken
  // and dropped as a repeat. Then `start` is 8, past the size of 7, and the loop ends. The order
  // of first appearance is kept.
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets a pass begin exactly at the end, as after a trailing comma or with empty text. That
  // pass yields an empty item, which is dropped, so both cases are harmless.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item(common::trim_unicode_ws(text.substr(start, comma - start)));
    if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

// An unset value becomes a JSON null rather than a missing key, so the shape of the document does
// not depend on which fields a profile has.
json::value opt(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

json::array array_of(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& i : items) a.emplace_back(i);
  return a;
}

// The profile document shown by show, list and every command that changes a
// profile. With the store, a child also says whether its parent stands:
// `parent_state` is "current" or the class of what `parent_of` refuses.
json::object profile_document(const Profile& p, const std::optional<std::string>& default_id,
                              const ProfileStore* store = nullptr) {
  // The keys may be set in any order: the text form sorts them in `print_lines`. The creation
  // stamps are not shown.
  json::object o;
  // The key is left out, not null, for a profile without a parent or when no store was passed.
  // Asking `parent_of` reads the template's file each time.
  if (p.parent_id && store) {
    auto parent = parent_of(*store, p);
    o["parent_state"] = parent ? std::string_view("current") : parent.error().class_name();
  }
  o["created_at"] = opt(p.created_at);
  o["default"] = default_id && *default_id == p.id;
  o["display_name"] = opt(p.display_name);
  // Null covers two cases, no `[http]` block and a block without a port; the document does not
  // tell them apart.
  o["http_port"] = p.http && p.http->port ? json::value(*p.http->port) : json::value(nullptr);
  o["id"] = p.id;
  o["identity_id"] = opt(p.identity_id);
  o["kind"] = p.kind ? json::value(profile::to_string(*p.kind)) : json::value(nullptr);
  o["legacy"] = p.legacy;
  // Goes through `localhost_on`, so an unset flag is shown as false, the same as one set to false.
  o["localhost"] = p.localhost_on();
  o["parent_id"] = opt(p.parent_id);
  json::object pt;
  for (const auto& [plugin, tools] : p.plugin_tools) pt[plugin] = array_of(tools);
  o["plugin_tools"] = std::move(pt);
  o["plugins"] = array_of(p.plugins);
  if (p.remote) {
    // Only the sizes of the exposure and subject lists are given, so the document stays short and
    // the subjects themselves are not printed.
    const auto& r = *p.remote;
    json::object ro;
    ro["audience"] = r.audience;
    ro["expose_count"] = r.expose.size();
    ro["issuer"] = r.issuer;
    ro["port"] = r.port;
    ro["subjects_count"] = r.subjects.size();
    o["remote"] = std::move(ro);
  } else {
    o["remote"] = nullptr;
  }
  o["schema_version"] = p.schema_version ? json::value(*p.schema_version) : json::value(nullptr);
  o["tools"] = array_of(p.tools);
  return o;
}

// Turns one member into the text after `key: `. Strings are handled before the final `serialize`,
// which would put quotes around them; that last line is left for booleans and numbers.
std::string text_value(const json::value& v) {
  if (v.is_null()) return "(unset)";
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_array()) {
    const auto& a = v.get_array();
    // Keeps an empty list apart from an unset value: `(empty)` here, `(unset)` for null above.
    if (a.empty()) return "(empty)";
    std::string out;
    // Recursion formats the items by the same rules, so `["a","b"]` gives `a, b`.
    for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + text_value(a[i]);
    return out;
  }
  if (v.is_object() && v.get_object().empty()) return "(empty)";
  // A filled object, such as `plugin_tools` or `remote`, stays on one line in canonical JSON.
  if (v.is_object()) return common::canonical::to_canonical_json(v);
  return json::serialize(v);
}

// One `key: value` line per member, keys ascending.
void print_lines(Io& io, const json::object& o) {
  // The views point at keys stored in `o`, so `o` must not be changed while they are in use.
  std::vector<std::string_view> keys;
  for (const auto& kv : o) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (auto k : keys) io.line(std::string(k) + ": " + text_value(o.at(k)));
}

// Prints a profile document with `action` and `status`.
void print_profile(Io& io, const Profile& p, const fs::path& config_dir, std::string_view action) {
  // Opened with the migration off: printing a result should not start changing profiles. A store
  // that cannot be opened only costs the `parent_state` key, since the command itself has already
  // done its work.
  auto store = ProfileStore::open(config_dir, false);
  json::object o = profile_document(p, default_profile(config_dir), store ? &*store : nullptr);
  // `show` passes an empty action and so prints no `action` key; the commands that change
  // something name what they did.
  if (!action.empty()) o["action"] = action;
  o["status"] = "ok";
  if (io.json()) {
    io.doc(o);
  } else {
    print_lines(io, o);
  }
}

// ---- drift --------------------------------------------------------------------------------------

struct ListDiff {
  std::vector<std::string> added;    // in the child, not in the parent
  std::vector<std::string> removed;  // in the parent, not in the child
  bool empty() const { return added.empty() && removed.empty(); }
};

// Compares membership, not order: `[a,b]` against `[b,a]` gives no difference. With child `[a,c]`
// and parent `[a,b]`, `c` is added and `b` removed. Each result keeps the order of the list it
// came from.
ListDiff diff(const std::vector<std::string>& child, const std::vector<std::string>& parent) {
  ListDiff d;
  for (const auto& c : child)
    if (std::find(parent.begin(), parent.end(), c) == parent.end()) d.added.push_back(c);
  for (const auto& p : parent)
    if (std::find(child.begin(), child.end(), p) == child.end()) d.removed.push_back(p);
  return d;
}

// `plugin_tools` holds entries only for plugins that differ. `in_sync` depends on that, so an
// empty diff must not be stored there.
struct Drift {
  ListDiff plugins;
  ListDiff tools;
  // Per plugin: a list diff, or the side that alone has an entry.
  std::vector<std::pair<std::string, std::variant<ListDiff, std::string>>> plugin_tools;
  bool in_sync() const { return plugins.empty() && tools.empty() && plugin_tools.empty(); }
};

Drift compute_drift(const Profile& child, const Profile* parent) {
  Drift d;
  // No parent means an empty drift, which reads as in sync. The caller has to look at the parent
  // as well to tell a flat profile from a child that matches its template.
  if (!parent) return d;
  d.plugins = diff(child.plugins, parent->plugins);
  d.tools = diff(child.tools, parent->tools);
  // The union of both sides' plugin ids. The set visits each id once and in sorted order, which
  // makes the output stable.
  std::set<std::string> keys;
  for (const auto& [k, _] : child.plugin_tools) keys.insert(k);
  for (const auto& [k, _] : parent->plugin_tools) keys.insert(k);
  for (const auto& k : keys) {
    auto c = child.plugin_tools.find(k);
    auto p = parent->plugin_tools.find(k);
    if (c != child.plugin_tools.end() && p != parent->plugin_tools.end()) {
      ListDiff ld = diff(c->second, p->second);
      if (!ld.empty()) d.plugin_tools.emplace_back(k, ld);
    } else {
      // A key on one side alone is drift even when its list is empty, because an entry without
      // tools is not the same as no entry. A child with `x = []` and a parent without `x` gives
      // `only_child`.
      d.plugin_tools.emplace_back(k, std::string(c != child.plugin_tools.end() ? "only_child" : "only_parent"));
    }
  }
  return d;
}

json::object diff_json(const ListDiff& d) { return {{"added", array_of(d.added)}, {"removed", array_of(d.removed)}}; }

// A value under `plugin_tools` is either an object with `added` and `removed` or the plain string
// `only_child` or `only_parent`; readers of the JSON must handle both.
json::object drift_json(const Drift& d) {
  json::object pt;
  for (const auto& [k, v] : d.plugin_tools) {
    if (const auto* ld = std::get_if<ListDiff>(&v)) {
      pt[k] = diff_json(*ld);
    } else {
      pt[k] = std::get<std::string>(v);
    }
  }
  return {{"plugins", diff_json(d.plugins)}, {"plugin_tools", std::move(pt)}, {"tools", diff_json(d.tools)}};
}

// One signed word per item, additions first: added `[c]` and removed `[b]` give `+c -b`. The test
// for an empty `out` leaves out the leading space before whichever item comes first.
std::string diff_text(const ListDiff& d) {
  std::string out;
  for (const auto& a : d.added) out += (out.empty() ? "+" : " +") + a;
  for (const auto& r : d.removed) out += (out.empty() ? "-" : " -") + r;
  return out;
}

// Parts without a difference print no line, so with a drift that is in sync nothing is printed at
// all.
void print_drift_lines(Io& io, const Drift& d) {
  if (!d.plugins.empty()) io.line("  plugins: " + diff_text(d.plugins));
  if (!d.tools.empty()) io.line("  tools: " + diff_text(d.tools));
  for (const auto& [k, v] : d.plugin_tools) {
    if (const auto* ld = std::get_if<ListDiff>(&v)) {
      io.line("  plugin_tools." + k + ": " + diff_text(*ld));
    } else {
      const auto& side = std::get<std::string>(v);
      io.line("  plugin_tools." + k + ": " + (side == "only_child" ? "only in the child" : "only in the parent"));
    }
  }
}

// Loads a child instance and its live template parent (nothing for a flat
// profile without parent_id).
struct Lineage {
  // `parent` is empty only when the child has no `parent_id`. A parent that is gone, replaced or
  // no template makes `load_lineage` fail instead.
  Profile child;
  std::optional<Profile> parent;
};

std::expected<Lineage, ProfileError> load_lineage(const ProfileStore& store, std::string_view id) {
  auto child = store.load(id);
  if (!child) return std::unexpected(child.error());
  // Tested before the parent is looked up, so a template is refused as NotAnInstance whatever its
  // file says about a parent.
  if (child->is_template()) return std::unexpected(ProfileError::not_an_instance(id));
  Lineage l{std::move(*child), std::nullopt};
  // The child was moved into `l` on the line before, so the lookup must use `l.child`; `*child` is
  // only a moved-from shell by now.
  auto parent = parent_of(store, l.child);
  if (!parent) return std::unexpected(parent.error());
  l.parent = std::move(*parent);
  return l;
}

// ---- the commands ------------------------------------------------------------------------------

class Runner {
 public:
  // Keeps references only. The config directory, both streams and the context must live until
  // `run` returns, which holds for the public `run`, where the Runner is a temporary inside a
  // single call.
  Runner(const fs::path& config_dir, std::ostream& out, std::ostream& err, const RunContext& ctx)
      : config_dir_(config_dir), out_(out), err_(err), ctx_(ctx) {}

  // The outer error of the result is a failure to write the output; a command that fails in its
  // own right still returns an exit status as its value.
  std::expected<int, IoError> run(const ProfileArgs& a) {
    using Sub = ProfileArgs::Sub;
    switch (a.sub) {
      case Sub::create: return create(a.create, false);
      case Sub::template_create: return create(a.template_create, true);
      case Sub::list: return list(a.list.json);
      case Sub::show: return show(a.show);
      case Sub::remove: return remove(a.remove);
      case Sub::rename: return rename(a.rename);
      case Sub::set_default: {
        Io io(a.set_default.json, out_, err_);
        return io.finish(io.fail("set_default_retired", set_default_retired_text(config_dir_), 2));
      }
      case Sub::unset_default: return unset_default(a.unset_default.json);
      case Sub::migrate: return migrate(a.migrate.json);
      case Sub::tools: return tools(a.tools);
      case Sub::plugins: return plugins(a.plugins);
      case Sub::localhost: return localhost(a.localhost);
      case Sub::fork: return fork(a.fork);
      case Sub::drift: return drift(a.drift, false);
      case Sub::resync: return drift(a.resync, true);
      // No subcommand was recorded. Nothing is printed; the streams are flushed and the status is
      // 2, as for the refusals that ask for another command line.
      case Sub::none: break;
    }
    out_.flush();
    err_.flush();
    return 2;
  }

 private:
  // Opens the store; on failure the error is reported and `status` set.
  std::optional<ProfileStore> open(Io& io, int& status) {
    // Uses the default of `ProfileStore::open`, so the first command to come this way may run the
    // one-time identity migration before its own work. `migrate` and `print_profile` open the
    // store themselves to avoid that.
    auto store = ProfileStore::open(config_dir_);
    if (!store) {
      status = io.fail(store.error());
      return std::nullopt;
    }
    return std::move(*store);
  }

  // Builds the record and leaves validation and the test for an existing id to `store->create`,
  // which does not touch a file that is already there.
  std::expected<int, IoError> create(const ProfileCreateArgs& a, bool as_template) {
    Io io(a.json, out_, err_);
    int status = 0;
    auto store = open(io, status);
    if (!store) return io.finish(status);
    Profile p;
    // Without this `kind` stays unset: the result is a flat profile, which counts as an instance
    // but binds nobody yet.
    if (as_template) p.kind = profile::ProfileKind::template_;
    p.display_name = a.display_name;
    p.created_at = profile::utc_today();
    if (a.plugins) p.plugins = parse_list(*a.plugins);
    if (a.localhost) p.localhost = true;
    if (auto c = store->create(a.id, p); !c) return io.finish(io.fail(c.error()));
    // The id is the file's stem and no part of the stored record, so it is filled in here only for
    // the document printed next.
    p.id = a.id;
    print_profile(io, p, config_dir_, "created");
    if (!as_template)
      io.note("profile " + a.id + " binds no identity and is not runnable until `" +
              command_in(config_dir_, "identity reassign-profile " + shell_word(a.id) + " --to <identity>") + "`");
    // Comes after the profile is written: a plugin that is not installed earns a note, not a
    // refusal.
    note_uninstalled(io, p.plugins);
    return io.finish(0);
  }

  std::expected<int, IoError> show(const ProfileShowArgs& a) {
    Io io(a.json, out_, err_);
    int status = 0;
    auto store = open(io, status);
    if (!store) return io.finish(status);
    auto p = store->load(a.id);
    if (!p) return io.finish(io.fail(p.error()));
    print_profile(io, *p, config_dir_, "");
    return io.finish(0);
  }

  std::expected<int, IoError> list(bool as_json) {
    Io io(as_json, out_, err_);
    int status = 0;
    auto store = open(io, status);
    if (!store) return io.finish(status);
    auto ids = store->list();
    if (!ids) return io.finish(io.fail(ids.error()));
    const auto default_id = default_profile(config_dir_);

    json::array rows;
    std::vector<std::string> parent_notes;
    std::vector<std::array<std::string, 5>> table;
    for (const auto& id : *ids) {
      // A profile that fails to load becomes a row of its own and the listing goes on, still
      // ending with status 0. In JSON such a row has `error`, `id` and `message` instead of the
      // profile document.
      auto p = store->load(id);
      if (!p) {
        rows.push_back(json::object{{"error", p.error().class_name()}, {"id", id}, {"message", p.error().text()}});
        // The second cell marks the row for the layout code further down. It cannot clash with a
        // real kind, which is `template`, `instance` or `-`.
        table.push_back({id, "(unreadable)", p.error().text(), "", ""});
        continue;
      }
      rows.push_back(profile_document(*p, default_id, &*store));
      // Collected for the text form only; the JSON rows already carry `parent_state`. A parent
      // that cannot be followed does not fail the listing.
      if (auto parent = profile::parent_of(*store, *p); !parent) parent_notes.push_back(parent.error().text());
      std::string plugins;
      for (const auto& pl : p->plugins) plugins += (plugins.empty() ? "" : ",") + pl;
      // The star after the id marks the legacy default profile. An empty plugin list is written
      // `(all)` because it admits every plugin.
      table.push_back({default_id && *default_id == id ? id + " *" : id,
                       p->kind ? std::string(profile::to_string(*p->kind)) : "-", p->identity_id.value_or("-"),
                       p->localhost_on() ? "yes" : "no", plugins.empty() ? "(all)" : plugins});
    }
    // Comes before the test for an empty list, so JSON output without profiles is the usual
    // document with an empty array and not the hint to create one.
    if (io.json()) {
      io.doc(json::object{{"default_profile", opt(default_id)}, {"profiles", std::move(rows)}, {"status", "ok"}});
      return io.finish(0);
    }
    if (ids->empty()) {
      io.line(no_profiles_text(config_dir_));
      return io.finish(0);
    }
    std::array<std::string, 5> head{"ID", "KIND", "IDENTITY", "LOCALHOST", "PLUGINS"};
    std::array<std::size_t, 5> width{};
    for (std::size_t c = 0; c < 5; ++c) {
      width[c] = head[c].size();
      for (const auto& r : table) {
        // An unreadable row counts for the width of the ID column only; its second and third cells
        // hold the marker and an error text, which would push the other columns far apart.
        if (r[1] == "(unreadable)" && c > 0) continue;
        width[c] = std::max(width[c], r[c].size());
      }
    }
    auto render = [&](const std::array<std::string, 5>& r) {
      std::string s;
      for (std::size_t c = 0; c < 5; ++c) {
        s += r[c];
        // Pads to the column width plus a gap of two. With a longest kind of `template` (8),
        // `KIND` gets 8 - 4 + 2 = 6 spaces. `min` keeps the unsigned subtraction from wrapping
        // should a cell be wider than its column.
        if (c + 1 < 5) s += std::string(width[c] - std::min(width[c], r[c].size()) + 2, ' ');
      }
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s;
    };
    io.line(render(head));
    for (const auto& r : table) {
      if (r[1] == "(unreadable)") {
        // Only the id is aligned with the table; the marker and the error text then run on freely
        // to the end of the line.
        std::string s = r[0] + std::string(width[0] - std::min(width[0], r[0].size()) + 2, ' ');
        io.line(s + "(unreadable) " + r[2]);
      } else {
        io.line(render(r));
      }
    }
    // An instance whose template is gone, or was created again since, is
    // named with why nothing follows its parent link.
    for (const auto& note : parent_notes) io.line("note: " + note);
    return io.finish(0);
  }

  // Load, change, save, print.
  template <typename Change>
  std::expected<int, IoError> update(Io& io, std::string_view id, std::string_view action, Change&& change) {
    // The steps depend on their order. The lock comes before the load, so that no other edit or
    // delete can slip in between the state read here and the write based on it, and it is held
    // until this function returns.
    int status = 0;
    auto store = open(io, status);
    if (!store) return io.finish(status);
    auto held = store->lock();
    if (!held) return io.finish(io.fail(held.error()));
    auto p = store->load(id);
    if (!p) return io.finish(io.fail(p.error()));
    // `change` edits the loaded copy and returns nothing to go on, or an exit status after
    // reporting its refusal itself. In the second case the file has not been touched.
    if (std::optional<int> refused = change(*store, *p)) return io.finish(*refused);
    // `replace`, not `save`: it gives NotFound when the file is gone, where `save` would create it
    // again.
    if (auto s = store->replace(id, *p); !s) return io.finish(io.fail(s.error()));
    print_profile(io, *p, config_dir_, action);
    return io.finish(0);
  }

  std::expected<int, IoError> rename(const ProfileRenameArgs& a) {
    Io io(a.json, out_, err_);
    // Checked before the store is opened. Trimming serves the test only: the name is saved exactly
    // as given, outer spaces included.
    if (common::trim_unicode_ws(a.display_name).empty())
      return io.finish(io.usage("--display-name must not be blank"));
    return update(io, a.id, "renamed", [&](const ProfileStore&, Profile& p) -> std::optional<int> {
      p.display_name = a.display_name;
      return std::nullopt;
    });
  }

  std::expected<int, IoError> localhost(const ProfileLocalhostArgs& a) {
    Io io(a.json, out_, err_);
    // Equal values mean both flags or neither. The parser refuses these already; this covers
    // arguments built without it.
    if (a.on == a.off) return io.finish(io.usage("pass exactly one of --on or --off"));
    return update(io, a.id, "localhost", [&](const ProfileStore&, Profile& p) -> std::optional<int> {
      // `--off` writes an explicit false and does not go back to unset. The two behave alike
      // through `localhost_on`.
      p.localhost = a.on;
      return std::nullopt;
    });
  }

  std::expected<int, IoError> plugins(const ProfilePluginsArgs& a) {
    Io io(a.json, out_, err_);
    const auto list = parse_list(a.set);
    auto r = update(io, a.id, "plugins_set", [&](const ProfileStore&, Profile& p) -> std::optional<int> {
      // Replaces the plugin list alone. The tool lists in `plugin_tools` stay as they were, also
      // those of plugins no longer named, and the store's validation then judges the whole record.
      p.plugins = list;
      return std::nullopt;
    });
    // Either the output failed or the update was refused and has been reported; the notes below
    // would be wrong in both cases.
    if (!r || *r != 0) return r;
    if (list.empty()) io.note(kEmptyAllowlistNote);
    note_uninstalled(io, list);
    // `update` has already finished the output once; this second call covers the notes written
    // since.
    return io.finish(0);
  }

  // A plugin may be admitted before it is installed; the operator is told
  // that nothing of it is served until then.
  void note_uninstalled(Io& io, const std::vector<std::string>& plugins) {
    // Stands in when the context brings no check. It finds nothing, so no note appears.
    static const InstalledToolCheck kNoCheck;
    const InstalledToolCheck& check = ctx_.tool_check ? *ctx_.tool_check : kNoCheck;
    for (const auto& f : check.check_plugins(config_dir_, plugins)) io.note(f.message);
  }

  std::expected<int, IoError> tools(const ProfileToolsArgs& a) {
    Io io(a.json, out_, err_);
    // Equality is the error: both true means both options were given, both false means neither.
    // `--set ""` has a value and passes.
    if (a.clear == a.set.has_value()) return io.finish(io.usage("pass exactly one of --set or --clear"));
    std::vector<ToolFinding> warnings;
    auto r = update(io, a.id, a.clear ? "tools_cleared" : "tools_set",
                    [&](const ProfileStore&, Profile& p) -> std::optional<int> {
                      // The checks run inside the change, after the profile has loaded, so a
                      // missing profile is reported before a bad plugin id, and a refusal leaves
                      // the file as it was.
                      if (!profile::is_valid_plugin_id(a.plugin))
                        return io.fail(ProfileError::invalid_plugin(a.plugin, p.id, profile::kPluginIdReason));
                      if (a.clear) {
                        // Erasing an entry that is not there does nothing and still succeeds. The
                        // plugin need not be in the allowlist either, so a list left behind by
                        // `profile plugins` can be cleared.
                        p.plugin_tools.erase(a.plugin);
                        return std::nullopt;
                      }
                      // The plugin must be named in the allowlist. An empty allowlist admits every
                      // plugin but names none, so it is refused here too until the plugin has been
                      // added.
                      if (std::find(p.plugins.begin(), p.plugins.end(), a.plugin) == p.plugins.end())
                        return io.fail("plugin_not_in_profile",
                                       "plugin '" + a.plugin + "' is not in profile '" + p.id +
                                           "'s plugin allowlist — add it first with `" +
                                           command_in(config_dir_, "profile plugins " + shell_word(p.id) + " --set …") +
                                           "`",
                                       1);
                      // May be empty, which is stored as an entry without tools and admits none of
                      // the plugin's. The loop below then has nothing to check.
                      const auto list = parse_list(*a.set);
                      for (const auto& tool : list)
                        if (!profile::is_valid_tool_id(tool))
                          return io.fail(ProfileError::malformed_tool_list(tool, p.id, profile::kToolIdReason));
                      static const InstalledToolCheck kNoCheck;
                      const InstalledToolCheck& check = ctx_.tool_check ? *ctx_.tool_check : kNoCheck;
                      // The first finding that is a refusal ends the command with its own class
                      // and text. The others are kept back, since the save can still fail.
                      for (auto& f : check.check(config_dir_, p, a.plugin, list)) {
                        if (f.refusal) return io.fail(f.cls, f.message, 1);
                        warnings.push_back(std::move(f));
                      }
                      p.plugin_tools[a.plugin] = list;
                      return std::nullopt;
                    });
    // Warnings are printed only once the new list has been stored, and the output is finished
    // again for them.
    if (r && *r == 0 && !warnings.empty()) {
      for (const auto& w : warnings) io.note(w.message);
      return io.finish(0);
    }
    return r;
  }

  std::expected<int, IoError> fork(const ProfileForkArgs& a) {
    Io io(a.json, out_, err_);
    int status = 0;
    auto store = open(io, status);
    if (!store) return io.finish(status);
    // The parser does not insist on `--identity`, so its absence is caught here, before anything
    // is forked.
    if (!a.identity) return io.finish(io.fail(ProfileError::identity_required()));
    // Does the whole job in the store: checks the template and the identity, builds the child and
    // creates its file. The returned profile is the one printed.
    auto child = store->fork_instance(a.from, a.id, *a.identity, a.display_name);
    if (!child) return io.finish(io.fail(child.error()));
    print_profile(io, *child, config_dir_, "forked");
    return io.finish(0);
  }

  // Serves both commands: `drift` only reports, while `resync` also copies the parent's
  // composition into the child and reports what that removed.
  std::expected<int, IoError> drift(const ProfileIdArgs& a, bool resync) {
    Io io(a.json, out_, err_);
    int status = 0;
    auto store = open(io, status);
    if (!store) return io.finish(status);
    // Resync is an edit: it holds the store lock from its read to its write.
    auto held = resync ? store->lock()
                       : std::expected<std::optional<file_lock::FileLock>, ProfileError>(std::in_place);
    if (!held) return io.finish(io.fail(held.error()));
    auto lineage = load_lineage(*store, a.id);
    if (!lineage) return io.finish(io.fail(lineage.error()));
    Profile& child = lineage->child;
    // Only `resync` needs a parent. For `drift` a profile without one is a normal case and gets
    // its own message below.
    if (resync && !lineage->parent) return io.finish(io.fail(ProfileError::no_parent(a.id)));
    // Computed before the child is changed, because the output of a resync lists the differences
    // it has just removed.
    const Drift d = compute_drift(child, lineage->parent ? &*lineage->parent : nullptr);
    // A child already in sync is not written. As the diff ignores order, a child whose lists
    // differ from the parent's in order alone is left as it is.
    if (resync && !d.in_sync()) {
      // These three fields are all that is pulled. Identity, display name, localhost, HTTP port
      // and remote block belong to the child and stay.
      child.plugins = lineage->parent->plugins;
      child.tools = lineage->parent->tools;
      child.plugin_tools = lineage->parent->plugin_tools;
      if (auto s = store->replace(a.id, child); !s) return io.finish(io.fail(s.error()));
    }
    // After a resync `in_sync` is true while `drift` still shows the differences found before it;
    // for plain `drift` the two always agree.
    json::object o{{"drift", drift_json(d)},
                   {"id", a.id},
                   {"in_sync", resync || d.in_sync()},
                   {"parent_id", opt(child.parent_id)},
                   {"status", "ok"}};
    if (resync) o["action"] = "resynced";
    if (io.json()) {
      io.doc(o);
      return io.finish(0);
    }
    // Tested first because the branches after it dereference `parent_id`. Without a parent the
    // drift is empty too, and the next branch would otherwise take such a profile.
    if (!child.parent_id) {
      io.line("profile " + a.id + " has no parent_id (legacy flat profile): no drift to report");
    } else if (d.in_sync()) {
      io.line(resync ? "profile " + a.id + " was already in sync with parent " + *child.parent_id
                     : "in sync with parent " + *child.parent_id);
    } else {
      io.line(resync ? "Resynced profile " + a.id + " from parent " + *child.parent_id + "; removed drift:"
                     : "profile " + a.id + " drifts from parent " + *child.parent_id + ":");
      print_drift_lines(io, d);
    }
    return io.finish(0);
  }

  std::expected<int, IoError> unset_default(bool as_json) {
    Io io(as_json, out_, err_);
    auto current = settings::load_settings(config_dir_);
    if (!current) return io.finish(io.fail(settings_failure(current.error())));
    std::optional<std::string> previous;
    // Settings without the pointer are not rewritten. The read above takes no lock and only
    // decides whether an update is worth making.
    if (current->default_profile) {
      auto r = settings::locked_update(config_dir_, [&](settings::Settings& s) -> std::expected<void, settings::SettingsError> {
        // Read again inside the locked update, so the value reported is the one that was cleared.
        // If another process cleared it first, `previous` stays empty and the output says that
        // none was set.
        previous = s.default_profile;
        s.default_profile.reset();
        return {};
      });
      if (!r) return io.finish(io.fail(settings_failure(r.error())));
    }
    if (io.json()) {
      io.doc(json::object{{"action", "unset_default"}, {"previous", opt(previous)}, {"status", "ok"}});
    } else if (previous) {
      io.line("Cleared default_profile (was " + *previous + ").");
    } else {
      io.line("No default_profile was set.");
    }
    return io.finish(0);
  }

  std::expected<int, IoError> migrate(bool as_json) {
    Io io(as_json, out_, err_);
    // The migration is switched off here because the next call runs it. Were `open` to run it
    // first, the rows would show its results only as already bound.
    auto store = ProfileStore::open(config_dir_, false);
    if (!store) return io.finish(io.fail(store.error()));
    auto rows = store->migrate_identities();
    if (!rows) {
      const auto& e = rows.error();
      ProfileCliError c;
      // Carries the store's migration error over into the command's error type, kind by kind, so
      // that it keeps its own text and class in the report.
      switch (e.kind) {
        case profile::MigrationError::Kind::Profile:
          c.kind = ProfileCliError::Kind::Profile;
          c.profile = e.profile;
          break;
        case profile::MigrationError::Kind::Identity:
          c.kind = ProfileCliError::Kind::Identity;
          c.identity_text = e.identity_text;
          c.identity_class = e.identity_class;
          break;
        case profile::MigrationError::Kind::Marker:
          c.kind = ProfileCliError::Kind::MigrationMarker;
          c.marker_path = e.path;
          c.marker_error = e.message;
          break;
      }
      return io.finish(io.fail(c));
    }
    const auto default_id = default_profile(config_dir_);
    if (io.json()) {
      json::array list;
      for (const auto& r : *rows) {
        json::object o{{"action", profile::to_string(r.action)}, {"id", r.id}};
        // Present only for profiles that could not be read. Such rows do not fail the command: the
        // status stays `ok` and the exit code 0.
        if (!r.error.empty()) o["message"] = r.error;
        list.push_back(std::move(o));
      }
      io.doc(json::object{{"default_profile", opt(default_id)}, {"profiles", std::move(list)}, {"status", "ok"}});
      return io.finish(0);
    }
    if (rows->empty()) io.line("No profiles to migrate.");
    for (const auto& r : *rows) {
      std::string line = r.id + ": " + std::string(profile::to_string(r.action));
      if (!r.error.empty()) line += " (" + r.error + ")";
      io.line(line);
    }
    io.line("default_profile: " + default_id.value_or("(unset)") + " (unchanged)");
    return io.finish(0);
  }

  // Returns true to go ahead. On false the refusal has been reported and its exit status, 2, is in
  // `refusal`.
  bool confirm(std::string_view id, Io& io, int& refusal) {
    // Both standard input and standard output must be terminals, so a piped or scripted delete
    // needs `--yes`. A context may decide this itself.
    const bool interactive = ctx_.interactive ? ctx_.interactive() : (::isatty(0) == 1 && ::isatty(1) == 1);
    if (!interactive) {
      refusal = io.fail("confirmation_required", kConfirmationRequired, 2);
      return false;
    }
    // The question goes to the error stream, which leaves standard output to the result, JSON or
    // text.
    err_ << "Delete profile " << id << " and its credentials? [y/N] " << std::flush;
    std::optional<std::string> answer;
    if (ctx_.read_answer) {
      answer = ctx_.read_answer();
    } else {
      std::string line;
      // At end of input `answer` stays empty, which counts as no.
      if (std::getline(std::cin, line)) answer = std::move(line);
    }
    // Trimmed and lowered, so ` YES ` is accepted as `yes`. Anything but `y` or `yes`, an empty
    // line included, cancels.
    const std::string word = answer ? common::ascii_lower(common::trim_unicode_ws(*answer)) : "";
    if (word == "y" || word == "yes") return true;
    refusal = io.fail("cancelled", "cancelled — profile " + std::string(id) + " was not deleted", 2);
    return false;
  }

  // The order is what makes a delete repeatable: credentials first, then the file, then what
  // refers to the id. A failure up to the removal keeps the file, so the same command can be run
  // again; after it the remaining steps go on and problems are reported.
  std::expected<int, IoError> remove(const ProfileDeleteArgs& a) {
    Io io(a.json, out_, err_);
    // Every lock taken from here on is waited for a bounded time, saying what
    // it waits for: a lock held elsewhere without end refuses the delete
    // rather than hang it.
    file_lock::BoundedWaits bounded(identity::kChangeLockWait, identity::lock_wait_notice(err_));
    int status = 0;
    auto store = open(io, status);
    if (!store) return io.finish(status);
    // The profiles' lock is looked at before anything is torn down, so that a
    // lock held elsewhere refuses the delete with nothing deleted.
    if (auto probe = store->lock(); !probe) return io.finish(io.fail(probe.error()));
    auto p = store->load(a.id);
    // A corrupt file is still removable with --yes: the teardown needs only
    // the id. Without it, the corrupt file is refused as before.
    const bool corrupt = !p && a.yes && p.error().kind == ProfileError::Kind::Corrupt;
    // Other load errors, a missing profile among them, end the command here before anything is
    // asked or deleted.
    if (!p && !corrupt) return io.finish(io.fail(p.error()));
    if (!a.yes && !confirm(a.id, io, status)) return io.finish(status);
    if (corrupt) io.note("the profile file was corrupt (" + p.error().text() + "); it is removed with the rest");

    static const DeleteTeardown kNoTeardown;
    const DeleteTeardown& teardown = ctx_.teardown ? *ctx_.teardown : kNoTeardown;
    // Comes before the file is removed: once the file is gone a second `delete` would be refused
    // as not found, and credentials left over could no longer be retried this way.
    const CredentialReport creds = teardown.delete_profile_credentials(config_dir_, a.id);
    json::array failed;
    // The JSON lists the names of the failed items only; the reasons are printed in the text form.
    for (const auto& [item, _] : creds.failed) failed.emplace_back(item);
    json::object credentials{{"absent", array_of(creds.absent)},
                             {"deleted", array_of(creds.deleted)},
                             {"failed", std::move(failed)},
                             {"unknowable", creds.unknowable}};
    if (!creds.failed.empty()) {
      // The file stays so that the teardown can be retried.
      if (io.json()) {
        io.doc(json::object{{"action", "delete_incomplete"},
                            {"credentials", std::move(credentials)},
                            {"id", a.id},
                            {"status", "error"}});
      } else {
        err_ << "quillmere profile: could not delete every credential of profile " << a.id
             << "; the profile file is kept so the teardown can be retried\n";
        for (const auto& [item, reason] : creds.failed) err_ << "  " << item << ": " << reason << "\n";
      }
      // Nothing after this point runs: the file, the client entries and the release of its people
      // are left for the retry.
      return io.finish(1);
    }

    // Before the file goes, the release its people are owed is recorded: a
    // run killed between the removal and the release has a profile created
    // again under the id release them first. What stands at the record's
    // name and is no record (a directory, a FIFO, ...) is replaced.
    bool recorded = false, owed_before = false;
    auto r = store->remove(a.id, [&]() -> std::expected<void, ProfileError> {
      const fs::path record = identity::owed_release_path(*store, a.id);
      // Remembers whether an earlier delete already left a record here. Such a record must survive
      // a failure of this one, so only a record made by this run is taken back below.
      owed_before = common::entry_exists(record);
      struct stat st;
      // `lstat` looks at the entry itself and does not follow a symbolic link. `rmdir` takes only
      // an empty directory; one with content stops the delete, and the profile file stays.
      if (::lstat(record.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(record.c_str()) != 0)
        return std::unexpected(ProfileError::write(
            record, "a directory stands where the record of the release this delete owes is written (" +
                        common::last_io_error().text() + "); remove it and delete the profile again"));
      if (auto w = identity::record_owed_release_of_everyone(*store, a.id); !w)
        return std::unexpected(ProfileError::write(record, w.error()));
      // Set only after the record is written, so the clean-up after a failed removal knows there
      // is something to undo.
      recorded = true;
      return {};
    });
    if (!r) {
      // The profile still exists, so its people are owed no release. Leaving the new record would
      // have a later create under the id act on it.
      if (recorded && !owed_before) identity::clear_owed_release(*store, a.id);
      return io.finish(io.fail(r.error()));
    }
    const fs::path sig = store->dir() / (a.id + ".remote.sig");
    std::error_code ec;
    // A signature file that is not there is no error and gives no note. From here on the profile
    // is gone, so a failure like this is mentioned and the rest goes on.
    if (fs::remove(sig, ec); ec) io.note("could not remove " + sig.string() + ": " + IoError::from_code(ec).text());
    // Its tunnel's enable marker and the remote proposals waiting for its phone.
    tunnel::forget_profile(config_dir_, a.id);

    auto current = settings::load_settings(config_dir_);
    // An unset pointer never equals the id, so settings that do not name this profile are not
    // rewritten.
    if (current && current->default_profile == a.id) {
      auto r = settings::locked_update(config_dir_, [&](settings::Settings& s) -> std::expected<void, settings::SettingsError> {
        // Tested again inside the locked update: the pointer may have been changed since the read
        // above, and another profile's must not be cleared.
        if (s.default_profile == a.id) s.default_profile.reset();
        return {};
      });
      if (!r) io.note("default_profile still names " + a.id + ": " + settings_failure(r.error()).text());
    } else if (!current) {
      io.note("could not check default_profile: " + settings_failure(current.error()).text());
    }

    // Nothing of the profile's person outlives it: a profile created later
    // under this id must not be reached through their pin, phones, grants,
    // quiet windows or learned policies. Under the profiles' lock, and should
    // the id have been created again meanwhile, its new person keeps theirs.
    const auto released =
        identity::release_profile_for_its_owner(*store, config_dir_, a.id, "", a.id, "its people", err_);

    // A gateway worker (or `transport http serve`) still serving the profile
    // holds its credentials in memory, it and its plugins: it ends now. One
    // this misses (a delete stopped before here) ends at its next request,
    // which finds the profile gone or created again.
    {
      // Stays empty when the gateway's configuration cannot be loaded or has no route for the id.
      // The stop is attempted all the same, then with the id alone.
      std::optional<std::uint16_t> port;
      if (auto config = gateway::server::load_gateway_config(config_dir_)) {
        const auto table = gateway::server::worker_route_table(*config);
        if (auto row = table.find(a.id); row != table.end()) port = gateway::server::upstream_port(row->second);
      }
      gateway::worker_process::stop_profile_worker(a.id, port);
    }
    const auto clients = teardown.remove_profile_entries(a.id, config_dir_);
    // The approval overlay is not deleted. Its path is only reported, so the operator can decide
    // about it.
    const fs::path overlay = config_dir_ / "approval" / "overlays" / (a.id + ".toml");
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // absent.
    const bool overlay_left = fs::exists(overlay, ec);

    if (io.json()) {
      json::array client_rows;
      for (const auto& c : clients) {
        json::object o{{"client", c.client}, {"server_name", c.server_name}, {"status", c.status}};
        // A client entry that could not be removed is shown in its row but does not change the
        // status; only a failed release does.
        if (c.error) o["error"] = *c.error;
        client_rows.push_back(std::move(o));
      }
      json::object o{{"action", "deleted"},
                     {"clients", std::move(client_rows)},
                     {"credentials", std::move(credentials)},
                     {"id", a.id},
                     {"released", identity::release_json(released)},
                     {"status", released.failures.empty() ? "ok" : "error"}};
      if (overlay_left) o["overlay_left"] = overlay.string();
      io.doc(o);
    } else {
      io.line("Deleted profile " + a.id + ".");
      io.line("  credentials: " + std::to_string(creds.deleted.size()) + " deleted, " +
              std::to_string(creds.absent.size()) + " absent");
      // Formats one line per client entry, with the error in brackets when there is one.
      for (const auto& c : clients)
        io.line("  client " + c.client + ": " + c.status + " " + c.server_name + (c.error ? " (" + *c.error + ")" : ""));
      if (overlay_left) io.line("  approval overlay left in place: " + overlay.string());
      for (const auto& line : identity::release_lines(released, "its person")) io.line(line);
    }
    teardown.legacy_items_note(config_dir_, err_);
    // A release that failed in part gives exit status 1, matching `status` in the JSON, although
    // the profile itself has been deleted.
    return io.finish(released.failures.empty() ? 0 : 1);
  }

  // References to the caller's objects, set once in the constructor. The fallbacks for an unset
  // context member are chosen where they are used, not here.
  const fs::path& config_dir_;
  std::ostream& out_;
  std::ostream& err_;
  const RunContext& ctx_;
};

}  // namespace

std::expected<int, IoError> run(const ProfileArgs& args, const fs::path& config_dir, std::ostream& out,
                                std::ostream& err, const RunContext& context) {
  return Runner(config_dir, out, err, context).run(args);
}

std::expected<int, IoError> run(const ProfileArgs& args, const fs::path& config_dir, std::ostream& out,
                                std::ostream& err) {
  // Runs with a default context, so whatever it leaves unset falls back in Runner: no credentials
  // torn down, no tool names checked, and the delete prompt on the real terminal.
  return run(args, config_dir, out, err, RunContext{});
}

cli::Outcome run(const ProfileArgs& args, cli::RunEnv& env) {
  // `profile delete` tears down the profile's plugin credentials; `profile
  // tools` checks names against the installed tool surface.
  static const plugins::config::plugin_config::ProfileTeardown teardown;
  // Static like the teardown above, because the context holds only pointers to them; they need to
  // outlive the call, and one instance serves every run.
  static const profile::profile_tools::StoreToolCheck kStoreTools;
  RunContext context;
  // The two seams that the command line proper needs are set; the prompt ones are left alone, so
  // `confirm` asks on the terminal.
  context.teardown = &teardown;
  context.tool_check = &kStoreTools;
  return run(args, env.config_dir(), env.out, env.err, context);
}

}  // namespace quillmere::host::profile::profile_cli
