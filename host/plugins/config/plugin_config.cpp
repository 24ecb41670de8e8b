/*
 * Keeps plugin configuration values per profile in one of two places and moves them when the
 * plugin's manifest changes which one applies. An eligible plugin's values are one member of a
 * JSON object kept for the profile in the install-secrets vault; the others get a keychain item
 * per plugin and profile. PluginCredentialStore asks config_status for the place, writes there,
 * and afterwards prunes the copy in the other place. The schema helpers decide which nested
 * members are secret, for display, for redaction and for refusing markers. For delivery, a cache
 * loads the profile's object once and take removes each entry as it hands it out. Reading,
 * changing and deleting all wipe the buffers that held values.
 */
#include "host/plugins/config/plugin_config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include <boost/json.hpp>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "host/artifact_key.hpp"
#include "host/command_hint.hpp"
#include "host/file_lock.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/profile/profile.hpp"
#include "host/plugins/store/store.hpp"

namespace quillmere::host::plugins::config::plugin_config {

namespace record = common::record;
using Node = record::Node;

namespace {

constexpr std::string_view kTarget = "quillmere_host::plugin_config";

// Wipes a string or a map when the scope ends.
template <class T>
struct WipeOnExit {
  // Refers to the caller's object and owns nothing, so the guard has to be declared after the
  // value it wipes. The wipe then also happens on an early return or an exception.
  T& value;
  ~WipeOnExit() { secrets::keychain::wipe(value); }
};

}  // namespace

void wipe(ValueMap& map) { secrets::keychain::wipe(map); }

// ---- the store view ------------------------------------------------------------------------------

namespace {

// The active version of an installed plugin and its verified manifest, as
// the plugin store describes them.
std::optional<std::pair<std::string, ManifestFacts>> store_active_manifest(const fs::path& store_root,
                                                                           std::string_view plugin_id) {
  const auto keys = artifact_key::trusted_artifact_keys();
  auto described = plugins::store::describe_plugin(store_root, plugin_id, keys);
  // Not installed, no active version, an ambiguous version and a manifest that fails verification
  // all come back as nothing. Callers can't tell these apart and treat each as a plugin without a
  // usable manifest.
  if (!described || !described->active) return std::nullopt;
  const plugins::store::InstalledVersion* match = nullptr;
  // The loop goes on after a match so that a second directory with the same version is noticed.
  // With 1.2.0 active and two entries reporting 1.2.0, neither is chosen.
  for (const auto& v : described->versions) {
    if (v.version != *described->active) continue;
    if (match != nullptr) return std::nullopt;  // ambiguous
    match = &v;
  }
  if (match == nullptr) return std::nullopt;
  auto manifest = plugins::store::verify_signed_manifest(match->dir, keys);
  if (!manifest) return std::nullopt;
  ManifestFacts facts;
  facts.id = manifest->id;
  facts.version = manifest->version;
  for (const auto& tool : manifest->tools)
    facts.tools.push_back(
        ManifestTool{tool.name, std::string(plugins::store::risk_class_name(tool.risk_class)), tool.effect_plan_required});
  // The store holds the schema as a Boost.JSON value while the code below works on record nodes,
  // so it goes through text. A schema the record reader refuses is left out, and the plugin then
  // counts as having none.
  if (manifest->config_schema) {
    auto schema = record::parse_json(boost::json::serialize(*manifest->config_schema));
    if (schema) facts.config_schema = std::move(*schema);
  }
  return std::pair<std::string, ManifestFacts>(*described->active, std::move(facts));
}

// The view is allocated on first use and not freed, so it can still be called while static objects
// are being destroyed. The reference is writable, which is how set_store_view replaces it for all
// later callers.
StoreView& current_view() {
  static StoreView* view = new StoreView{
      [](const fs::path& store_root) { return plugins::store::list_plugin_ids(store_root); },
      store_active_manifest,
  };
  return *view;
}

}  // namespace

const StoreView& store_view() { return current_view(); }

// Returns the view it replaced so that a caller can put it back afterwards. Neither this nor
// store_view takes a lock, so the exchange must not overlap with use on another thread.
StoreView set_store_view(StoreView view) {
  StoreView previous = current_view();
  current_view() = std::move(view);
  return previous;
}

// ---- status and value helpers ----------------------------------------------------------------------

namespace {

// Calls `fn(name, schema)` for each of the schema's `properties` whose own
// schema is an object.
template <class F>
void for_each_property(const Node* config_schema, F&& fn) {
  // A null schema, one that is not an object, or one without an object under `properties` results
  // in no calls at all. The functions built on this therefore return an empty result without
  // checks of their own.
  if (config_schema == nullptr || config_schema->kind != Node::Kind::Table) return;
  const Node* properties = config_schema->find("properties");
  if (properties == nullptr || properties->kind != Node::Kind::Table) return;
  for (const auto& [name, schema] : properties->members)
    if (schema.kind == Node::Kind::Table) fn(name, schema);
}

}  // namespace

// A property is plain only when `secret` is absent or the literal false. A value such as "no" or 0
// makes it secret, and a property whose schema is not an object is left out, so display_view lists
// such keys by name without their values.
std::set<std::string> plain_property_names(const Node* config_schema) {
  std::set<std::string> names;
  for_each_property(config_schema, [&](const std::string& name, const Node& schema) {
    const Node* secret = schema.find("secret");
    if (secret == nullptr || (secret->kind == Node::Kind::Bool && !secret->b)) names.insert(name);
  });
  return names;
}

// Maps a property name to the text of its `x-merge-key`. A property where that keyword is missing,
// empty or not a string gets no entry.
std::map<std::string, std::string> list_merge_keys(const Node* config_schema) {
  std::map<std::string, std::string> keys;
  for_each_property(config_schema, [&](const std::string& name, const Node& schema) {
    const Node* key = schema.find("x-merge-key");
    if (key != nullptr && key->kind == Node::Kind::String && !key->s.empty()) keys[name] = key->s;
  });
  return keys;
}

std::map<std::string, std::string> list_merge_keys(const fs::path& config_dir, std::string_view plugin_id) {
  auto schema = installed_config_schema(config_dir, plugin_id);
  if (!schema) return {};
  return list_merge_keys(&*schema);
}

// Only a non-empty string in `required` counts, so `"required": []` and `"required": [1, ""]` both
// give false. The names are not compared with `properties`.
bool schema_requires_config(const Node* schema) {
  if (schema == nullptr || schema->kind != Node::Kind::Table) return false;
  const Node* required = schema->find("required");
  if (required == nullptr || required->kind != Node::Kind::Array) return false;
  return std::any_of(required->items.begin(), required->items.end(),
                     [](const Node& n) { return n.kind == Node::Kind::String && !n.s.empty(); });
}

// One INTENSE tool without a required effect plan makes the whole plugin ineligible, however many
// other tools it has. A manifest without tools is eligible, because the check over an empty list
// holds.
bool manifest_config_eligible(const ManifestFacts& manifest) {
  return std::all_of(manifest.tools.begin(), manifest.tools.end(),
                     [](const ManifestTool& t) { return t.risk_class != "INTENSE" || t.effect_plan_required; });
}

ConfigStatus status_from_manifest(std::string_view plugin_id, std::string_view active_version,
                                  const ManifestFacts& manifest) {
  // The manifest has to name the very plugin and version that were asked for. A mismatch gives a
  // default status instead of one built from another plugin's schema and tools.
  if (manifest.id != plugin_id || manifest.version != active_version) return {};
  const Node* schema = manifest.config_schema ? &*manifest.config_schema : nullptr;
  ConfigStatus status;
  status.plugin_id = std::string(plugin_id);
  status.version = std::string(active_version);
  status.plain_keys = plain_property_names(schema);
  status.config_eligible = manifest_config_eligible(manifest);
  status.requires_config = schema_requires_config(schema);
  // The schema is kept as text rather than as a node tree. read_display parses it again when it
  // needs the nested `secret` flags.
  if (schema != nullptr) status.config_schema = record::to_json(*schema);
  for (const auto& t : manifest.tools)
    if (t.risk_class == "INTENSE" && !t.effect_plan_required) {
      // Names the first tool that breaks the rule of manifest_config_eligible, in manifest order.
      // It is set exactly when config_eligible is false, and withheld_reason quotes it.
      status.withheld_by = t.name;
      break;
    }
  return status;
}

ConfigStatus config_status(const fs::path& config_dir, std::string_view plugin_id) {
  auto active = store_view().active_manifest(config_dir / "store", plugin_id);
  if (!active) return {};
  return status_from_manifest(plugin_id, active->first, active->second);
}

// Works out the status again from the store instead of trusting a cached one, so a plugin updated,
// removed or made ineligible since `previous` was taken is seen.
bool config_status_unchanged(const ConfigStatus& previous, const fs::path& config_dir, std::string_view plugin_id) {
  return config_status(config_dir, plugin_id) == previous;
}

std::string withheld_reason(const ConfigStatus& status) {
  return "its tool '" + status.withheld_by.value_or("") +
         "' is INTENSE without a mandatory effect plan, so the host withholds stored configuration from the whole "
         "plugin by design: it starts without it";
}

// A node that is no object, an empty object and an object without string members all give nothing.
// Code that must know whether a member exists at all has to look it up separately, as change_entry
// does for its second argument.
std::optional<ValueMap> string_members(const Node& value) {
  if (value.kind != Node::Kind::Table) return std::nullopt;
  ValueMap map = collect_string_members(value);
  if (map.empty()) return std::nullopt;
  return map;
}

// Members of other kinds are dropped without a report: `{"a":"x","n":5}` gives only `a`. The
// result holds copies of the values, so the caller has to wipe it apart from the node.
ValueMap collect_string_members(const Node& object) {
  ValueMap map;
  for (const auto& [key, value] : object.members) {
    if (value.kind != Node::Kind::String) continue;
    auto& slot = map[key];
    secrets::keychain::wipe(slot);  // a repeated key cannot come from the reader, but never leak
    slot = value.s;
  }
  return map;
}

void zeroize_value(Node& value) { secrets::keychain::wipe(value); }

namespace {

// Parses a JSON text (structured_text of it); nothing when it does not parse.
std::optional<Node> parse_quiet(std::string_view text) {
  // Surrounding white space and byte order marks are stripped first, so they alone do not make a
  // stored or entered value count as unparseable.
  auto node = record::parse_json(structured_text(text));
  if (!node) return std::nullopt;
  return std::move(*node);
}

// Compact JSON object of string values, members sorted.
std::string serialize_values(const ValueMap& values) {
  // Going over a sorted map gives the sorted members. The node tree built here is a second copy of
  // the values and is wiped before returning; the returned text is the caller's to wipe.
  Node object;
  object.kind = Node::Kind::Table;
  for (const auto& [k, v] : values) {
    Node s;
    s.kind = Node::Kind::String;
    s.s = v;
    object.members.emplace_back(k, std::move(s));
  }
  std::string out = record::to_json(object);
  secrets::keychain::wipe(object);
  return out;
}

}  // namespace

// Any `secret` other than the literal false declares a secret, the same reading as in
// plain_property_names. A malformed flag therefore hides a value rather than showing it.
bool declares_secret(const Node* schema) {
  if (schema == nullptr || schema->kind != Node::Kind::Table) return false;
  const Node* secret = schema->find("secret");
  return secret != nullptr && !(secret->kind == Node::Kind::Bool && !secret->b);
}

// The pointer goes into the schema passed in and is valid only as long as that is. A null schema
// gives null, which lets the recursive walks go on below undeclared members, where the member
// names alone decide what is secret.
const Node* member_schema(const Node* object_schema, std::string_view name) {
  if (object_schema == nullptr || object_schema->kind != Node::Kind::Table) return nullptr;
  const Node* properties = object_schema->find("properties");
  if (properties == nullptr || properties->kind != Node::Kind::Table) return nullptr;
  const Node* member = properties->find(name);
  return member != nullptr && member->kind == Node::Kind::Table ? member : nullptr;
}

const Node* property_schema(const Node* config_schema, std::string_view key) { return member_schema(config_schema, key); }

// Only an `items` that is itself an object applies to the list's entries. With an array there, or
// none, the entries are walked without a schema.
const Node* items_schema(const Node* list_schema) {
  if (list_schema == nullptr || list_schema->kind != Node::Kind::Table) return nullptr;
  const Node* items = list_schema->find("items");
  return items != nullptr && items->kind == Node::Kind::Table ? items : nullptr;
}

// Either sign is enough, so a schema saying `secret: false` does not make a nested member plain
// when its name already marks it as secret. Top-level keys are sorted by plain_property_names
// instead.
bool is_secret_member(std::string_view name, const Node* object_schema) {
  return common::is_secret_name(name) || declares_secret(member_schema(object_schema, name));
}

// Moves the schema out of the manifest facts just fetched, so the caller owns the tree and may
// keep pointers into it while it holds the result.
std::optional<Node> installed_config_schema(const fs::path& config_dir, std::string_view plugin_id) {
  auto active = store_view().active_manifest(config_dir / "store", plugin_id);
  if (!active || !active->second.config_schema) return std::nullopt;
  return std::move(active->second.config_schema);
}

// Blanks the secret members of a list of objects and returns the list as compact JSON. With
// `token` declared secret, `[{"name":"a","token":"t1"}]` becomes the same list with `"token":""`.
// An empty list comes back as `[]`; unparseable text, a single object or a list with any other
// kind of entry gives nothing.
std::optional<std::string> redact_secret_subfields(std::string_view text, const Node* schema) {
  auto node = parse_quiet(text);
  if (!node) return std::nullopt;
  std::optional<std::string> out;
  if (node->kind == Node::Kind::Array &&
      std::all_of(node->items.begin(), node->items.end(), [](const Node& n) { return n.kind == Node::Kind::Table; })) {
    for (auto& item : node->items)
      for (auto& [name, value] : item.members)
        if (is_secret_member(name, items_schema(schema))) {
          secrets::keychain::wipe(value);
          // Assigning a fresh node drops whatever kind the secret had, so a number, list or object
          // also turns into an empty string.
          value = Node{};
          value.kind = Node::Kind::String;
        }
    out = record::to_json(*node);
  }
  secrets::keychain::wipe(*node);
  return out;
}

namespace {

// Walks the value and its schema in step. Once a secret member is entered, `all` stays true for
// everything below it: with `auth` secret, `{"auth":{"user":"u","pin":1234}}` yields both `u` and
// `1234`, though `user` is no secret by itself. Booleans and nulls are not collected.
void collect_strings(const Node& node, bool all, std::vector<std::string>& out, const Node* schema) {
  switch (node.kind) {
    case Node::Kind::String:
      // An empty string is skipped, because as something to look for in output it would match
      // everywhere.
      if (all && !node.s.empty()) out.push_back(node.s);
      return;
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float:
      // A secret held as a number (a PIN) shows in output as its digits.
      if (all) out.push_back(record::to_json(node));
      return;
    case Node::Kind::Array:
      for (const auto& item : node.items) collect_strings(item, all, out, items_schema(schema));
      return;
    case Node::Kind::Table:
      for (const auto& [name, value] : node.members)
        collect_strings(value, all || is_secret_member(name, schema), out, member_schema(schema, name));
      return;
    default:
      return;
  }
}

}  // namespace

namespace {

// Looks at the first character only, so the text must already have gone through structured_text. A
// leading space or byte order mark would otherwise hide the bracket.
bool looks_structured(std::string_view trimmed) { return trimmed.starts_with('[') || trimmed.starts_with('{'); }

// Every string literal of JSON-like text the strict reader refused, member
// names aside: as written, and decoded where it decodes.
void collect_loose_strings(std::string_view text, std::vector<std::string>& out) {
  // Scans for quoted stretches without any grammar. In `{"k":"a\"b",` the literal `k` is followed
  // by a colon and skipped as a member name, while the other is added as written, `a\"b`, and
  // decoded, `a"b`.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    // An escape skips two characters, so a backslash at the very end moves j past the text. For
    // the four characters `"ab\` j ends at 5, and the minimum cuts it back to 4, giving `ab\` as
    // the literal.
    const std::string_view raw = text.substr(i + 1, std::min(j, text.size()) - i - 1);
    std::size_t after = j + 1;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\r' || text[after] == '\n'))
      ++after;
    if (after >= text.size() || text[after] != ':') {
      if (!raw.empty()) out.emplace_back(raw);
      std::string quoted = "\"" + std::string(raw) + "\"";
      // The literal is put back in quotes and given to the strict parser, which resolves the
      // escapes. One that does not parse stays in its written form only, and one that decodes to
      // the same text is not added twice.
      if (auto decoded = parse_quiet(quoted); decoded && decoded->kind == Node::Kind::String) {
        if (!decoded->s.empty() && decoded->s != raw) out.push_back(decoded->s);
        secrets::keychain::wipe(*decoded);
      }
      secrets::keychain::wipe(quoted);
    }
    // Continues behind the closing quote. Otherwise that quote would be taken for the opening of
    // the next literal, and the text between two literals would be collected in their place.
    i = j;
  }
}

}  // namespace

// Returns the reason as a phrase without a subject, or nothing when the name is acceptable. The
// general name check with its length limit runs first, then the character set.
std::optional<std::string> key_name_refusal(std::string_view key) {
  if (auto why = common::name_refusal(key, kMaxKeyNameBytes)) return why;
  const bool fits = std::all_of(key.begin(), key.end(), [](char c) {
    // Bytes from 0x80 up pass, so names with UTF-8 letters are left to the check above. The cast
    // is needed because char may be signed, and such bytes would then compare as negative.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || static_cast<unsigned char>(c) >= 0x80;
  });
  if (!fits) return "holds a character other than letters, digits, `_`, `.` and `-`";
  return std::nullopt;
}

// Returns a view into the argument, so it must not outlive the text it was given.
std::string_view structured_text(std::string_view value) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // Marks and white space may alternate, so one pass is not enough. For a space, a mark, a space
  // and `{}`, the first round leaves a space and `{}`, the second leaves `{}`, and the third sees
  // no change and returns. Each other round shortens the view, so the loop ends.
  for (;;) {
    const std::string_view before = value;
    value = common::trim_unicode_ws(value);
    while (value.starts_with(kBom)) value.remove_prefix(kBom.size());
    while (value.ends_with(kBom)) value.remove_suffix(kBom.size());
    if (value == before) return value;
  }
}

// Separates text that merely is not JSON from text that starts like JSON but can't be read.
// `hello` and `[1,2]` give false, `[1,` gives true.
bool unreadable_structured(std::string_view value) {
  const std::string_view trimmed = structured_text(value);
  if (!looks_structured(trimmed)) return false;
  auto node = parse_quiet(trimmed);
  if (!node) return true;
  secrets::keychain::wipe(*node);
  return false;
}

// The map is sorted, so with several unreadable values the one with the lowest key is named.
std::optional<std::string> first_unreadable_structured(const ValueMap& values) {
  for (const auto& [key, value] : values)
    if (unreadable_structured(value)) return key;
  return std::nullopt;
}

std::string unreadable_structured_refusal(std::string_view key) {
  return "Config value for '" + std::string(key) +
         "' starts like a JSON list or object but is not valid strict JSON (a repeated member, nesting too deep, a "
         "number out of range, an invalid escape or text after it); its secrets could not be told apart. Nothing "
         "was stored.";
}

// Adds the secrets hidden inside a JSON value to `out`; a value that does not look like JSON adds
// nothing. With `whole_secret` every string and number in it counts, otherwise only those under
// secret members. The entries are copies that the caller has to wipe.
void add_nested_secrets(std::string_view value, bool whole_secret, std::vector<std::string>& out, const Node* schema) {
  const std::string_view trimmed = structured_text(value);
  if (!looks_structured(trimmed)) return;
  auto node = parse_quiet(trimmed);
  if (!node) {
    // Which members are secret cannot be told: all of it is.
    out.emplace_back(value);
    // The whole text alone would match only output that repeats it in full. The single literals
    // are added so that one of them appearing on its own is matched too.
    collect_loose_strings(trimmed, out);
    return;
  }
  collect_strings(*node, whole_secret, out, schema);
  secrets::keychain::wipe(*node);
}

namespace {

// Every secret member inside `node`, at any depth, becomes its set/unset
// marker. True when there was one.
bool mark_secret_members(Node& node, const Node* schema) {
  bool any = false;
  if (node.kind == Node::Kind::Array) {
    // The recursive call has to stand to the left of the `||`. The other way round, the first
    // entry with a secret would short-circuit the rest, and the later entries would keep their
    // secrets in clear.
    for (auto& item : node.items) any = mark_secret_members(item, items_schema(schema)) || any;
  } else if (node.kind == Node::Kind::Table) {
    for (auto& [name, value] : node.members) {
      if (!is_secret_member(name, schema)) {
        any = mark_secret_members(value, member_schema(schema, name)) || any;
        continue;
      }
      // Only an empty string and null count as unset. A secret held as 0, false or an empty list
      // shows as set.
      const bool set = !(value.kind == Node::Kind::String && value.s.empty()) && value.kind != Node::Kind::Null;
      secrets::keychain::wipe(value);
      value = Node{};
      value.kind = Node::Kind::String;
      value.s = set ? kSecretSetMarker : kSecretUnsetMarker;
      any = true;
    }
  }
  return any;
}

}  // namespace

// A value without secret members comes back exactly as stored, spacing included; one with them is
// written anew as compact JSON with markers. Text that does not parse is returned unchanged too,
// so callers check unreadable_structured first, as display_view does.
std::string shown_plain_value(std::string_view value, const Node* schema) {
  const std::string_view trimmed = structured_text(value);
  if (!trimmed.starts_with('[') && !trimmed.starts_with('{')) return std::string(value);
  auto node = parse_quiet(trimmed);
  if (!node) return std::string(value);
  std::string out = mark_secret_members(*node, schema) ? record::to_json(*node) : std::string(value);
  secrets::keychain::wipe(*node);
  return out;
}

namespace {

bool is_marker(const Node& value) {
  return value.kind == Node::Kind::String && (value.s == kSecretSetMarker || value.s == kSecretUnsetMarker);
}

// True when a secret member inside `node`, at any depth, holds a marker.
bool holds_marker(const Node& node, const Node* schema) {
  for (const auto& item : node.items)
    if (holds_marker(item, items_schema(schema))) return true;
  for (const auto& [name, member] : node.members) {
    // A marker counts only in a member judged secret. The same words under a plain name are
    // ordinary text and pass.
    if (is_secret_member(name, schema) && is_marker(member)) return true;
    if (holds_marker(member, member_schema(schema, name))) return true;
  }
  return false;
}

}  // namespace

// `values` is what would be stored and `sent` is what the caller supplied; only keys in both are
// examined. Writing a shown value back would replace a real secret with the marker text, so the
// first such key, in key order, is refused.
std::optional<std::string> marker_refusal(const ValueMap& values, const ValueMap& sent, const Node* config_schema) {
  for (const auto& [key, value] : values) {
    if (!sent.contains(key)) continue;  // a stored value this write leaves alone
    const std::string_view trimmed = structured_text(value);
    if (!looks_structured(trimmed)) continue;
    auto node = parse_quiet(trimmed);
    // Text that looks like JSON but does not parse has its own refusal,
    // unreadable_structured_refusal, so it is passed over here.
    if (!node) continue;
    const bool marked = holds_marker(*node, property_schema(config_schema, key));
    secrets::keychain::wipe(*node);
    if (marked)
      return "Refused: '" + key + "' holds \"" + std::string(kSecretSetMarker) + "\" or \"" +
             std::string(kSecretUnsetMarker) +
             "\" for a secret, as `plugin config get` shows it; that marks a stored secret and is none itself. "
             "Send the secret, or `--merge` to keep the stored one in an entry that is otherwise unchanged. "
             "Nothing was stored.";
  }
  return std::nullopt;
}

// Every string member appears in `names`, but its value is shown only when the key is plain and
// the text can be read. In a plain value that starts like JSON and does not parse, nested secrets
// can't be found, so it is listed by name alone.
DisplayView display_view(const Node& entry, const std::set<std::string>& plain_keys, const Node* config_schema) {
  DisplayView view;
  ValueMap strings = collect_string_members(entry);
  for (const auto& [name, value] : strings) {
    view.names.push_back(name);
    if (plain_keys.contains(name) && !unreadable_structured(value))
      view.values[name] = shown_plain_value(value, property_schema(config_schema, name));
  }
  secrets::keychain::wipe(strings);
  return view;
}

// ---- names ------------------------------------------------------------------------------------------

std::string plugin_item_service(std::string_view plugin_id, std::string_view profile_id) {
  // The `.profile.` part separates the items of different profiles. It also keeps them apart from
  // the older items that legacy_items lists, which have the same prefix and plugin id but no
  // profile.
  return std::string(secrets::keychain::kPluginServicePrefix) + std::string(plugin_id) + ".profile." + std::string(profile_id);
}

// The consolidated text itself is read and written through the vault. This name serves in messages
// and reports, and for deleting a keychain entry of that name along with the profile.
std::string consolidated_item_name(std::string_view profile_id) {
  return std::string(secrets::keychain::kPluginConfigService) + ".profile." + std::string(profile_id);
}

std::string token_item_name(std::string_view profile_id) {
  return std::string(secrets::keychain::kHttpTransportTokenBase) + ".profile." + std::string(profile_id);
}

// Profile `work` gets `.plugin-config.work.lock` in the configuration directory. The lock for the
// older items is `.plugin-config.lock`, so the two do not block each other.
fs::path profile_lock_path(const fs::path& config_dir, std::string_view profile_id) {
  return config_dir / (".plugin-config." + std::string(profile_id) + ".lock");
}

// ---- the credential lock -------------------------------------------------------------------------------

namespace {

// How long a credential change waits for its profile's lock, held by
// another command of this configuration directory, as for the keychain lock.
constexpr std::chrono::milliseconds kProfileLockWait{10000};

// An exclusive lock on a profile's credential lock file, held for one
// operation.
class CredentialLock {
 public:
  // Waits at most `kProfileLockWait` (or the bound of the command, when it
  // set one) for another holder, saying so after a second, then refuses
  // (`secrets_lock_held`, naming the lock). A lock file
  // that cannot be one (a FIFO, a directory, a link, a socket, a file with
  // other names) is refused as the shared credential lock's is: named, with
  // what to do; no keychain fault. A file removed or replaced while this
  // waited is let go for the one the name holds now, once its holder lets go.
  static std::expected<CredentialLock, secrets::install_secrets::InstallSecretsError> take(const fs::path& path) {
    namespace is = secrets::install_secrets;
    // The error code is not looked at, because without the directory the lock file can't be opened
    // and the acquire below reports that.
    std::error_code ec;
    common::create_private_dirs(path.parent_path(), ec);
    // A command that bounds every lock it takes (a profile's delete) keeps
    // its own bound and notice.
    std::optional<file_lock::BoundedWaits> bound;
    // The bound is an optional declared outside this condition so that it is still in force during
    // the acquire. A scope ending here would put the previous waiting rule back before it was
    // needed.
    if (!file_lock::BoundedWaits::current())
      bound.emplace(kProfileLockWait, [](const fs::path& p) { is::say_lock_wait(p); });
    auto locked = file_lock::FileLock::acquire(path, 0600);
    if (locked) return CredentialLock(std::move(*locked));
    // This code means the wait ran out with another holder still there, so the caller may try
    // again. All other failures mean the lock file itself can't be used and get the class and
    // advice for that.
    if (locked.error().code == std::errc::resource_unavailable_try_again)
      return std::unexpected(is::InstallSecretsError{"the credential lock " + locked.error().text() +
                                                         " Nothing was read or written.",
                                                     is::InstallSecretsError::Kind::LockHeld});
    return std::unexpected(is::lock_unusable(path, is::lock_open_failure(path, locked.error()), false));
  }

 private:
  explicit CredentialLock(file_lock::FileLock lock) : lock_(std::move(lock)) {}
  // Holding this object is holding the lock: it is given up when the object goes out of scope,
  // which is why the callers below put it in blocks of their own.
  file_lock::FileLock lock_;
};

PluginCredentialError unavailable(std::string detail) {
  PluginCredentialError e;
  e.kind = PluginCredentialError::Kind::KeychainUnavailable;
  e.detail = std::move(detail);
  return e;
}

// A vault failure: the credential lock's own ones keep their class and text.
PluginCredentialError unavailable(const secrets::install_secrets::InstallSecretsError& vault) {
  using VK = secrets::install_secrets::InstallSecretsError::Kind;
  PluginCredentialError e = unavailable(vault.text());
  if (vault.kind == VK::LockHeld) e.kind = PluginCredentialError::Kind::LockHeld;
  if (vault.kind == VK::LockUnusable) e.kind = PluginCredentialError::Kind::LockUnusable;
  return e;
}

PluginCredentialError too_large(std::size_t size, std::size_t limit) {
  PluginCredentialError e;
  e.kind = PluginCredentialError::Kind::TooLarge;
  e.size = size;
  e.limit = limit;
  return e;
}

PluginCredentialError corrupt() {
  PluginCredentialError e;
  e.kind = PluginCredentialError::Kind::Corrupt;
  return e;
}

}  // namespace

// The two lock kinds return their detail unchanged, since it is already a complete message. Only a
// keychain failure gets the surrounding advice about headless machines.
std::string PluginCredentialError::text() const {
  switch (kind) {
    case Kind::TooLarge:
      return "the credentials for this plugin would serialize to " + std::to_string(size) + " bytes, over the " +
             std::to_string(limit) +
             "-byte keychain limit; nothing was stored. Reduce the number/size of config values.";
    case Kind::Corrupt:
      return "the consolidated plugin-config keychain item is corrupt (not a JSON object); refusing to overwrite it "
             "and risk other plugins' credentials. Inspect/remove it in Keychain Access, then re-run. Nothing was "
             "stored.";
    case Kind::LockHeld:
    case Kind::LockUnusable:
      return detail;
    case Kind::KeychainUnavailable:
      break;
  }
  return "the OS keychain is unavailable or refused access (" + detail +
         "); on a headless machine set the credential in an interactive desktop session, or provision it out of band";
}

// ---- the store ---------------------------------------------------------------------------------------------

namespace {

using Entry = std::unique_ptr<secrets::keychain::KeychainEntry>;

std::expected<Entry, PluginCredentialError> open_item(std::string_view plugin_id, std::string_view profile_id) {
  auto entry = secrets::keychain::backend()->open(plugin_item_service(plugin_id, profile_id), secrets::keychain::kAccount);
  if (!entry) return std::unexpected(unavailable(entry.error().text()));
  return std::move(*entry);
}

// The per-profile item's value; nothing when there is no such entry.
CredResult<std::optional<std::string>> read_item(std::string_view plugin_id, std::string_view profile_id) {
  auto entry = open_item(plugin_id, profile_id);
  if (!entry) return std::unexpected(entry.error());
  auto value = (*entry)->read();
  if (!value) return std::unexpected(unavailable(value.error().text()));
  return std::move(*value);
}

// Writes the per-profile item; the buffer is wiped by the caller.
CredResult<void> write_item(std::string_view plugin_id, std::string_view profile_id, const std::string& text) {
  // The size is checked before the item is opened, so an oversized text does not reach the
  // keychain. The backend may have a lower limit of its own, and its refusal below is reported
  // with that limit instead.
  if (text.size() > kMaxConfigBytes) return std::unexpected(too_large(text.size(), kMaxConfigBytes));
  auto entry = open_item(plugin_id, profile_id);
  if (!entry) return std::unexpected(entry.error());
  auto w = (*entry)->write(text);
  if (!w) {
    if (w.error().kind == secrets::keychain::KeychainError::Kind::TooLong)
      return std::unexpected(too_large(text.size(), w.error().limit));
    return std::unexpected(unavailable(w.error().text()));
  }
  return {};
}

// The consolidated text of the profile from the process vault.
CredResult<std::optional<std::string>> read_consolidated(std::string_view profile_id) {
  auto text = secrets::install_secrets::plugin_config(profile_id);
  if (!text) return std::unexpected(unavailable(text.error()));
  return std::move(*text);
}

// One read-modify-write of the profile's consolidated text in the vault,
// under the profile lock (taken by the caller). `edit` gets the parsed object
// (or an empty one) and returns false to write nothing; it may set `failure`.
CredResult<bool> edit_consolidated(std::string_view profile_id, const std::function<bool(Node&)>& edit,
                                   bool corrupt_is_error, bool check_size) {
  // The callback can only say whether to write, so the reason for a refusal leaves through this
  // variable. Without it, a corrupt or oversized object would look like an edit that had nothing
  // to do.
  std::optional<PluginCredentialError> failure;
  auto r = secrets::install_secrets::update([&](secrets::install_secrets::Blob& doc) {
    Node object;
    object.kind = Node::Kind::Table;
    auto it = doc.plugin_config.find(std::string(profile_id));
    if (it != doc.plugin_config.end()) {
      auto parsed = parse_quiet(it->second);
      if (!parsed || parsed->kind != Node::Kind::Table) {
        if (parsed) secrets::keychain::wipe(*parsed);
        // Writers pass true, so that an unreadable object, which may hold other plugins' values,
        // is refused rather than replaced. The prune passes false: it leaves such an object alone
        // and reports nothing.
        if (corrupt_is_error) failure = corrupt();
        return false;
      }
      object = std::move(*parsed);
    }
    if (!edit(object)) {
      secrets::keychain::wipe(object);
      return false;
    }
    std::string text = record::to_json(object);
    secrets::keychain::wipe(object);
    // Pruning passes false for the check, so an object that is already over the limit can still be
    // made smaller.
    if (check_size && text.size() > kMaxConfigBytes) {
      failure = too_large(text.size(), kMaxConfigBytes);
      secrets::keychain::wipe(text);
      return false;
    }
    auto& slot = doc.plugin_config[std::string(profile_id)];
    // The old text is wiped before the assignment, which would otherwise release or hand over its
    // buffer with the values still in it. For a new profile the slot is just an empty string.
    secrets::keychain::wipe(slot);
    slot = std::move(text);
    return true;
  });
  if (!r) return std::unexpected(unavailable(r.error()));
  if (failure) return std::unexpected(*failure);
  return *r;
}

// Replaces (or, with nothing, removes) the plugin's member of the object.
bool set_member(Node& object, std::string_view plugin_id, const std::optional<ValueMap>& values) {
  // The return value says whether the object changed and so decides whether the vault is written.
  // Removing a member that is absent gives false and costs no write; setting one gives true even
  // when the values are the same.
  auto it = std::find_if(object.members.begin(), object.members.end(),
                         [&](const auto& m) { return m.first == plugin_id; });
  if (!values) {
    if (it == object.members.end()) return false;
    secrets::keychain::wipe(it->second);
    object.members.erase(it);
    return true;
  }
  Node member;
  member.kind = Node::Kind::Table;
  for (const auto& [k, v] : *values) {
    Node s;
    s.kind = Node::Kind::String;
    s.s = v;
    member.members.emplace_back(k, std::move(s));
  }
  // A new plugin goes to the end, while an existing one keeps its place. The other members are
  // left as they were.
  if (it == object.members.end()) {
    object.members.emplace_back(std::string(plugin_id), std::move(member));
  } else {
    secrets::keychain::wipe(it->second);
    it->second = std::move(member);
  }
  return true;
}

// Removes the per-plugin item once the values are in the consolidated object. The new copy is
// already stored, so a failure is logged as a warning and does not turn the finished write into an
// error.
void prune_item(std::string_view plugin_id, std::string_view profile_id) {
  const std::string service = plugin_item_service(plugin_id, profile_id);
  auto warn = [&](const std::string& why) {
    common::log::warn(kTarget,
                      "plugin '" + std::string(plugin_id) +
                          "' became config-eligible and its credential is now in the consolidated item, but the OLD "
                          "per-item copy at '" +
                          service + "' could NOT be removed (" + why +
                          "). A stale, possibly pre-rotation credential is left at rest. Delete that keychain item "
                          "(Keychain Access on macOS) or re-run `" +
                          program_command("plugin config set " + shell_word(plugin_id) + " --profile " +
                                          shell_word(profile_id)) +
                          "` to retry the cleanup. No value is logged.",
                      {{"plugin", std::string(plugin_id)}});
  };
  auto entry = secrets::keychain::backend()->open(service, secrets::keychain::kAccount);
  if (!entry) return warn(entry.error().text());
  auto removed = (*entry)->remove();
  if (!removed) return warn(removed.error().text());
  if (*removed)
    common::log::debug(kTarget, "pruned stale per-item credential for '" + std::string(plugin_id) + "' after promotion");
}

// The counterpart of prune_item for a plugin that now has its own item. It takes the profile lock
// itself, so the caller must have let go of it, and a failure ends up in the debug log only.
void prune_consolidated(const fs::path& config_dir, std::string_view plugin_id, std::string_view profile_id) {
  auto note = [&](const std::string& detail) {
    common::log::debug(kTarget,
                       "could not prune stale consolidated entry for '" + std::string(plugin_id) + "': " + detail);
  };
  auto lock = CredentialLock::take(profile_lock_path(config_dir, profile_id));
  if (!lock) return note(lock.error().text());
  auto r = edit_consolidated(
      profile_id, [&](Node& object) { return set_member(object, plugin_id, std::nullopt); }, false, false);
  if (!r) note(r.error().detail);
}

// The string members of a stored member: nothing when absent, malformed or empty.
std::optional<ValueMap> member_values(const Node& object, std::string_view plugin_id) {
  const Node* member = object.find(plugin_id);
  if (member == nullptr) return std::nullopt;
  return string_members(*member);
}

// What a stored text says about one plugin. `parsed` is nothing when the text
// does not parse as an object.
template <class Fn>
auto with_consolidated_object(std::string_view text, Fn fn) {
  auto parsed = parse_quiet(text);
  if (parsed && parsed->kind != Node::Kind::Table) {
    secrets::keychain::wipe(*parsed);
    parsed.reset();
  }
  // The callback runs exactly once, with null when the text is no object, and the tree is wiped
  // straight after. Its result must therefore hold copies and no pointers into the object.
  auto result = fn(parsed ? &*parsed : nullptr);
  if (parsed) secrets::keychain::wipe(*parsed);
  return result;
}

// The names of the string members of a member (none when not an object).
std::vector<std::string> key_names(const Node& member) {
  std::vector<std::string> names;
  ValueMap strings = collect_string_members(member);
  for (const auto& [k, v] : strings) names.push_back(k);
  secrets::keychain::wipe(strings);
  return names;
}

// The edits that took `before` to `after` (members set, changed or removed)
// made on `now`; nothing when `now` has every one of them already.
std::optional<ValueMap> reapplied(const ValueMap& before, const ValueMap& after, const std::optional<ValueMap>& now) {
  // Starts from what is stored now, so that another writer's changes survive. With before `{a:1}`,
  // after `{a:1,b:2}` and now `{a:9}`, the only edit is adding `b`, and the result is `{a:9,b:2}`.
  ValueMap out = now.value_or(ValueMap{});
  // The edits have to be the left operand so that they are applied in every case. A missing entry
  // counts as changed even when no edit differs, so the entry is written again.
  const bool changed = secrets::install_secrets::reapply_entries(before, after, out) || !now;
  if (!changed) {
    secrets::keychain::wipe(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Drops the flag that tells whether an entry exists. To `change`, an entry without string values
// looks the same as no entry.
CredResult<void> PluginCredentialStore::update(std::string_view plugin_id, const Change& change) const {
  return change_entry(plugin_id, [&](const std::optional<ValueMap>& current, bool) { return change(current); });
}

// Stores the values only when the plugin has no entry yet, the check and the write being one
// change. Nothing in the result means they were stored; otherwise it lists the key names already
// there, and an empty list means an entry exists without readable string values.
CredResult<std::optional<std::vector<std::string>>> PluginCredentialStore::create(std::string_view plugin_id,
                                                                                  const ValueMap& values) const {
  std::optional<std::vector<std::string>> existing;
  auto w = change_entry(plugin_id, [&](const std::optional<ValueMap>& current, bool stored) -> std::optional<ValueMap> {
    if (!stored) {
      existing.reset();
      return values;
    }
    std::vector<std::string> names;
    if (current)
      for (const auto& [k, v] : *current) names.push_back(k);
    existing = std::move(names);
    return std::nullopt;
  });
  if (!w) return std::unexpected(w.error());
  return existing;
}

CredResult<void> PluginCredentialStore::change_entry(std::string_view plugin_id, const SeenChange& change) const {
  // The status is read once and used for both the write and the prune. Reading it again in between
  // could give the other answer, and the prune would then remove the copy just written.
  const ConfigStatus status = config_status(config_dir_, plugin_id);
  bool written = false;
  {
    auto lock = CredentialLock::take(profile_lock_path(config_dir_, profile_id_));
    if (!lock) return std::unexpected(unavailable(lock.error()));
    if (status.config_eligible) {
      auto r = edit_consolidated(
          profile_id_,
          [&](Node& object) {
            // The values and the existence of the member are passed separately. An entry such as
            // `{}` or `{"n":5}` gives no current values and yet counts as stored, which keeps
            // create from overwriting it.
            std::optional<ValueMap> current = member_values(object, plugin_id);
            std::optional<ValueMap> next = change(current, object.find(plugin_id) != nullptr);
            if (current) secrets::keychain::wipe(*current);
            // Returning nothing from `change` means leave it alone, not delete. The entry stays as
            // it is, no write happens, and no prune follows.
            if (!next) return false;
            set_member(object, plugin_id, next);
            secrets::keychain::wipe(*next);
            return true;
          },
          true, true);
      if (!r) return std::unexpected(r.error());
      written = *r;
    } else {
      // The item is the keychain's, shared by every configuration directory
      // of the user, while the profile lock is this directory's: the change
      // is made under the user's keychain lock too, as the vault's are. A
      // round run again (the lock file went while held) makes this change's
      // edits again on the item as it now is.
      namespace is = secrets::install_secrets;
      // Two failures are kept apart: `outcome` holds what the keychain item refused, `locked` what
      // went wrong with the lock around it. Both have to be checked after the call.
      CredResult<void> outcome;
      std::optional<std::pair<ValueMap, ValueMap>> edit;  // the item before and after this change
      auto locked = is::with_keychain_lock([&](int round, const std::function<bool()>& lock_stands) {
        // A later round starts with a clean result, so an error from an earlier round does not
        // outlive a round that succeeded.
        outcome = {};
        auto stored = read_item(plugin_id, profile_id_);
        if (!stored) {
          outcome = std::unexpected(stored.error());
          return is::Round::unchanged;
        }
        std::optional<ValueMap> current;
        // Taken from the item itself, not from the parse. An item with unreadable text thus counts
        // as present, although `current` stays empty.
        const bool present = stored->has_value();
        if (*stored) {
          auto parsed = parse_quiet(**stored);
          secrets::keychain::wipe(**stored);
          if (parsed) {
            current = string_members(*parsed);
            secrets::keychain::wipe(*parsed);
          }
        }
        std::optional<ValueMap> next;
        // The caller's function is asked in the first round only. Later rounds apply the recorded
        // difference to the item as it then stands; if the first round declined, there is no
        // record and they write nothing.
        if (round == 0) {
          next = change(current, present);
          if (next) edit.emplace(current.value_or(ValueMap{}), *next);
        } else if (edit) {
          next = reapplied(edit->first, edit->second, current);
        }
        if (current) secrets::keychain::wipe(*current);
        if (!next) return is::Round::unchanged;
        // Asked as late as possible, right before the write. If the lock no longer stands, another
        // process may hold a new one, so the round gives up its values and reports the loss
        // instead of writing over that process's change.
        if (!lock_stands()) {
          secrets::keychain::wipe(*next);
          return is::Round::lock_lost;
        }
        std::string text = serialize_values(*next);
        secrets::keychain::wipe(*next);
        auto w = write_item(plugin_id, profile_id_, text);
        secrets::keychain::wipe(text);
        if (!w) {
          outcome = std::unexpected(w.error());
          return is::Round::unchanged;
        }
        // Unlike `outcome` this is not cleared for a new round. If a later round finds its edits
        // already in place and writes nothing, the earlier write still has to lead to the prune.
        written = true;
        return is::Round::written;
      });
      // Both snapshots hold credential values, so they are wiped before the error returns below.
      if (edit) {
        secrets::keychain::wipe(edit->first);
        secrets::keychain::wipe(edit->second);
      }
      if (!locked) return std::unexpected(unavailable(locked.error()));
      if (!outcome) return std::unexpected(outcome.error());
    }
  }
  // The other location's copy goes after the lock is released (the prune of
  // the consolidated text takes it itself).
  if (written) {
    if (status.config_eligible) {
      prune_item(plugin_id, profile_id_);
    } else {
      prune_consolidated(config_dir_, plugin_id, profile_id_);
    }
  }
  return {};
}

// Replaces the plugin's whole entry without asking what was there; keys missing from `values` are
// gone afterwards. The new copy is stored before the old place is pruned, so a failed write leaves
// the old copy where it was.
CredResult<void> PluginCredentialStore::write(std::string_view plugin_id, const ValueMap& values) const {
  const ConfigStatus status = config_status(config_dir_, plugin_id);
  if (status.config_eligible) {
    CredResult<bool> written;
    {
      // The inner block ends the lock right after the edit, so it is not held during the keychain
      // call in prune_item.
      auto lock = CredentialLock::take(profile_lock_path(config_dir_, profile_id_));
      if (!lock) return std::unexpected(unavailable(lock.error()));
      written = edit_consolidated(
          profile_id_, [&](Node& object) { return set_member(object, plugin_id, values); }, true, true);
    }
    if (!written) return std::unexpected(written.error());
    prune_item(plugin_id, profile_id_);
    return {};
  }
  std::string text = serialize_values(values);
  auto w = write_item(plugin_id, profile_id_, text);
  secrets::keychain::wipe(text);
  if (!w) return std::unexpected(w.error());
  prune_consolidated(config_dir_, plugin_id, profile_id_);
  return {};
}

// Looks only in the place that the current status names, so a copy left in the other one is not
// found. No entry, unreadable text and an entry without string values all give nothing; read_keys
// and read_display tell a malformed entry from a missing one.
CredResult<std::optional<ValueMap>> PluginCredentialStore::read_values(std::string_view plugin_id) const {
  const ConfigStatus status = config_status(config_dir_, plugin_id);
  std::optional<std::string> text;
  if (status.config_eligible) {
    auto r = read_consolidated(profile_id_);
    if (!r) return std::unexpected(r.error());
    text = std::move(*r);
    if (!text) return std::nullopt;
    WipeOnExit<std::string> guard{*text};
    return with_consolidated_object(*text, [&](const Node* object) -> std::optional<ValueMap> {
      if (object == nullptr) return std::nullopt;
      return member_values(*object, plugin_id);
    });
  }
  auto r = read_item(plugin_id, profile_id_);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::nullopt;
  WipeOnExit<std::string> guard{**r};
  auto parsed = parse_quiet(**r);
  if (!parsed) return std::nullopt;
  auto values = string_members(*parsed);
  secrets::keychain::wipe(*parsed);
  return values;
}

namespace {

// The key names (or the display view) of a stored entry, in either location.
template <class Result, class Fn>
CredResult<std::optional<Result>> read_entry(const std::string& profile_id, std::string_view plugin_id, bool eligible,
                                             Fn describe) {
  // The result has three forms: nothing when there is no entry, an empty Result when the stored
  // text is no JSON object, and otherwise what `describe` makes of the entry. With the
  // consolidated object, unreadable text gives the empty form for whichever plugin is asked about.
  if (eligible) {
    auto r = read_consolidated(profile_id);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::nullopt;
    WipeOnExit<std::string> guard{**r};
    return with_consolidated_object(**r, [&](const Node* object) -> std::optional<Result> {
      if (object == nullptr) return Result{};
      const Node* member = object->find(plugin_id);
      if (member == nullptr) return std::nullopt;
      return describe(*member);
    });
  }
  auto r = read_item(plugin_id, profile_id);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::nullopt;
  WipeOnExit<std::string> guard{**r};
  auto parsed = parse_quiet(**r);
  if (!parsed || parsed->kind != Node::Kind::Table) {
    if (parsed) secrets::keychain::wipe(*parsed);
    return Result{};
  }
  Result out = describe(*parsed);
  secrets::keychain::wipe(*parsed);
  return out;
}

}  // namespace

CredResult<std::optional<std::vector<std::string>>> PluginCredentialStore::read_keys(std::string_view plugin_id) const {
  const bool eligible = config_status(config_dir_, plugin_id).config_eligible;
  return read_entry<std::vector<std::string>>(profile_id_, plugin_id, eligible,
                                              [](const Node& member) { return key_names(member); });
}

CredResult<std::optional<DisplayView>> PluginCredentialStore::read_display(std::string_view plugin_id,
                                                                           const ConfigStatus& status) const {
  // The tree has to stay in this scope because `declared` and the callback point into it. With no
  // schema text, or one that does not parse, nested members are judged by their names alone, while
  // the plain keys still come from the status.
  std::optional<Node> schema;
  if (!status.config_schema.empty()) schema = parse_quiet(status.config_schema);
  const Node* declared = schema ? &*schema : nullptr;
  return read_entry<DisplayView>(profile_id_, plugin_id, status.config_eligible,
                                 [&](const Node& member) { return display_view(member, status.plain_keys, declared); });
}

// ---- bookkeeping -----------------------------------------------------------------------------------------

PluginIdLists profile_plugin_pairs(const fs::path& config_dir) {
  // Collects as much as it can and does not report failures. If the profiles can't be opened or
  // listed, only the installed ids come back, and a profile that does not load is left out of the
  // referenced ones.
  PluginIdLists lists;
  lists.installed = store_view().list_plugin_ids(config_dir / "store");
  std::sort(lists.installed.begin(), lists.installed.end());
  auto store = profile::ProfileStore::open(config_dir);
  if (!store) return lists;
  auto ids = store->list();
  if (!ids) return lists;
  std::set<std::string> referenced;
  for (const auto& id : *ids) {
    auto p = store->load(id);
    if (!p) continue;
    referenced.insert(p->plugins.begin(), p->plugins.end());
  }
  lists.referenced.assign(referenced.begin(), referenced.end());
  return lists;
}

namespace {

// Sorted and without repeats: `{b,a}` and `{b,c}` give `a, b, c`. A plugin both installed and
// referenced is thus deleted and reported once.
std::vector<std::string> union_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

// Deletes one keychain entry into the report.
void delete_item(const CredentialItem& item, DeletionReport& report) {
  // Puts the item in exactly one of the report's lists: failed, deleted or absent. A failure does
  // not stop the caller's loop over the remaining items.
  auto entry = secrets::keychain::backend()->open(item.service, item.account);
  if (!entry) {
    report.failed.emplace_back(item.service, entry.error().text());
    return;
  }
  auto removed = (*entry)->remove();
  if (!removed) {
    report.failed.emplace_back(item.service, removed.error().text());
  } else if (*removed) {
    report.deleted.push_back(item.service);
  } else {
    report.absent.push_back(item.service);
  }
}

// Removes a marker file: true when removed, false when absent, an error text otherwise.
std::expected<bool, std::string> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(common::IoError::from_errno(errno).text());
}

// Deletes an OS keychain entry of the same name and the vault entry named by
// it; deleted when either existed.
void delete_with_vault_entry(const std::string& service, bool vault_had, const std::optional<std::string>& vault_error,
                             DeletionReport& report) {
  // Two deletions become one line of the report, so the keychain's result goes into a report of
  // its own first. A keychain failure outranks a vault failure, and either outranks success. If
  // the vault had the entry and the keychain did not, the line reads deleted.
  DeletionReport one;
  delete_item(CredentialItem{service}, one);
  if (!one.failed.empty()) {
    report.failed.push_back(one.failed.front());
  } else if (vault_error) {
    report.failed.emplace_back(service, *vault_error);
  } else if (vault_had || !one.deleted.empty()) {
    report.deleted.push_back(service);
  } else {
    report.absent.push_back(service);
  }
}

}  // namespace

DeletionReport delete_items(const std::vector<CredentialItem>& items) {
  DeletionReport report;
  for (const auto& item : items) delete_item(item, report);
  report.unknowable = true;
  return report;
}

// Removes what the profile left in the keychain, the vault and the data directory. Only per-plugin
// items of ids in the two lists are tried. A failure in one step is recorded and the others go on,
// except that without the lock nothing is touched.
DeletionReport delete_profile_credentials(const fs::path& config_dir, std::string_view profile_id,
                                          const std::vector<std::string>& installed,
                                          const std::vector<std::string>& referenced) {
  const std::string consolidated = consolidated_item_name(profile_id);
  const std::string token = token_item_name(profile_id);
  std::vector<CredentialItem> plugin_items;
  for (const auto& plugin : union_of(installed, referenced))
    plugin_items.push_back(CredentialItem{plugin_item_service(plugin, profile_id)});

  DeletionReport report;
  report.unknowable = true;
  auto lock = CredentialLock::take(profile_lock_path(config_dir, profile_id));
  if (!lock) {
    // Each item is reported as failed with the same reason. A report without failures would read
    // as if there had been nothing to delete.
    const std::string why = "could not acquire profile lock: " + unavailable(lock.error()).text();
    report.failed.emplace_back(consolidated, why);
    for (const auto& item : plugin_items) report.failed.emplace_back(item.service, why);
    report.failed.emplace_back(token, why);
    return report;
  }

  // The profile's consolidated configuration and HTTP token in the vault go
  // in one write, so that a re-created profile of the same id inherits nothing.
  bool had_config = false;
  bool had_token = false;
  // A vault failure is kept for the two entries it concerns instead of ending the teardown, so the
  // keychain items and the data directory are still dealt with.
  std::optional<std::string> vault_error;
  auto removed = secrets::install_secrets::update([&](secrets::install_secrets::Blob& doc) {
    had_config = doc.plugin_config.contains(std::string(profile_id));
    had_token = doc.http_tokens.contains(std::string(profile_id));
    for (auto* map : {&doc.plugin_config, &doc.http_tokens}) {
      auto it = map->find(std::string(profile_id));
      if (it == map->end()) continue;
      // Taking the node out of the map leaves the value in hand, so it can be wiped before its
      // memory is released. A plain erase would free it unwiped.
      auto node = map->extract(it);
      secrets::keychain::wipe(node.mapped());
    }
    // With neither entry present there is nothing to change, and the vault is not written.
    return had_config || had_token;
  });
  if (!removed) vault_error = removed.error().text();

  delete_with_vault_entry(consolidated, had_config, vault_error, report);
  for (const auto& item : plugin_items) delete_item(item, report);
  // The helper returns nothing, so the number of failures before and after it tells whether the
  // token went. With 2 before and 3 after, the token may still exist and its marker stays.
  const std::size_t failed_before_token = report.failed.size();
  delete_with_vault_entry(token, had_token, vault_error, report);
  const bool token_gone = report.failed.size() == failed_before_token;

  // The token's marker goes only with the token: while the keychain may still
  // hold a token the transport accepts, status and doctor read it behind the
  // marker rather than say none is set, and the retried teardown removes both.
  const fs::path marker = config_dir / (".http-transport-token-set." + std::string(profile_id));
  if (token_gone) {
    if (auto r = remove_file(marker); !r) {
      report.failed.emplace_back(marker.string(), r.error());
    } else if (*r) {
      report.deleted.push_back(marker.string());
    }
  }

  const fs::path data = config_dir / "profile-data" / std::string(profile_id);
  struct stat st {};
  // lstat describes a symbolic link itself rather than its target, which the branch below depends
  // on. Without such a path the report gets no line for it.
  if (::lstat(data.c_str(), &st) == 0) {
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
      // The link itself goes; whatever it points at stays.
      if (::unlink(data.c_str()) != 0) ec = std::error_code(errno, std::generic_category());
    } else {
      fs::remove_all(data, ec);
    }
    if (ec) {
      report.failed.emplace_back(data.string(), common::IoError::from_code(ec).text());
    } else {
      report.deleted.push_back(data.string());
    }
  }
  return report;
}

// Builds the names without a profile part, which the per-profile functions do not use: the shared
// configuration item, one item per known plugin, and the token item last.
std::vector<CredentialItem> legacy_items(const std::vector<std::string>& installed,
                                         const std::vector<std::string>& referenced) {
  std::vector<CredentialItem> items{CredentialItem{std::string(secrets::keychain::kPluginConfigService)}};
  for (const auto& plugin : union_of(installed, referenced))
    items.push_back(CredentialItem{std::string(secrets::keychain::kPluginServicePrefix) + plugin});
  items.push_back(CredentialItem{std::string(secrets::keychain::kHttpTransportTokenLegacy)});
  return items;
}

DeletionReport reap_legacy_items(const fs::path& config_dir, const std::vector<std::string>& installed,
                                 const std::vector<std::string>& referenced) {
  const auto items = legacy_items(installed, referenced);
  DeletionReport report;
  {
    // This lock has no profile in its name, because the items it covers belong to no profile. The
    // block releases it before the marker file is removed.
    auto lock = CredentialLock::take(config_dir / ".plugin-config.lock");
    if (!lock) {
      const std::string why = "could not acquire legacy lock: " + unavailable(lock.error()).text();
      for (const auto& item : items) report.failed.emplace_back(item.service, why);
      report.unknowable = true;
    } else {
      report = delete_items(items);
    }
  }
  const fs::path marker = config_dir / ".http-transport-token-set";
  if (auto r = remove_file(marker); r && *r) report.deleted.push_back(marker.string());
  return report;
}

// An item is found by reading it, and the value is wiped at once. One that can't be opened or read
// is left out, so the result lists what is known to exist and may be short when the keychain
// refuses access.
std::vector<std::string> present_legacy_items(const std::vector<std::string>& installed,
                                              const std::vector<std::string>& referenced) {
  std::vector<std::string> present;
  for (const auto& item : legacy_items(installed, referenced)) {
    auto entry = secrets::keychain::backend()->open(item.service, item.account);
    if (!entry) continue;
    auto value = (*entry)->read();
    if (!value || !*value) continue;
    secrets::keychain::wipe(**value);
    present.push_back(item.service);
  }
  return present;
}

// Tells a keychain that can't be read from one without the item, and gives the reason. The value
// is read only to learn that it exists and is wiped before returning.
KeychainPresence profile_item_exists(std::string_view plugin_id, std::string_view profile_id) {
  auto entry = secrets::keychain::backend()->open(plugin_item_service(plugin_id, profile_id), secrets::keychain::kAccount);
  if (!entry) return {Presence::unavailable, entry.error().text()};
  auto value = (*entry)->read();
  if (!value) return {Presence::unavailable, value.error().text()};
  if (!*value) return {Presence::absent, {}};
  secrets::keychain::wipe(**value);
  return {Presence::present, {}};
}

StoredKeyNames credential_presence(std::string_view profile_id) {
  StoredKeyNames out;
  auto text = secrets::install_secrets::plugin_config(profile_id);
  if (!text) {
    out.kind = StoredKeyNames::Kind::unavailable;
    out.message = text.error().text();
    // True for every failure other than an unavailable keychain, so the caller can tell a lock
    // problem from a keychain one.
    out.lock_refused = text.error().kind != secrets::install_secrets::InstallSecretsError::Kind::KeychainUnavailable;
    return out;
  }
  if (!*text) return out;
  WipeOnExit<std::string> guard{**text};
  with_consolidated_object(**text, [&](const Node* object) {
    if (object == nullptr) {
      out.kind = StoredKeyNames::Kind::malformed;
      // The value means nothing. with_consolidated_object stores the callback's result in a
      // variable, so the callback has to return something.
      return 0;
    }
    for (const auto& [plugin, value] : object->members) {
      // The plugin gets its line before its values are looked at. An entry that is malformed or
      // has no strings thus shows up with an empty list instead of being missing.
      auto& names = out.keys[plugin];
      names.clear();
      if (auto strings = string_members(value)) {
        for (const auto& [k, v] : *strings) names.push_back(k);
        secrets::keychain::wipe(*strings);
      }
    }
    return 0;
  });
  return out;
}

std::string legacy_items_note_text(const fs::path& config_dir, std::size_t count) {
  return "note: " + std::to_string(count) +
         " legacy pre-profile credential item(s) still exist in the OS keychain and are NEVER read by this version. "
         "Run `" +
         command_in(config_dir, "plugin config reap-legacy --yes") +
         "` to delete them (this closes the pre-upgrade export/downgrade window). No value is logged.";
}

// Writes nothing when no older item is found, so an ordinary run stays quiet.
void legacy_items_note(const fs::path& config_dir, std::ostream& err) {
  const PluginIdLists lists = profile_plugin_pairs(config_dir);
  const auto present = present_legacy_items(lists.installed, lists.referenced);
  if (present.empty()) return;
  err << legacy_items_note_text(config_dir, present.size()) << '\n';
  err.flush();
  err.clear();  // a failed note is not the command's failure
}

profile::profile_cli::CredentialReport ProfileTeardown::delete_profile_credentials(const fs::path& config_dir,
                                                                          std::string_view profile_id) const {
  const PluginIdLists lists = profile_plugin_pairs(config_dir);
  // The qualified name is needed: inside the class, the plain name finds this member function,
  // which takes only two arguments, and hides the free function.
  return plugins::config::plugin_config::delete_profile_credentials(config_dir, profile_id, lists.installed, lists.referenced);
}

void ProfileTeardown::legacy_items_note(const fs::path& config_dir, std::ostream& err) const {
  // Here the member and the free function take the same arguments. Without the qualification this
  // would call itself without end.
  plugins::config::plugin_config::legacy_items_note(config_dir, err);
}

// ---- delivery -------------------------------------------------------------------------------------------

ConsolidatedConfig::~ConsolidatedConfig() { clear(); }

// Wipes every value map before dropping the entries; the placeholder for a malformed entry holds
// no values. The copies set aside for quoting are a separate map and need their own wipe.
void ConsolidatedConfig::clear() {
  for (auto& [plugin, entry] : entries)
    if (auto* map = std::get_if<ValueMap>(&entry)) secrets::keychain::wipe(*map);
  entries.clear();
  secrets::keychain::wipe(cpq_values);
}

// Three conditions lead to a configuration without entries, and only one counts as an error later.
// An unreadable vault sets `unreadable`, which makes take fail. A missing text is ordinary, and a
// malformed one is logged; in both cases each plugin reads as unconfigured.
ConsolidatedConfig load_consolidated_config(std::string_view profile_id) {
  ConsolidatedConfig config;
  auto text = secrets::install_secrets::plugin_config(profile_id);
  if (!text) {
    common::log::warn(kTarget, "install-secrets plugin-config unreadable for profile '" + std::string(profile_id) +
                                   "': " + text.error().text() +
                                   " — treating as unconfigured (fail-safe). No credential value is logged.");
    config.unreadable = text.error().text();
    return config;
  }
  if (!*text) return config;
  WipeOnExit<std::string> guard{**text};
  with_consolidated_object(**text, [&](const Node* object) {
    if (object == nullptr) {
      common::log::warn(kTarget, "the consolidated plugin-config keychain item ('" + consolidated_item_name(profile_id) +
                                     "') is PRESENT but not a valid JSON object — every eligible plugin under profile '" +
                                     std::string(profile_id) + "' will read as UNCONFIGURED. Re-run `" +
                                     program_command("plugin config set --profile " + shell_word(profile_id) +
                                                     " <id>") +
                                     "` for each plugin to rewrite it. No value is logged.");
      return 0;
    }
    for (const auto& [plugin, value] : object->members) {
      if (auto strings = string_members(value)) {
        config.entries[plugin] = std::move(*strings);
      } else {
        // The malformed entry keeps its place so that take can warn about it; leaving it out would
        // make it look like a plugin that was not configured. An object without string members
        // ends up here as well.
        config.entries[plugin] = ConsolidatedConfig::NotStringObject{};
      }
    }
    // These values are copied aside because take removes a plugin's entry when it delivers it.
    // With the copy, peek can still answer for `cpq` after that plugin has had its own
    // configuration. Only non-empty strings under the keys in kQuotingKeys are kept.
    const Node* cpq = object->find("cpq");
    if (cpq != nullptr && cpq->kind == Node::Kind::Table && !cpq->members.empty()) {
      for (const auto& [psa_key, cpq_key] : kQuotingKeys) {
        const Node* v = cpq->find(cpq_key);
        if (v != nullptr && v->kind == Node::Kind::String && !v->s.empty()) config.cpq_values[std::string(cpq_key)] = v->s;
      }
    }
    return 0;
  });
  return config;
}

// The caller must hold the mutex. A failed load is kept like a good one, so the vault is not asked
// again and the warning not repeated for each plugin; reset or finish makes the next call load
// anew.
void ProfileConfigCache::load_locked() {
  if (!state_) state_ = load_consolidated_config(profile_id_);
}

TakeResult ProfileConfigCache::take(std::string_view plugin_id) {
  std::lock_guard lock(mu_);
  load_locked();
  // The vault's own text ("keychain unavailable: …"); the load's warning names the profile.
  if (state_->unreadable) return std::unexpected(DeliveryError{*state_->unreadable});
  auto it = state_->entries.find(std::string(plugin_id));
  // No entry is a success with nothing in it, not an error. The caller can thus tell an
  // unconfigured plugin from a vault that could not be read.
  if (it == state_->entries.end()) return std::optional<ValueMap>();
  // The entry leaves the cache here, so a second take for the same plugin finds nothing, and
  // finish can treat what remains as undelivered.
  auto node = state_->entries.extract(it);
  if (auto* map = std::get_if<ValueMap>(&node.mapped())) {
    // The caller gets a copy of its own and has to wipe it; the cached values are wiped right
    // after copying.
    ValueMap copy = *map;
    secrets::keychain::wipe(*map);
    return std::optional<ValueMap>(std::move(copy));
  }
  common::log::warn(kTarget,
                    "plugin config entry for '" + std::string(plugin_id) +
                        "' inside the consolidated keychain item is PRESENT but not a valid JSON object of string "
                        "values — treating as UNCONFIGURED.",
                    {{"plugin", std::string(plugin_id)}});
  return std::optional<ValueMap>();
}

// Returns a copy and leaves the cache as it was. For plugins other than `cpq` it finds only
// entries not yet taken. An unreadable vault or a malformed entry gives nothing here, without an
// error or a warning.
std::optional<ValueMap> ProfileConfigCache::peek(std::string_view plugin_id) {
  std::lock_guard lock(mu_);
  load_locked();
  if (plugin_id == "cpq") {
    if (state_->cpq_values.empty()) return std::nullopt;
    return state_->cpq_values;
  }
  auto it = state_->entries.find(std::string(plugin_id));
  if (it == state_->entries.end()) return std::nullopt;
  if (auto* map = std::get_if<ValueMap>(&it->second)) return *map;
  return std::nullopt;
}

// Drops the loaded state, which the destructor of ConsolidatedConfig wipes. The next take or peek
// reads the vault again, so a changed configuration is picked up.
void ProfileConfigCache::reset() {
  std::lock_guard lock(mu_);
  state_.reset();
}

// Ends a delivery pass: each entry still in the cache was not taken and gets a warning by name,
// then all of it is dropped. If nothing was loaded during the pass, it returns without touching
// the vault.
void ProfileConfigCache::finish() {
  std::lock_guard lock(mu_);
  if (!state_) return;
  for (const auto& [plugin, entry] : state_->entries)
    common::log::warn(kTarget,
                      "consolidated keychain item holds config for '" + plugin +
                          "' but it was NOT delivered this pass (the plugin may be config-ineligible, unknown, or "
                          "failed to load); the entry is not retained. No value is logged.",
                      {{"plugin", plugin}});
  state_.reset();
}

SingleConfigSource::~SingleConfigSource() {
  if (config_) secrets::keychain::wipe(*config_);
}

// Delivers the one configuration it holds to the one plugin it is meant for, a single time.
// Another id, or a second call, gets a success with nothing in it.
TakeResult SingleConfigSource::take(std::string_view plugin_id) {
  std::lock_guard lock(mu_);
  if (plugin_id != plugin_id_ || !config_) return std::optional<ValueMap>();
  std::optional<ValueMap> out = std::move(config_);
  // Moving from an optional leaves it holding a moved-from map rather than nothing. Without the
  // reset, the next call would pass the check above and deliver that leftover map.
  config_.reset();
  return out;
}

// For `psa`, fills quoting keys it lacks from the values configured for `cpq`. Other plugins, and
// a failed take, get the source's own result. The fallback also works when `psa` has no entry at
// all, starting from an empty map.
TakeResult take_with_quoting_fallback(PluginConfigSource& source, std::string_view plugin_id) {
  TakeResult result = source.take(plugin_id);
  if (!result || plugin_id != "psa") return result;
  std::optional<ValueMap> cpq = source.peek("cpq");
  if (!cpq) return result;
  // Works on a copy, so the taken original is wiped on the next line. From here on only `map`
  // holds the plugin's values.
  ValueMap map = result->value_or(ValueMap{});
  if (*result) secrets::keychain::wipe(**result);
  for (const auto& [psa_key, cpq_key] : kQuotingKeys) {
    auto have = map.find(std::string(psa_key));
    // The plugin's own non-empty value wins, and an empty one counts as missing. With `""` stored
    // for `psa` and `"x"` under the matching `cpq` key, `"x"` is delivered.
    if (have != map.end() && !have->second.empty()) continue;
    auto from = cpq->find(std::string(cpq_key));
    if (from == cpq->end() || from->second.empty()) continue;
    map[std::string(psa_key)] = from->second;
  }
  secrets::keychain::wipe(*cpq);
  // When neither plugin supplied a value, the answer is nothing instead of an empty map, the same
  // as for a plugin without an entry.
  if (map.empty()) return std::optional<ValueMap>();
  return std::optional<ValueMap>(std::move(map));
}

}  // namespace quillmere::host::plugins::config::plugin_config
