// Reading client files, their digests, planning and the edits of a document.
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "host/connect/connect_cli.hpp"

namespace quillmere::host::connect::connect_cli {

namespace rec = common::record;
using connect::client_json::Value;
using Kind = ConnectError::Kind;

namespace {

// Client files are not records: a large ~/.claude.json is still read whole.
constexpr std::size_t kMaxClientFile = std::size_t{1} << 30;

// True when the code point at text[i] is Unicode white space; `len` gets its length.
bool unicode_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Yields 0 past the end of `s`, so the look-ahead at i + 1 and i + 2 stays in bounds even when
  // the text stops in the middle of a sequence. The cast keeps bytes from 0x80 up from turning
  // negative where char is signed.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  // The comma operator sets `len` and then yields true. C2 85 is U+0085 and C2 A0 is U+00A0. `len`
  // has to cover the whole sequence, or the caller would next test a continuation byte and take
  // the text for non-blank.
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return len = 2, true;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return len = 3, true;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    // In well-formed UTF-8 the third byte is at least 0x80, so the single comparison with 0x8A
    // covers U+2000 to U+200A. The zero-width space U+200B ends in 8B and is not counted as white
    // space.
    const unsigned d = b(i + 2);
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return len = 3, true;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return len = 3, true;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return len = 3, true;  // U+3000
  return false;
}

bool blank(std::string_view s) {
  // An empty text counts as blank. `len` starts at 0, but each call sets it to at least 1 before
  // the increment uses it, so the loop moves on: a tab followed by U+00A0 takes `i` through 0, 1
  // and 3.
  for (std::size_t i = 0, len = 0; i < s.size(); i += len)
    if (!unicode_space_at(s, i, len)) return false;
  return true;
}

// The file's text; nothing when nothing is there. Whatever is neither a
// regular file nor a directory is refused before it is opened, so a FIFO
// never hangs the reader.
std::expected<std::optional<std::string>, ConnectError> read_client_text(const fs::path& path,
                                                                         std::size_t max_bytes = kMaxClientFile) {
  struct stat st {};
  // Absent only when nothing is there (a dangling link included: it is
  // written at its target); a loop of links or a way through a file is an
  // error to name, not a file to create.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(ConnectError::io(Kind::ReadError, path, IoError::from_errno(errno)));
  }
  // A directory gets its own errno, so that the message names the real cause and not the general
  // "not a regular file" of the next check.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ConnectError::io(Kind::ReadError, path, IoError::from_errno(EISDIR)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ConnectError::io(
        Kind::ReadError, path, IoError::custom(std::errc::invalid_argument, "not a regular file")));
  auto text = common::read_utf8_file(path, common::ReadOptions{max_bytes, false});
  if (!text) return std::unexpected(ConnectError::io(Kind::ReadError, path, text.error()));
  // A file that was read yields a present value even when its text is empty; the callers rely on
  // that to tell an empty file from a missing one.
  return std::move(*text);
}

// The key becomes one path element and is not split at dots.
connect::client_toml::Path servers_path(std::string_view servers_key) { return {std::string(servers_key)}; }

}  // namespace

// Three outcomes that callers must keep apart: an error when the file cannot be read or parsed,
// nothing when no file is there, and otherwise a document, which may be of any JSON kind. The
// check for an object is left to json_servers_refusal.
std::expected<std::optional<Value>, ConnectError> read_json_config(const fs::path& path) {
  auto text = read_client_text(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  // A file with no text in it is not valid JSON, yet it holds nothing to lose, so it is read as an
  // empty object. Its digest is then that of `{}` and not "absent", which keeps it distinct from a
  // missing file.
  if (blank(**text)) return Value(connect::client_json::Object{});
  auto doc = connect::client_json::parse(**text);
  if (!doc) return std::unexpected(ConnectError::make(Kind::BadJson, {path.string(), doc.error().text()}));
  return std::move(*doc);
}

// Same three outcomes as read_json_config, with the TOML size cap in place of the larger default.
// Blank text needs no special case here, since an empty document is valid TOML.
std::expected<std::optional<connect::client_toml::Document>, ConnectError> read_toml_config(const fs::path& path) {
  auto text = read_client_text(path, kMaxTomlClientFile);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  auto doc = connect::client_toml::parse(std::move(**text));
  if (!doc) return std::unexpected(ConnectError::make(Kind::BadToml, {path.string(), doc.error().text()}));
  return std::move(*doc);
}

bool whole_client_document(std::string_view bytes) {
  // An empty text would parse as TOML, so without this test a temporary that was created but not
  // yet filled would pass for a whole document.
  if (blank(bytes)) return false;
  // A JSON client's file, or a TOML one (which never begins with a brace):
  // a writer stopped while filling a temporary leaves a text cut short,
  // which neither reader takes (a TOML text cut at a line's end excepted).
  if (connect::client_json::parse(bytes)) return true;
  return connect::client_toml::parse(std::string(bytes)).has_value();
}

std::string sha256_hex(std::string_view bytes) { return common::canonical::sha256_hex(bytes); }
// Hashes the compact form of the parsed value, so a change in the file's spacing or line breaks
// alone leaves the digest as it was. The TOML plans hash the text itself, where such a change does
// count.
std::string json_digest(const Value& document) { return sha256_hex(connect::client_json::compact(document)); }
std::string json_file_digest(const std::optional<Value>& document) {
  // The word stands for a missing file and cannot collide with a digest, which holds only
  // hexadecimal digits. The plans put the same word in `prior_hash`, so the two spellings have to
  // stay equal.
  return document ? json_digest(*document) : std::string("absent");
}
std::string text_file_digest(const std::optional<std::string>& text) {
  return text ? sha256_hex(*text) : std::string("absent");
}

// The configuration directory an entry of this host serves (its
// QUILLMERE_CONFIG_DIR), when it names one.
std::optional<std::string> json_config_dir(const Value& e) {
  // Each step tolerates a member that is missing or of another kind and ends in nothing; the entry
  // may be written by hand, so its shape is not assumed.
  const auto* env = e.find("env");
  const auto* v = env && env->is_object() ? env->find("QUILLMERE_CONFIG_DIR") : nullptr;
  return v && v->is_string() ? std::optional<std::string>(*v->string()) : std::nullopt;
}
std::optional<std::string> toml_config_dir(const rec::Node& table) {
  const auto* e = table.find("env");
  if (e == nullptr || e->kind != rec::Node::Kind::Table) return std::nullopt;
  const auto* v = e->find("QUILLMERE_CONFIG_DIR");
  return v && v->kind == rec::Node::Kind::String ? std::optional<std::string>(v->s) : std::nullopt;
}

// Null both when the key is missing and when it holds something other than a table. Callers that
// must tell the two apart, such as toml_servers_form_refusal, ask kind_of first.
const rec::Node* toml_servers_table(const connect::client_toml::Document& doc, std::string_view servers_key) {
  const rec::Node* servers = connect::client_toml::node_at(doc, servers_path(servers_key));
  return servers != nullptr && servers->kind == rec::Node::Kind::Table ? servers : nullptr;
}

const rec::Node* toml_entry(const connect::client_toml::Document& doc, std::string_view servers_key,
                           std::string_view name) {
  // The entry comes back whatever kind of node it is, a plain value included; the caller checks
  // the kind before reading members from it.
  const rec::Node* servers = toml_servers_table(doc, servers_key);
  return servers != nullptr ? servers->find(name) : nullptr;
}

// Gives advice only for servers written in a form that the editor cannot change in place. Nothing
// is returned for a standard table, for a missing key, and also for a key that holds no servers at
// all, such as a number.
std::optional<std::string> toml_servers_form_refusal(const connect::client_toml::Document& doc,
                                                     std::string_view servers_key) {
  if (connect::client_toml::kind_of(doc, servers_path(servers_key)) != connect::client_toml::ItemKind::Other)
    return std::nullopt;
  const std::string key(servers_key);
  // The test for an empty array is needed because all_of is true over no items: `key = []` is not
  // an array of tables and falls through to the check below.
  if (const rec::Node* servers = connect::client_toml::node_at(doc, servers_path(servers_key));
      servers != nullptr && servers->kind == rec::Node::Kind::Array && !servers->items.empty() &&
      std::all_of(servers->items.begin(), servers->items.end(),
                  [](const rec::Node& item) { return item.kind == rec::Node::Kind::Table; }))
    return "the servers key holds an array of tables (`[[" + key + "]]`), not a table of servers; write each server as a [" +
           key + ".<name>] table, then run this again";
  // What is left here is not a table, so advice on rewriting its servers would not fit.
  // toml_register_edit reports this case itself, as BadToml.
  if (toml_servers_table(doc, servers_key) == nullptr) return std::nullopt;
  // At the top level, as one inline table or as dotted keys: the only ways
  // a table that is not a standard one holds the servers.
  bool inline_table = false;
  // The number of parts in a root key tells the forms apart: `mcp_servers = { a = … }` has the
  // one-part key `mcp_servers`, while `mcp_servers.a = …` has two parts and leaves the flag false.
  for (const auto& kv : doc.layout.root)
    if (kv.key.size() == 1 && kv.key.front() == servers_key) inline_table = true;
  return (inline_table ? "the servers table is written inline (`" + key + " = { … }`)"
                       : "the servers table is written as dotted keys (`" + key + ".<name> = …`)") +
         "; write it as a [" + key + ".<name>] table for each server, then run this again";
}

// A document or servers member of another kind is refused, as the TOML
// path refuses a servers key that is not a table: merging into it would
// drop what the client keeps there.
std::optional<std::string> json_servers_refusal(const Value& doc, std::string_view servers_key) {
  if (!doc.is_object()) return std::string("the top-level value is not a JSON object");
  // A missing servers key is fine, since registering adds it. One that holds an array or a string
  // is refused, because json_register_edit would replace it with a new object.
  const Value* servers = doc.find(servers_key);
  if (servers != nullptr && !servers->is_object())
    return "`" + std::string(servers_key) + "` exists but is not a JSON object";
  return std::nullopt;
}

namespace {

std::optional<std::string> json_command(const Value& e) {
  const auto* c = e.find("command");
  return c && c->is_string() ? std::optional<std::string>(*c->string()) : std::nullopt;
}
std::vector<std::string> json_args(const Value& e) {
  std::vector<std::string> out;
  // Elements that are not strings are passed over, so `["serve", 1]` reads as `["serve"]`.
  // toml_entry_matches filters the TOML side in the same way, which keeps the two lists
  // comparable.
  if (const auto* a = e.find("args"); a && a->is_array())
    for (const auto& item : *a->array())
      if (item.is_string()) out.push_back(*item.string());
  return out;
}
std::map<std::string, std::string> json_env(const Value& e) {
  // The map sorts by name, so two environments compare equal whatever order they were written in,
  // and toml_register_edit writes the variables in a stable order.
  std::map<std::string, std::string> out;
  if (const auto* env = e.find("env"); env && env->is_object())
    for (const auto& [k, v] : *env->object())
      if (v.is_string()) out[k] = *v.string();
  return out;
}

// The directory an entry about to be replaced served, when it is not the one
// the new entry serves: a client pointed at another installation is told so.
std::optional<std::string> replaced_config_dir(const std::optional<std::string>& before, const Value& entry) {
  const auto after = json_config_dir(entry);
  if (!before || before == after) return std::nullopt;
  // Two spellings of one directory, such as `/a/x/` and `/a/x`, are no move and are not reported.
  // A relative earlier path is left out of this test: it depends on the client's working
  // directory, so it is reported as different.
  if (after && fs::path(*before).is_absolute() && same_config_dir(*before, *after)) return std::nullopt;
  return before;
}

}  // namespace

// Compares only the command, the string arguments and the string environment. Other keys that the
// client or the user added to the table do not count, so an entry with extra settings still
// matches. The JSON path is stricter and compares whole values.
bool toml_entry_matches(const rec::Node& table, const Value& entry) {
  using NK = rec::Node::Kind;
  const auto* c = table.find("command");
  const std::optional<std::string> command =
      c && c->kind == NK::String ? std::optional<std::string>(c->s) : std::nullopt;
  std::vector<std::string> args;
  if (const auto* a = table.find("args"); a && a->kind == NK::Array)
    for (const auto& item : a->items)
      if (item.kind == NK::String) args.push_back(item.s);
  std::map<std::string, std::string> env;
  if (const auto* e = table.find("env"); e && e->kind == NK::Table)
    for (const auto& [k, v] : e->members)
      if (v.kind == NK::String) env[k] = v.s;
  return command == json_command(entry) && args == json_args(entry) && env == json_env(entry);
}

// Works out what registering would do and writes nothing. The checks that need no client file come
// first, so a bad profile, name or configuration directory is reported before that file is opened.
// `prior_hash` records the state the plan was made from.
std::expected<RegisterPlan, ConnectError> plan_register(std::string_view client_id, const fs::path& host_executable,
                                                        const ClientEnv& env, const fs::path& config_dir,
                                                        const std::optional<std::string>& profile,
                                                        const std::optional<std::string>& name, bool force) {
  auto row = find_adapter(client_id);
  if (!row) return std::unexpected(ConnectError::make(Kind::UnknownClient, {std::string(client_id), known_client_ids()}));
  auto id = require_profile(profile, config_dir);
  if (!id) return std::unexpected(id.error());
  auto entry_name = server_name(*id, name);
  if (!entry_name) return std::unexpected(entry_name.error());
  // Has to hold before build_entry runs below: the entry stores the configuration directory, and a
  // relative one would lead elsewhere once the client starts the server.
  if (auto known = served_config_dir_known(env); !known) return std::unexpected(known.error());
  if (auto usable = config_dir_usable(config_dir); !usable) return std::unexpected(usable.error());
  auto path = resolve_config_path(*row, env);
  if (!path) return std::unexpected(path.error());

  RegisterPlan plan;
  plan.config_path = *path;
  plan.server_name = *entry_name;
  plan.entry = connect::client_json::from_boost(build_entry(host_executable, env, row->format == Format::Toml, *id));
  plan.client_id = row->id;
  plan.display_name = row->display_name;
  plan.servers_key = row->servers_key;
  plan.format = row->format;
  // The values fill the placeholders of the ForeignEntry text in order: the verb, the entry's
  // name, the file, and the participle at the end. plan_remove passes its own pair of verbs.
  auto foreign = [&] {
    return ConnectError::make(Kind::ForeignEntry, {"overwrite", plan.server_name, plan.config_path.string(), "overwritten"});
  };

  if (row->format == Format::Toml) {
    auto doc = read_toml_config(*path);
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) {
      plan.prior_hash = "absent";
      return plan;
    }
    const auto& d = **doc;
    // Comes before the lookup of the entry, so an unsupported form is refused even when no entry
    // of this name exists: adding one would need the same edit.
    if (auto form = toml_servers_form_refusal(d, plan.servers_key))
      return std::unexpected(ConnectError::make(Kind::UnsupportedTomlForm, {path->string(), *form}));
    // Whatever form the entry under this name takes (a standard table, an
    // inline table, dotted keys or a plain value), one that does not launch
    // this host is somebody else's and is kept without --force. Only a
    // standard table counts as registered: another form is rewritten as one.
    if (const rec::Node* existing = toml_entry(d, plan.servers_key, plan.server_name)) {
      const connect::client_toml::Path at{plan.servers_key, plan.server_name};
      plan.already_registered = connect::client_toml::kind_of(d, at) == connect::client_toml::ItemKind::Table &&
                                toml_entry_matches(*existing, plan.entry);
      if (!plan.already_registered && !force && !toml_entry_launches_host(*existing)) return std::unexpected(foreign());
      if (!plan.already_registered) plan.replaces_config_dir = replaced_config_dir(toml_config_dir(*existing), plan.entry);
    }
    // Reached for a new, a changed and an already registered entry alike; the caller tells them
    // apart by `already_registered`. The digest covers the text, so a changed comment or space in
    // the TOML file also changes it.
    plan.prior_hash = sha256_hex(d.text);
    return plan;
  }

  auto doc = read_json_config(*path);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) {
    plan.prior_hash = "absent";
    return plan;
  }
  // The lookups below take the document for an object whose servers member, if present, is an
  // object too; this refusal is what makes that true.
  if (auto refusal = json_servers_refusal(**doc, plan.servers_key))
    return std::unexpected(ConnectError::make(Kind::BadJson, {path->string(), std::move(*refusal)}));
  const Value* servers = (*doc)->find(plan.servers_key);
  const Value* existing = servers ? servers->find(plan.server_name) : nullptr;
  if (existing != nullptr) {
    // Whole values are compared, so one extra member in the entry is enough to make it count as
    // changed. It is then replaced without --force as long as it still launches this host.
    plan.already_registered = *existing == plan.entry;
    if (!plan.already_registered && !force && !entry_launches_host(*existing)) return std::unexpected(foreign());
    if (!plan.already_registered) plan.replaces_config_dir = replaced_config_dir(json_config_dir(*existing), plan.entry);
  }
  plan.prior_hash = json_digest(**doc);
  return plan;
}

// Nothing in the optional means there is nothing to remove, which is not an error: the file, the
// servers or the entry is missing. Only an entry that is there can be refused as foreign.
std::expected<std::optional<RemovePlan>, ConnectError> plan_remove(std::string_view client_id, const ClientEnv& env,
                                                                   const std::optional<std::string>& profile,
                                                                   const std::optional<std::string>& name,
                                                                   bool force) {
  auto row = find_adapter(client_id);
  if (!row) return std::unexpected(ConnectError::make(Kind::UnknownClient, {std::string(client_id), known_client_ids()}));
  // Only the shape of the id is checked. require_profile is not used, so an entry can still be
  // removed after its profile was deleted or when it can no longer run.
  if (profile && !is_profile_slug(*profile))
    return std::unexpected(ConnectError::make(Kind::InvalidProfileId, {*profile}));
  auto entry_name = server_name(profile, name);
  if (!entry_name) return std::unexpected(entry_name.error());
  auto path = resolve_config_path(*row, env);
  if (!path) return std::unexpected(path.error());

  RemovePlan plan;
  plan.config_path = *path;
  plan.server_name = *entry_name;
  plan.client_id = row->id;
  plan.display_name = row->display_name;
  plan.servers_key = row->servers_key;
  plan.format = row->format;
  auto foreign = [&] {
    return ConnectError::make(Kind::ForeignEntry, {"remove", plan.server_name, plan.config_path.string(), "removed"});
  };

  if (row->format == Format::Toml) {
    auto doc = read_toml_config(*path);
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return std::nullopt;
    const auto& d = **doc;
    const rec::Node* existing = toml_entry(d, plan.servers_key, plan.server_name);
    if (existing == nullptr) return std::nullopt;
    if (!force && !toml_entry_launches_host(*existing)) return std::unexpected(foreign());
    // Asked only once the entry is known to exist: a file in an unsupported form that lacks the
    // entry needs no edit and has already ended as nothing to remove.
    if (auto form = toml_servers_form_refusal(d, plan.servers_key))
      return std::unexpected(ConnectError::make(Kind::UnsupportedTomlForm, {path->string(), *form}));
    plan.prior_hash = sha256_hex(d.text);
    return plan;
  }

  auto doc = read_json_config(*path);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return std::nullopt;
  const Value* servers = (*doc)->find(plan.servers_key);
  // A servers member of another kind cannot hold the entry, so it ends as nothing to remove, where
  // plan_register refuses it.
  if (servers == nullptr || !servers->is_object()) return std::nullopt;
  const Value* existing = servers->find(plan.server_name);
  if (existing == nullptr) return std::nullopt;
  if (!force && !entry_launches_host(*existing)) return std::unexpected(foreign());
  plan.prior_hash = json_digest(**doc);
  return plan;
}

JsonEdit json_register_edit(const std::optional<Value>& document, std::string_view servers_key,
                            std::string_view server_name, const Value& entry) {
  // Works on copies, so the caller's document stays as it was read. Without a document, or with
  // one that is not an object, the result starts from an empty root; plan_register has refused the
  // second case by then.
  connect::client_json::Object root;
  if (document && document->is_object()) root = *document->object();
  connect::client_json::Object servers;
  if (auto it = root.find(std::string(servers_key)); it != root.end() && it->second.is_object())
    servers = *it->second.object();
  JsonEdit edit;
  for (const auto& [key, value] : servers)
    if (key != server_name) edit.other_servers.push_back(key);
  // The entry is replaced whole and not merged, so members that only the old one had are gone. The
  // other servers and the other root members are carried over.
  servers.insert_or_assign(std::string(server_name), entry);
  root.insert_or_assign(std::string(servers_key), Value(std::move(servers)));
  edit.document = Value(std::move(root));
  return edit;
}

Value json_remove_edit(const Value& document, std::string_view servers_key, std::string_view server_name) {
  connect::client_json::Object root;
  if (document.is_object()) root = *document.object();
  // Erasing a name that is not there changes nothing. Removing the last server leaves an empty
  // servers object behind, not a root without the key.
  if (auto it = root.find(std::string(servers_key)); it != root.end() && it->second.is_object())
    it->second.object()->erase(std::string(server_name));
  return Value(std::move(root));
}

std::expected<TomlEdit, ConnectError> toml_register_edit(const std::optional<connect::client_toml::Document>& document,
                                                         const fs::path& config_path, std::string_view servers_key,
                                                         std::string_view server_name, const Value& entry) {
  connect::client_toml::Document empty;
  // A missing file is treated as the document that empty text parses to, so that the kind checks
  // and put_table below need no separate path for it.
  if (!document) {
    auto parsed = connect::client_toml::parse(std::string());
    if (parsed) empty = std::move(*parsed);
  }
  const connect::client_toml::Document& doc = document ? *document : empty;
  const connect::client_toml::Path servers = servers_path(servers_key);
  const auto kind = connect::client_toml::kind_of(doc, servers);
  if (auto form = toml_servers_form_refusal(doc, servers_key))
    return std::unexpected(ConnectError::make(Kind::UnsupportedTomlForm, {config_path.string(), *form}));
  // Runs after the form check, which has the more helpful message. What still has the kind Other
  // here is no table of servers, such as `mcp_servers = 3`, and writing a table under it would
  // clash with that value.
  if (kind == connect::client_toml::ItemKind::Other)
    return std::unexpected(ConnectError::make(
        Kind::BadToml, {config_path.string(), "`" + std::string(servers_key) + "` exists but is not a TOML table"}));
  TomlEdit edit;
  if (kind == connect::client_toml::ItemKind::Table)
    for (auto& key : connect::client_toml::child_keys(doc, servers))
      if (key != server_name) edit.other_servers.push_back(std::move(key));

  std::vector<connect::client_toml::Line> lines;
  if (auto c = json_command(entry)) lines.push_back({"command = " + connect::client_toml::string_text(*c)});
  // Written even when the list is empty, unlike the command, which is left out when the entry has
  // none.
  lines.push_back({"args = " + connect::client_toml::array_text(json_args(entry))});
  if (const auto* env = entry.find("env"); env && env->is_object()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [k, v] : json_env(entry)) pairs.emplace_back(k, v);
    lines.push_back({"env = " + connect::client_toml::inline_table_text(pairs)});
  }
  edit.text = connect::client_toml::put_table(doc, servers, std::string(server_name), lines);
  return edit;
}

std::string toml_remove_edit(const connect::client_toml::Document& document, std::string_view servers_key,
                             std::string_view server_name) {
  const connect::client_toml::Path servers = servers_path(servers_key);
  // Without a standard servers table the text is returned unchanged. plan_remove has turned down
  // the forms that hold an entry in another way before an edit is made.
  if (connect::client_toml::kind_of(document, servers) != connect::client_toml::ItemKind::Table) return document.text;
  return connect::client_toml::remove_item(document, servers, std::string(server_name));
}

// Listing is best effort: a path that cannot be resolved and a file that is missing, unreadable or
// malformed all give an empty list and no error. skipped_client_file exists to explain one of
// these cases, a TOML file over its size cap.
std::vector<RegisteredEntry> inspect_client_config(const McpClientAdapter& adapter, const ClientEnv& env) {
  auto path = resolve_config_path(adapter, env);
  if (!path) return {};
  if (adapter.format == Format::Toml) {
    auto doc = read_toml_config(*path);
    if (!doc || !*doc) return {};
    return toml_registered_entries(**doc, adapter.servers_key);
  }
  auto doc = read_json_config(*path);
  if (!doc || !*doc) return {};
  const Value* servers = (*doc)->find(adapter.servers_key);
  if (servers == nullptr || !servers->is_object()) return {};
  return json_registered_entries(*servers->object());
}

std::optional<SkippedClientFile> skipped_client_file(const McpClientAdapter& adapter, const ClientEnv& env) {
  if (adapter.format != Format::Toml) return std::nullopt;
  auto path = resolve_config_path(adapter, env);
  if (!path) return std::nullopt;
  // What the reader would open: a link is followed, and only a regular file
  // is read at all.
  struct stat st {};
  // A missing file or one that is not regular is not "skipped for its size", so nothing is
  // reported for it.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  // A file of exactly the limit is not reported; one byte more is. The limit is the same constant
  // that read_toml_config passes to the reader, and the two must stay equal for the message to be
  // true.
  if (size <= kMaxTomlClientFile) return std::nullopt;
  return SkippedClientFile{*path, size, kMaxTomlClientFile};
}

std::string skipped_client_file_text(const SkippedClientFile& skipped) {
  return skipped.path.string() + " was not read: it is " + std::to_string(skipped.size) + " bytes, over the " +
         std::to_string(skipped.limit) +
         "-byte limit for a TOML client file, so its entries are not listed. Make it smaller than that (it holds more "
         "than the client's own settings), then run this again.";
}

}  // namespace quillmere::host::connect::connect_cli
