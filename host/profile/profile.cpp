/*
 * Keeps each profile as a TOML file named after its id in the `profiles` directory under the
 * config directory, and answers which profile a command gets and whether it can be served.
 * ProfileStore::load passes the text through Profile::from_toml and then validate_profile; save,
 * create and replace run the same validation before to_toml and an atomic file write. Edits that
 * read, change and write back hold the store's lock file throughout, while save and replace take
 * no lock of their own. Incarnation stamps tie a child to its template and a profile to its
 * identity, so an id used again after a delete does not revive the old tie. Failures come back as
 * std::expected errors whose kind gives both a text for people and a class word for programs.
 */
#include "host/profile/profile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/change_watch.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"
#include "host/file_lock.hpp"
#include "host/identity/identity.hpp"
#include "host/identity/identity_traces.hpp"
#include "host/settings.hpp"
#include "replica/location.hpp"

namespace quillmere::host::profile {

namespace fs = std::filesystem;
using common::IoError;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;

namespace {

constexpr std::string_view kLogTarget = "quillmere_host::profile";

std::string path_text(const fs::path& p) { return p.string(); }

// Compares with ASCII ranges instead of calling std::islower, so the answer does not change with
// the process locale.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The position is that of the value passed in, so string_list can point at the bad element itself
// rather than at the list around it.
RecordError invalid_type(const Node& value, std::string_view expected) {
  return RecordError{"invalid type: " + value.unexpected() + ", expected " + std::string(expected), value.pos};
}

// A list of strings from an array node ("a sequence" of "a string").
std::expected<std::vector<std::string>, RecordError> string_list(const Node& value) {
  if (value.kind != Node::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (const Node& item : value.items) {
    // One wrong element refuses the whole list: `["a", 1]` is an error, not a list of one.
    if (item.kind != Node::Kind::String) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.s);
  }
  return out;
}


// ---- TOML writing -----------------------------------------------------------------

std::expected<std::string, std::string> toml_quoted(std::string_view text) {
  auto q = common::toml_basic_string(text);
  if (!q) return std::unexpected(std::string("string is not valid UTF-8"));
  return *q;
}

bool is_bare_key(std::string_view key) {
  // std::all_of is true for an empty range, so without this test the empty key would pass as bare,
  // and TOML demands quotes for it.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Quotes a key where TOML needs it: `my-plugin` stays as it is, while `a.b` becomes `"a.b"`,
// because a bare dot would split it into a table `a` with a key `b`.
std::expected<std::string, std::string> toml_key(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  return toml_quoted(key);
}

// Writes a float so that TOML reads it back as a float. NaN and the infinities are handled first
// because TOML has its own words for them; the sign of a NaN is dropped.
std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a format argument std::to_chars gives the shortest text that reads back as the same
  // double. That fits easily in 64 bytes, which is why the error code in the result is not looked
  // at.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // A whole number comes out without a point: 5.0 gives `5`, which TOML would read as an integer,
  // so it becomes `5.0`. Texts such as `0.5` or `1e+300` already mark themselves as floats.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// A string array: one line for up to one element, else one element a line.
std::expected<std::string, std::string> string_array(const std::vector<std::string>& items) {
  if (items.size() <= 1) {
    std::string out = "[";
    if (!items.empty()) {
      auto q = toml_quoted(items.front());
      if (!q) return q;
      out += *q;
    }
    return out + "]";
  }
  std::string out = "[\n";
  for (const auto& item : items) {
    auto q = toml_quoted(item);
    if (!q) return q;
    // The comma follows the last element too, which TOML permits inside arrays, so adding an
    // element later changes one line of the file.
    out += "    " + *q + ",\n";
  }
  return out + "]";
}

// True for an array that can be written as repeated `[[path]]` sections. The empty array is left
// out on purpose: it would produce no section and its key would vanish, whereas inline_value
// writes it as `[]`. An array that mixes tables with other values also goes inline.
bool is_table_array(const Node& n) {
  return n.kind == Node::Kind::Array && !n.items.empty() &&
         std::all_of(n.items.begin(), n.items.end(), [](const Node& i) { return i.kind == Node::Kind::Table; });
}

// Writes a node and whatever it contains on a single line, calling itself for nested values.
// write_section uses it for values that get no section of their own, so a table arrives here only
// from inside an array: the integer 1 beside a table with a = true gives `[1, { a = true }]`. The
// first part that cannot be written fails the whole value.
std::expected<std::string, std::string> inline_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Bool: return std::string(n.b ? "true" : "false");
    case Node::Kind::Int: return std::to_string(n.i);
    case Node::Kind::UInt: return std::to_string(n.u);
    case Node::Kind::Float: return float_text(n.f);
    case Node::Kind::String: return toml_quoted(n.s);
    // Goes out without quotes; inside quotes it would read back as a string and lose its kind.
    case Node::Kind::Datetime: return n.s;
    case Node::Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        auto v = inline_value(n.items[i]);
        if (!v) return v;
        out += (i ? ", " : "") + *v;
      }
      return out + "]";
    }
    case Node::Kind::Table: {
      if (n.members.empty()) return std::string("{}");
      std::string out = "{ ";
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        auto k = toml_key(n.members[i].first);
        if (!k) return k;
        auto v = inline_value(n.members[i].second);
        if (!v) return v;
        out += (i ? ", " : "") + *k + " = " + *v;
      }
      return out + " }";
    }
    // TOML has no null, so this leaves the switch for the error below. Dropping the key silently
    // would make the file say less than the node did.
    case Node::Kind::Null: break;
  }
  return std::unexpected(std::string("a value without a TOML form"));
}

// Writes the section `[path]` (or `[[path]]`) of a table node: its plain keys,
// then its tables and arrays of tables as sections of their own.
std::expected<void, std::string> write_section(std::string& out, const std::string& path, const Node& table,
                                               bool array_item) {
  // The leading newline sets the section apart from the text above it. to_toml cuts it off when
  // the section is the first thing in the file.
  out += array_item ? "\n[[" + path + "]]\n" : "\n[" + path + "]\n";
  // Plain keys must come before the first sub-section, because TOML gives each key after a header
  // to that header's table. An expose entry shows why: its members are ordered tool, digests,
  // constrain, mode, and without this first pass `mode` would land inside
  // `[remote.expose.constrain]`.
  for (const auto& [key, value] : table.members) {
    if (value.kind == Node::Kind::Table || is_table_array(value)) continue;
    auto k = toml_key(key);
    if (!k) return std::unexpected(k.error());
    auto v = inline_value(value);
    if (!v) return std::unexpected(v.error());
    out += *k + " = " + *v + "\n";
  }
  for (const auto& [key, value] : table.members) {
    if (value.kind != Node::Kind::Table && !is_table_array(value)) continue;
    auto k = toml_key(key);
    if (!k) return std::unexpected(k.error());
    // `path` already holds keys quoted where needed, so just the new part goes through toml_key.
    // Quoting the joined text instead would turn the separating dots into part of one key.
    const std::string sub = path + "." + *k;
    if (value.kind == Node::Kind::Table) {
      if (auto r = write_section(out, sub, value, false); !r) return r;
    } else {
      // TOML attaches `[remote.expose.constrain]` to the latest `[[remote.expose]]` above it. The
      // recursion finishes an item with its sub-sections before the next item opens, which keeps
      // each constrain table with its own entry.
      for (const Node& item : value.items)
        if (auto r = write_section(out, sub, item, true); !r) return r;
    }
  }
  return {};
}

}  // namespace

// ---- enumerations ----------------------------------------------------------------------

std::string_view to_string(ProfileKind kind) { return kind == ProfileKind::template_ ? "template" : "instance"; }

// An unset kind gets a word of its own, so that the not_a_template message can say `kind=unset`
// instead of claiming that the profile is an instance.
std::string_view kind_word(const std::optional<ProfileKind>& kind) { return kind ? to_string(*kind) : "unset"; }

// The switch has no default, which lets a compiler warn when an action is added without a word
// here. The return below it serves a value outside the enumeration.
std::string_view to_string(MigrationRow::Action action) {
  switch (action) {
    case MigrationRow::Action::bound_existing: return "bound_existing";
    case MigrationRow::Action::created_identity: return "created_identity";
    case MigrationRow::Action::skipped_template: return "skipped_template";
    case MigrationRow::Action::already_bound: return "already_bound";
    case MigrationRow::Action::unreadable: return "unreadable";
  }
  return "unreadable";
}

// ---- the remote block ---------------------------------------------------------------------

std::string_view to_string(ExposeMode mode) { return mode == ExposeMode::propose ? "propose" : "read"; }

namespace {

// Used for each shape that does not fit, so the text does not tell which value was wrong; the
// position put beside it does.
constexpr std::string_view kConstraintMismatch = "data did not match any variant of untagged enum ConstraintValue";

// Accepts an integer, a boolean, a string, or a list made wholly of integers or wholly of strings.
// `[1, 2]` becomes an integer list, `["a", "b"]` a string list, and `[1, "a"]` is refused, as are
// floats, dates, nested tables and the separate unsigned kind, which drop to the error at the end.
// constraint_node is the way back.
std::expected<ConstraintValue, RecordError> parse_constraint_value(const Node& v) {
  switch (v.kind) {
    case Node::Kind::Int: return ConstraintValue{v.i};
    case Node::Kind::Bool: return ConstraintValue{v.b};
    case Node::Kind::String: return ConstraintValue{v.s};
    case Node::Kind::Array: {
      const bool all_ints = std::all_of(v.items.begin(), v.items.end(), [](const Node& n) {
        return n.kind == Node::Kind::Int;
      });
      // std::all_of holds for no elements, so this test must stay ahead of the one for strings: an
      // empty list then has one fixed type, a list of integers.
      if (all_ints) {  // also the empty array
        std::vector<std::int64_t> out;
        for (const Node& n : v.items) out.push_back(n.i);
        return ConstraintValue{std::move(out)};
      }
      const bool all_strings = std::all_of(v.items.begin(), v.items.end(), [](const Node& n) {
        return n.kind == Node::Kind::String;
      });
      if (all_strings) {
        std::vector<std::string> out;
        for (const Node& n : v.items) out.push_back(n.s);
        return ConstraintValue{std::move(out)};
      }
      break;
    }
    default: break;
  }
  return std::unexpected(RecordError{std::string(kConstraintMismatch), v.pos});
}

// Reads one entry of `remote.expose`. Unknown keys are refused, so a misspelt `constrain` fails
// the file rather than leaving a tool without its pins. The keys are read in a fixed order and the
// first failure is returned, hence a file with several mistakes shows them one at a time.
std::expected<ExposeEntry, RecordError> parse_expose_entry(const Node& item) {
  auto f = Fields::open(item, {"tool", "artifact_digest", "schema_digest", "constrain", "mode"},
                        common::record::UnknownKeys::Refuse, "struct ExposeEntry");
  if (!f) return std::unexpected(f.error());
  ExposeEntry e;
  auto tool = f->req_string("tool");
  if (!tool) return std::unexpected(tool.error());
  e.tool = std::move(*tool);
  auto artifact = f->req_string("artifact_digest");
  if (!artifact) return std::unexpected(artifact.error());
  e.artifact_digest = std::move(*artifact);
  auto schema = f->req_string("schema_digest");
  if (!schema) return std::unexpected(schema.error());
  e.schema_digest = std::move(*schema);
  auto constrain = f->opt_table("constrain");
  if (!constrain) return std::unexpected(constrain.error());
  // An absent `constrain` leaves the optional unset, while an empty table gives an empty map.
  // serialize_expose_entries keeps the two apart by writing a section for the second one.
  if (*constrain) {
    std::map<std::string, ConstraintValue> pins;
    for (const auto& [key, value] : (*constrain)->members) {
      auto v = parse_constraint_value(value);
      if (!v) return std::unexpected(v.error());
      pins.insert_or_assign(key, std::move(*v));
    }
    e.constrain = std::move(pins);
  }
  auto mode = f->opt_variant("mode", {"read", "propose"});
  if (!mode) return std::unexpected(mode.error());
  // Leaving `mode` out gives read. The writer states the mode in each entry, so a file saved again
  // contains `mode = "read"` even where its source said nothing.
  e.mode = *mode && **mode == "propose" ? ExposeMode::propose : ExposeMode::read;
  return e;
}

Node string_node(std::string text) {
  Node n;
  n.kind = Node::Kind::String;
  n.s = std::move(text);
  return n;
}

Node int_node(std::int64_t v) {
  Node n;
  n.kind = Node::Kind::Int;
  n.i = v;
  return n;
}

// Turns a parsed pin back into a node of the kind it came from, so that writing and reading it
// again gives the same alternative of ConstraintValue.
Node constraint_node(const ConstraintValue& value) {
  Node n;
  std::visit(
      [&n](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branches compare exact types, which keeps a boolean from being taken for an integer
        // and written as 1 instead of `true`.
        if constexpr (std::is_same_v<T, std::int64_t>) {
          n = int_node(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          n.kind = Node::Kind::Bool;
          n.b = v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          n = string_node(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          n.kind = Node::Kind::Array;
          for (auto i : v) n.items.push_back(int_node(i));
        } else {
          // Takes the remaining alternative, the list of strings. An alternative added to
          // ConstraintValue would fall in here as well unless it gets its own branch above.
          n.kind = Node::Kind::Array;
          for (const auto& s : v) n.items.push_back(string_node(s));
        }
      },
      value);
  return n;
}

}  // namespace

// Reads the whole `[remote]` block or fails on its first bad key. Schema, port, issuer and
// audience must be present; `subjects` and `expose` may be missing and then stay empty lists, the
// same state as when they are written as `[]`. What the issuer or audience contains is not
// examined here.
std::expected<RemoteConfig, RecordError> parse_remote_config(const Node& item) {
  auto f = Fields::open(item, {"schema", "port", "issuer", "audience", "subjects", "expose"},
                        common::record::UnknownKeys::Refuse, "struct RemoteConfig");
  if (!f) return std::unexpected(f.error());
  RemoteConfig c;
  // The bounds are those of the field's own type, so the narrowing cast after the check loses
  // nothing. The same holds for the port with its 16 bits.
  auto schema = f->req_int("schema", 0, 4294967295LL, "u32");
  if (!schema) return std::unexpected(schema.error());
  c.schema = static_cast<std::uint32_t>(*schema);
  auto port = f->req_int("port", 0, 65535, "u16");
  if (!port) return std::unexpected(port.error());
  c.port = static_cast<std::uint16_t>(*port);
  auto issuer = f->req_string("issuer");
  if (!issuer) return std::unexpected(issuer.error());
  c.issuer = std::move(*issuer);
  auto audience = f->req_string("audience");
  if (!audience) return std::unexpected(audience.error());
  c.audience = std::move(*audience);
  auto subjects = f->opt_string_list("subjects");
  if (!subjects) return std::unexpected(subjects.error());
  if (*subjects) c.subjects = std::move(**subjects);
  auto expose = f->opt_array("expose");
  if (!expose) return std::unexpected(expose.error());
  if (*expose) {
    // One bad entry refuses the block as a whole: entries read before it are dropped with the
    // unfinished config.
    for (const Node& entry : (*expose)->items) {
      auto e = parse_expose_entry(entry);
      if (!e) return std::unexpected(e.error());
      c.expose.push_back(std::move(*e));
    }
  }
  return c;
}

// Puts the entries into `table` under `expose` and leaves its other members alone, so it can
// update a table that already has content. An empty vector gives an explicit `expose = []`;
// serialize_remote_config avoids that by not calling it for an empty list.
std::expected<void, std::string> serialize_expose_entries(const std::vector<ExposeEntry>& entries, Node& table) {
  Node list;
  list.kind = Node::Kind::Array;
  for (const ExposeEntry& e : entries) {
    Node t;
    t.kind = Node::Kind::Table;
    t.members.emplace_back("tool", string_node(e.tool));
    t.members.emplace_back("artifact_digest", string_node(e.artifact_digest));
    t.members.emplace_back("schema_digest", string_node(e.schema_digest));
    // An unset `constrain` gets no key at all. Writing an empty table for it would read back as a
    // map without pins, which is a different state of the optional.
    if (e.constrain) {
      Node pins;
      pins.kind = Node::Kind::Table;
      for (const auto& [key, value] : *e.constrain) pins.members.emplace_back(key, constraint_node(value));
      t.members.emplace_back("constrain", std::move(pins));
    }
    t.members.emplace_back("mode", string_node(std::string(to_string(e.mode))));
    list.items.push_back(std::move(t));
  }
  table.kind = Node::Kind::Table;
  // Members are a plain list of pairs, so appending does not replace. Without the erase a second
  // call would leave the key twice, and TOML refuses a table defined twice.
  std::erase_if(table.members, [](const auto& m) { return m.first == "expose"; });
  table.members.emplace_back("expose", std::move(list));
  return {};
}

// Builds the node tree that to_toml hands to write_section. Whatever `table` held before is
// discarded. Empty `subjects` and `expose` are left out, which parse_remote_config reads back as
// the same empty lists.
std::expected<void, std::string> serialize_remote_config(const RemoteConfig& config, Node& table) {
  table = Node{};
  table.kind = Node::Kind::Table;
  table.members.emplace_back("schema", int_node(config.schema));
  table.members.emplace_back("port", int_node(config.port));
  table.members.emplace_back("issuer", string_node(config.issuer));
  table.members.emplace_back("audience", string_node(config.audience));
  if (!config.subjects.empty()) {
    Node list;
    list.kind = Node::Kind::Array;
    for (const auto& s : config.subjects) list.items.push_back(string_node(s));
    table.members.emplace_back("subjects", std::move(list));
  }
  if (!config.expose.empty()) return serialize_expose_entries(config.expose, table);
  return {};
}

// ---- reading and writing -------------------------------------------------------------------

std::expected<Profile, RecordError> Profile::from_toml(std::string_view text) {
  // Reading goes in three steps: syntax, then a check for undeclared keys, then each key with its
  // type. This settles form alone; slugs, plugin ids, the schema version and rules between fields
  // belong to validate_profile. The id is not in the text either, so `p.id` stays unset until
  // ProfileStore::load fills it in.
  auto root = common::record::parse_toml(text);
  if (!root) return std::unexpected(root.error());
  // A key missing from kProfileKeys is refused as unknown before its field is looked at. A new
  // field therefore needs its name there, a read below and a line in to_toml.
  std::vector<std::string_view> declared(std::begin(kProfileKeys), std::end(kProfileKeys));
  auto f = Fields::open(*root, declared, common::record::UnknownKeys::Refuse, "struct Profile");
  if (!f) return std::unexpected(f.error());

  Profile p;
  auto kind = f->opt_variant("kind", {"template", "instance"});
  if (!kind) return std::unexpected(kind.error());
  // A file without `kind` leaves it unset and is not taken for an instance. The identity migration
  // relies on this to mark such profiles as legacy.
  if (*kind) p.kind = **kind == "template" ? ProfileKind::template_ : ProfileKind::instance;

  auto identity_id = f->opt_string("identity_id");
  if (!identity_id) return std::unexpected(identity_id.error());
  p.identity_id = *identity_id;

  auto localhost = f->opt_bool("localhost");
  if (!localhost) return std::unexpected(localhost.error());
  p.localhost = *localhost;

  auto display_name = f->opt_string("display_name");
  if (!display_name) return std::unexpected(display_name.error());
  p.display_name = *display_name;

  auto created_at = f->opt_string("created_at");
  if (!created_at) return std::unexpected(created_at.error());
  p.created_at = *created_at;

  auto plugins = f->opt_string_list("plugins");
  if (!plugins) return std::unexpected(plugins.error());
  if (*plugins) p.plugins = **plugins;

  auto parent_id = f->opt_string("parent_id");
  if (!parent_id) return std::unexpected(parent_id.error());
  p.parent_id = *parent_id;

  auto tools = f->opt_string_list("tools");
  if (!tools) return std::unexpected(tools.error());
  if (*tools) p.tools = **tools;

  auto plugin_tools = f->opt_table("plugin_tools");
  if (!plugin_tools) return std::unexpected(plugin_tools.error());
  if (*plugin_tools) {
    // An entry with an empty list is kept, not skipped: `x = []` in this table makes
    // profile_allows_tool refuse each tool of plugin x, whereas no entry for x falls back to the
    // profile-wide list.
    for (const auto& [plugin, value] : (*plugin_tools)->members) {
      auto list = string_list(value);
      if (!list) return std::unexpected(list.error());
      p.plugin_tools[plugin] = std::move(*list);
    }
  }

  auto http = f->opt_table("http");
  if (!http) return std::unexpected(http.error());
  if (*http) {
    auto hf = Fields::open(**http, {"port"}, common::record::UnknownKeys::Refuse, "struct HttpConfig");
    if (!hf) return std::unexpected(hf.error());
    auto port = hf->opt_int("port", 0, 65535, "u16");
    if (!port) return std::unexpected(port.error());
    HttpConfig h;
    if (*port) h.port = static_cast<std::uint16_t>(**port);
    p.http = h;
  }

  // Passed on as a raw node, since parse_remote_config opens it with its own list of allowed keys.
  if (const Node* remote = f->get("remote")) {
    auto r = parse_remote_config(*remote);
    if (!r) return std::unexpected(r.error());
    p.remote = std::move(*r);
  }

  auto schema_version = f->opt_int("schema_version", 0, 4294967295LL, "u32");
  if (!schema_version) return std::unexpected(schema_version.error());
  // Just the width is checked here; validate_profile compares the number with kSchemaVersion and
  // reports a different one as an unknown version rather than a corrupt file.
  if (*schema_version) p.schema_version = static_cast<std::uint32_t>(**schema_version);

  auto legacy = f->opt_bool("legacy");
  if (!legacy) return std::unexpected(legacy.error());
  // Missing and false are one state for this flag, which is why to_toml writes it just when it is
  // true.
  p.legacy = legacy->value_or(false);

  auto incarnation = f->opt_string("incarnation");
  if (!incarnation) return std::unexpected(incarnation.error());
  p.incarnation = *incarnation;

  auto identity_incarnation = f->opt_string("identity_incarnation");
  if (!identity_incarnation) return std::unexpected(identity_incarnation.error());
  p.identity_incarnation = *identity_incarnation;

  auto parent_incarnation = f->opt_string("parent_incarnation");
  if (!parent_incarnation) return std::unexpected(parent_incarnation.error());
  p.parent_incarnation = *parent_incarnation;
  return p;
}

// Scalars and lists come before the first table, because TOML gives each key after a `[header]` to
// that table; a new plain field must therefore be written above the plugin_tools part. Unset
// optionals, empty lists and a false `legacy` are left out, and from_toml reads their absence as
// the same state. The first string that cannot be quoted ends the work, and the text built so far
// is dropped.
std::expected<std::string, std::string> Profile::to_toml() const {
  std::string out;
  // Appends one `key = value` line, or passes on the error of a value that could not be written.
  // The key goes out as given, so a key that comes from data has to pass through toml_key first,
  // as the plugin ids below do.
  auto line = [&](std::string_view key, const std::expected<std::string, std::string>& value)
      -> std::expected<void, std::string> {
    if (!value) return std::unexpected(value.error());
    out += std::string(key) + " = " + *value + "\n";
    return {};
  };
  std::expected<void, std::string> r;
  // The `&&` runs the assignment just for a field that is set, so reaching the return means that
  // this very line failed and `r` holds its error, not one from before.
  if (kind && !(r = line("kind", toml_quoted(to_string(*kind))))) return std::unexpected(r.error());
  if (identity_id && !(r = line("identity_id", toml_quoted(*identity_id)))) return std::unexpected(r.error());
  if (localhost) out += std::string("localhost = ") + (*localhost ? "true" : "false") + "\n";
  if (display_name && !(r = line("display_name", toml_quoted(*display_name)))) return std::unexpected(r.error());
  if (created_at && !(r = line("created_at", toml_quoted(*created_at)))) return std::unexpected(r.error());
  if (parent_id && !(r = line("parent_id", toml_quoted(*parent_id)))) return std::unexpected(r.error());
  if (schema_version) out += "schema_version = " + std::to_string(*schema_version) + "\n";
  if (legacy) out += "legacy = true\n";
  if (incarnation && !(r = line("incarnation", toml_quoted(*incarnation)))) return std::unexpected(r.error());
  if (identity_incarnation && !(r = line("identity_incarnation", toml_quoted(*identity_incarnation))))
    return std::unexpected(r.error());
  if (parent_incarnation && !(r = line("parent_incarnation", toml_quoted(*parent_incarnation))))
    return std::unexpected(r.error());
  if (!plugins.empty() && !(r = line("plugins", string_array(plugins)))) return std::unexpected(r.error());
  if (!tools.empty() && !(r = line("tools", string_array(tools)))) return std::unexpected(r.error());
  if (!plugin_tools.empty()) {
    // The blank line before the header is left out when nothing stands above it, so the file does
    // not begin with an empty line.
    out += out.empty() ? "[plugin_tools]\n" : "\n[plugin_tools]\n";
    for (const auto& [plugin, list] : plugin_tools) {
      auto k = toml_key(plugin);
      if (!k) return std::unexpected(k.error());
      if (!(r = line(*k, string_array(list)))) return std::unexpected(r.error());
    }
  }
  // The header is written even without a port. A bare `[http]` reads back as a config with the
  // port unset, while no header at all reads back as no http config.
  if (http) {
    out += out.empty() ? "[http]\n" : "\n[http]\n";
    if (http->port) out += "port = " + std::to_string(*http->port) + "\n";
  }
  if (remote) {
    // Unlike the flat fields, this block nests tables in arrays of tables, so it goes through a
    // node tree and write_section instead of the `line` helper.
    Node table;
    if (auto s = serialize_remote_config(*remote, table); !s) return std::unexpected(s.error());
    std::string section;
    if (auto w = write_section(section, "remote", table, false); !w) return std::unexpected(w.error());
    // write_section begins each header with a newline; substr(1) takes that one character off when
    // the block opens the file. The section holds at least its header, so there is a character to
    // cut.
    out += out.empty() ? section.substr(1) : section;
  }
  return out;
}

// ---- errors ---------------------------------------------------------------------------------

std::string ProfileError::text() const {
  // Each case reads the fields that the matching factory below has filled; a field the factory
  // leaves alone would print as its default. Ids placed in a suggested command go through
  // shell_word, while those in the running text are printed as they are.
  switch (kind) {
    case Kind::InvalidSlug:
      return "invalid profile id " + id +
             ": must match [a-z0-9][a-z0-9-]{0,31} (lowercase letters, digits and hyphens; 1-32 chars; no leading "
             "hyphen)";
    case Kind::AlreadyExists: return "profile " + id + " already exists at " + path_text(path);
    case Kind::NotFound:
      return "no profile " + id + " — create it with `" + program_command("profile create " + shell_word(id)) + "`";
    case Kind::Corrupt:
      return "profile file " + path_text(path) + " is not valid: " + message +
             " — fix or recreate it (a profile is never assumed from a broken file)";
    // The factory sets `found` but not `understood`, so the version this host knows comes from the
    // member's default value.
    case Kind::UnknownVersion:
      return "profile file " + path_text(path) + " declares schema_version " + std::to_string(found) +
             ", but this host understands version " + std::to_string(understood) +
             " — upgrade Quillmere or recreate the profile";
    case Kind::InvalidPlugin: return "invalid plugin id " + value + " in profile " + id + ": " + reason;
    case Kind::MalformedToolList:
      return "malformed tool id " + value + " in profile " + id + ": " + reason +
             " (a tool id is lowercase snake_case, e.g. `psa_ticket_query`)";
    case Kind::ToolsWithoutPlugins:
      return "profile " + id +
             " declares a tool allowlist but an EMPTY `plugins` list — an empty `plugins` imposes no composition "
             "narrowing (allow-all), so the tool allowlist would be silently dropped instead of narrowing anything. "
             "Add the plugin(s) these tools belong to (`plugins = [...]`), or remove the tool allowlist";
    case Kind::SyncedDir:
      return "the profiles directory " + path_text(path) + " is inside a cloud-synced folder (" + provider +
             ") — profile topology and credential scoping must not sync between machines; move <config_dir> out of " +
             provider + ", or set QUILLMERE_CONFIG_DIR to a local path";
    case Kind::Read: return "could not read " + path_text(path) + ": " + message;
    case Kind::Write: return "could not write " + path_text(path) + ": " + message;
    case Kind::Serialize: return "could not serialize profile: " + message;
    case Kind::NotATemplate:
      return "profile " + id + " is not a template (kind=" + value +
             ") — `profile fork --from` requires a template parent; create one with `" +
             program_command("profile template create <id>") + "`";
    case Kind::TemplateHasIdentity:
      return "template profile " + id +
             " must not set identity_id (templates are composition-only; bind an identity on `profile fork "
             "--identity <id>`)";
    case Kind::InvalidIdentityId:
      return "invalid identity id " + value + ": must match [a-z0-9][a-z0-9-]{0,31} (same slug shape as profile ids)";
    case Kind::InvalidParentId:
      return "invalid parent_id " + value + " on profile " + id + ": must match [a-z0-9][a-z0-9-]{0,31}";
    case Kind::IdentityRequired:
      return "profile fork requires --identity <id> (every instance binds an identity actor)";
    case Kind::IdentityNotFound:
      return "no identity " + value + " — create it with `" +
             program_command("identity create " + shell_word(value) + " --kind human") + "` before forking a profile";
    case Kind::IdentityDisabled:
      return "identity " + value + " is disabled — re-enable with `" +
             program_command("identity enable " + shell_word(value)) + "` before forking a profile bound to it";
    case Kind::IdentityStoreError: return "identity store error while forking: " + message;
    case Kind::NotAnInstance:
      return "profile " + id +
             " is a template (kind=template) — reassign / drift / resync apply only to instance (child) profiles";
    case Kind::NoParent:
      return "profile " + id +
             " has no parent_id — resync requires a live template parent; legacy flat profiles report empty drift "
             "only (`profile drift`); promote via `profile template create` + set parent, or re-fork";
    case Kind::ParentNotFound:
      return "parent template " + value + " for profile " + id +
             " does not exist — create it with `" + program_command("profile template create " + shell_word(value)) +
             "` or fix parent_id";
    case Kind::ParentReplaced:
      return "template " + value + " was deleted and created again since profile " + id +
             " was forked from it, so " + id + " has no parent any more (its plugins and tools stay as they are); " +
             "nothing is pulled from the new template — fork a new instance from it with `" +
             program_command("profile fork --from " + shell_word(value) + " --id <new id> --identity <identity>") +
             "`";
    // The lock code's message is the whole text. The lock's path is kept in the error but not
    // added to the sentence.
    case Kind::Locked: return message;
  }
  return message;
}

// One fixed word per kind, without ids or paths, so that a program can compare it where the
// wording of text() may change. MigrationError and ResolveError hand these words through unchanged
// for the profile errors they wrap, so renaming one changes their results too.
std::string_view ProfileError::class_name() const {
  switch (kind) {
    case Kind::InvalidSlug: return "invalid_slug";
    case Kind::AlreadyExists: return "already_exists";
    case Kind::NotFound: return "not_found";
    case Kind::Corrupt: return "corrupt";
    case Kind::UnknownVersion: return "unknown_version";
    case Kind::InvalidPlugin: return "invalid_plugin";
    case Kind::MalformedToolList: return "malformed_tool_list";
    case Kind::ToolsWithoutPlugins: return "tools_without_plugins";
    case Kind::SyncedDir: return "synced_dir";
    case Kind::Read: return "read_error";
    case Kind::Write: return "write_error";
    case Kind::Serialize: return "serialize_error";
    case Kind::NotATemplate: return "not_a_template";
    case Kind::TemplateHasIdentity: return "template_has_identity";
    case Kind::InvalidIdentityId: return "invalid_identity_id";
    case Kind::InvalidParentId: return "invalid_parent_id";
    case Kind::IdentityRequired: return "identity_required";
    case Kind::IdentityNotFound: return "identity_not_found";
    case Kind::IdentityDisabled: return "identity_disabled";
    case Kind::IdentityStoreError: return "identity_store_error";
    case Kind::NotAnInstance: return "not_an_instance";
    case Kind::NoParent: return "no_parent";
    case Kind::ParentNotFound: return "parent_not_found";
    case Kind::ParentReplaced: return "parent_replaced";
    case Kind::Locked: return "profiles_locked";
  }
  return "read_error";
}

namespace {
// Starting point of the factories below, which then fill just what text() prints for the kind. A
// new kind needs a case in text() and one in class_name() as well, or it falls through to their
// last lines.
ProfileError make(ProfileError::Kind k) {
  ProfileError e;
  e.kind = k;
  return e;
}
}  // namespace

ProfileError ProfileError::invalid_slug(std::string_view id) {
  auto e = make(Kind::InvalidSlug);
  e.id = id;
  return e;
}
ProfileError ProfileError::already_exists(std::string_view id, fs::path path) {
  auto e = make(Kind::AlreadyExists);
  e.id = id;
  e.path = std::move(path);
  return e;
}
ProfileError ProfileError::not_found(std::string_view id) {
  auto e = make(Kind::NotFound);
  e.id = id;
  return e;
}
// Carries the file's path rather than an id, since the message asks the reader to mend that very
// file.
ProfileError ProfileError::corrupt(fs::path path, std::string message) {
  auto e = make(Kind::Corrupt);
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
ProfileError ProfileError::unknown_version(fs::path path, std::uint64_t found) {
  auto e = make(Kind::UnknownVersion);
  e.path = std::move(path);
  e.found = found;
  return e;
}
// The three views have the same type, so swapped arguments would compile and merely produce a
// wrong sentence: the offending plugin comes first, the profile that lists it second.
ProfileError ProfileError::invalid_plugin(std::string_view plugin, std::string_view id, std::string_view reason) {
  auto e = make(Kind::InvalidPlugin);
  e.value = plugin;
  e.id = id;
  e.reason = reason;
  return e;
}
ProfileError ProfileError::malformed_tool_list(std::string_view tool, std::string_view id, std::string_view reason) {
  auto e = make(Kind::MalformedToolList);
  e.value = tool;
  e.id = id;
  e.reason = reason;
  return e;
}
ProfileError ProfileError::tools_without_plugins(std::string_view id) {
  auto e = make(Kind::ToolsWithoutPlugins);
  e.id = id;
  return e;
}
ProfileError ProfileError::synced_dir(fs::path dir, std::string_view provider) {
  auto e = make(Kind::SyncedDir);
  e.path = std::move(dir);
  e.provider = provider;
  return e;
}
ProfileError ProfileError::locked(fs::path lock, std::string message) {
  auto e = make(Kind::Locked);
  e.path = std::move(lock);
  e.message = std::move(message);
  return e;
}

ProfileError ProfileError::read(fs::path path, std::string message) {
  auto e = make(Kind::Read);
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
ProfileError ProfileError::write(fs::path path, std::string message) {
  auto e = make(Kind::Write);
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
ProfileError ProfileError::serialize(std::string message) {
  auto e = make(Kind::Serialize);
  e.message = std::move(message);
  return e;
}
// `value` holds the word for the kind that was found, made by kind_word, and is printed as
// `kind=instance` or `kind=unset`.
ProfileError ProfileError::not_a_template(std::string_view id, std::string_view kind) {
  auto e = make(Kind::NotATemplate);
  e.id = id;
  e.value = kind;
  return e;
}
ProfileError ProfileError::template_has_identity(std::string_view id) {
  auto e = make(Kind::TemplateHasIdentity);
  e.id = id;
  return e;
}
ProfileError ProfileError::invalid_identity_id(std::string_view identity_id) {
  auto e = make(Kind::InvalidIdentityId);
  e.value = identity_id;
  return e;
}
ProfileError ProfileError::invalid_parent_id(std::string_view parent_id, std::string_view id) {
  auto e = make(Kind::InvalidParentId);
  e.value = parent_id;
  e.id = id;
  return e;
}
ProfileError ProfileError::identity_required() { return make(Kind::IdentityRequired); }
ProfileError ProfileError::identity_not_found(std::string_view identity_id) {
  auto e = make(Kind::IdentityNotFound);
  e.value = identity_id;
  return e;
}
ProfileError ProfileError::identity_disabled(std::string_view identity_id) {
  auto e = make(Kind::IdentityDisabled);
  e.value = identity_id;
  return e;
}
ProfileError ProfileError::identity_store_error(std::string message) {
  auto e = make(Kind::IdentityStoreError);
  e.message = std::move(message);
  return e;
}
ProfileError ProfileError::not_an_instance(std::string_view id) {
  auto e = make(Kind::NotAnInstance);
  e.id = id;
  return e;
}
ProfileError ProfileError::no_parent(std::string_view id) {
  auto e = make(Kind::NoParent);
  e.id = id;
  return e;
}
// Here and in parent_replaced the parent goes into `value` and the child into `id`. The messages
// build their suggested commands from `value`, so exchanging the two would tell the user to
// recreate the child.
ProfileError ProfileError::parent_not_found(std::string_view parent_id, std::string_view id) {
  auto e = make(Kind::ParentNotFound);
  e.value = parent_id;
  e.id = id;
  return e;
}
ProfileError ProfileError::parent_replaced(std::string_view parent_id, std::string_view id) {
  auto e = make(Kind::ParentReplaced);
  e.value = parent_id;
  e.id = id;
  return e;
}

// ---- identifiers and validation ----------------------------------------------------------------

bool is_valid_slug(std::string_view id) { return common::is_valid_slug(id); }

bool is_valid_plugin_id(std::string_view id) { return common::is_valid_plugin_id(id); }

// Accepts 1 to 64 characters, the first a lowercase letter, the rest lowercase letters, digits or
// underscores: `psa_ticket_query` passes, `2fa`, `Psa` and `a-b` do not. The test for empty comes
// first because front() on an empty view is undefined.
bool is_valid_tool_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !(id.front() >= 'a' && id.front() <= 'z')) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_lower_or_digit(c) || c == '_'; });
}

// Returns a copy of its own, so the result stays valid after the text behind the view is gone.
std::expected<std::string, ProfileError> parse_profile_id(std::string_view text) {
  if (!is_valid_slug(text)) return std::unexpected(ProfileError::invalid_slug(text));
  return std::string(text);
}

// The rules a profile meets both when it is loaded and before it is written. The first broken rule
// is returned, and the version comes first because the other rules describe just the version this
// host knows. `id` and `path` serve the messages and are not checked. A parent or identity is
// tested for its shape alone; whether it exists is settled by parent_of and the identity store.
std::expected<void, ProfileError> validate_profile(const Profile& p, std::string_view id, const fs::path& path) {
  if (p.schema_version && *p.schema_version != kSchemaVersion)
    return std::unexpected(ProfileError::unknown_version(path, *p.schema_version));
  // Stands before the slug check, so a template with a malformed identity_id is told to drop it
  // rather than to correct it.
  if (p.is_template() && p.identity_id) return std::unexpected(ProfileError::template_has_identity(id));
  if (p.identity_id && !is_valid_slug(*p.identity_id))
    return std::unexpected(ProfileError::invalid_identity_id(*p.identity_id));
  if (p.parent_id && !is_valid_slug(*p.parent_id))
    return std::unexpected(ProfileError::invalid_parent_id(*p.parent_id, id));
  for (const auto& plugin : p.plugins)
    if (!is_valid_plugin_id(plugin)) return std::unexpected(ProfileError::invalid_plugin(plugin, id, kPluginIdReason));
  // A key here need not appear in `plugins`. Such a list has no effect, because
  // profile_allows_tool turns away a plugin outside `plugins` before it looks at the list.
  for (const auto& [plugin, _] : p.plugin_tools)
    if (!is_valid_plugin_id(plugin)) return std::unexpected(ProfileError::invalid_plugin(plugin, id, kPluginIdReason));
  for (const auto& tool : p.tools)
    if (!is_valid_tool_id(tool)) return std::unexpected(ProfileError::malformed_tool_list(tool, id, kToolIdReason));
  for (const auto& [_, list] : p.plugin_tools)
    for (const auto& tool : list)
      if (!is_valid_tool_id(tool)) return std::unexpected(ProfileError::malformed_tool_list(tool, id, kToolIdReason));
  // A plugin_tools entry counts even if its list is empty, so `x = []` with no `plugins` is
  // refused as well. This is also why an empty `plugins` can mean that plugins are not narrowed
  // without contradicting a tool list.
  if ((!p.tools.empty() || !p.plugin_tools.empty()) && p.plugins.empty())
    return std::unexpected(ProfileError::tools_without_plugins(id));
  return {};
}

// ---- placement helpers ---------------------------------------------------------------------------

void restrict_dir_to_owner(const fs::path& path) { (void)common::tighten_dir_to_owner(path); }
// The result is dropped on purpose: save and replace call this after the file is already written,
// and a mode that cannot be set does not turn a finished write into a failure.
void restrict_file_to_owner(const fs::path& path) { (void)common::tighten_file_to_owner(path); }

// The day is taken in UTC, so a profile's created_at does not depend on the time zone of the
// machine.
std::string utc_today() { return clock::utc_date_from_unix(static_cast<std::int64_t>(clock::unix_now())); }

// ---- migration errors --------------------------------------------------------------------------------

std::string MigrationError::text() const {
  // Errors from the profile and identity stores keep the wording they had there; a failed marker
  // is the one case with a text of its own.
  switch (kind) {
    case Kind::Profile: return profile.text();
    case Kind::Identity: return identity_text;
    case Kind::Marker: return "could not write migration marker " + path_text(path) + ": " + message;
  }
  return message;
}

// For an identity error the view points into this object's own string and ends with it, while the
// other words are literals. A caller that outlives the error has to copy the word.
std::string_view MigrationError::class_name() const {
  switch (kind) {
    case Kind::Profile: return profile.class_name();
    case Kind::Identity: return identity_class;
    case Kind::Marker: return "write_error";
  }
  return "write_error";
}

// ---- the store ---------------------------------------------------------------------------------------

namespace {

MigrationError migration_profile_error(ProfileError e) {
  MigrationError m;
  m.kind = MigrationError::Kind::Profile;
  m.profile = std::move(e);
  return m;
}

// Takes the text and class word out as strings, so the MigrationError does not have to hold the
// IdentityError itself.
MigrationError migration_identity_error(const identity::IdentityError& e) {
  MigrationError m;
  m.kind = MigrationError::Kind::Identity;
  m.identity_text = e.text();
  m.identity_class = std::string(e.class_name());
  return m;
}

// ENOTDIR counts as missing too: when a part of the path is a plain file, nothing can exist below
// it.
bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

using file_lock::FileLock;

}  // namespace

// Opens the store without creating its directory; that is left to ensure_dir on the first write.
// The check for a synced folder comes first, so a refused directory is neither tightened nor
// migrated. After that the old profiles may be given identities once, and of the migration's
// failures just a lock held elsewhere stops the open; the others are logged and the store is
// returned.
std::expected<ProfileStore, ProfileError> ProfileStore::open(const fs::path& config_dir, bool run_migration) {
  ProfileStore store(config_dir / "profiles");
  if (auto provider = quillmere::replica::location::synced_folder_provider(store.dir_))
    return std::unexpected(ProfileError::synced_dir(store.dir_, *provider));
  // Anything but a directory is left as it is; listing or loading reports it.
  (void)common::tighten_dir_to_owner(store.dir_);
  std::error_code ec;
  // A quick look without a lock, so that a migrated store opens without taking any. migrate_locked
  // looks for the marker again under its lock, because two commands can both get past this line. A
  // directory that does not exist, or cannot be looked at, has nothing to migrate.
  if (run_migration && fs::is_directory(store.dir_, ec) && !store.migration_marker_present()) {
    auto r = store.migrate_locked(true);
    // The profiles' lock held elsewhere past a bounded wait of this command:
    // refused now, rather than waited for once more by the command's own
    // change (each wait is the bound; the command would wait twice).
    if (!r && r.error().kind == MigrationError::Kind::Profile &&
        r.error().profile.kind == ProfileError::Kind::Locked)
      return std::unexpected(r.error().profile);
    if (!r)
      common::log::warn(kLogTarget, "identity migration did not complete; it runs again on the next open",
                        {{"error", r.error().text()}});
  }
  return store;
}

// Does not check the id. The public methods that take an id test it as a slug first, and a slug
// has neither dots nor slashes, so the path stays directly inside dir_: `full` gives
// `profiles/full.toml`.
fs::path ProfileStore::path_of(std::string_view id) const { return dir_ / (std::string(id) + ".toml"); }

// Undoes what open() did when it appended `profiles`. For a store opened with an empty config
// directory the result is empty, which active_identity refuses with an error of its own.
fs::path ProfileStore::config_dir() const { return dir_.parent_path(); }

bool ProfileStore::migration_marker_present() const {
  struct stat st;
  // lstat sees the entry itself, so a link whose target is gone still counts as the marker. A
  // failed lookup counts as no marker and leads to another migration run, which finds bound
  // profiles already bound.
  return ::lstat((dir_ / kMigrationMarker).c_str(), &st) == 0;
}

std::expected<void, ProfileError> ProfileStore::ensure_dir() const {
  std::error_code ec;
  // Has to be read before the directory is made, since the answer decides about the marker below.
  // A directory that was already there may hold profiles without identities and must not be marked
  // as migrated here.
  const bool existed = fs::is_directory(dir_, ec);
  if (!existed) {
    common::create_private_dirs(dir_, ec);
    if (ec) return std::unexpected(ProfileError::write(dir_, IoError::from_code(ec).text()));
  }
  // The mode is set on an existing directory too, not just on a new one. A signal can interrupt
  // the call, so EINTR tries again; another failure is an error, because nothing should be written
  // into a directory that others may enter.
  while (::chmod(dir_.c_str(), 0700) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(ProfileError::write(dir_, common::last_io_error().text()));
  }
  if (!existed) {
    // Nothing in a new directory predates identities: record the migration as done.
    if (auto r = atomic_file::write_new_atomic(dir_ / kMigrationMarker, ""); !r && r.error().code != std::errc::file_exists)
      common::log::warn(kLogTarget, "could not write the identity migration marker",
                        {{"error", r.error().text()}});
  }
  return {};
}

std::expected<std::vector<std::string>, ProfileError> ProfileStore::list() const {
  // The ids come from file names alone, no file is opened, so a corrupt profile is listed and
  // shows its error when it is loaded. The result is sorted, because a directory has no dependable
  // order and choose_template picks the first match.
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0) {
    // Only an absent directory lists as empty; one that is there but cannot be
    // looked at is a read failure, so callers never mistake it for "no profiles".
    if (is_missing(errno)) return std::vector<std::string>{};
    return std::unexpected(ProfileError::read(dir_, common::last_io_error().text()));
  }
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return std::unexpected(ProfileError::read(dir_, IoError::from_code(ec).text()));
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    constexpr std::string_view ext = ".toml";
    // `<=` also skips a file named just `.toml`, which has no id in front of the extension. From
    // `full.toml`, ten characters, the first five remain. Other names, and stems that are not
    // slugs, are passed over without an error.
    if (name.size() <= ext.size() || !name.ends_with(ext)) continue;
    std::string stem = name.substr(0, name.size() - ext.size());
    if (is_valid_slug(stem)) ids.push_back(std::move(stem));
  }
  // A failed increment can end the loop just as the end of the directory does. Without this second
  // look at `ec` a directory read halfway would pass for a complete list.
  if (ec) return std::unexpected(ProfileError::read(dir_, IoError::from_code(ec).text()));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Returns a profile that has been parsed and validated, so callers can rely on the rules of
// validate_profile. It takes no lock: a caller that means to write the profile back takes the lock
// first and loads after, as reassign_identity does, or it may overwrite someone else's change.
std::expected<Profile, ProfileError> ProfileStore::load(std::string_view id) const {
  if (!is_valid_slug(id)) return std::unexpected(ProfileError::invalid_slug(id));
  const fs::path path = path_of(id);
  if (auto t = common::tighten_dir_to_owner(dir_); !t) return std::unexpected(ProfileError::read(dir_, t.error().text()));
  auto text = common::read_utf8_file(path, {.owner_only = true});
  if (!text) {
    // Both tests are needed for NotFound. A link whose target is gone gives ENOENT although the
    // name is taken; that is a read error, since callers understand NotFound as a profile that is
    // not there.
    if (is_missing(text.error().code.value()) && !common::entry_exists(path))
      return std::unexpected(ProfileError::not_found(id));
    return std::unexpected(ProfileError::read(path, text.error().text()));
  }
  auto p = Profile::from_toml(*text);
  if (!p) return std::unexpected(ProfileError::corrupt(path, p.error().text()));
  if (auto v = validate_profile(*p, id, path); !v) return std::unexpected(v.error());
  // The file does not contain its own id. It is filled in from the argument because forked_from,
  // parent_of and check_runnable depend on it.
  p->id = std::string(id);
  return std::move(*p);
}

// Writes the profile whether or not the file exists, whereas create refuses an existing one and
// replace a missing one. It neither takes the lock nor adds an incarnation stamp.
std::expected<void, ProfileError> ProfileStore::save(std::string_view id, const Profile& profile) const {
  if (!is_valid_slug(id)) return std::unexpected(ProfileError::invalid_slug(id));
  const fs::path path = path_of(id);
  // Comes before ensure_dir, so a profile that breaks a rule leaves no new directory behind.
  if (auto v = validate_profile(profile, id, path); !v) return v;
  if (auto d = ensure_dir(); !d) return d;
  auto text = profile.to_toml();
  if (!text) return std::unexpected(ProfileError::serialize(text.error()));
  if (auto w = atomic_file::write_atomic(path, *text); !w) return std::unexpected(ProfileError::write(path, w.error().text()));
  restrict_file_to_owner(path);
  return {};
}

// Tells whether this profile was given to the very identity that has the id now. A profile bound
// with stamp S to `owner-a` no longer matches once `owner-a` was deleted and created again with
// stamp T. A profile without a recorded stamp matches by the id alone.
bool Profile::bound_to(std::string_view id, const std::optional<std::string>& identity_stamp) const {
  if (!identity_id || *identity_id != id) return false;
  return !identity_incarnation || identity::same_incarnation(identity_stamp, identity_incarnation);
}

// The same rule for templates: a recorded stamp must agree, and without one the id decides. That
// second case is why seal_children writes stamps into children before their template goes away.
bool Profile::forked_from(const Profile& parent) const {
  if (!parent_id || *parent_id != parent.id) return false;
  return !parent_incarnation || identity::same_incarnation(parent.incarnation, parent_incarnation);
}

// Three results have to be told apart: an empty optional for a profile that names no parent, the
// parent itself, or an error when a parent is named but cannot be used.
std::expected<std::optional<Profile>, ProfileError> parent_of(const ProfileStore& store, const Profile& child) {
  if (!child.parent_id) return std::optional<Profile>();
  const std::string& parent_id = *child.parent_id;
  auto parent = store.load(parent_id);
  if (!parent) {
    // Translated because the plain NotFound would speak of the parent's id as if the user had
    // asked for it; this error names the child as well.
    if (parent.error().kind == ProfileError::Kind::NotFound)
      return std::unexpected(ProfileError::parent_not_found(parent_id, child.id));
    return std::unexpected(parent.error());
  }
  // A template created again under a deleted one's id is not this child's
  // parent: nothing of it is pulled in.
  if (!child.forked_from(*parent)) return std::unexpected(ProfileError::parent_replaced(parent_id, child.id));
  if (!parent->is_template())
    return std::unexpected(ProfileError::not_a_template(parent_id, kind_word(parent->kind)));
  return std::optional<Profile>(std::move(*parent));
}

// Opens the store without the migration, so asking for a stamp does not bind or create identities.
// Any failure gives the empty stamp, and the caller cannot tell a missing profile from an
// unreadable one. A profile found without an incarnation still comes back with `true` in front.
ProfileStamp profile_stamp(const fs::path& config_dir, std::string_view id) {
  auto store = ProfileStore::open(config_dir, false);
  if (!store) return {};
  auto p = store->load(id);
  if (!p) return {};
  return {true, p->incarnation};
}

// Creates a profile under a name that must be free. Validation and the text come before the lock,
// so a bad profile fails without making others wait. The directory has to exist before lock() is
// called, because the lock file lives in it and lock() yields no lock where there is no directory.
std::expected<void, ProfileError> ProfileStore::create(std::string_view id, const Profile& given) const {
  if (!is_valid_slug(id)) return std::unexpected(ProfileError::invalid_slug(id));
  const fs::path path = path_of(id);
  if (auto v = validate_profile(given, id, path); !v) return v;
  if (auto d = ensure_dir(); !d) return d;
  // Every profile created from now on is stamped: nothing left under its id
  // by an earlier one (stamped or not) is ever taken for its own.
  Profile profile = given;
  // A stamp given by the caller is kept; just a missing one is made. The argument itself is not
  // changed, since the stamp goes into the copy.
  if (!profile.incarnation) profile.incarnation = identity::new_incarnation();
  auto text = profile.to_toml();
  if (!text) return std::unexpected(ProfileError::serialize(text.error()));
  // A profile created again under the id of a deleted one is reached through
  // nothing of the earlier one's people: a release its delete still owes
  // them is made, under the store's lock, before the file is written.
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  // When the name is taken nothing is released, because the people in question still belong to a
  // living profile. The write below then reports the conflict.
  if (!common::entry_exists(path)) {
    const fs::path record = identity::owed_release_path(*this, id);
    // Reads the record before acting on it: one that cannot be read stops the create, since it
    // would be unknown whom the earlier profile still owes a release.
    if (auto readable = identity::read_owed_release(dir_, id); !readable)
      return std::unexpected(ProfileError::read(record, readable.error()));
    const auto owed = identity::complete_owed_release(*this, config_dir(), id, std::nullopt);
    // Even one failed release stops the create before the file exists. The message gathers the
    // failures as `(store: reason)` groups, so they need not be found one attempt at a time.
    if (!owed.failures.empty()) {
      std::string why = "a release owed the people of an earlier profile of this id could not be made";
      for (const auto& f : owed.failures) why += " (" + f.store + ": " + f.reason + ")";
      return std::unexpected(ProfileError::write(record, why));
    }
  }
  // The name can be taken even though the lock is held, as save writes without it. The write that
  // refuses an existing file makes the final decision, not the look at the entry above.
  if (auto w = atomic_file::write_new_atomic(path, *text); !w) {
    if (w.error().code == std::errc::file_exists) {
      // A dangling link holds the name but is no profile: the unreadable entry it is.
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) return std::unexpected(ProfileError::read(path, "dangling symbolic link"));
      return std::unexpected(ProfileError::already_exists(id, path));
    }
    return std::unexpected(ProfileError::write(path, w.error().text()));
  }
  return {};
}

// Yields the held lock, an error, or an empty optional when the store has no directory and so
// nothing to guard. Callers keep the result in a local until they return, so that the lock covers
// their read and their write. Testing `held` alone tells that there was no error, not that a lock
// is held.
std::expected<std::optional<FileLock>, ProfileError> ProfileStore::lock() const {
  const fs::path path = dir_ / kStoreLock;
  auto held = FileLock::acquire(path);
  if (held) return std::optional<FileLock>(std::move(*held));
  if (is_missing(held.error().code.value()) && !common::entry_exists(dir_)) return std::optional<FileLock>();
  // Somebody else holding the lock is kept apart from a lock file that cannot be used: open()
  // recognises Locked and refuses the command, where it would merely log a write error.
  if (held.error().code == std::errc::resource_unavailable_try_again)
    return std::unexpected(ProfileError::locked(path, held.error().text()));
  return std::unexpected(ProfileError::write(path, held.error().text()));
}

// Like lock(), but with the caller's own limit on the wait. An empty optional in the result again
// means that the directory does not exist; running out of time is an error here.
std::expected<std::optional<FileLock>, ProfileError> ProfileStore::lock_within(std::chrono::milliseconds limit) const {
  const fs::path path = dir_ / kStoreLock;
  auto held = FileLock::acquire_within(path, limit, {});
  if (held && *held) return std::move(*held);
  // acquire_within succeeded but gave no lock, which means that the limit ran out while someone
  // else held it. The test for a held lock above must come first, or this line would report a lock
  // just gained as busy.
  if (held) return std::unexpected(ProfileError::locked(path, file_lock::held_lock_text(path, limit)));
  if (is_missing(held.error().code.value()) && !common::entry_exists(dir_)) return std::optional<FileLock>();
  return std::unexpected(ProfileError::write(path, held.error().text()));
}

// Writes back an edited profile. It takes no lock because its callers here already hold it;
// without the lock a delete could slip in between the look at the entry and the write, and the
// write would bring the profile back. No directory is created either, since a profile without one
// cannot exist.
std::expected<void, ProfileError> ProfileStore::replace(std::string_view id, const Profile& profile) const {
  if (!is_valid_slug(id)) return std::unexpected(ProfileError::invalid_slug(id));
  const fs::path path = path_of(id);
  if (auto v = validate_profile(profile, id, path); !v) return v;
  auto text = profile.to_toml();
  if (!text) return std::unexpected(ProfileError::serialize(text.error()));
  // An update never re-creates a profile that was deleted after it was read.
  if (!common::entry_exists(path)) return std::unexpected(ProfileError::not_found(id));
  if (auto w = atomic_file::write_atomic(path, *text); !w) return std::unexpected(ProfileError::write(path, w.error().text()));
  restrict_file_to_owner(path);
  return {};
}

// Deletes a profile in a fixed order under the lock: look at the entry, run the caller's hook,
// mark the children, unlink. Each step that fails ends the call with the file still in place. The
// profile itself is not required to load, so a corrupt one can be removed too.
std::expected<void, ProfileError> ProfileStore::remove(
    std::string_view id, const std::function<std::expected<void, ProfileError>()>& before_remove) const {
  if (!is_valid_slug(id)) return std::unexpected(ProfileError::invalid_slug(id));
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  const fs::path path = path_of(id);
  struct stat st;
  // lstat looks at the entry and not at its target, so a dangling link can be removed as well;
  // stat would report it as missing.
  if (::lstat(path.c_str(), &st) != 0) {
    if (is_missing(errno)) return std::unexpected(ProfileError::not_found(id));
    return std::unexpected(ProfileError::write(path, common::last_io_error().text()));
  }
  // The hook runs while the profile still exists and before its children are touched, so an error
  // from it leaves both unchanged. It runs with the store's lock held.
  if (before_remove)
    if (auto b = before_remove(); !b) return std::unexpected(b.error());
  // Must come before the unlink. If the file went first and the marking then failed, children
  // without a stamp would accept the next template of the same id as their parent.
  if (auto sealed = seal_children(id); !sealed) return std::unexpected(sealed.error());
  if (::unlink(path.c_str()) != 0) return std::unexpected(ProfileError::write(path, common::last_io_error().text()));
  change_watch::changed(path);
  atomic_file::sync_parent_dir(dir_);
  return {};
}

// Writes the template's stamp into children that name it without one. Say `base` and its child
// `c1` have no stamps: `base` gets S, then `c1` records S. If `base` is deleted and created again
// it carries another stamp T, and parent_of for `c1` answers ParentReplaced instead of returning
// the new template.
std::expected<void, ProfileError> ProfileStore::seal_children(std::string_view id) const {
  // Called with the lock held. Only a template has children; a file that
  // does not read as one (corrupt, or not a template) is sealed against with
  // a fresh stamp, which no template created later can carry.
  auto self = load(id);
  std::optional<std::string> stamp;
  if (self && self->is_template()) {
    if (!self->incarnation) {
      // Stamped before its children are marked: a delete stopped between the
      // two leaves them this template's still.
      self->incarnation = identity::new_incarnation();
      if (auto w = replace(id, *self); !w) return w;
    }
    stamp = self->incarnation;
  } else if (self) {
    // A profile that loads and is not a template ends here, without a look at the other files.
    return {};
  }
  auto ids = list();
  if (!ids) return std::unexpected(ids.error());
  const std::string seal = stamp ? *stamp : identity::new_incarnation();
  for (const auto& cid : *ids) {
    if (cid == id) continue;
    auto child = load(cid);
    // Children that cannot be loaded are passed over, so a corrupt neighbour does not block a
    // delete. A stamp already recorded is left alone: it says which template the child came from,
    // and that may be an earlier one of the same id.
    if (!child || !child->parent_id || *child->parent_id != id || child->parent_incarnation) continue;
    child->parent_incarnation = seal;
    // A failed write ends the work and thereby the delete. Children marked so far keep a living
    // template as parent, since they carry the stamp that was saved in its file first.
    if (auto w = replace(cid, *child); !w) return w;
  }
  return {};
}

// Asks about the file, not about its content: a corrupt profile exists. stat follows links, so a
// dangling one does not. An id that is not a slug is answered with false rather than an error.
bool ProfileStore::exists(std::string_view id) const {
  if (!is_valid_slug(id)) return false;
  struct stat st;
  return ::stat(path_of(id).c_str(), &st) == 0;
}

namespace {

// Looks up the identity a profile is to be bound to; the profile store's error
// for each way that fails.
std::expected<identity::Identity, ProfileError> active_identity(const fs::path& config_dir,
                                                                std::string_view identity_id) {
  if (config_dir.empty())
    return std::unexpected(ProfileError::identity_store_error("profiles directory has no parent config_dir"));
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return std::unexpected(ProfileError::identity_store_error(store.error().text()));
  auto ident = store->load(identity_id);
  if (!ident) {
    if (ident.error().kind == identity::IdentityError::Kind::NotFound)
      return std::unexpected(ProfileError::identity_not_found(identity_id));
    return std::unexpected(ProfileError::identity_store_error(ident.error().text()));
  }
  // A new binding needs an active identity, unlike the migration, which binds an existing identity
  // whatever its state.
  if (!ident->is_active()) return std::unexpected(ProfileError::identity_disabled(identity_id));
  return std::move(*ident);
}

}  // namespace

std::expected<Profile, ProfileError> ProfileStore::fork_instance(std::string_view template_id,
                                                                 std::string_view new_id,
                                                                 std::string_view identity_id,
                                                                 std::optional<std::string> display_name) const {
  // The child gets copies of the template's plugins and tool lists, so a later edit of the
  // template does not change it by itself; the recorded parent id and stamp are what link them.
  // The template and the identity are checked first, and nothing is written until create, which
  // also checks new_id and refuses one that is taken.
  auto parent = load(template_id);
  if (!parent) return std::unexpected(parent.error());
  if (!parent->is_template()) return std::unexpected(ProfileError::not_a_template(template_id, kind_word(parent->kind)));
  if (identity_id.empty()) return std::unexpected(ProfileError::identity_required());
  if (!is_valid_slug(identity_id)) return std::unexpected(ProfileError::invalid_identity_id(identity_id));
  auto ident = active_identity(config_dir(), identity_id);
  if (!ident) return std::unexpected(ident.error());

  Profile child;
  child.kind = ProfileKind::instance;
  child.identity_id = std::string(identity_id);
  child.identity_incarnation = ident->incarnation;
  // The name comes from the first source that has one: the argument, even if empty, then the
  // identity's own name unless it is blank, then the new id. Forking `desk-1` for an identity
  // whose name is a few spaces thus gives `desk-1`.
  if (display_name) {
    child.display_name = std::move(display_name);
  } else if (ident->display_name && !common::trim_unicode_ws(*ident->display_name).empty()) {
    child.display_name = ident->display_name;
  } else {
    child.display_name = std::string(new_id);
  }
  child.created_at = utc_today();
  child.plugins = parent->plugins;
  child.parent_id = std::string(template_id);
  // Unset when the template has no stamp. The child then matches by id, until removing the
  // template makes seal_children fill this in.
  child.parent_incarnation = parent->incarnation;
  child.tools = parent->tools;
  child.plugin_tools = parent->plugin_tools;
  child.schema_version = parent->schema_version;
  if (auto c = create(new_id, child); !c) return std::unexpected(c.error());
  child.id = std::string(new_id);
  return child;
}

// Gives an instance to another identity. The arguments are checked before the lock, but the
// profile is loaded after it, so the edit starts from the file as it is and another command's
// change is not lost. The result is the profile as written.
std::expected<Profile, ProfileError> ProfileStore::reassign_identity(std::string_view profile_id,
                                                                     std::string_view identity_id,
                                                                     const std::function<std::expected<void, ProfileError>(const std::optional<std::string>&)>& before_save) const {
  if (!is_valid_slug(profile_id)) return std::unexpected(ProfileError::invalid_slug(profile_id));
  if (identity_id.empty()) return std::unexpected(ProfileError::identity_required());
  if (!is_valid_slug(identity_id)) return std::unexpected(ProfileError::invalid_identity_id(identity_id));
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto p = load(profile_id);
  if (!p) return std::unexpected(p.error());
  if (p->is_template()) return std::unexpected(ProfileError::not_an_instance(profile_id));
  auto ident = active_identity(config_dir(), identity_id);
  if (!ident) return std::unexpected(ident.error());
  // Copied before the field is overwritten, because the hook is told who had the profile until
  // now. It is unset for a profile that had no identity.
  const std::optional<std::string> owner_until_now = p->identity_id;
  p->identity_id = std::string(identity_id);
  // The binding is this person's: an identity created again under the id
  // later holds the profile only once it is given to them.
  p->identity_incarnation = ident->incarnation;
  // Runs before the write: if it fails, the file still names the earlier owner and the change has
  // not taken place.
  if (before_save)
    if (auto b = before_save(owner_until_now); !b) return std::unexpected(b.error());
  if (auto s = replace(profile_id, *p); !s) return std::unexpected(s.error());
  return std::move(*p);
}

// The run asked for explicitly, which goes ahead even when the marker is there. Running it again
// is harmless to bound profiles, as they are reported as already_bound and not written.
std::expected<std::vector<MigrationRow>, MigrationError> ProfileStore::migrate_identities() const {
  if (auto d = ensure_dir(); !d) return std::unexpected(migration_profile_error(d.error()));
  return migrate_locked(false);
}

// Binds each profile that has no identity to the identity of the same id, creating that where it
// is missing. The migration lock is taken first and the store lock second; code that needs both
// must keep this order, or two processes could wait for each other. The rows follow the sorted
// list of ids.
std::expected<std::vector<MigrationRow>, MigrationError> ProfileStore::migrate_locked(bool only_without_marker) const {
  const fs::path lock_path = dir_ / kMigrationLock;
  auto lock = FileLock::acquire(lock_path);
  if (!lock) return std::unexpected(migration_profile_error(ProfileError::write(lock_path, lock.error().text())));
  // Looked up again now that the lock is held, since another process may have finished the
  // migration during the wait. No rows then means that nothing was left to do.
  if (only_without_marker && migration_marker_present()) return std::vector<MigrationRow>{};

  auto identities = identity::IdentityStore::open(config_dir());
  if (!identities) return std::unexpected(migration_identity_error(identities.error()));
  // Binding is an edit of each profile: it holds the store lock.
  auto held = this->lock();
  if (!held) return std::unexpected(migration_profile_error(held.error()));
  auto ids = list();
  if (!ids) return std::unexpected(migration_profile_error(ids.error()));

  std::vector<MigrationRow> rows;
  for (const auto& id : *ids) {
    MigrationRow row;
    row.id = id;
    auto p = load(id);
    // A profile that cannot be loaded gets a row with its error, and the run goes on to the next.
    // It does not keep the marker from being written at the end.
    if (!p) {
      row.action = MigrationRow::Action::unreadable;
      row.error = p.error().text();
      common::log::warn(kLogTarget, "identity migration skipped an unreadable profile",
                        {{"profile", id}, {"error", row.error}});
      rows.push_back(std::move(row));
      continue;
    }
    if (p->is_template()) {
      row.action = MigrationRow::Action::skipped_template;
    } else if (p->identity_id) {
      row.action = MigrationRow::Action::already_bound;
    } else {
      // An identity of the same id is bound whatever its state; the serve gate
      // judges it later. Only a missing one is created.
      auto existing = identities->load(id);
      if (!existing && existing.error().kind == identity::IdentityError::Kind::Read) {
        // A file that cannot be read (a dangling link, a loop, a FIFO) is
        // neither an identity to bind nor a name free to create.
        row.action = MigrationRow::Action::unreadable;
        row.error = existing.error().text();
        common::log::warn(kLogTarget, "identity migration skipped a profile whose identity is unreadable",
                          {{"profile", id}, {"error", row.error}});
        rows.push_back(std::move(row));
        continue;
      }
      // Just a missing identity is created. An identity that fails to load for another reason,
      // apart from the read errors handled above, takes the other branch: its name is in use, so
      // the profile is bound to it and check_runnable reports the trouble later.
      if (!existing && existing.error().kind == identity::IdentityError::Kind::NotFound) {
        identity::Identity person;
        person.kind = identity::IdentityKind::human;
        person.status = identity::IdentityStatus::active;
        person.display_name = p->display_name;
        person.created_at = identity::utc_today();
        person.updated_at = person.created_at;
        // The new identity inherits nothing an earlier one of this id left.
        auto created = identity::create_identity(*identities, config_dir(), id, person);
        if (!created) return std::unexpected(migration_identity_error(created.error()));
        // The identity exists at this point. The optional inside the result carries a text when
        // devices of an earlier one could not be revoked; that is logged and does not stop the
        // binding.
        if (*created)
          common::log::warn(kLogTarget, "identity migration could not revoke the paired devices of an earlier identity",
                            {{"identity", id}, {"error", **created}});
        row.action = MigrationRow::Action::created_identity;
      } else {
        row.action = MigrationRow::Action::bound_existing;
      }
      p->identity_id = id;
      // Marks a profile from before there were kinds. The kind itself stays unset, so later
      // messages still show it as `unset`.
      if (!p->kind) p->legacy = true;
      // A failed write returns before the marker is made, so the next open starts the migration
      // again. Profiles bound in this run then come up as already_bound.
      if (auto s = replace(id, *p); !s) return std::unexpected(migration_profile_error(s.error()));
    }
    rows.push_back(std::move(row));
  }

  // Written last, because its presence makes later opens skip the migration; placed earlier it
  // would hide a run that stopped halfway. A marker that is already there is no error, since an
  // explicit run can happen after the first one.
  const fs::path marker = dir_ / kMigrationMarker;
  if (auto w = atomic_file::write_new_atomic(marker, ""); !w && w.error().code != std::errc::file_exists) {
    MigrationError m;
    m.kind = MigrationError::Kind::Marker;
    m.path = marker;
    m.message = w.error().text();
    return std::unexpected(std::move(m));
  }
  return rows;
}

// ---- templates and allowlists ------------------------------------------------------------------------

std::optional<std::string> choose_template(const std::optional<std::string>& template_id, const ProfileStore& store) {
  // A given id is returned as it is, without a look at whether it exists or is a template; that
  // comes out when it is loaded.
  if (template_id) return template_id;
  auto ids = store.list();
  if (!ids) return std::nullopt;
  auto loads_as_template = [&](const std::string& id) {
    // A file that fails to load counts as no template, so the search goes past a corrupt one.
    auto p = store.load(id);
    return p && p->is_template();
  };
  // These names are tried in this order, and after them the first template by sorted id. With
  // templates `alpha` and `default` the answer is `default`; if `default` is an instance, it is
  // `alpha`.
  for (std::string_view preferred : {"full", "developer", "default"}) {
    auto it = std::find(ids->begin(), ids->end(), preferred);
    if (it != ids->end() && loads_as_template(*it)) return *it;
  }
  for (const auto& id : *ids)
    if (loads_as_template(id)) return id;
  return std::nullopt;
}

// Narrows in three steps: the plugin must be in `plugins` unless that is empty, then the plugin's
// own tool list decides, and without one the profile-wide `tools`. The plugin's list replaces
// `tools` and does not add to it. With plugins p1 and p2, tools [a] and plugin_tools p1 = [b], p1
// may use b but not a, and p2 may use a. With neither list each tool of an admitted plugin is
// allowed.
bool profile_allows_tool(const Profile& profile, std::string_view plugin_id, std::string_view tool_name) {
  const auto& plugins = profile.plugins;
  if (!plugins.empty() && std::find(plugins.begin(), plugins.end(), plugin_id) == plugins.end()) return false;
  if (auto it = profile.plugin_tools.find(std::string(plugin_id)); it != profile.plugin_tools.end())
    return std::find(it->second.begin(), it->second.end(), tool_name) != it->second.end();
  if (!profile.tools.empty())
    return std::find(profile.tools.begin(), profile.tools.end(), tool_name) != profile.tools.end();
  return true;
}

// ---- resolution and the serve gate ---------------------------------------------------------------------

std::string NotRunnableReason::text() const {
  const std::string& p = profile_id;
  const std::string& i = identity_id;
  // The shell_word forms go into the suggested commands, the plain ones into the sentences around
  // them.
  const std::string pw = shell_word(p);
  const std::string iw = shell_word(i);
  switch (kind) {
    case Kind::Template:
      return "profile " + p +
             " is a template (composition-only parent) — templates cannot be served, connected, or paired. Fork an "
             "instance: `" +
             program_command("profile fork --from " + pw + " --id <child> --identity <identity_id>") +
             "`, then use the child id";
    case Kind::IdentityMissing:
      return "profile " + p + " binds no identity (identity_id is unset) — bind one with `" +
             program_command("identity reassign-profile " + pw + " --to <identity_id>") +
             "`, or fork a new instance with `" +
             program_command("profile fork --from <template> --id <child> --identity <identity_id>") + "`";
    case Kind::IdentityNotFound:
      return "profile " + p + " is bound to identity " + i + ", which does not exist — create it with `" +
             program_command("identity create " + iw + " --kind human") + "` or rebind with `" +
             program_command("identity reassign-profile " + pw + " --to <identity_id>") + "`";
    case Kind::IdentityDisabled:
      return "profile " + p + " is bound to identity " + i + ", which is disabled — re-enable it with `" +
             program_command("identity enable " + iw) + "`";
    case Kind::IdentityStore:
      return "profile " + p +
             " cannot be served: its identity cannot be verified because the identity store cannot be read (" +
             message + ") — failing closed";
    case Kind::IdentityUnowned:
      return "profile " + p + " is bound to agent " + i + ", which is owned by nobody and is not served: " + message;
    case Kind::IdentityReplaced:
      return "profile " + p + " was given to an earlier identity " + i +
             ", deleted since; the identity of that id now is another and is not given this profile by the id alone "
             "— give it to them with `" + program_command("identity reassign-profile " + pw + " --to " + iw) + "`";
  }
  return message;
}

// The shared prefix tells a refusal to serve from the errors of loading a profile, as ResolveError
// hands both kinds of word through its own class_name.
std::string_view NotRunnableReason::class_name() const {
  switch (kind) {
    case Kind::Template: return "not_runnable_template";
    case Kind::IdentityMissing: return "not_runnable_identity_missing";
    case Kind::IdentityNotFound: return "not_runnable_identity_not_found";
    case Kind::IdentityDisabled: return "not_runnable_identity_disabled";
    case Kind::IdentityStore: return "not_runnable_identity_store";
    case Kind::IdentityUnowned: return "not_runnable_identity_unowned";
    case Kind::IdentityReplaced: return "not_runnable_identity_replaced";
  }
  return "not_runnable_identity_store";
}

// Answers whether a profile may be served; each doubt about its identity is a refusal. The
// profile's own fields are checked before the identity store is opened, so a template is refused
// for what it is even when that store cannot be read. Nothing is changed or repaired here.
std::expected<void, NotRunnableReason> check_runnable(const Profile& profile, const fs::path& config_dir) {
  NotRunnableReason r;
  r.profile_id = profile.id;
  if (profile.is_template()) {
    r.kind = NotRunnableReason::Kind::Template;
    return std::unexpected(r);
  }
  // An empty string counts as no identity, so it gets the advice to bind one rather than a message
  // about an identity without a name.
  if (!profile.identity_id || profile.identity_id->empty()) {
    r.kind = NotRunnableReason::Kind::IdentityMissing;
    return std::unexpected(r);
  }
  r.identity_id = *profile.identity_id;
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) {
    r.kind = NotRunnableReason::Kind::IdentityStore;
    r.message = store.error().text();
    return std::unexpected(r);
  }
  auto ident = store->load(*profile.identity_id);
  if (!ident) {
    // The reasons are kept apart because their remedies differ: a missing identity can be created
    // and an ownerless agent needs an owner. Whatever else goes wrong, a corrupt identity file for
    // instance, is reported as a store that cannot vouch for it.
    if (ident.error().kind == identity::IdentityError::Kind::NotFound) {
      r.kind = NotRunnableReason::Kind::IdentityNotFound;
    } else if (ident.error().kind == identity::IdentityError::Kind::InvalidOwner) {
      // An agent owned by nobody (its owner gone or created again since).
      r.kind = NotRunnableReason::Kind::IdentityUnowned;
      r.message = ident.error().text();
    } else {
      r.kind = NotRunnableReason::Kind::IdentityStore;
      r.message = ident.error().text();
    }
    return std::unexpected(r);
  }
  // Comes before the test for active: when the id now belongs to another identity, its state says
  // nothing about this profile, and advice to enable it would be the wrong remedy.
  if (!profile.bound_to(*profile.identity_id, ident->incarnation)) {
    r.kind = NotRunnableReason::Kind::IdentityReplaced;
    return std::unexpected(r);
  }
  if (!ident->is_active()) {
    r.kind = NotRunnableReason::Kind::IdentityDisabled;
    return std::unexpected(r);
  }
  return {};
}

// Lets one more case through than check_runnable: an instance, or a profile of unset kind, that
// binds no identity. As soon as an identity is named, it has to pass the full check, and templates
// stay refused.
std::expected<void, NotRunnableReason> check_runnable_for_operator(const Profile& profile, const fs::path& config_dir) {
  if (!profile.is_template() && (!profile.identity_id || profile.identity_id->empty())) return {};
  return check_runnable(profile, config_dir);
}

std::string ResolveError::text() const {
  switch (kind) {
    case Kind::NoneSelected:
      return "no profile given: pass `--profile <id>` (`" + program_command("profile list") +
             "` shows the profiles; `" + program_command("profile create <id>") + "` makes one)";
    case Kind::DanglingDefault:
      return "default_profile " + id +
             " in settings.toml names no profile — pass `--profile <id>` or clear it with `" +
             program_command("profile unset-default") + "`";
    case Kind::Settings: return "settings: " + message;
    case Kind::Profile: return profile.text();
    case Kind::NotRunnable: return reason.text();
  }
  return message;
}

// Wrapped errors answer with their own word, so a caller sees `not_found` or
// `not_runnable_template` rather than a general one.
std::string_view ResolveError::class_name() const {
  switch (kind) {
    case Kind::NoneSelected: return "no_profile_selected";
    case Kind::DanglingDefault: return "dangling_default";
    case Kind::Settings: return "settings_error";
    case Kind::Profile: return profile.class_name();
    case Kind::NotRunnable: return reason.class_name();
  }
  return "settings_error";
}

std::string ResolveError::selection_text() const {
  std::string out =
      "no routing/composition profile selected: pass `--profile <id>` (`" + program_command("profile list") +
      "` shows the profiles)";
  // Without a selected profile text() would repeat the sentence just built, so the detail is added
  // for the other kinds alone.
  if (kind != Kind::NoneSelected) out += " \u2014 " + text();
  return out;
}

// For callers that run check_runnable after choosing a profile; resolve_profile does not produce
// this kind itself.
ResolveError ResolveError::not_runnable(NotRunnableReason reason) {
  ResolveError e;
  e.kind = Kind::NotRunnable;
  e.reason = std::move(reason);
  return e;
}

// Picks the profile for a command: the explicit id if there is one, else default_profile from the
// settings. It loads and validates the profile but does not ask whether it can be served; that is
// left to check_runnable.
std::expected<Profile, ResolveError> resolve_profile(const std::optional<std::string>& explicit_id,
                                                     const fs::path& config_dir) {
  auto profile_error = [](ProfileError pe) {
    ResolveError e;
    e.kind = ResolveError::Kind::Profile;
    e.profile = std::move(pe);
    return e;
  };
  // The settings are not read on this path, so a broken settings file does not stand in the way of
  // a profile named explicitly.
  if (explicit_id) {
    auto store = ProfileStore::open(config_dir);
    if (!store) return std::unexpected(profile_error(store.error()));
    auto p = store->load(*explicit_id);
    if (!p) return std::unexpected(profile_error(p.error()));
    return std::move(*p);
  }
  auto s = settings::load_settings(config_dir);
  if (!s) {
    ResolveError e;
    e.kind = ResolveError::Kind::Settings;
    e.message = s.error().text();
    return std::unexpected(e);
  }
  // The error's kind is the one a new ResolveError starts with, so changing that default would
  // change what is reported when nothing is selected.
  if (!s->default_profile) return std::unexpected(ResolveError{});
  const std::string& id = *s->default_profile;
  auto store = ProfileStore::open(config_dir);
  if (!store) return std::unexpected(profile_error(store.error()));
  auto p = store->load(id);
  if (!p) {
    // A default that names no profile gets its own kind, because the remedy lies in the settings
    // and not in creating the profile. Other failures, such as a corrupt file, stay profile
    // errors, and so does a missing id that was given explicitly.
    if (p.error().kind == ProfileError::Kind::NotFound) {
      ResolveError e;
      e.kind = ResolveError::Kind::DanglingDefault;
      e.id = id;
      return std::unexpected(e);
    }
    return std::unexpected(profile_error(p.error()));
  }
  return std::move(*p);
}

}  // namespace quillmere::host::profile
