/*
 * Keeps the list of remembered approvals in one JSON file and decides whether a stored entry
 * covers a given call. Both add functions go through remember, which locks, loads, updates or
 * appends one entry, then stores the whole list; removal takes the same lock in the same order. On
 * the deciding side, learned_policy_query turns a call's arguments into digests, and
 * match_learned_policy compares them with one entry. Storing and querying share the same
 * normalising and hashing, so a change to either step leaves digests already in the file unable to
 * match.
 */
#include "host/approval/learned_policies.hpp"

#include <sys/stat.h>

#include <chrono>

#include <boost/json.hpp>
#include <utf8proc.h>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/approval/given_for.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/store_files.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;

std::string_view policy_category_name(PolicyCategory c) {
  switch (c) {
    case PolicyCategory::tool: return "tool";
    case PolicyCategory::command: return "command";
    case PolicyCategory::args_envelope: return "args_envelope";
  }
  // Reached only for a value outside the enumerators, for instance one made by a cast.
  return "tool";
}

// Accepts looser spellings than category_word does: " Script " gives command here, while the
// stored form has to be exactly "command".
std::optional<PolicyCategory> parse_policy_category(std::string_view word) {
  const std::string w = common::ascii_lower(common::trim_unicode_ws(word));
  if (w == "tool") return PolicyCategory::tool;
  if (w == "command" || w == "script") return PolicyCategory::command;
  if (w == "args_envelope" || w == "args" || w == "envelope") return PolicyCategory::args_envelope;
  return std::nullopt;
}

fs::path learned_policies_path(const fs::path& config_dir) {
  return config_dir / "approval" / "learned_policies.json";
}

namespace {

constexpr std::string_view kFileName = "learned_policies.json";

// Exact words only, with no aliases or trimming. The callers dereference the result directly,
// relying on req_variant having been given the same three words, so a new category has to be added
// to both lists and to policy_category_name together.
std::optional<PolicyCategory> category_word(std::string_view w) {
  if (w == "tool") return PolicyCategory::tool;
  if (w == "command") return PolicyCategory::command;
  if (w == "args_envelope") return PolicyCategory::args_envelope;
  return std::nullopt;
}

// The "kind" value is read first because it decides which further key is required: "fingerprint"
// for a command, "args_digest" for an envelope, neither for a tool. A tool pattern keeps an empty
// digest even if the file carries one of those keys.
std::expected<PolicyPattern, RecordError> read_pattern(const Node& node) {
  auto f = Fields::open(node, {"kind", "plugin", "action", "fingerprint", "args_digest"},
                        common::record::UnknownKeys::Skip, "internally tagged enum PolicyPattern");
  if (!f) return std::unexpected(f.error());
  auto kind = f->req_variant("kind", {"tool", "command", "args_envelope"});
  if (!kind) return std::unexpected(kind.error());
  PolicyPattern p;
  p.kind = *category_word(*kind);
  auto plugin = f->req_string("plugin");
  if (!plugin) return std::unexpected(plugin.error());
  p.plugin = std::move(*plugin);
  auto action = f->req_string("action");
  if (!action) return std::unexpected(action.error());
  p.action = std::move(*action);
  if (p.kind != PolicyCategory::tool) {
    auto digest = f->req_string(p.kind == PolicyCategory::command ? "fingerprint" : "args_digest");
    if (!digest) return std::unexpected(digest.error());
    p.digest = std::move(*digest);
  }
  return p;
}

// An absent key and an explicit null both give an empty optional. Other values go to opt_string,
// whose error is passed on to the caller.
std::expected<std::optional<std::string>, RecordError> nullable_string(const Fields& f, std::string_view key) {
  const Node* v = f.get(key);
  if (!v || v->kind == Node::Kind::Null) return std::nullopt;
  return f.opt_string(key);
}

std::expected<LearnedPolicy, RecordError> read_policy(const Node& node) {
  auto f = Fields::open(node,
                        {"id", "identity_id", "profile_id", "category", "pattern", "label", "enabled", "created_at",
                         "source_nonce", "given_for"},
                        common::record::UnknownKeys::Skip, "struct LearnedPolicy");
  if (!f) return std::unexpected(f.error());
  // Required keys are all checked before a value is read, so a missing key is reported ahead of a
  // bad value: with a malformed "id" and no "label", the error names "label". The direct
  // dereference of get("pattern") further down also depends on this check.
  for (std::string_view key : {"id", "identity_id", "category", "pattern", "label", "enabled", "created_at"})
    if (!f->has(key)) return std::unexpected(f->missing(key));
  LearnedPolicy p;
  auto id = f->req_string("id");
  if (!id) return std::unexpected(id.error());
  p.id = std::move(*id);
  auto identity = f->req_string("identity_id");
  if (!identity) return std::unexpected(identity.error());
  p.identity_id = std::move(*identity);
  auto profile = nullable_string(*f, "profile_id");
  if (!profile) return std::unexpected(profile.error());
  p.profile_id = std::move(*profile);
  auto category = f->req_variant("category", {"tool", "command", "args_envelope"});
  if (!category) return std::unexpected(category.error());
  p.category = *category_word(*category);
  auto pattern = read_pattern(*f->get("pattern"));
  if (!pattern) return std::unexpected(pattern.error());
  p.pattern = std::move(*pattern);
  auto label = f->req_string("label");
  if (!label) return std::unexpected(label.error());
  p.label = std::move(*label);
  auto enabled = f->req_bool("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  p.enabled = *enabled;
  auto created = f->req_int("created_at", INT64_MIN, INT64_MAX, "i64");
  if (!created) return std::unexpected(created.error());
  p.created_at = *created;
  auto nonce = nullable_string(*f, "source_nonce");
  if (!nonce) return std::unexpected(nonce.error());
  p.source_nonce = std::move(*nonce);
  // An absent key leaves given_for empty. Unlike profile_id and source_nonce, a null here isn't
  // treated as absent but is handed to read_subject.
  if (const Node* given = f->get("given_for")) {
    auto subject = read_subject(*given);
    if (!subject) return std::unexpected(subject.error());
    p.given_for = *subject;
  }
  return p;
}

// One unreadable entry fails the whole file instead of being skipped. Skipping it would let the
// next store write back a shorter list and lose that entry for good. A file without a "policies"
// list reads as empty.
std::expected<std::vector<LearnedPolicy>, RecordError> parse_file(std::string_view text) {
  auto root = common::record::parse_json(text);
  if (!root) return std::unexpected(root.error());
  auto f = Fields::open(*root, {"policies"}, common::record::UnknownKeys::Skip, "struct LearnedPoliciesFile");
  if (!f) return std::unexpected(f.error());
  auto list = f->opt_array("policies");
  if (!list) return std::unexpected(list.error());
  std::vector<LearnedPolicy> out;
  if (!*list) return out;
  for (const auto& item : (*list)->items) {
    auto p = read_policy(item);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Mirror of read_policy, so a key added to one belongs in the other. Empty optionals are left out
// instead of written as null, which nullable_string reads back the same way. Keys the reader skips
// aren't kept, so the next store drops them.
json::object policy_object(const LearnedPolicy& p) {
  json::object o;
  o["id"] = p.id;
  o["identity_id"] = p.identity_id;
  if (p.profile_id) o["profile_id"] = *p.profile_id;
  o["category"] = policy_category_name(p.category);
  json::object pat;
  pat["kind"] = policy_category_name(p.pattern.kind);
  pat["plugin"] = p.pattern.plugin;
  pat["action"] = p.pattern.action;
  // The single digest field goes out under a key that depends on the kind, matching the choice
  // made in read_pattern; a tool pattern writes neither key.
  if (p.pattern.kind == PolicyCategory::command) pat["fingerprint"] = p.pattern.digest;
  if (p.pattern.kind == PolicyCategory::args_envelope) pat["args_digest"] = p.pattern.digest;
  o["pattern"] = std::move(pat);
  o["label"] = p.label;
  o["enabled"] = p.enabled;
  o["created_at"] = p.created_at;
  if (p.source_nonce) o["source_nonce"] = *p.source_nonce;
  if (p.given_for) o["given_for"] = subject_json(*p.given_for);
  return o;
}

// Nanoseconds since the Unix epoch, with a clock set before 1970 clamped to 0 so that the ids
// built from it never contain a minus sign.
std::int64_t now_nanos() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n < 0 ? 0 : static_cast<std::int64_t>(n);
}

// Two absent profiles are equal, but an absent one doesn't equal a named one. Remembering an
// action for no profile and again for "work" therefore makes two entries. This is stricter than
// match_learned_policy, where an entry without a profile covers every profile.
bool same_profile(const std::optional<std::string>& a, std::optional<std::string_view> b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

std::optional<std::string> opt(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// Finds or creates the policy under the file lock and stores the list.
template <typename Match, typename Update, typename Create>
std::expected<LearnedPolicy, IoError> remember(const fs::path& config_dir, Match match, Update update,
                                               Create create) {
  // The lock has to come before the load and last until the store is done. If the list were read
  // first, another process could change the file in between and this store would overwrite that
  // change.
  auto lock = store_files::lock_store(config_dir, ".learned_policies.lock");
  if (!lock) return std::unexpected(lock.error());
  auto list = load_learned_policies(config_dir);
  if (!list) return std::unexpected(list.error());
  LearnedPolicy* found = nullptr;
  for (auto& p : *list)
    if (match(p)) {
      found = &p;
      break;
    }
  if (found) {
    update(*found);
  } else {
    list->push_back(create());
    // Taken only after push_back, which may move the elements and leave an earlier pointer
    // dangling.
    found = &list->back();
  }
  // Remembered (again) for the tool as it is installed now.
  const auto installed = installed_subjects(config_dir);
  // An action that isn't in the installed map clears given_for, so an updated entry doesn't keep
  // the subject from an earlier time it was remembered.
  if (auto it = installed.find(action_key(found->pattern.plugin, found->pattern.action)); it != installed.end())
    found->given_for = it->second;
  else
    found->given_for.reset();
  // A copy, because found points into the local list, which is gone on return. The caller receives
  // it only if the store succeeds.
  LearnedPolicy copy = *found;
  if (auto s = store_learned_policies(config_dir, *list); !s) return std::unexpected(s.error());
  return copy;
}

}  // namespace

// A missing file counts as an empty list so that the first remember has something to append to;
// any other read failure is an error and is never taken for "no policies". No lock is taken here,
// which lets remember and remove_learned_policies_if call this while holding theirs.
std::expected<std::vector<LearnedPolicy>, IoError> load_learned_policies(const fs::path& config_dir) {
  auto text = common::read_utf8_file(learned_policies_path(config_dir));
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return std::vector<LearnedPolicy>{};
    return std::unexpected(text.error());
  }
  auto parsed = parse_file(*text);
  if (!parsed)
    return std::unexpected(IoError::custom(std::errc::invalid_argument,
                                           std::string(kFileName) + ": " + parsed.error().text()));
  return std::move(*parsed);
}

// Writes the given list as the complete new content, so entries left out of it are gone. It takes
// no lock itself: a caller that changes a loaded list should hold the store lock from before the
// load, as remember does.
std::expected<void, IoError> store_learned_policies(const fs::path& config_dir,
                                                    const std::vector<LearnedPolicy>& policies) {
  json::array arr;
  for (const auto& p : policies) arr.push_back(policy_object(p));
  json::object root;
  root["policies"] = std::move(arr);
  return store_files::write_store_file(config_dir, kFileName, common::to_pretty_json(root));
}

std::string learned_policy_json(const LearnedPolicy& policy) { return common::to_pretty_json(policy_object(policy)); }

// An entry is the same one when identity, profile, plugin and action agree and it is a tool
// pattern; the label plays no part. Remembering it again switches it back on and replaces the
// label, while id and created_at stay as they were.
std::expected<LearnedPolicy, IoError> add_learned_policy(const fs::path& config_dir, std::string_view identity_id,
                                                         std::optional<std::string_view> profile_id,
                                                         std::string_view plugin, std::string_view action,
                                                         std::string_view label,
                                                         std::optional<std::string_view> source_nonce) {
  return remember(
      config_dir,
      [&](const LearnedPolicy& p) {
        return p.identity_id == identity_id && same_profile(p.profile_id, profile_id) &&
               p.pattern.kind == PolicyCategory::tool && p.pattern.plugin == plugin && p.pattern.action == action;
      },
      [&](LearnedPolicy& p) {
        p.enabled = true;
        p.label = std::string(label);
        // A call without a nonce leaves the stored one in place instead of clearing it.
        if (source_nonce) p.source_nonce = std::string(*source_nonce);
      },
      [&] {
        const std::int64_t nanos = now_nanos();
        LearnedPolicy p;
        p.id = "lp-" + std::to_string(nanos);
        p.identity_id = std::string(identity_id);
        p.profile_id = opt(profile_id);
        p.category = PolicyCategory::tool;
        p.pattern = {PolicyCategory::tool, std::string(plugin), std::string(action), {}};
        p.label = std::string(label);
        p.enabled = true;
        // One clock reading serves both fields: 1700000000123456789 ns gives the id
        // "lp-1700000000123456789" and a created_at of 1700000000 seconds.
        p.created_at = nanos / 1'000'000'000;
        p.source_nonce = opt(source_nonce);
        return p;
      });
}

// Works like add_learned_policy, except that the command's fingerprint is part of what makes an
// entry the same. Two different commands of one action get separate entries, while "Git  Status"
// and "git status" share one, because they normalise to the same text. Only the fingerprint is
// stored in the pattern, not the command itself.
std::expected<LearnedPolicy, IoError> add_command_policy(const fs::path& config_dir, std::string_view identity_id,
                                                         std::optional<std::string_view> profile_id,
                                                         std::string_view plugin, std::string_view action,
                                                         std::string_view command, std::string_view label,
                                                         std::optional<std::string_view> source_nonce) {
  const std::string fingerprint = command_fingerprint(command);
  return remember(
      config_dir,
      [&](const LearnedPolicy& p) {
        return p.identity_id == identity_id && same_profile(p.profile_id, profile_id) &&
               p.pattern.kind == PolicyCategory::command && p.pattern.plugin == plugin &&
               p.pattern.action == action && p.pattern.digest == fingerprint;
      },
      [&](LearnedPolicy& p) {
        p.enabled = true;
        p.label = std::string(label);
      },
      [&] {
        const std::int64_t nanos = now_nanos();
        LearnedPolicy p;
        p.id = "lp-" + std::to_string(nanos);
        p.identity_id = std::string(identity_id);
        p.profile_id = opt(profile_id);
        p.category = PolicyCategory::command;
        p.pattern = {PolicyCategory::command, std::string(plugin), std::string(action), fingerprint};
        p.label = std::string(label);
        p.enabled = true;
        p.created_at = nanos / 1'000'000'000;
        p.source_nonce = opt(source_nonce);
        return p;
      });
}

std::expected<bool, IoError> remove_learned_policy(const fs::path& config_dir, std::string_view policy_id) {
  auto removed = remove_learned_policies_if(config_dir, [&](const LearnedPolicy& p) { return p.id == policy_id; });
  if (!removed) return std::unexpected(removed.error());
  return *removed > 0;
}

// The choice is made on the list as loaded under the lock, so pick sees the current entries and
// runs while the lock is held. When nothing matches, the early return leaves the file untouched.
std::expected<std::size_t, IoError> remove_learned_policies_if(
    const fs::path& config_dir, const std::function<bool(const LearnedPolicy&)>& pick) {
  auto lock = store_files::lock_store(config_dir, ".learned_policies.lock");
  if (!lock) return std::unexpected(lock.error());
  auto list = load_learned_policies(config_dir);
  if (!list) return std::unexpected(list.error());
  const auto removed = std::erase_if(*list, pick);
  if (removed == 0) return 0;
  if (auto s = store_learned_policies(config_dir, *list); !s) return std::unexpected(s.error());
  return removed;
}

// An absent filter accepts everything, and disabled entries are included. The test reads category,
// whereas match_learned_policy goes by pattern.kind, so code that creates an entry has to set both
// to the same value.
std::vector<LearnedPolicy> filter_learned_policies(const std::vector<LearnedPolicy>& policies,
                                                   std::optional<std::string_view> identity_id,
                                                   std::optional<PolicyCategory> category) {
  std::vector<LearnedPolicy> out;
  for (const auto& p : policies)
    if ((!identity_id || p.identity_id == *identity_id) && (!category || p.category == *category)) out.push_back(p);
  return out;
}

std::optional<std::string> command_text(const json::value& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto& o = arguments.get_object();
  for (std::string_view name : {"command", "cmd", "script", "shell", "powershell", "bash", "line", "code"}) {
    auto it = o.find(name);
    // A name holding something other than a string, or only white space, doesn't end the search:
    // {"cmd": "  ", "script": " ls "} gives "ls".
    if (it == o.end() || !it->value().is_string()) continue;
    const std::string_view trimmed = common::trim_unicode_ws(it->value().get_string());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Collects characters into word and moves it to out at each white-space character. For " Git \t
// STATUS " the first flush finds no word and does nothing, the next adds "Git", the repeated white
// space adds nothing, and the last adds " STATUS", giving "git status" once lower-cased.
std::string normalize_command(std::string_view command) {
  std::string out, word;
  std::size_t i = 0;
  const auto flush = [&] {
    if (word.empty()) return;
    // The separator goes in front of every word but the first, so leading and trailing white space
    // leaves nothing behind.
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (i < command.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(command.data() + i),
                                    static_cast<utf8proc_ssize_t>(command.size() - i), &cp);
    // utf8proc_iterate returns a negative number for invalid UTF-8. Such a byte is kept as part of
    // the word and stepped over singly, so the loop always advances and differing invalid bytes
    // still give differing text.
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n > 0 && common::is_unicode_ws(static_cast<char32_t>(cp))) {
      flush();
    } else {
      word.append(command.substr(i, len));
    }
    i += len;
  }
  // The last word has no white space after it when the command ends right there, so it still needs
  // flushing.
  flush();
  return common::ascii_lower(out);
}

std::string command_fingerprint(std::string_view command) {
  return common::canonical::sha256_hex(normalize_command(command));
}

// Sorting makes key order irrelevant: {"b":1,"a":2} and {"a":2,"b":1} share a digest, while a
// changed value gives a different one.
std::string args_envelope_digest(const json::value& arguments) {
  return common::canonical::sha256_hex(common::to_sorted_compact_json(arguments));
}

LearnedPolicyQuery learned_policy_query(std::string_view identity_id, std::optional<std::string_view> profile_id,
                                        std::string_view plugin, std::string_view action,
                                        const json::value& arguments) {
  LearnedPolicyQuery q;
  q.identity_id = std::string(identity_id);
  q.profile_id = opt(profile_id);
  q.plugin = std::string(plugin);
  q.action = std::string(action);
  // Left empty when the arguments hold no command text, in which case no command pattern can
  // match. The args digest, by contrast, is computed for any arguments.
  if (auto cmd = command_text(arguments)) q.command_fingerprint = command_fingerprint(*cmd);
  q.args_digest = args_envelope_digest(arguments);
  return q;
}

// Tests one entry against one call; every condition has to hold, and a disabled entry never
// matches. Identity, plugin and action are compared exactly, with no case folding.
bool match_learned_policy(const LearnedPolicy& p, const LearnedPolicyQuery& q) {
  if (!p.enabled || p.identity_id != q.identity_id) return false;
  // An entry without a profile applies to every profile. One for "work" needs a query that names
  // "work", and a query with no profile doesn't match it.
  if (p.profile_id && (!q.profile_id || *q.profile_id != *p.profile_id)) return false;
  if (p.pattern.plugin != q.plugin || p.pattern.action != q.action) return false;
  switch (p.pattern.kind) {
    case PolicyCategory::tool: return true;
    // The presence test comes first, so a call without a command is a plain mismatch and the empty
    // optional isn't dereferenced.
    case PolicyCategory::command: return q.command_fingerprint && *q.command_fingerprint == p.pattern.digest;
    case PolicyCategory::args_envelope: return q.args_digest == p.pattern.digest;
  }
  return false;
}

}  // namespace quillmere::host::approval
