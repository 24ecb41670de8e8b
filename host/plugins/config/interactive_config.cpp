/*
 * Asks a person for a plugin's configuration values, field by field, as the schema in the plugin's
 * installed and verified manifest describes them. The schema's properties become an ordered list
 * of fields, and a dialogue then asks for each field that is not managed elsewhere, through two
 * readers passed in by the caller: one for visible lines and one for hidden ones. The answers are
 * collected as strings, lists among them as JSON text, in a container that wipes itself. The first
 * error ends the dialogue and no partial result comes back. The same field list can also be given
 * as a JSON document, and the terminal and stdin readers are at the end.
 */
#include "host/plugins/config/interactive_config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ostream>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "host/artifact_key.hpp"
#include "host/command_hint.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/plugins/store/store.hpp"

namespace quillmere::host::plugins::config::interactive_config {

namespace json = boost::json;

// These words are also the `kind` values in the schema document built by field_to_json, so
// changing one changes that output.
std::string_view FieldKind::text() const {
  switch (tag) {
    case Tag::Scalar: return "scalar";
    case Tag::ScalarArray: return "scalar_array";
    case Tag::ObjectArray: return "object_array";
  }
  return "scalar";
}

// `name` holds the plugin id for the manifest and schema kinds, and the field key for
// RequiredMissing and TooFewValues. The texts for missing or too few values give keys and counts,
// not what was typed.
std::string ConfigPromptError::text() const {
  switch (kind) {
    case Kind::NotInstalled:
      return "no plugin '" + name +
             "' is installed with an active version — install it first (`" + program_command("plugin install <dir>") +
             "`), or provide credentials with `--from-file <creds.json>`.";
    case Kind::NoConfigSchema:
      return "plugin '" + name +
             "' declares no config_schema, so its config keys cannot be prompted for. Use `--from-file "
             "<creds.json>` (or pipe JSON on stdin) instead.";
    case Kind::EmptyConfigSchema:
      return "plugin '" + name + "' declares an empty config_schema (no properties to prompt for).";
    case Kind::ManifestUnreadable:
      return "could not read the installed manifest for '" + name + "': " + reason;
    case Kind::Input:
      return "input error: " + reason;
    case Kind::RequiredMissing:
      return "no value was entered for required field '" + name + "' and it has no default. Nothing was stored.";
    case Kind::TooFewValues:
      return "field '" + name + "' needs at least " + std::to_string(min) + " value(s); " + std::to_string(count) +
             " entered. Nothing was stored.";
  }
  return {};
}

// Every way out of the dialogue, an error halfway included, destroys the Values object, so answers
// already collected are wiped without any cleanup at the return statements.
Values::~Values() { secrets::keychain::wipe(map_); }

void Values::set(const std::string& key, std::string value) {
  // A new key gets an empty slot here. For a key already present the old value is wiped before it
  // is replaced, so the later value wins.
  auto& slot = map_[key];
  secrets::keychain::wipe(slot);
  slot = std::move(value);
  // A moved-from string may still hold characters, for example when a short text was copied out of
  // its inline buffer, so the source is wiped too.
  secrets::keychain::wipe(value);
}

// ---- fields ---------------------------------------------------------------------------------

namespace {

ConfigPromptError error(ConfigPromptError::Kind kind, std::string name, std::string reason = {}) {
  ConfigPromptError e;
  e.kind = kind;
  e.name = std::move(name);
  e.reason = std::move(reason);
  return e;
}

// The members of an object in byte order of their names.
std::vector<std::pair<std::string, const json::value*>> sorted_members(const json::object& object) {
  // The pointers refer into `object`, which must stay alive and unchanged while the list is in
  // use. Sorting makes the result independent of the order in which the manifest writes its
  // properties.
  std::vector<std::pair<std::string, const json::value*>> members;
  for (const auto& m : object) members.emplace_back(std::string(m.key()), &m.value());
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

// A missing member and one of another type give the same result, so a malformed schema entry
// counts as absent and is not an error.
std::optional<std::string> string_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool bool_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The parser may hold an integer as signed or unsigned, so both forms are read. A negative count
// becomes 0: `minItems` of 2 gives 2, while -3 and 2.5 both give 0, which means no minimum.
std::uint64_t min_items_of(const json::object& o) {
  const auto* v = o.if_contains("minItems");
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return v->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->get_int64());
  return 0;  // a fraction or any other form
}

// Takes plain strings and objects with a string `value`, and drops other elements and blank texts.
// For example `["a", {"value": "b", "label": " B "}, 5]` gives `a` without a label and `b`
// labelled `B`.
std::vector<RecommendedValue> recommended_of(const json::object& o) {
  std::vector<RecommendedValue> out;
  const auto* v = o.if_contains("x-recommended");
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& el : v->get_array()) {
    if (el.is_string()) {
      auto value = common::trim_unicode_ws(std::string_view(el.get_string()));
      if (!value.empty()) out.push_back({std::string(value), std::nullopt});
    } else if (el.is_object()) {
      auto value = string_of(el.get_object(), "value");
      if (!value) continue;
      auto trimmed = common::trim_unicode_ws(*value);
      if (trimmed.empty()) continue;
      RecommendedValue r{std::string(trimmed), std::nullopt};
      if (auto label = string_of(el.get_object(), "label")) {
        auto l = common::trim_unicode_ws(*label);
        if (!l.empty()) r.label = std::string(l);
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Works together with fields_from_properties: a list of objects calls back into it for the
// members, so nesting in the schema is followed to its full depth. A property whose schema is not
// an object still becomes a field, a plain scalar without description.
ConfigField field_of(const std::string& key, const json::value& schema, bool required) {
  ConfigField f;
  f.key = key;
  f.required = required;
  if (!schema.is_object()) return f;
  const auto& o = schema.get_object();
  f.description = string_of(o, "description").value_or("");
  f.secret = bool_of(o, "secret");
  if (auto m = string_of(o, "x-managed-by"); m && !m->empty()) f.managed_by = *m;
  f.company_wide = bool_of(o, "x-company-wide");
  // Only the exact string "array" makes a list. A `type` that is missing or is itself a JSON array
  // leaves the field a scalar.
  const bool list = string_of(o, "type") == std::optional<std::string>("array");
  if (!list) {
    f.default_value = string_of(o, "default");
    // Recommended values are shown in the clear by the schema document, so a secret field carries
    // none.
    if (!f.secret) f.recommended = recommended_of(o);
    return f;
  }
  f.kind.min_items = min_items_of(o);
  const auto* items = o.if_contains("items");
  // Without an `items` object that has a `properties` object the list falls through to scalar
  // values. An object list may therefore have members, but a list whose items are merely typed as
  // strings is read one value per line.
  if (items != nullptr && items->is_object() && !items->get_object().empty()) {
    const auto* props = items->get_object().if_contains("properties");
    if (props != nullptr && props->is_object()) {
      f.kind.tag = FieldKind::Tag::ObjectArray;
      f.kind.item_fields = fields_from_properties(props->get_object(), required_keys(*items));
      return f;
    }
  }
  f.kind.tag = FieldKind::Tag::ScalarArray;
  return f;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

}  // namespace

// Reads one level of the schema: the top level, or the `items` of an object list. Anything but an
// array of strings adds nothing, which leaves the fields optional.
std::set<std::string> required_keys(const json::value& level) {
  std::set<std::string> keys;
  if (!level.is_object()) return keys;
  const auto* r = level.get_object().if_contains("required");
  if (r == nullptr || !r->is_array()) return keys;
  for (const auto& el : r->get_array())
    if (el.is_string()) keys.emplace(el.get_string());
  return keys;
}

// Keeps byte order of the names. The order by groups is applied to the top level alone, in
// fields_from_schema, so the members of a list entry are asked for alphabetically.
std::vector<ConfigField> fields_from_properties(const json::object& properties, const std::set<std::string>& required) {
  std::vector<ConfigField> fields;
  for (const auto& [key, schema] : sorted_members(properties))
    fields.push_back(field_of(key, *schema, required.contains(key)));
  return fields;
}

// Gives the group and the place within it; smaller pairs are asked first. The groups run from
// addresses (0) and `company_id` (1) through credentials (2) and approval or daily settings (3) to
// the rest (4), with lists and tuning values last (5). The first test that matches decides, so a
// secret list sorts with the credentials and not with the lists.
std::pair<int, int> field_order_key(const ConfigField& f) {
  const std::string_view k = f.key;
  if (ends_with(k, "base_url") ||
      one_of(k, {"origin", "token_url", "extension_id", "templates_db", "attachment_root"}))
    return {0, 0};
  if (k == "company_id") return {1, 0};
  if (f.secret || ends_with(k, "_key") || ends_with(k, "_secret") ||
      one_of(k, {"client_id", "api_key", "consoles", "auth_secret", "client_secret"})) {
    // Puts the parts of a credential in a natural order: `cpq_access_key` gives {2, 0},
    // `cpq_public_key` {2, 1}, `cpq_private_key` and `client_secret` {2, 2}, `client_id` {2, 3}. A
    // credential that matches none of these, such as `consoles`, keeps 5 and comes last in its
    // group.
    int sub = 5;
    if (contains(k, "access")) {
      sub = 0;
    } else if (contains(k, "public")) {
      sub = 1;
    } else if (contains(k, "private") || ends_with(k, "secret")) {
      sub = 2;
    } else if (ends_with(k, "client_id")) {
      sub = 3;
    } else if (k == "api_key") {
      sub = 0;
    }
    return {2, sub};
  }
  if (k.starts_with("approver_") || k.starts_with("daily_") || one_of(k, {"approval_tier", "default_member"}))
    return {3, 0};
  if (f.kind.tag != FieldKind::Tag::Scalar) return {5, 0};
  if (contains(k, "override") || contains(k, "fallback") || contains(k, "timezone") || k.starts_with("expense_") ||
      k.starts_with("receipt_") || k.starts_with("sla_") || one_of(k, {"jxa_timeout_ms", "safe_mode"}))
    return {5, 0};
  return {4, 0};
}

std::expected<std::vector<ConfigField>, ConfigPromptError> fields_from_schema(
    std::string_view plugin_id, const std::optional<json::value>& config_schema) {
  // `props` is set only when the schema is present and is an object, which is what allows
  // `*config_schema` to be read further down. No usable `properties` and an empty `properties` are
  // separate errors, because only the first can point to another way of giving values.
  const json::object* props = nullptr;
  if (config_schema && config_schema->is_object()) {
    const auto* p = config_schema->get_object().if_contains("properties");
    if (p != nullptr && p->is_object()) props = &p->get_object();
  }
  if (props == nullptr) return std::unexpected(error(ConfigPromptError::Kind::NoConfigSchema, std::string(plugin_id)));
  if (props->empty())
    return std::unexpected(error(ConfigPromptError::Kind::EmptyConfigSchema, std::string(plugin_id)));
  auto fields = fields_from_properties(*props, required_keys(*config_schema));
  std::stable_sort(fields.begin(), fields.end(), [](const ConfigField& a, const ConfigField& b) {
    auto ka = field_order_key(a);
    auto kb = field_order_key(b);
    if (ka != kb) return ka < kb;
    // The key breaks ties, so fields of equal rank, such as two in group 4, come in the same order
    // on each run.
    return a.key < b.key;
  });
  return fields;
}

std::expected<std::vector<ConfigField>, ConfigPromptError> load_fields(const fs::path& config_dir,
                                                                       std::string_view plugin_id) {
  const auto keys = artifact_key::trusted_artifact_keys();
  auto described = plugins::store::describe_plugin(plugins::store::store_root(config_dir), plugin_id, keys);
  // Points into `described`, which has to outlive it. A failed lookup, a plugin without an active
  // version and an active version missing from the list all leave it null and are reported as not
  // installed.
  const plugins::store::InstalledVersion* version = nullptr;
  if (described && described->active)
    for (const auto& v : described->versions)
      if (v.version == *described->active) {
        version = &v;
        break;
      }
  if (version == nullptr) return std::unexpected(error(ConfigPromptError::Kind::NotInstalled, std::string(plugin_id)));
  // The manifest that drives the dialogue is one that verifies: a tampered
  // manifest must not choose which answers are hidden.
  auto manifest = plugins::store::verify_signed_manifest(version->dir, keys);
  if (!manifest)
    return std::unexpected(
        error(ConfigPromptError::Kind::ManifestUnreadable, std::string(plugin_id), manifest.error().text()));
  return fields_from_schema(plugin_id, manifest->config_schema);
}

// ---- the dialogue ---------------------------------------------------------------------------

namespace {

using Kind = ConfigPromptError::Kind;

ConfigPromptError input_error(const common::IoError& e) { return error(Kind::Input, {}, e.text()); }

// Writes and flushes; a failed write is an input error.
std::expected<void, ConfigPromptError> say(std::ostream& out, std::string_view text) {
  // The flush matters because the prompts `> ` and `[y/N] ` end without a newline and could
  // otherwise stay in the buffer while the reader waits. A stream can fail without setting errno,
  // and EIO then stands in.
  out << text;
  out.flush();
  if (!out) return std::unexpected(input_error(common::IoError::from_errno(errno ? errno : EIO)));
  return {};
}

class Dialogue {
 public:
  Dialogue(const LineReader& line, const HiddenReader& hidden, std::ostream& out)
      : line_(line), hidden_(hidden), out_(out) {}

  // A visible line, trimmed; end of input gives "".
  std::expected<std::string, ConfigPromptError> visible() {
    // This prompt goes to the output stream, whereas a hidden read hands its prompt to the reader,
    // which has to show it where the echo is switched off.
    if (auto w = say(out_, "> "); !w) return std::unexpected(w.error());
    auto l = line_();
    if (!l) return std::unexpected(input_error(l.error()));
    // trim_unicode_ws gives a view into the line, so the trimmed copy must be made before the line
    // is wiped.
    std::string trimmed(common::trim_unicode_ws(*l));
    secrets::keychain::wipe(*l);
    return trimmed;
  }

  // A hidden line, exactly as the reader gives it.
  std::expected<std::string, ConfigPromptError> hidden() {
    auto l = hidden_("> ");
    if (!l) return std::unexpected(input_error(l.error()));
    return std::move(*l);
  }

  std::expected<std::string, ConfigPromptError> entry(bool secret) { return secret ? hidden() : visible(); }

  std::expected<bool, ConfigPromptError> yes_no(std::string_view question) {
    if (auto w = say(out_, question); !w) return std::unexpected(w.error());
    auto l = line_();
    if (!l) return std::unexpected(input_error(l.error()));
    const std::string answer = common::ascii_lower(common::trim_unicode_ws(*l));
    // Anything else means no, the empty line and the end of input included, so exhausted input
    // ends an optional or repeated question instead of repeating it.
    return answer == "y" || answer == "yes";
  }

  // Field line, read, resolve. Nothing: left out.
  std::expected<std::optional<std::string>, ConfigPromptError> scalar(const ConfigField& f) {
    std::string hint;
    // The default of a secret field is mentioned but not printed. For a plain field with default
    // `UTC` the line shows ` [UTC]`.
    if (f.default_value) hint = f.secret ? " [press Enter to use the stored default]" : " [" + *f.default_value + "]";
    if (auto w = say(out_, f.key + (f.required ? " (required)" : "") + (f.secret ? " (secret, input hidden)" : "") +
                               hint + " — " + f.description + "\n");
        !w)
      return std::unexpected(w.error());
    auto e = entry(f.secret);
    if (!e) return std::unexpected(e.error());
    // The order of these tests is the rule for a field: the answer, else the default, else an
    // error if required, else left out. A required field that has a default therefore accepts a
    // bare Enter. A hidden answer is not trimmed, so one made of spaces counts as an answer.
    if (!e->empty()) return std::optional<std::string>(std::move(*e));
    if (f.default_value) return std::optional<std::string>(*f.default_value);
    if (f.required) return std::unexpected(error(Kind::RequiredMissing, f.key));
    return std::optional<std::string>();
  }

  std::expected<std::optional<std::string>, ConfigPromptError> scalar_list(const ConfigField& f) {
    const bool needed = f.required || f.kind.min_items > 0;
    if (auto w = say(out_, f.key + (needed ? " (required)" : "") +
                               " (list — enter one value per line, blank line to finish) — " + f.description + "\n");
        !w)
      return std::unexpected(w.error());
    std::vector<std::string> values;
    // Declared after `values`, so it is destroyed first and wipes the strings while they still
    // exist, on the error returns as well as on success.
    struct Wipe {
      std::vector<std::string>& v;
      ~Wipe() {
        for (auto& s : v) secrets::keychain::wipe(s);
      }
    } wipe{values};
    for (;;) {
      // A secret list is read hidden like a secret scalar; its values are
      // trimmed as visible ones are, since a blank line ends the list.
      auto e = f.secret ? hidden() : visible();
      if (!e) return std::unexpected(e.error());
      std::string value(common::trim_unicode_ws(*e));
      secrets::keychain::wipe(*e);
      if (value.empty()) break;
      values.push_back(std::move(value));
    }
    if (values.empty()) {
      if (needed) return std::unexpected(error(Kind::RequiredMissing, f.key));
      return std::optional<std::string>();
    }
    // No value at all was handled above, so this covers a list that was begun but is too short:
    // with `minItems` 3 and two lines entered, the error reports min 3 and count 2.
    if (values.size() < f.kind.min_items) {
      auto e = error(Kind::TooFewValues, f.key);
      e.min = f.kind.min_items;
      e.count = values.size();
      return std::unexpected(e);
    }
    // The list is stored as one string of JSON text: the lines `a` and `b` become `["a","b"]`.
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) text += ',';
      common::canonical::append_json_string(text, values[i]);
    }
    text += ']';
    return std::optional<std::string>(std::move(text));
  }

  std::expected<std::optional<std::string>, ConfigPromptError> object_list(const ConfigField& f) {
    // The number of entries asked for without a question. Required with `minItems` 0 gives 1, and
    // `minItems` 2 gives 2 even when the field is not required. Only a minimum of 0 lets the
    // person decline the first entry.
    const std::uint64_t minimum = std::max<std::uint64_t>(f.kind.min_items, f.required ? 1 : 0);
    if (auto w = say(out_, f.key + (f.required || f.kind.min_items > 0 ? " (required)" : "") + " (list of entries) — " +
                               f.description + "\n");
        !w)
      return std::unexpected(w.error());
    if (minimum == 0) {
      auto yes = yes_no("Add a '" + f.key + "' entry? [y/N] ");
      if (!yes) return std::unexpected(yes.error());
      if (!*yes) return std::optional<std::string>();
    }
    std::vector<std::map<std::string, std::string>> entries;
    struct Wipe {
      std::vector<std::map<std::string, std::string>>& v;
      ~Wipe() {
        for (auto& m : v) secrets::keychain::wipe(m);
      }
    } wipe{entries};
    for (;;) {
      if (auto w = say(out_, "-- '" + f.key + "' entry #" + std::to_string(entries.size() + 1) + " --\n"); !w)
        return std::unexpected(w.error());
      entries.emplace_back();
      // Taken by copy because `secret` may be changed for the question below, while the field list
      // itself stays as the schema gave it.
      for (ConfigField item : f.kind.item_fields) {
        if (item.managed_by) continue;
        // A member named as a secret is one, declared so or not: read hidden.
        item.secret = item.secret || common::is_secret_name(item.key);
        auto v = scalar(item);  // asked as a scalar whatever its own kind
        if (!v) return std::unexpected(v.error());
        if (*v) {
          auto& slot = entries.back()[item.key];
          secrets::keychain::wipe(slot);
          slot = std::move(**v);
          secrets::keychain::wipe(**v);
        }
      }
      // With a minimum of 2, the first entry leads straight to the second, and the question about
      // another comes only after that one.
      if (entries.size() < minimum) continue;
      auto more = yes_no("Add another '" + f.key + "' entry? [y/N] ");
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) text += ',';
      text += '{';
      bool first = true;
      // The map orders members by key, so the text does not depend on the order of the questions.
      // A member left out does not appear, and an entry where nothing was entered is written as
      // `{}`.
      for (const auto& [k, v] : entries[i]) {
        if (!first) text += ',';
        first = false;
        common::canonical::append_json_string(text, k);
        text += ':';
        common::canonical::append_json_string(text, v);
      }
      text += '}';
    }
    text += ']';
    return std::optional<std::string>(std::move(text));
  }

 private:
  const LineReader& line_;
  const HiddenReader& hidden_;
  std::ostream& out_;
};

}  // namespace

std::expected<Values, ConfigPromptError> prompt_fields(std::string_view plugin_id, const std::vector<ConfigField>& fields,
                                                       const LineReader& read_line, const HiddenReader& read_hidden,
                                                       std::ostream& out) {
  // Managed fields are neither counted nor asked, so the number announced matches the questions
  // that follow.
  const auto asked = std::count_if(fields.begin(), fields.end(), [](const ConfigField& f) { return !f.managed_by; });
  if (auto w = say(out, "Configuring '" + std::string(plugin_id) + "' — " + std::to_string(asked) +
                            " field(s) from its manifest. Press Enter to accept a default (shown in brackets); "
                            "non-required fields may be left blank.\n");
      !w)
    return std::unexpected(w.error());
  Dialogue dialogue(read_line, read_hidden, out);
  Values values;
  for (const auto& f : fields) {
    if (f.managed_by) continue;
    std::expected<std::optional<std::string>, ConfigPromptError> v;
    switch (f.kind.tag) {
      case FieldKind::Tag::Scalar: v = dialogue.scalar(f); break;
      case FieldKind::Tag::ScalarArray: v = dialogue.scalar_list(f); break;
      case FieldKind::Tag::ObjectArray: v = dialogue.object_list(f); break;
    }
    if (!v) return std::unexpected(v.error());
    // A field left out gets no key at all, which lets the caller tell it from a value.
    if (*v) values.set(f.key, std::move(**v));
  }
  return values;
}

std::expected<Values, ConfigPromptError> prompt_config(const fs::path& config_dir, std::string_view plugin_id,
                                                       const LineReader& read_line, const HiddenReader& read_hidden,
                                                       std::ostream& out) {
  auto fields = load_fields(config_dir, plugin_id);
  if (!fields) return std::unexpected(fields.error());
  return prompt_fields(plugin_id, *fields, read_line, read_hidden, out);
}

// Each value is written as a JSON string, lists included. A list held as `["a"]` under the key
// `hosts` comes out as `{"hosts":"[\"a\"]"}`. The returned text holds the values in the clear, and
// wiping it is up to the caller.
std::string values_to_json(const Values& values) {
  std::string text = "{";
  bool first = true;
  for (const auto& [k, v] : values.map()) {
    if (!first) text += ',';
    first = false;
    common::canonical::append_json_string(text, k);
    text += ':';
    common::canonical::append_json_string(text, v);
  }
  text += '}';
  return text;
}

// ---- terminal readers ----------------------------------------------------------------------------

namespace {

// Reads one line from `fd` byte by byte (nothing past the line end is taken).
std::expected<std::string, common::IoError> read_line_fd(int fd, bool keep_newline) {
  // End of input is not an error: what was read so far is returned. With `keep_newline` an empty
  // result means the end and "\n" a blank line; without it the two look the same.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the wipe that follows might change errno.
      const int err = errno;
      secrets::keychain::wipe(line);
      return std::unexpected(common::IoError::from_errno(err));
    }
    if (n == 0) break;
    if (c == '\n') {
      if (keep_newline) line.push_back(c);
      break;
    }
    line.push_back(c);
  }
  return line;
}

// The terminal whose echo is off while a hidden line is read; a signal that
// ends the process first restores it.
std::atomic<int> g_tty_fd{-1};
// Filled before `g_tty_fd` is set, since the handler takes a valid descriptor as the sign that
// these settings can be restored.
termios g_saved{};

// Runs as a signal handler, so it keeps to calls that are allowed there. After the terminal is
// restored, the default action is put back and the signal raised again, so the process ends by
// that signal and its parent sees the usual status.
void restore_and_reraise(int sig) {
  const int fd = g_tty_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

// Keeps the newline, so the caller can tell a blank line from the end of input.
std::expected<std::string, common::IoError> read_stdin_line() {
  auto line = read_line_fd(0, true);
  if (!line) return line;
  if (!common::is_valid_utf8(*line)) {
    secrets::keychain::wipe(*line);
    return std::unexpected(common::IoError::custom(std::errc::illegal_byte_sequence,
                                                   "stream did not contain valid UTF-8"));
  }
  return line;
}

// Reads all of stdin without checking the encoding, unlike read_stdin_line. The fixed buffer is
// cleared on both ways out, since it holds the last chunk read.
std::expected<std::string, common::IoError> read_stdin_to_end() {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      secrets::keychain::wipe(text);
      ::explicit_bzero(buf, sizeof buf);
      return std::unexpected(common::IoError::from_errno(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  return text;
}

std::expected<std::string, common::IoError> read_hidden_line(std::string_view prompt) {
  // Opening the controlling terminal directly lets a hidden answer be typed even when stdin is
  // redirected. Without one, stdin is read and the prompt goes to stderr, which keeps stdout free
  // for output.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  const bool own = fd >= 0;
  if (!own) fd = 0;
  termios saved{};
  // When this fails, as for a pipe, echo and signal handlers are left alone and the line is simply
  // read.
  const bool is_tty = ::tcgetattr(fd, &saved) == 0;
  struct sigaction old_int {}, old_term {}, old_hup {}, old_quit {};
  if (is_tty) {
    // The order closes the gap for signals: settings saved, descriptor published, handlers
    // installed, and only then echo switched off.
    g_saved = saved;
    g_tty_fd.store(fd);
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGHUP, &sa, &old_hup);
    ::sigaction(SIGQUIT, &sa, &old_quit);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the newline, so the output after the answer starts on a fresh line. Line
    // editing stays on, because only the echo flags change.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const int out_fd = own ? fd : 2;
  // A write may take only part of the prompt, so the rest is sent again. A failed write is ignored
  // and the line is read all the same.
  for (std::size_t done = 0; done < prompt.size();) {
    ssize_t n = ::write(out_fd, prompt.data() + done, prompt.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  auto line = read_line_fd(fd, false);
  if (is_tty) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    // Cleared only after the echo is back and before the old handlers return, so a signal arriving
    // in between finds the terminal already restored or restores it itself.
    g_tty_fd.store(-1);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
  }
  if (own) ::close(fd);
  // Hidden scalars are used untrimmed, so the carriage return of a CRLF line end has to go here:
  // "abc\r" becomes "abc".
  if (line && !line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

// ---- the schema document --------------------------------------------------------------------------

json::value field_to_json(const ConfigField& f) {
  json::object o;
  o["key"] = f.key;
  o["description"] = f.description;
  o["kind"] = f.kind.text();
  o["secret"] = f.secret;
  o["managed_by"] = f.managed_by ? json::value(*f.managed_by) : json::value(nullptr);
  // The members depend on the kind. For a secret scalar only the existence of a default is told,
  // not its value, and recommended values do not appear.
  switch (f.kind.tag) {
    case FieldKind::Tag::Scalar:
      o["required"] = f.required;
      o["company_wide"] = f.company_wide;
      if (f.secret) {
        o["has_default"] = f.default_value.has_value();
      } else {
        o["default"] = f.default_value ? json::value(*f.default_value) : json::value(nullptr);
        json::array rec;
        for (const auto& r : f.recommended) {
          json::object e{{"value", r.value}};
          if (r.label) e["label"] = *r.label;
          rec.push_back(std::move(e));
        }
        o["recommended"] = std::move(rec);
      }
      break;
    case FieldKind::Tag::ScalarArray:
      // Uses the same rule as the dialogue for scalar lists: a minimum above 0 makes the list
      // required even if the schema does not list it as such.
      o["required"] = f.required || f.kind.min_items > 0;
      o["min_items"] = f.kind.min_items;
      break;
    case FieldKind::Tag::ObjectArray: {
      o["required"] = f.required;
      o["min_items"] = f.kind.min_items;
      json::array items;
      for (const auto& item : f.kind.item_fields) items.push_back(field_to_json(item));
      o["item_fields"] = std::move(items);
      break;
    }
  }
  return o;
}

// Lists managed fields too, with their `managed_by` name, although the dialogue skips them. The
// order is the one in which the dialogue asks.
std::expected<json::value, ConfigPromptError> schema_fields(const fs::path& config_dir, std::string_view plugin_id) {
  auto fields = load_fields(config_dir, plugin_id);
  if (!fields) return std::unexpected(fields.error());
  json::array list;
  for (const auto& f : *fields) list.push_back(field_to_json(f));
  return json::object{{"fields", std::move(list)}, {"id", plugin_id}};
}

}  // namespace quillmere::host::plugins::config::interactive_config
