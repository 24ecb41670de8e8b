/*
 * Turns a dotenv file into stored plugin settings for one or more profiles. `run_import` reads the
 * file once; then, for each profile, `parse_env` splits the text into variables, `map_credentials`
 * assigns them to plugin settings using the keys that installed manifests declare, `apply_import`
 * stores them, and a report is printed. The text has to be checked as UTF-8 before it is parsed.
 * Lines and variables left out on the way are gathered in `skipped` and `unmapped` for the report.
 * Values are secrets, so buffers and replaced values are wiped, and the report lists key names
 * instead of values.
 */
#include "host/plugins/config/env_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>

#include <boost/json.hpp>
#include <openssl/crypto.h>

#include "common/canonical.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/cli_report.hpp"
#include "host/command_hint.hpp"
#include "host/secrets/keychain.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::plugins::config::env_import {

namespace json = boost::json;
using common::IoError;
using common::record::Node;

namespace {


// `text` without leading Unicode white space.
std::string_view trim_start(std::string_view text) {
  // The offset is a pointer distance, so this relies on the trimmed view lying inside `text`. Text
  // that is all white space returns early, because an empty view need not point there.
  std::string_view both = common::trim_unicode_ws(text);
  if (both.empty()) return {};
  return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

// `text` without trailing Unicode white space.
std::string_view trim_end(std::string_view text) {
  // The kept length is the offset of the first non-white byte plus the trimmed length, so leading
  // white space stays: "  ab " has offset 2 and trimmed length 2, which keeps the first 4 bytes.
  std::string_view both = common::trim_unicode_ws(text);
  if (both.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

// Non-ASCII characters are accepted, so a declared name such as `straße`
// comes back from its export.
bool valid_key(std::string_view key) {
  // A leading digit is accepted, while a space or an empty key is not. The last test casts to
  // unsigned because `char` may be signed, and such bytes would then compare as negative numbers.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || static_cast<unsigned char>(c) >= 0x80;
  });
}

// The value between double quotes with its escapes decoded.
std::string unescape_double_quoted(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    // A backslash in the last position is copied as it stands, which keeps `inner[i + 1]` within
    // range.
    if (c != '\\' || i + 1 == inner.size()) {
      out += c;
      continue;
    }
    const char n = inner[i + 1];
    switch (n) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default:
        // An unknown escape keeps both characters, so `C:\data` comes through unchanged, whereas
        // the `\n` in `C:\new` becomes a line feed.
        out += c;
        out += n;
        break;
    }
    // Steps over the second character of the pair, so that an escaped backslash followed by `n`
    // decodes to a backslash and an `n`, not to a line feed.
    ++i;
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// What may follow a closing quote: white space, then nothing or a comment.
bool only_comment(std::string_view rest) {
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  return rest.empty() || rest.front() == '#';
}

// The value of a line (the text after `=`), or why it has none.
std::expected<std::string, std::string> read_value(std::string_view text) {
  const std::string_view raw = trim_start(text);
  // Single-quoted text is literal: `'a\n'` gives the three characters a, backslash and n. As there
  // are no escapes, the next single quote ends the value.
  if (raw.starts_with('\'')) {
    const std::size_t close = raw.find('\'', 1);
    if (close == std::string_view::npos) return std::unexpected("its single quote is never closed");
    // `'abc' # note` gives abc, while `'abc'def` is refused instead of being joined or cut short.
    if (!only_comment(raw.substr(close + 1))) return std::unexpected("text follows its closing quote");
    return std::string(raw.substr(1, close - 1));
  }
  if (raw.starts_with('"')) {
    // A backslash advances by two, so an escaped quote does not close the value. In `"a\"b"` the
    // index goes 1, 2, 4, 5 and stops at the last quote, leaving `a\"b` to be decoded to `a"b`.
    std::size_t close = 1;
    while (close < raw.size() && raw[close] != '"') close += raw[close] == '\\' ? 2 : 1;
    // The step of two can jump past the end, hence `>=`: in `"abc\"` the index goes from 4 to 6,
    // the length of the text, and the quote counts as unclosed.
    if (close >= raw.size()) return std::unexpected("its double quote is never closed");
    if (!only_comment(raw.substr(close + 1))) return std::unexpected("text follows its closing quote");
    return unescape_double_quoted(raw.substr(1, close - 1));
  }
  std::string_view value = raw;
  // In an unquoted value a `#` begins a comment only after a space or tab: `abc#1` stays whole and
  // `abc #1` gives `abc`. Starting at 1 keeps `value[k - 1]` in range.
  for (std::size_t k = 1; k < value.size(); ++k)
    if (value[k] == '#' && blank(value[k - 1])) {
      value = value.substr(0, k);
      break;
    }
  return std::string(common::trim_unicode_ws(value));
}

// Stores a value that may replace an earlier one. The old bytes are wiped first, since a move
// assignment could otherwise release them with the secret still in memory; a slot just created is
// empty and has nothing to clear.
void put_value(ValueMap& map, const std::string& key, std::string value) {
  auto& slot = map[key];
  secrets::keychain::wipe(slot);
  slot = std::move(value);
}

}  // namespace

// Clears the mapped secrets before their memory is released, whichever way the owner leaves its
// scope.
MappedCredentials::~MappedCredentials() {
  for (auto& [plugin, values] : plugins) plugins::config::plugin_config::wipe(values);
}

Entries parse_env(std::string_view text) {
  Entries entries;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // The mark has to go before the first line is read: its bytes are above 0x7F, so `valid_key`
  // would accept them as part of the first key, and that variable would no longer match its name.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    // Counted before blank and comment lines are dropped, so the numbers in warnings match the
    // lines of the file.
    ++number;
    // A line ends at LF, CRLF or a lone CR (old Mac files): a CR never runs
    // two settings together into one value.
    std::size_t end = text.find_first_of("\r\n", start);
    std::string_view line = end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    // CRLF is one break, or every line after it would be counted twice. In `A=1\r\nB=2` the break
    // is found at 3 and the next line starts at 5; with a lone CR it would start at 4.
    if (end == std::string_view::npos)
      start = text.size();
    else
      start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);

    line = trim_start(line);
    if (line.empty() || line.front() == '#') continue;
    // Accepts the shell form: `export A=1` is read as `A=1`. The space is part of the test, so
    // `export=1` still sets a variable named `export`.
    if (line.size() >= 7 && line.starts_with("export ")) line = trim_start(line.substr(7));
    // The first `=` divides the line, so a value may contain more of them: `A=b=c` gives `A` the
    // value `b=c`.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      entries.skipped.push_back({number, {}, "it has no `=`"});
      continue;
    }
    const std::string_view key = common::trim_unicode_ws(line.substr(0, eq));
    if (!valid_key(key)) {
      entries.skipped.push_back({number, {}, "its key is not a variable name"});
      continue;
    }
    // The value is read before the earlier setting of the same key is touched, so a faulty repeat
    // is skipped and the earlier value stays in force.
    auto value = read_value(line.substr(eq + 1));
    if (!value) {
      entries.skipped.push_back({number, std::string(key), std::move(value.error())});
      continue;
    }
    const std::string name(key);
    if (auto earlier = entries.lines.find(name); earlier != entries.lines.end())
      entries.skipped.push_back({earlier->second, name, "line " + std::to_string(number) + " sets it again"});
    entries.lines[name] = number;
    put_value(entries.values, name, std::move(*value));
  }
  // A replaced line is listed only once its repeat is read, which can put it after higher numbers.
  // A line yields at most one entry here, so no two compare equal and an unstable sort is enough.
  std::sort(entries.skipped.begin(), entries.skipped.end(),
            [](const SkippedLine& a, const SkippedLine& b) { return a.line < b.line; });
  return entries;
}

DeclaredKeys declared_keys(const fs::path& config_dir) {
  DeclaredKeys declared;
  for (const auto& [tag, plugin] : kPluginEnvTags) {
    auto active = plugins::config::plugin_config::store_view().active_manifest(config_dir / "store", plugin);
    // A plugin with no usable manifest or schema is left out of the result. `resolve` then leaves
    // its prefixed variables unmapped, while the fixed names in `kCredentialEnvMap` do not depend
    // on this set.
    if (!active || !active->second.config_schema) continue;
    const Node& schema = *active->second.config_schema;
    if (schema.kind != Node::Kind::Table) continue;
    const Node* properties = schema.find("properties");
    if (properties == nullptr || properties->kind != Node::Kind::Table) continue;
    auto& names = declared[std::string(plugin)];
    for (const auto& [name, _] : properties->members) names.insert(name);
  }
  return declared;
}

namespace {

std::string convert_company_prefix(std::string_view value) {
  // White space goes first so that the plus signs are at the end when they are removed: "acme++ "
  // becomes "acme".
  std::string_view v = trim_end(value);
  while (!v.empty() && v.back() == '+') v.remove_suffix(1);
  return std::string(v);
}

std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    common::canonical::append_json_string(out, items[i]);
  }
  out += ']';
  return out;
}

std::string convert_status_list(std::string_view value) {
  const std::string_view v = common::trim_unicode_ws(value);
  std::vector<std::string> items;
  // Blank items are dropped, so `Open, ,New` is stored as `["Open","New"]`.
  auto keep = [&](std::string_view item) {
    item = common::trim_unicode_ws(item);
    if (!item.empty()) items.emplace_back(item);
  };
  if (v.starts_with("[")) {
    // Only the four JSON white-space bytes may follow the closing bracket,
    // which is exactly what the reader accepts after a value.
    auto parsed = common::record::parse_json(v);
    // Text that opens like an array but does not parse as one, or holds anything besides strings,
    // gives an empty result. `map_credentials` then names the variable as unmapped, and no partial
    // list is stored. All items are checked before the first is kept.
    if (!parsed || parsed->kind != Node::Kind::Array) return {};
    for (const auto& item : parsed->items) {
      if (item.kind != Node::Kind::String) return {};
    }
    for (const auto& item : parsed->items) keep(item.s);
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = v.find(',', start);
      keep(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // `[]` and `,,` both end here: a list with no items counts as no value, not as a request to
  // store an empty list.
  if (items.empty()) return {};
  std::string out = json_string_array(items);
  for (auto& item : items) secrets::keychain::wipe(item);
  return out;
}

std::string convert_consoles(std::string_view value) {
  auto parsed = common::record::parse_json(value);
  // Text that is not JSON is passed on unchanged, because an empty result would be taken for a
  // missing value.
  if (!parsed) return std::string(value);
  if (parsed->kind == Node::Kind::Array) {
    for (auto& element : parsed->items) {
      // Elements that already have `cw_company` are left alone, so the rename cannot create a
      // second member of that name. `{"cwCompany":"A"}` becomes `{"cw_company":"A"}`.
      if (element.kind != Node::Kind::Table || element.find("cw_company") != nullptr) continue;
      for (auto& [name, _] : element.members)
        if (name == "cwCompany") {
          name = "cw_company";
          break;
        }
    }
  }
  std::string out = common::record::to_json(*parsed);
  // The parsed tree holds its own copy of the secrets, so it is wiped as soon as the text has been
  // written from it.
  secrets::keychain::wipe(*parsed);
  return out;
}

std::string convert_url(std::string_view value) {
  const std::string_view v = common::trim_unicode_ws(value);
  // A line that gives no address gives no value (it is named, as other empty
  // lines are), never a bare scheme that would replace a working address:
  // not when the line holds the scheme alone either.
  if (v.empty()) return {};
  for (std::string_view scheme : {"https://", "http://", "HTTP://", "HTTPS://"}) {
    if (!v.starts_with(scheme)) continue;
    // A scheme alone names no address either.
    if (v.find_first_not_of('/', scheme.size()) == std::string_view::npos) return {};
    return std::string(v);
  }
  return "https://" + std::string(v);
}

std::string convert(ValueKind kind, std::string_view value) {
  // An empty result means that the value cannot be used; `map_credentials` relies on this. The
  // return after the switch serves a kind outside the listed enumerators.
  switch (kind) {
    case ValueKind::plain: return std::string(value);
    case ValueKind::company_prefix: return convert_company_prefix(value);
    case ValueKind::status_list: return convert_status_list(value);
    case ValueKind::consoles: return convert_consoles(value);
    case ValueKind::url: return convert_url(value);
  }
  return std::string(value);
}

// The declared name a lower-cased key from a variable stands for: the name
// itself, else the one declared name equal to it without regard to case
// (`apiToken` for `apitoken`). Two declared names that differ only in case
// leave the key unresolved rather than guess.
std::optional<std::string> declared_name(const std::set<std::string>& names, const std::string& key) {
  // The exact name is tried first, so `apitoken` is found even when `apiToken` is declared too.
  // With only `apiToken` and `APIToken` declared, the key stays unresolved.
  if (names.contains(key)) return key;
  std::optional<std::string> found;
  for (const auto& name : names) {
    if (common::ascii_lower(name) != key) continue;
    if (found) return std::nullopt;
    found = name;
  }
  return found;
}

// Where a variable's value goes and how it is converted on the way. For prefixed variables `key`
// has the manifest's own spelling, so the value is stored under the name the plugin declares.
struct Resolved {
  std::string plugin;
  std::string key;
  ValueKind kind;
};

std::optional<Resolved> resolve(std::string_view env_key, const DeclaredKeys& declared) {
  // Fixed names are looked up first and bring their own conversion; they need no declared key.
  for (const auto& row : kCredentialEnvMap)
    if (row.key == env_key) return Resolved{std::string(row.plugin), std::string(row.config_key), row.kind};
  constexpr std::string_view kPrefix = "QUILLMERE_";
  if (env_key.size() <= 9 || !env_key.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = env_key.substr(kPrefix.size());
  for (const auto& [tag, plugin] : kPluginEnvTags) {
    // The tag must be followed by `_` and at least one more character. The first matching row
    // settles the outcome, since no later row is tried, so a tag that extends another by `_` and
    // more text has to stand before it in the table.
    if (rest.size() <= tag.size() + 1 || !rest.starts_with(tag) || rest[tag.size()] != '_') continue;
    const std::string key = common::ascii_lower(rest.substr(tag.size() + 1));
    // The conversion is chosen from the short key, before the plugin's name is put back in front.
    // `base_url` is thus treated as an address whether the manifest declares it with or without
    // that prefix.
    ValueKind kind = ValueKind::plain;
    if (plugin == "cpq" && std::find(std::begin(kCpqStatusKeys), std::end(kCpqStatusKeys), key) != std::end(kCpqStatusKeys)) {
      kind = ValueKind::status_list;
    } else if (plugin == "sentinelone" && key == "consoles") {
      kind = ValueKind::consoles;
    } else if (key == "origin" || key.ends_with("_url")) {
      kind = ValueKind::url;
    }
    auto names = declared.find(std::string(plugin));
    if (names == declared.end()) return std::nullopt;
    if (auto name = declared_name(names->second, key)) return Resolved{std::string(plugin), *name, kind};
    // The export drops a leading `<plugin>_` from a key, so the longer name is tried second: for
    // `cpq`, `client` is looked up first and then `cpq_client`. If both are declared, the short
    // one gets the value.
    if (auto name = declared_name(names->second, std::string(plugin) + "_" + key))
      return Resolved{std::string(plugin), *name, kind};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

MappedCredentials map_credentials(const Entries& entries, const DeclaredKeys& declared) {
  MappedCredentials mapped;
  mapped.skipped = entries.skipped;
  auto line_of = [&](const std::string& env_key) {
    auto it = entries.lines.find(env_key);
    return it == entries.lines.end() ? std::size_t{0} : it->second;
  };
  // Which variable filled each setting. Two variables for one setting (the
  // same name in another letter case): the later line wins, and a prefixed
  // name beats a fixed `CW_` one; the other is named.
  struct Source {
    std::string env_key;
    std::size_t line;
    bool prefixed;
  };
  std::map<std::pair<std::string, std::string>, Source> sources;
  for (const auto& [env_key, raw] : entries.values) {
    // These two form one setting together, so they wait until after the loop, when it is known
    // whether `consoles` was set directly.
    if (env_key == "CW_S1_API_URL" || env_key == "CW_S1_API_TOKEN") continue;
    auto target = resolve(env_key, declared);
    if (!target) {
      mapped.unmapped.push_back(env_key);
      continue;
    }
    std::string value = convert(target->kind, raw);
    // Tested before the contest for a setting below, so an unusable value cannot push out a usable
    // one from another line.
    if (value.empty()) {
      secrets::keychain::wipe(value);
      mapped.unmapped.push_back(env_key);
      continue;
    }
    const Source source{env_key, line_of(env_key), env_key.starts_with("QUILLMERE_")};
    const auto slot = std::make_pair(target->plugin, target->key);
    if (auto have = sources.find(slot); have != sources.end()) {
      const Source& other = have->second;
      const bool wins = source.prefixed != other.prefixed ? source.prefixed : source.line > other.line;
      const Source& lost = wins ? other : source;
      const Source& kept = wins ? source : other;
      // `other` refers into `sources`, so the message must be built before `insert_or_assign`
      // below replaces that entry.
      mapped.skipped.push_back({lost.line, lost.env_key,
                                "line " + std::to_string(kept.line) + " (" + kept.env_key + ") sets the same " +
                                    target->plugin + " setting '" + target->key + "'"});
      if (!wins) {
        secrets::keychain::wipe(value);
        continue;
      }
    }
    sources.insert_or_assign(slot, source);
    put_value(mapped.plugins[target->plugin], target->key, std::move(value));
  }
  std::stable_sort(mapped.skipped.begin(), mapped.skipped.end(),
                   [](const SkippedLine& a, const SkippedLine& b) { return a.line < b.line; });

  auto s1 = mapped.plugins.find("sentinelone");
  // Consoles given directly take precedence; the pair of variables is used only when there are
  // none.
  if (s1 == mapped.plugins.end() || !s1->second.contains("consoles")) {
    auto url = entries.values.find("CW_S1_API_URL");
    auto token = entries.values.find("CW_S1_API_TOKEN");
    const bool have_url = url != entries.values.end();
    const bool have_token = token != entries.values.end();
    // Both halves must hold more than white space, since one without the other makes no console.
    // Whichever half is present is then listed as unmapped.
    if (have_url && have_token && !common::trim_unicode_ws(url->second).empty() &&
        !common::trim_unicode_ws(token->second).empty()) {
      std::string consoles = "[{\"name\":\"default\",\"url\":";
      common::canonical::append_json_string(consoles, url->second);
      consoles += ",\"token\":";
      common::canonical::append_json_string(consoles, token->second);
      consoles += "}]";
      put_value(mapped.plugins["sentinelone"], "consoles", std::move(consoles));
    } else {
      if (have_url) mapped.unmapped.push_back("CW_S1_API_URL");
      if (have_token) mapped.unmapped.push_back("CW_S1_API_TOKEN");
    }
  }
  std::sort(mapped.unmapped.begin(), mapped.unmapped.end());
  // `unique` removes only neighbouring duplicates, which is why the sort comes first.
  mapped.unmapped.erase(std::unique(mapped.unmapped.begin(), mapped.unmapped.end()), mapped.unmapped.end());
  return mapped;
}

fs::path default_env_path() {
  // With neither variable set the path is relative, and so is looked up from the current
  // directory.
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  const fs::path tail = fs::path(".config") / "quillmere" / ".env";
  if (home == nullptr) return tail;
  return fs::path(home) / tail;
}

// ---- one target --------------------------------------------------------------------------------------

std::string_view json_text(ImportAction action) {
  switch (action) {
    case ImportAction::imported: return "imported";
    case ImportAction::overwritten: return "overwritten";
    case ImportAction::already_configured: return "already_configured";
    case ImportAction::would_import: return "would_import";
  }
  return "imported";
}

std::string_view human_text(ImportAction action) {
  switch (action) {
    case ImportAction::imported: return "imported";
    case ImportAction::overwritten: return "overwritten (--force)";
    case ImportAction::already_configured: return "already configured — skipped (use --force)";
    case ImportAction::would_import: return "would import (dry-run)";
  }
  return "imported";
}

std::string_view PluginWarning::reason() const {
  // Expects at least one flag to be set, as `plugin_warning` ensures: with both false it would
  // still answer "not_allowlisted".
  if (not_installed && not_allowlisted) return "not_installed_and_not_allowlisted";
  return not_installed ? "not_installed" : "not_allowlisted";
}

std::optional<PluginWarning> plugin_warning(const ImportTarget& target, std::string_view plugin) {
  const std::string id(plugin);
  // An empty allowlist means no restriction, so the second flag can be true only when the profile
  // lists some plugins.
  PluginWarning w{id, !target.installed.contains(id), !target.allowlist.empty() && !target.allowlist.contains(id)};
  if (!w.not_installed && !w.not_allowlisted) return std::nullopt;
  return w;
}

std::string warning_text(const PluginWarning& w, const ImportTarget& target, std::string_view what) {
  const std::string& profile = target.profile_id;
  // The allowlist with the plugin added, as `profile plugins --set` takes it.
  std::string admitted;
  // With `a` and `b` on the list and `c` as the new plugin, this gives `a,b,c`. The present
  // entries are included so that the suggested `--set` command carries the whole list.
  for (const auto& id : target.allowlist) admitted += id + ",";
  admitted += w.plugin;
  const std::string admit =
      "`" + command_in(target.config_dir, "profile plugins " + shell_word(profile) + " --set " + shell_word(admitted)) +
      "`";
  if (w.not_installed && w.not_allowlisted)
    return "plugin '" + w.plugin + "' is NOT installed and NOT in profile '" + profile + "'s plugin allowlist — the " +
           std::string(what) + " is stored but will not be used until you install it and add it to the profile (" +
           admit + ").";
  if (w.not_allowlisted)
    return "plugin '" + w.plugin + "' is not in profile '" + profile + "'s plugin allowlist — the " +
           std::string(what) + " is stored but will not be used under this profile until you add the plugin to it: " +
           admit + ".";
  return "plugin '" + w.plugin + "' is NOT installed — the " + std::string(what) +
         " is stored but unused until you install the plugin (installed plugins: `" +
         command_in(target.config_dir, "plugin list") + "`).";
}

ImportTarget load_target(const fs::path& config_dir, std::string_view profile_id,
                         const std::set<std::string>& installed) {
  ImportTarget target{std::string(profile_id), installed, {}, config_dir};
  auto store = profile::ProfileStore::open(config_dir);
  // A profile that cannot be opened or loaded does not stop the import here. Its allowlist stays
  // empty, which `plugin_warning` takes as no restriction.
  if (!store) return target;
  auto p = store->load(profile_id);
  if (!p) return target;
  target.allowlist.insert(p->plugins.begin(), p->plugins.end());
  return target;
}

namespace {

std::vector<std::string> keys_of(const ValueMap& values) {
  std::vector<std::string> keys;
  // Copies only the names, so that no value enters the report.
  for (const auto& [k, v] : values) keys.push_back(k);
  return keys;
}

}  // namespace

ImportReport apply_import(const plugins::config::plugin_config::PluginCredentialStore& store, const MappedCredentials& mapped,
                          const ImportTarget& target, bool force, bool dry_run) {
  ImportReport report;
  report.dry_run = dry_run;
  report.unmapped = mapped.unmapped;
  report.skipped = mapped.skipped;
  // Finding nothing is not an error: `error` stays unset, and `render_report` prints a notice on
  // the normal output.
  if (mapped.plugins.empty()) {
    report.nothing_recognized = true;
    return report;
  }
  for (const auto& [plugin, values] : mapped.plugins)
    if (auto w = plugin_warning(target, plugin)) report.warnings.push_back(std::move(*w));
  // The refusals cover all plugins before the first write, so one bad value leaves the store
  // untouched, including for plugins whose values are fine.
  for (const auto& [plugin, values] : mapped.plugins)
    if (auto key = plugins::config::plugin_config::first_unreadable_structured(values)) {
      report.error = plugins::config::plugin_config::unreadable_structured_refusal(*key);
      return report;
    }
  // A set/unset marker for a secret inside a list setting stands for nothing
  // an import could keep (an import replaces): refused as `config set` refuses it.
  for (const auto& [plugin, values] : mapped.plugins) {
    // A plugin without an installed schema is still checked, with a null schema pointer.
    const auto schema = plugins::config::plugin_config::installed_config_schema(store.config_dir(), plugin);
    if (auto marked = plugins::config::plugin_config::marker_refusal(values, values, schema ? &*schema : nullptr)) {
      report.error = std::move(*marked);
      report.error_class = "secret_required";
      return report;
    }
  }
  // Placed after the refusals, so a dry run reports the same ones as a real import, and before the
  // first access to stored entries.
  if (dry_run) {
    for (const auto& [plugin, values] : mapped.plugins)
      report.imported.push_back({plugin, ImportAction::would_import, keys_of(values)});
    return report;
  }
  // The state of all plugins is read before any is written, so a store that cannot be read fails
  // with nothing changed. With `force` the same set tells "overwritten" from "imported".
  std::set<std::string> configured;
  for (const auto& [plugin, values] : mapped.plugins) {
    auto keys = store.read_keys(plugin);
    if (!keys) {
      report.error = keys.error().to_string();
      report.error_class = keys.error().class_name();
      return report;
    }
    if (*keys) configured.insert(plugin);
  }
  for (const auto& [plugin, values] : mapped.plugins) {
    const bool was_configured = configured.contains(plugin);
    if (was_configured && !force) {
      report.imported.push_back({plugin, ImportAction::already_configured, keys_of(values)});
      continue;
    }
    if (!force) {
      // Whether an entry is stored is decided again in the locked step that
      // writes: one another writer stored since the look above is kept.
      auto created = store.create(plugin, values);
      if (!created) {
        report.error = created.error().to_string();
        report.error_class = created.error().class_name();
        return report;
      }
      if (*created) {
        report.imported.push_back({plugin, ImportAction::already_configured, keys_of(values)});
        continue;
      }
      report.written.push_back(plugin);
      report.imported.push_back({plugin, ImportAction::imported, keys_of(values)});
      continue;
    }
    // A failure here ends the loop without undoing earlier writes; the plugins stored so far
    // remain listed in `written`.
    if (auto w = store.write(plugin, values); !w) {
      report.error = w.error().to_string();
      report.error_class = w.error().class_name();
      return report;
    }
    report.written.push_back(plugin);
    report.imported.push_back(
        {plugin, was_configured ? ImportAction::overwritten : ImportAction::imported, keys_of(values)});
  }
  return report;
}

namespace {

json::object report_object(const ImportReport& report) {
  json::array imported;
  for (const auto& e : report.imported) {
    json::array keys;
    for (const auto& k : e.keys) keys.emplace_back(k);
    imported.push_back(json::object{{"action", json_text(e.action)}, {"keys", std::move(keys)}, {"plugin", e.plugin}});
  }
  json::array unmapped;
  for (const auto& k : report.unmapped) unmapped.emplace_back(k);
  json::array warnings;
  for (const auto& w : report.warnings) warnings.push_back(json::object{{"plugin", w.plugin}, {"reason", w.reason()}});
  json::object doc{{"dry_run", report.dry_run},
                   {"imported", std::move(imported)},
                   {"status", "ok"},
                   {"unmapped", std::move(unmapped)},
                   {"warnings", std::move(warnings)}};
  // Serving processes read the configuration once, at their start.
  if (!report.written.empty()) doc[cli::kAppliesMember] = cli::kAppliesNextStart;
  // Lines that gave no value are named: nothing is lost unsaid.
  if (!report.skipped.empty()) {
    json::array skipped;
    for (const auto& l : report.skipped) {
      json::object o{{"line", l.line}, {"reason", l.reason}};
      if (!l.key.empty()) o["key"] = l.key;
      skipped.push_back(std::move(o));
    }
    doc["skipped_lines"] = std::move(skipped);
  }
  return doc;
}

// Chooses the form of the report: a failed one becomes an error object with class and message,
// without the lists of the ordinary form, whose status is fixed at "ok".
json::object target_object(const ImportReport& report) {
  if (report.error)
    return json::object{{"error", report.error_class}, {"message", *report.error}, {"status", "error"}};
  return report_object(report);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep = ", ") {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::expected<void, IoError> check(std::ostream& out, std::ostream& err) {
  // Output may still sit in a buffer, so the streams are flushed before their state is tested. A
  // stream need not set `errno` when it fails, hence `EIO` as the fallback.
  out.flush();
  err.flush();
  if (!out || !err) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return {};
}

}  // namespace

std::string report_json(const ImportReport& report, const std::optional<std::string>& profile) {
  json::object o = report_object(report);
  if (profile) o["profile"] = *profile;
  return common::canonical::to_canonical_json(o);
}

std::expected<bool, IoError> render_report(const ImportReport& report, const ImportTarget& target, bool as_json,
                                           std::ostream& out, std::ostream& err) {
  // The returned bool is true when the import failed. The unexpected branch is kept for writers
  // that broke, which callers treat as the end of the whole command.
  const bool failed = report.error.has_value();
  if (as_json) {
    out << common::canonical::to_canonical_json(target_object(report)) << '\n';
  } else if (failed) {
    // As plain text an error goes to `err`, but in JSON mode the error object goes to `out`, so a
    // reader of that stream gets a document either way.
    err << *report.error << '\n';
  } else {
    for (const auto& l : report.skipped)
      err << "WARNING: line " << l.line << " of the env file"
          << (l.key.empty() ? std::string() : " (" + common::escape_for_terminal(l.key) + ")")
          << " is not used: " << common::escape_for_terminal(l.reason) << ".\n";
    for (const auto& w : report.warnings) err << "WARNING: " << warning_text(w, target, "imported credential") << "\n";
    if (report.nothing_recognized) {
      out << "No recognized plugin credentials were found in the env file. Unmapped keys: "
          << (report.unmapped.empty() ? std::string("none") : joined(report.unmapped)) << ".\n";
    } else {
      for (const auto& e : report.imported)
        out << e.plugin << ": " << human_text(e.action) << " (keys: " << joined(e.keys)
            << "). Values are never displayed.\n";
      if (!report.unmapped.empty())
        out << "Unmapped keys (not plugin credentials — skipped): " << joined(report.unmapped) << ".\n";
      if (!report.written.empty()) out << cli::kVaultPickedUpAtNextStart << '\n';
    }
  }
  if (auto c = check(out, err); !c) return std::unexpected(c.error());
  return failed;
}

std::expected<std::pair<std::vector<std::string>, int>, IoError> import_into_profile(
    const plugins::config::plugin_config::PluginCredentialStore& store, std::string_view bytes, const ImportTarget& target,
    const DeclaredKeys& declared, bool force, bool dry_run, bool as_json, std::ostream& out, std::ostream& err) {
  // Status 2 means the file was refused before anything was tried, and 1 that the import itself
  // failed. The check is made here as well as in `run_import`, so the function also holds for
  // callers that pass bytes directly.
  if (!common::is_valid_utf8(bytes)) {
    err << "The env file is not valid UTF-8 text. Nothing was imported.\n";
    if (auto c = check(out, err); !c) return std::unexpected(c.error());
    return std::pair<std::vector<std::string>, int>{{}, 2};
  }
  Entries entries = parse_env(bytes);
  MappedCredentials mapped = map_credentials(entries, declared);
  ImportReport report = apply_import(store, mapped, target, force, dry_run);
  auto failed = render_report(report, target, as_json, out, err);
  if (!failed) return std::unexpected(failed.error());
  // `written` is returned even with status 1, since a failure part way through can leave some
  // plugins stored.
  return std::pair<std::vector<std::string>, int>{report.written, *failed ? 1 : 0};
}

// ---- the command -----------------------------------------------------------------------------------------

namespace {

// Refuses on standard error with status 2.
std::expected<ImportOutcome, IoError> refuse(std::ostream& out, std::ostream& err, const std::string& message) {
  // A refusal is an ordinary outcome with status 2 and no targets; the error branch is used only
  // when the message could not be written.
  err << message << '\n';
  if (auto c = check(out, err); !c) return std::unexpected(c.error());
  return ImportOutcome{{}, 2};
}

// Reads at most `cap + 1` bytes.
std::expected<std::string, IoError> read_capped(const fs::path& path, std::uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string bytes;
  // Reserving the full size up front means that `append` does not reallocate, which would leave
  // copies of the secrets in freed memory.
  bytes.reserve(static_cast<std::size_t>(cap) + 1);
  char buf[65536];
  while (bytes.size() <= cap) {
    // Stops one byte past the cap, which is how the caller tells a file that is too long from one
    // that just fits: with a cap of 100, at most 101 bytes are read.
    const std::size_t want = std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(cap) + 1 - bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before `close`, which may change `errno`.
      const int e = errno;
      ::close(fd);
      secrets::keychain::wipe(bytes);
      OPENSSL_cleanse(buf, sizeof buf);
      return std::unexpected(IoError::from_errno(e));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  return bytes;
}

}  // namespace

std::expected<ImportOutcome, IoError> run_import(const fs::path& config_dir, const std::vector<std::string>& profiles,
                                                const std::optional<fs::path>& from_file, bool force, bool dry_run,
                                                bool as_json, std::ostream& out, std::ostream& err) {
  const fs::path path = from_file ? *from_file : default_env_path();
  struct stat st {};
  // The type and size are checked before the file is opened, because opening a named pipe for
  // reading could block. `stat` follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0)
    return refuse(out, err, "Could not read env file " + path.string() + ": " + IoError::from_errno(errno).text() + ".");
  if (!S_ISREG(st.st_mode))
    return refuse(out, err, "Refused: env file " + path.string() +
                                " is not a regular file. Provide a plain dotenv file. Nothing was imported.");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxEnvFileBytes)
    return refuse(out, err, "Refused: env file " + path.string() + " is " + std::to_string(st.st_size) +
                                " bytes, over the " + std::to_string(kMaxEnvFileBytes) +
                                "-byte cap. Nothing was imported.");
  auto bytes = read_capped(path, kMaxEnvFileBytes);
  if (!bytes)
    return refuse(out, err, "Could not read env file " + path.string() + ": " + bytes.error().text() + ".");
  // Clears the file's bytes on every later return. It is declared after `bytes` and therefore
  // destroyed first, while the string still exists.
  struct Wipe {
    std::string& b;
    ~Wipe() { secrets::keychain::wipe(b); }
  } wipe_bytes{*bytes};
  // The file may have grown since `stat`, so the size is tested again on what was really read.
  if (bytes->size() > kMaxEnvFileBytes)
    return refuse(out, err, "Refused: env file " + path.string() + " exceeds the " + std::to_string(kMaxEnvFileBytes) +
                                "-byte cap. Nothing was imported.");

  // Declared keys and installed plugins depend on the configuration directory and not on a
  // profile, so they are gathered once for all targets.
  const DeclaredKeys declared = declared_keys(config_dir);
  const auto ids = plugins::config::plugin_config::store_view().list_plugin_ids(config_dir / "store");
  const std::set<std::string> installed(ids.begin(), ids.end());
  // Checked before the loop because the JSON branch for several profiles parses the bytes itself,
  // without going through `import_into_profile`.
  if (!common::is_valid_utf8(*bytes)) return refuse(out, err, "The env file is not valid UTF-8 text. Nothing was imported.");

  ImportOutcome outcome;
  const bool several = profiles.size() > 1;
  json::array targets;
  std::size_t failures = 0;
  for (const auto& profile_id : profiles) {
    const ImportTarget target = load_target(config_dir, profile_id, installed);
    const plugins::config::plugin_config::PluginCredentialStore store(config_dir, profile_id);
    if (several && !as_json) out << "=== profile " << profile_id << " ===\n";
    // Several profiles in JSON give one document printed after the loop. `import_into_profile`
    // would print one for each profile, so its steps are repeated here without the printing.
    if (several && as_json) {
      Entries entries = parse_env(*bytes);
      MappedCredentials mapped = map_credentials(entries, declared);
      ImportReport report = apply_import(store, mapped, target, force, dry_run);
      json::object o = target_object(report);
      o["profile"] = profile_id;
      targets.push_back(std::move(o));
      if (report.error) ++failures;
      outcome.targets.emplace_back(profile_id, report.written);
      continue;
    }
    auto r = import_into_profile(store, *bytes, target, declared, force, dry_run, as_json, out, err);
    // A broken writer ends the run at once: later profiles are not tried, and those already
    // imported stay so.
    if (!r) return std::unexpected(r.error());
    if (r->second != 0) ++failures;
    outcome.targets.emplace_back(profile_id, std::move(r->first));
  }
  if (several && as_json) {
    // With three profiles, no failures give "ok", one or two give "partial", and three give
    // "error".
    const char* status = failures == 0 ? "ok" : failures == profiles.size() ? "error" : "partial";
    out << common::canonical::to_canonical_json(
               json::object{{"dry_run", dry_run}, {"status", status}, {"targets", std::move(targets)}})
        << '\n';
    if (auto c = check(out, err); !c) return std::unexpected(c.error());
  }
  // One failed profile is enough for status 1, even if the others were imported; `targets` shows
  // what was written for each.
  outcome.exit_status = failures == 0 ? 0 : 1;
  return outcome;
}

}  // namespace quillmere::host::plugins::config::env_import
