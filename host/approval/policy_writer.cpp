/*
 * Plans and commits edits to the approval policy file: the posture (set, off, unconfigure), the
 * desktop toggle and the per-action rows. Posture and row edits run in two phases. A plan reads
 * the file without the lock and keeps its digest, the class of the change and whether there is
 * anything to do; the commit takes the lock, compares the digest with the file as it is now, and
 * only then edits. Edits go through a `Document`, so text outside the edited keys and sections is
 * carried over, and the result is read back after it is placed. A posture commit also moves the
 * configured marker, in an order that depends on the direction of the change.
 */
#include "host/approval/policy_writer.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/toml_edit.hpp"
#include "host/atomic_file.hpp"
#include "host/change_watch.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::approval::policy_writer {

namespace fs = std::filesystem;
using common::IoError;
using common::record::Node;
using toml_edit::Document;
using toml_edit::Statement;

// 0 to 2 are the level's own number, 3 is off and 4 is unconfigure. `Posture` numbers the last two
// the other way round (3 unconfigured, 4 explicit_off), so the two codes must not be compared or
// cast into each other.
int PostureIntent::code() const {
  switch (kind) {
    case Kind::set: return static_cast<int>(level);
    case Kind::off: return 3;
    case Kind::unconfigure: return 4;
  }
  return 4;
}

std::string PolicyWriteError::text() const {
  switch (kind) {
    case Kind::Conflict:
      return "the approval policy at " + path.string() +
             " changed since it was read for this command (a concurrent write, or the file was edited underneath "
             "us) — refusing to overwrite it. Re-run the command to plan against the current file.";
    case Kind::Io: return "could not write the approval policy at " + path.string() + ": " + io.text();
    case Kind::VerifyFailed: return "post-write verification of the approval policy at " + path.string() + " failed";
    case Kind::Sentinel:
      return "the approval policy was written, but the keychain sentinel could not be updated: " + sentinel.text();
    // For this kind `path` is the lock file, not the policy file as in the other kinds;
    // `lock_policy` fills it that way so that the operator is told which file to remove.
    case Kind::LockUnusable: return "could not write the approval policy: " + lock_unusable_detail(path, io);
  }
  return {};
}

// The lock's name is fixed and depends only on the directory. A bare `approval.toml` has an empty
// parent path, which becomes `.`, giving `./.approval.toml.lock`.
fs::path lock_path(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / ".approval.toml.lock";
}

std::string lock_unusable_detail(const fs::path& lock, const IoError& why) {
  return "its lock " + lock.string() + " cannot be used (" + why.text() +
         "). Nothing was written. The lock must be a regular file of its own, not a link, a directory or a FIFO: "
         "remove it, then run the command again; it is made afresh";
}

std::string_view PolicyWriteError::class_name() const {
  switch (kind) {
    case Kind::Conflict: return "concurrent_modification";
    case Kind::Io: return "policy_write_io";
    case Kind::VerifyFailed: return "policy_verify_failed";
    case Kind::Sentinel: return "sentinel_not_recorded";
    // A lock failure shares its word with a plain write failure; only `text()` tells them apart.
    case Kind::LockUnusable: return "policy_write_io";
  }
  return "policy_write_io";
}

namespace {

PolicyWriteError io_error(const fs::path& path, IoError e) {
  PolicyWriteError w;
  w.kind = PolicyWriteError::Kind::Io;
  w.path = path;
  w.io = std::move(e);
  return w;
}
PolicyWriteError simple(PolicyWriteError::Kind kind, const fs::path& path) {
  PolicyWriteError w;
  w.kind = kind;
  w.path = path;
  return w;
}
PolicyWriteError sentinel_error(const fs::path& path, SentinelError e) {
  PolicyWriteError w;
  w.kind = PolicyWriteError::Kind::Sentinel;
  w.path = path;
  w.sentinel = std::move(e);
  return w;
}

Digest sha256(std::string_view bytes) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The lock beside the policy file. On a fresh installation the
// configuration directory is created here (0700), as every other writer of
// the directory does.
std::expected<file_lock::FileLock, PolicyWriteError> lock_policy(const fs::path& path) {
  const fs::path lock_file = lock_path(path);
  std::error_code ec;
  common::create_private_dirs(lock_file.parent_path(), ec);
  if (ec) return std::unexpected(io_error(path, IoError::from_code(ec)));
  auto lock = file_lock::FileLock::acquire(lock_file);
  if (!lock) {
    PolicyWriteError w = io_error(lock_file, std::move(lock.error()));
    w.kind = PolicyWriteError::Kind::LockUnusable;
    return std::unexpected(std::move(w));
  }
  return std::move(*lock);
}

// An absent file, a read failure and text that is not UTF-8 all give nothing, so a caller that
// must tell them apart has to read the file itself.
std::optional<std::string> read_text(const fs::path& path) {
  auto t = common::read_utf8_file(path);
  if (!t) return std::nullopt;
  return std::move(*t);
}

bool is_header(const Statement& s) {
  return s.kind == Statement::Kind::table || s.kind == Statement::Kind::array_table;
}

// Compares whole path elements, not characters: `{"actions"}` is a prefix of `{"actions", "p:a"}`
// but not of `{"actions2"}`. A path is a prefix of itself.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (path[k] != prefix[k]) return false;
  return true;
}

// Byte ranges to remove: every statement and section that defines something
// under `prefix` (top-level lines, lines inside other sections, whole
// sections whose header lies under it).
std::vector<std::pair<std::size_t, std::size_t>> ranges_under(const Document& doc,
                                                              const std::vector<std::string>& prefix) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const auto& st = doc.statements();
  for (std::size_t k = 0; k < st.size(); ++k) {
    const auto& s = st[k];
    if (is_header(s) && starts_with(s.path, prefix)) {
      std::size_t begin = s.begin;
      // Take one blank line above the header with it.
      if (k > 0 && st[k - 1].kind == Statement::Kind::blank) begin = st[k - 1].begin;
      ranges.emplace_back(begin, doc.section_body_end(k));
    } else if (s.kind == Statement::Kind::key_value && starts_with(s.path, prefix)) {
      ranges.emplace_back(s.begin, s.end);
    }
  }
  // Sections swallow the lines inside them; merge overlaps (ranges are in order).
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  // For example, a section at 10 to 50 holding a matching line at 20 to 30 becomes the one range
  // 10 to 50. `without_ranges` needs this: it subtracts unsigned offsets, and a range that began
  // before the previous one ended would wrap around. Ranges that only touch stay separate, which
  // does no harm there.
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Copies the text between the ranges, which must be sorted and must not overlap: `abcdef` without
// 1 to 3 gives `adef`. With no ranges the whole text comes back.
std::string without_ranges(const std::string& text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::string out;
  std::size_t at = 0;
  for (const auto& [b, e] : ranges) {
    out.append(text, at, b - at);
    at = e;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Standard tables for the entries of `actions`, in order, without `skip`.
std::string actions_as_tables(const Node& actions, const std::optional<std::string>& skip) {
  // Entries that are not tables are gathered apart and put first under one `[actions]` header. In
  // TOML a key line belongs to the header above it, so written after a row's table such an entry
  // would become a key of that row.
  std::string plain, tables;
  for (const auto& [key, value] : actions.members) {
    if (skip && key == *skip) continue;
    if (value.kind == Node::Kind::Table) {
      if (!tables.empty()) tables += "\n";
      tables += "[actions." + toml_edit::quoted_key(key) + "]\n";
      for (const auto& [name, v] : value.members)
        tables += toml_edit::key_text(name) + " = " + toml_edit::value_text(v) + "\n";
    } else {
      plain += toml_edit::quoted_key(key) + " = " + toml_edit::value_text(value) + "\n";
    }
  }
  std::string out;
  if (!plain.empty()) out = "[actions]\n" + plain;
  if (!out.empty() && !tables.empty()) out += "\n";
  return out + tables;
}

// Rewrites every definition of `actions` as standard tables, keeping every
// entry but `skip`, and appends `extra` (a table text) after them.
bool rewrite_actions(Document& doc, const std::optional<std::string>& skip, const std::string& extra) {
  // The new block is built from the parsed tree before any text is cut, since the tree is the one
  // place where inline, dotted and header forms look alike. `doc` is replaced only after the new
  // text parses, so on false it is as it was.
  const Node* actions = doc.root().find("actions");
  std::string block = actions && actions->kind == Node::Kind::Table ? actions_as_tables(*actions, skip) : "";
  if (!extra.empty()) block += (block.empty() ? "" : "\n") + extra;
  const auto ranges = ranges_under(doc, {"actions"});
  // The block goes where the first actions section was, else at the end.
  std::optional<std::size_t> at;
  for (const auto& s : doc.statements())
    if (is_header(s) && !s.path.empty() && s.path[0] == "actions") {
      at = s.begin;
      break;
    }
  std::string text = doc.text();
  if (at) {
    // Where the header's range starts, counted in the text without the ranges.
    std::size_t mapped = 0, cursor = 0;
    // Turns `at`, an offset in the old text, into one in the text with the ranges cut out, by
    // adding up the kept stretches before it. With ranges 40 to 60 and 100 to 160 and `at` 100,
    // the kept bytes are 40 and then 100 - 60 = 40, so `mapped` is 80. When the header's range
    // starts at the blank line above it, `mapped` is the place of that blank line.
    for (const auto& [b, e] : ranges) {
      if (b > *at) break;
      mapped += b - cursor;
      cursor = e;
      if (e > *at) break;
    }
    std::string rest = without_ranges(text, ranges);
    mapped = std::min(mapped, rest.size());
    std::string insert = block;
    // A comment line right above stays attached to the block; otherwise keep
    // one blank line before it, and one after it before what follows.
    const std::size_t line_start = mapped == 0 ? 0 : rest.rfind('\n', mapped - 2) + 1;
    // Example: `rest` begins with `a = 1` and `# up`, each with its newline, and `mapped` is 11.
    // The search from 9 finds the newline at 5, so the line above starts at 6, where the `#` is,
    // and no blank line is put between comment and block.
    const bool after_comment = mapped > 0 && rest[line_start] == '#';
    if (mapped > 0 && rest[mapped - 1] != '\n') insert = "\n" + insert;
    if (mapped > 1 && rest[mapped - 2] != '\n' && !after_comment) insert = "\n" + insert;
    if (mapped < rest.size() && rest[mapped] != '\n') insert += "\n";
    rest.insert(mapped, insert);
    auto d = Document::parse(std::move(rest));
    if (!d) return false;
    doc = std::move(*d);
    return true;
  }
  // Without an `actions` header there is no old place to return to, as when the rows were in one
  // inline table, so the block goes at the end after one blank line. An empty block adds nothing.
  std::string rest = without_ranges(text, ranges);
  if (!block.empty()) {
    if (!rest.empty() && rest.back() != '\n') rest += "\n";
    if (!rest.empty()) rest += "\n";
    rest += block;
  }
  auto d = Document::parse(std::move(rest));
  if (!d) return false;
  doc = std::move(*d);
  return true;
}

std::size_t entry_count(const Document& doc) {
  const Node* actions = doc.root().find("actions");
  return actions && actions->kind == Node::Kind::Table ? actions->members.size() : 0;
}

// Whether `actions` is defined only through table headers (no top-level
// `actions = …` or dotted `actions.… = …` line).
bool actions_by_headers_only(const Document& doc) {
  const std::size_t header = doc.first_header();
  // Only the statements before the first header are keys of the root table; a later key belongs to
  // a section.
  for (std::size_t k = 0; k < header; ++k) {
    const auto& s = doc.statements()[k];
    if (s.kind == Statement::Kind::key_value && s.path[0] == "actions") return false;
  }
  return true;
}

// Sets the row `key` (a standard table in place, a new table after the other
// action tables, or a rewrite of `actions` in standard form).
bool set_row(Document& doc, const std::string& key, const std::string& table) {
  const Node* actions = doc.root().find("actions");
  if (!actions) {
    std::string text = doc.text();
    const std::string_view eol = doc.line_ending();
    if (!text.empty() && text.back() != '\n') text += eol;
    if (!text.empty()) text += eol;
    auto d = Document::parse(text + toml_edit::with_line_ending(table, eol));
    if (!d) return false;
    doc = std::move(*d);
    return true;
  }
  if (actions->kind != Node::Kind::Table || !actions_by_headers_only(doc)) return rewrite_actions(doc, key, table);
  const std::vector<std::string> entry{"actions", key};
  const auto& st = doc.statements();
  // `own_header` is the plain table header of exactly this row; `elsewhere` says that some part of
  // the row is defined outside that table. A subtable such as `[actions."p:a".x]` sets it, and so
  // does a line `"p:a" = {…}` under `[actions]`. Replacing only the own table would then leave the
  // other part behind to clash with the new row.
  std::optional<std::size_t> own_header;
  bool elsewhere = false;
  std::optional<std::size_t> current_section;
  for (std::size_t k = 0; k < st.size(); ++k) {
    const auto& s = st[k];
    if (is_header(s)) {
      current_section = k;
      if (s.path == entry && s.kind == Statement::Kind::table && !own_header) {
        own_header = k;
      } else if (starts_with(s.path, entry)) {
        elsewhere = true;
      }
    } else if (s.kind == Statement::Kind::key_value && starts_with(s.path, entry)) {
      if (!current_section || st[*current_section].path != entry) elsewhere = true;
    }
  }
  if (own_header && !elsewhere)
    return doc.splice(st[*own_header].begin, doc.section_body_end(*own_header), table);
  // A new row goes right after the last `actions` section, which keeps the rows together and
  // leaves the sections after them where they were. The leading newline gives one blank line, and
  // a second one is added first when the text before it does not end its line.
  if (!own_header && !elsewhere && !actions->find(key)) {
    std::optional<std::size_t> last;
    for (std::size_t k = 0; k < st.size(); ++k)
      if (is_header(st[k]) && !st[k].path.empty() && st[k].path[0] == "actions") last = k;
    if (last) {
      const std::size_t at = doc.section_body_end(*last);
      const bool nl = at > 0 && doc.text()[at - 1] != '\n';
      return doc.splice(at, at, std::string(nl ? "\n" : "") + "\n" + table);
    }
  }
  return rewrite_actions(doc, key, table);
}

// Clears the row `key`; removes `actions` when it ends up empty.
bool clear_row(Document& doc, const std::string& key) {
  const Node* actions = doc.root().find("actions");
  // No such row is already the wanted result, so the document is left untouched and this counts as
  // success.
  if (!actions || actions->kind != Node::Kind::Table || !actions->find(key)) return true;
  bool ok;
  // The inner test looks for a root line `actions = …`, where all rows share one statement and a
  // single row cannot be cut out by its byte range; that form is rewritten without the row. Dotted
  // lines, lines under `[actions]` and tables of their own each have a range and are simply
  // removed.
  if (!actions_by_headers_only(doc) && doc.root().find("actions") &&
      [&] {
        for (std::size_t k = 0; k < doc.first_header(); ++k) {
          const auto& s = doc.statements()[k];
          if (s.kind == Statement::Kind::key_value && s.path.size() == 1 && s.path[0] == "actions") return true;
        }
        return false;
      }()) {
    ok = rewrite_actions(doc, key, "");
  } else {
    const auto ranges = ranges_under(doc, {"actions", key});
    auto d = Document::parse(without_ranges(doc.text(), ranges));
    ok = d.has_value();
    if (d) doc = std::move(*d);
  }
  if (!ok) return false;
  if (entry_count(doc) == 0 && doc.root().find("actions")) {
    auto d = Document::parse(without_ranges(doc.text(), ranges_under(doc, {"actions"})));
    if (!d) return false;
    doc = std::move(*d);
    return doc.set_root("schema_version", "1");
  }
  return true;
}

// With `write` false nothing is written, but the file must still hold exactly `text`, so a no-op
// passes the same test as a real write. The comparison is byte for byte, and a failure does not
// undo the write.
std::expected<void, PolicyWriteError> write_and_verify(const fs::path& path, const std::string& text, bool write) {
  if (write)
    if (auto w = atomic_file::write_atomic(path, text); !w) return std::unexpected(io_error(path, w.error()));
  auto back = common::read_whole_file(path);
  if (!back || *back != text) return std::unexpected(simple(PolicyWriteError::Kind::VerifyFailed, path));
  return {};
}

// Call it with the lock held, so that no other holder of the lock can write between the check and
// the edit. The optionals are compared whole: a file that appeared since a plan made without one,
// or that has vanished since, is a conflict just as changed bytes are.
std::expected<void, PolicyWriteError> check_digest(const fs::path& path, const std::optional<Digest>& planned) {
  auto now = policy_digest(path);
  if (!now) return std::unexpected(io_error(path, now.error()));
  if (*now != planned) return std::unexpected(simple(PolicyWriteError::Kind::Conflict, path));
  return {};
}

}  // namespace

// An absent file is a success holding nothing, while other read failures are errors. An empty file
// does have a digest, so it is never taken for an absent one.
std::expected<std::optional<Digest>, IoError> policy_digest(const fs::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes) {
    if (bytes.error().code == std::errc::no_such_file_or_directory) return std::optional<Digest>{};
    return std::unexpected(bytes.error());
  }
  return std::optional<Digest>(sha256(*bytes));
}

// Nothing as the result means that the file is to be removed, which happens only for unconfigure.
// Action rows and the desktop toggle are not touched by either of the other intents, so switching
// off and on again keeps them.
std::optional<std::string> render_posture(const std::optional<std::string>& existing, PostureIntent intent,
                                          std::optional<ProviderKind> provider) {
  if (intent.kind == PostureIntent::Kind::unconfigure) return std::nullopt;
  std::optional<Document> doc;
  if (existing) doc = Document::parse(*existing);
  // Missing text, or text that does not parse, starts from an empty document; the result then
  // holds only the keys set below.
  if (!doc) doc = Document::parse("");
  const Node* actions = doc->root().find("actions");
  const bool rows = actions && actions->kind == Node::Kind::Table && !actions->members.empty();
  doc->set_root("schema_version", rows ? "2" : "1");
  if (intent.kind == PostureIntent::Kind::set) {
    // `state` and `mode` exclude each other: each branch removes the key of the other, so a file
    // never says both off and a level.
    doc->remove_root("state");
    doc->set_root("mode", toml_edit::quoted_key(level_name(intent.level)));
    if (provider) {
      doc->set_root("provider", toml_edit::quoted_key(provider_name(*provider)));
    } else {
      doc->remove_root("provider");
    }
  } else {
    doc->set_root("state", "\"off\"");
    doc->remove_root("mode");
    doc->remove_root("provider");
  }
  return doc->text();
}

// Reads the row as written, with a verifier that accepts every rule, so `unverified` plays no part
// here. A missing or unreadable file, bad TOML and an absent row all give nothing, while a bad row
// comes back as a rule marked malformed.
std::optional<ActionRule> read_action_rule(const fs::path& path, std::string_view key) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto root = common::record::parse_toml(*text);
  if (!root) return std::nullopt;
  auto rules = parse_action_rules(root->find("actions"), accept_every_rule());
  auto it = rules.find(std::string(key));
  if (it == rules.end()) return std::nullopt;
  return it->second;
}

std::expected<PostureEditPlan, IoError> plan_posture_edit(const fs::path& path, PostureIntent intent,
                                                          std::optional<ProviderKind> provider,
                                                          Posture current_posture,
                                                          std::optional<ProviderKind> current_provider) {
  // The digest is taken before the text is read. If the file changes between the two reads, the
  // plan holds the older digest and the commit ends in a conflict; the other order could pair a
  // stale `no_op` with a fresh digest.
  auto digest = policy_digest(path);
  if (!digest) return std::unexpected(digest.error());
  PostureEditPlan plan;
  plan.path = path;
  plan.intent = intent;
  plan.provider = intent.kind == PostureIntent::Kind::set ? provider : std::nullopt;
  plan.current_posture = current_posture;
  plan.current_provider = current_provider;
  plan.digest = *digest;
  // 10 is the strength `posture_strength` gives both states without a level. So going from
  // unconfigured to off is 10 to 10, no change, while unconfiguring from `configured_file_missing`
  // is 50 to 10 and loosens.
  const int target = intent.kind == PostureIntent::Kind::set ? posture_strength(posture_of_level(intent.level), provider)
                                                            : 10;
  plan.change_class = compare_strength(posture_strength(current_posture, current_provider), target);
  if (intent.kind == PostureIntent::Kind::unconfigure) {
    plan.no_op = !digest->has_value();
  } else if (auto text = read_text(path)) {
    plan.no_op = render_posture(*text, intent, plan.provider) == *text;
  }
  return plan;
}

// A no-op plan still runs to the end: the file is compared instead of written, and the marker is
// recorded or cleared again. Running a command once more after a marker failure therefore
// completes it, although the file already has the right text.
std::expected<PostureEditOutcome, PolicyWriteError> commit_posture_edit(const PostureEditPlan& plan,
                                                                        const ConfiguredMarker& sentinel,
                                                                        const std::function<void()>& placed) {
  auto lock = lock_policy(plan.path);
  if (!lock) return std::unexpected(lock.error());
  if (auto d = check_digest(plan.path, plan.digest); !d) return std::unexpected(d.error());
  PostureEditOutcome out;
  out.no_op = plan.no_op;
  out.change_class = plan.change_class;
  switch (plan.intent.kind) {
    case PostureIntent::Kind::set:
    case PostureIntent::Kind::off: {
      // Rendered again under the lock; as the digest matched, the input is what the plan saw.
      // `text` always holds a value here, since only unconfigure renders nothing.
      const auto text = render_posture(read_text(plan.path), plan.intent, plan.provider);
      if (auto w = write_and_verify(plan.path, *text, !plan.no_op); !w) return std::unexpected(w.error());
      // Called once the file is in place and verified but before the marker is touched, so it has
      // already run when the marker step fails. The policy file is not rolled back in that case.
      if (placed) placed();
      if (plan.intent.kind == PostureIntent::Kind::set) {
        auto r = sentinel.record();
        if (!r) return std::unexpected(sentinel_error(plan.path, r.error()));
        out.backing = *r;
        out.new_posture = posture_of_level(plan.intent.level);
        out.provider = plan.provider;
      } else {
        if (auto c = sentinel.clear(); !c) return std::unexpected(sentinel_error(plan.path, c.error()));
        out.sentinel_cleared = true;
        out.new_posture = Posture::explicit_off;
      }
      return out;
    }
    case PostureIntent::Kind::unconfigure: {
      // Here the marker goes first, the reverse of the other two intents. If it cannot be cleared,
      // the file stays; unlinking first could leave a recorded marker with no file, the case
      // `configured_file_missing` stands for.
      if (auto c = sentinel.clear(); !c) return std::unexpected(sentinel_error(plan.path, c.error()));
      // A file that is already gone is the wanted end state, so ENOENT is no error.
      if (::unlink(plan.path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(io_error(plan.path, common::last_io_error()));
      // Holders of a `PolicyCache` stat the file again only after a change, so the removal has to
      // be announced for them to notice it.
      change_watch::changed(plan.path);
      struct stat st {};
      if (::stat(plan.path.c_str(), &st) == 0)
        return std::unexpected(simple(PolicyWriteError::Kind::VerifyFailed, plan.path));
      if (placed) placed();
      out.sentinel_cleared = true;
      out.new_posture = Posture::unconfigured;
      return out;
    }
  }
  return out;
}

// Works without a plan or digest: the file is read, checked and written under one hold of the
// lock, so the edit always starts from the current text.
std::expected<void, PolicyWriteError> set_desktop_for_intense(const fs::path& path, bool value) {
  auto lock = lock_policy(path);
  if (!lock) return std::unexpected(lock.error());
  const std::string not_configured = "approval is not configured — set a gatekeeping level first";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(io_error(path, IoError::custom(std::errc::no_such_file_or_directory, not_configured)));
  auto text = common::read_utf8_file(path);
  if (!text) return std::unexpected(io_error(path, text.error()));
  auto doc = Document::parse(*text);
  if (!doc) {
    // The second parser is run only for its error text, which tells the operator what is wrong
    // with the file.
    auto parsed = common::record::parse_toml(*text);
    return std::unexpected(io_error(
        path, IoError::custom(std::errc::invalid_argument, parsed ? "invalid TOML" : parsed.error().text())));
  }
  const Node* state = doc->root().find("state");
  const Node* mode = doc->root().find("mode");
  // The toggle needs a configured level to act on: a file that is off, or has no string `mode`, is
  // refused with the same words as an absent one.
  if ((state && state->kind == Node::Kind::String && state->s == "off") || !mode || mode->kind != Node::Kind::String)
    return std::unexpected(io_error(path, IoError::custom(std::errc::invalid_argument, not_configured)));
  // False is stored by removing the key, as the toggle is off by default.
  const bool ok = value ? doc->set_root("allow_desktop_for_intense", "true") : doc->remove_root("allow_desktop_for_intense");
  if (!ok) return std::unexpected(io_error(path, IoError::custom(std::errc::invalid_argument, "edit failed")));
  if (auto w = atomic_file::write_atomic(path, doc->text()); !w) return std::unexpected(io_error(path, w.error()));
  return {};
}

std::expected<OverrideEditPlan, IoError> plan_action_overrides(const fs::path& path, const OverrideRequest& request) {
  auto digest = policy_digest(path);
  if (!digest) return std::unexpected(digest.error());
  OverrideEditPlan plan;
  plan.path = path;
  plan.request = request;
  plan.digest = *digest;
  const std::string key = action_key(request.plugin, request.action);
  plan.current = read_action_rule(path, key);
  const auto& want = request.gated;
  // A freeing row records the subject of the tool it frees as installed now;
  // the row's change is judged against that subject (a row set for a lesser
  // one does not free the tool now, so setting it again loosens).
  std::optional<ToolSubject> now;
  // `want` has three values: true gates, false frees and nothing clears the row. `want == false`
  // holds only for a stored false, not for an empty optional, so clearing does not enter here.
  if (want == false) {
    fs::path config_dir = path.parent_path();
    if (config_dir.empty()) config_dir = ".";
    const auto installed = installed_subjects(config_dir);
    if (auto it = installed.find(key); it != installed.end()) now = it->second;
    plan.request.given_for = now;
  }
  // With the tool not installed there is no subject to record: setting a
  // freeing row again keeps the subject it was given for, so it reaches no
  // further than before (an unrecorded subject would reach a WRITE tool).
  if (want == false && !now && plan.current && !plan.current->malformed && plan.current->gated == false)
    plan.request.given_for = plan.current->given_for;
  // With no row, the request is measured against the level's default: a gating row tightens, a
  // freeing row loosens, and clearing does nothing.
  if (!plan.current) {
    plan.change_class = !want ? ChangeClass::none : *want ? ChangeClass::tighten : ChangeClass::loosen;
    plan.no_op = !want;
    return plan;
  }
  const std::optional<bool> effective =
      now ? effective_gated(*plan.current, *now) : effective_gated(*plan.current);
  // Example: a row freed a tool as WRITE and the tool is now INTENSE. The row no longer reaches
  // it, `effective` is nothing, and asking for false again is a loosening although the file
  // already says `gated = false`. A malformed row counts as gated, so clearing it loosens too.
  if (want == effective) {
    plan.change_class = ChangeClass::none;
  } else if (want == false || (!want && effective == true)) {
    plan.change_class = ChangeClass::loosen;
  } else {
    plan.change_class = ChangeClass::tighten;
  }
  // Stricter than a change class of none. A row freed for WRITE still frees a tool that is now
  // READ, so nothing loosens, yet the recorded subject differs and the row is written again. A
  // malformed row is also rewritten, and clearing an existing row is never a no-op.
  plan.no_op = want.has_value() && !plan.current->malformed && plan.current->gated == want &&
                (want == true || plan.current->given_for == plan.request.given_for);
  return plan;
}

std::string row_table_text(std::string_view key, bool gated, std::optional<bool> window_eligible,
                           std::string_view set_at, const std::optional<std::string>& ceremony,
                           const std::optional<ToolSubject>& given_for) {
  std::string t = "[actions." + toml_edit::quoted_key(key) + "]\n";
  t += std::string("gated = ") + (gated ? "true" : "false") + "\n";
  if (window_eligible) t += std::string("window_eligible = ") + (*window_eligible ? "true" : "false") + "\n";
  t += "set_at = " + toml_edit::quoted_key(set_at) + "\n";
  if (ceremony) t += "ceremony = " + toml_edit::quoted_key(*ceremony) + "\n";
  // The subject is written for freeing rows only, since a gating row applies whatever the tool has
  // become.
  if (given_for && !gated) {
    t += "given_class = " + toml_edit::quoted_key(risk_class_name(given_for->risk)) + "\n";
    t += std::string("given_plan = ") + (given_for->plan_required ? "true" : "false") + "\n";
  }
  return t;
}

std::expected<OverrideOutcome, PolicyWriteError> write_action_rules(const OverrideEditPlan& plan) {
  const auto& req = plan.request;
  const std::string key = action_key(req.plugin, req.action);
  OverrideOutcome out;
  out.key = key;
  out.change_class = plan.change_class;
  out.requested = req.gated;
  // The value written in the row, not its effect: a freeing row that no longer reaches the tool is
  // still reported as false.
  out.previous = plan.current ? plan.current->gated : std::nullopt;
  auto lock = lock_policy(plan.path);
  if (!lock) return std::unexpected(lock.error());
  // Checked before the no-op return, so that "nothing to do" is reported only for the file the
  // plan was made from.
  if (auto d = check_digest(plan.path, plan.digest); !d) return std::unexpected(d.error());
  if (plan.no_op) {
    out.no_op = true;
    return out;
  }
  // An override does not create the policy file: when it is absent, setting a row ends here with a
  // read error, and clearing one was already a no-op.
  auto text = common::read_utf8_file(plan.path);
  if (!text) return std::unexpected(io_error(plan.path, text.error()));
  auto doc = Document::parse(*text);
  if (!doc) return std::unexpected(simple(PolicyWriteError::Kind::VerifyFailed, plan.path));
  bool ok;
  if (req.gated) {
    // Window eligibility is not part of the request, so it is carried over from the old row, which
    // `set_row` replaces whole.
    const auto window = plan.current ? plan.current->window_eligible : std::nullopt;
    ok = set_row(*doc, key, row_table_text(key, *req.gated, window, req.set_at, req.ceremony, req.given_for)) &&
         doc->set_root("schema_version", "2");
  } else {
    ok = clear_row(*doc, key);
  }
  if (!ok) return std::unexpected(simple(PolicyWriteError::Kind::VerifyFailed, plan.path));
  if (auto w = atomic_file::write_atomic(plan.path, doc->text()); !w)
    return std::unexpected(io_error(plan.path, w.error()));
  const auto back = read_action_rule(plan.path, key);
  // Verified by meaning, not by bytes: a set row must read back with the requested `gated`, and a
  // cleared one must be absent or have no `gated`. The new file is already in place when this
  // fails.
  const bool verified = req.gated ? (back && back->gated == req.gated) : (!back || !back->gated);
  if (!verified) return std::unexpected(simple(PolicyWriteError::Kind::VerifyFailed, plan.path));
  return out;
}

}  // namespace quillmere::host::approval::policy_writer
