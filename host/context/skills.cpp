/*
 * Reads the hint document and the skill hash manifest compiled into the host, checks skill and
 * hint wording with simple text scans, and compares a skill directory with the manifest. The hint
 * parser is strict and stops at the first broken rule, while the lazily filled `HintList` turns
 * such a failure into a logged error and an empty list. The drift check hashes the markdown files
 * below a root under slash-joined relative paths, the same form of key it looks up in the
 * manifest, and sorts the differences into missing, modified and unknown.
 */
#include "host/context/skills.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace quillmere::host::context::skills {

// The documents the build generates from skills/ (see host/CMakeLists.txt).
extern const std::string_view kEmbeddedHints;
// A const object at namespace scope has internal linkage by default, so the generated definitions
// of both views need `extern` too, or the link fails.
extern const std::string_view kEmbeddedManifest;

namespace fs = std::filesystem;
namespace rec = common::record;

namespace {

// ASCII only: bytes of a multi-byte UTF-8 character are not word bytes, so a digit right after an
// accented letter counts as starting a new word.
bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool digit(char c) { return c >= '0' && c <= '9'; }
// Tab, line feed, form feed, carriage return and blank.
bool white(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool blank_text(std::string_view s) { return common::trim_unicode_ws(s).empty(); }

// The path goes through `utf8_lossy` because file names may hold arbitrary bytes, while the
// message has to be text.
common::IoError io_error(const std::error_code& ec, std::string_view what, const fs::path& path) {
  return common::IoError::custom(static_cast<std::errc>(ec.value()),
                                 std::string(what) + " " + common::utf8_lossy(path.native()) + ": " + ec.message());
}

// Ties a broken content rule to the node's position, so it is reported like the parser's own
// errors.
rec::RecordError rule_error(std::string message, const rec::Node& at) { return rec::RecordError{std::move(message), at.pos}; }

// Each field is checked for presence and type before its content, so the `*fields->get(...)` in
// the error paths refers to a member already known to exist.
std::expected<QuickStartHint, rec::RecordError> parse_hint(const rec::Node& node) {
  auto fields = rec::Fields::open(node, {"skill", "job", "tools"}, rec::UnknownKeys::Refuse,
                                  "struct QuickStartHintWire");
  if (!fields) return std::unexpected(std::move(fields.error()));
  QuickStartHint h;
  auto skill = fields->req_string("skill");
  if (!skill) return std::unexpected(std::move(skill.error()));
  if (blank_text(*skill)) return std::unexpected(rule_error("skill must be a non-empty string", *fields->get("skill")));
  auto job = fields->req_string("job");
  if (!job) return std::unexpected(std::move(job.error()));
  if (blank_text(*job)) return std::unexpected(rule_error("job must be a non-empty string", *fields->get("job")));
  // Looks at the untrimmed text, so a trailing line feed is refused as well: "Sum the hours\n"
  // fails.
  if (job->find_first_of("\r\n") != std::string::npos)
    return std::unexpected(rule_error("job must be exactly one line", *fields->get("job")));
  auto tools = fields->opt_string_list("tools");
  if (!tools) return std::unexpected(std::move(tools.error()));
  // An optional list is read first and its absence reported here, which keeps a missing `tools`
  // apart from the empty list refused below.
  if (!*tools) return std::unexpected(fields->missing("tools"));
  const rec::Node& at = *fields->get("tools");
  if ((*tools)->empty()) return std::unexpected(rule_error("tools must be a non-empty list", at));
  for (std::size_t i = 0; i < (*tools)->size(); ++i) {
    if (blank_text((**tools)[i])) return std::unexpected(rule_error("tools entries must be non-empty strings", at));
  }
  // Compares each entry with those before it, byte for byte: "a" and "a " count as different. The
  // cost is quadratic in the length of the list.
  for (std::size_t i = 0; i < (*tools)->size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if ((**tools)[i] == (**tools)[j]) return std::unexpected(rule_error("tools must not contain duplicates", at));
  h.skill = std::move(*skill);
  h.job = std::move(*job);
  h.tools = std::move(**tools);
  return h;
}

}  // namespace

// ---- quick-start hints -----------------------------------------------------------------------

std::expected<QuickStartHints, rec::RecordError> parse_hints(std::string_view text) {
  auto doc = rec::parse_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto fields = rec::Fields::open(*doc, {"_comment", "hints"}, rec::UnknownKeys::Refuse, "struct QuickStartHints");
  if (!fields) return std::unexpected(std::move(fields.error()));
  QuickStartHints out;
  // An absent `_comment` and a null one are treated alike, and leave the comment at its default.
  if (const rec::Node* c = fields->get("_comment"); c && c->kind != rec::Node::Kind::Null) {
    if (c->kind != rec::Node::Kind::String) return std::unexpected(fields->invalid_type(*c, "a string"));
    out.comment = c->s;
  }
  auto hints = fields->opt_array("hints");
  if (!hints) return std::unexpected(std::move(hints.error()));
  if (!*hints) return std::unexpected(fields->missing("hints"));
  for (const rec::Node& item : (*hints)->items) {
    auto h = parse_hint(item);
    if (!h) return std::unexpected(std::move(h.error()));
    out.hints.push_back(std::move(*h));
  }
  return out;
}

// Parses on the first call and hands out the same vector afterwards. `call_once` makes concurrent
// first callers wait until `hints_` is filled, so the reference can then be read without a lock.
const std::vector<QuickStartHint>& HintList::get() const {
  std::call_once(once_, [this] {
    ++parses_;
    auto doc = parse_hints(text_);
    if (doc) {
      hints_ = std::move(doc->hints);
    } else {
      // The flag is set after a failed parse too, so the error is logged once per list and the
      // hints stay empty without a retry.
      common::log::error(kLogTarget, "embedded quick-start hint artifact failed to parse (" + doc.error().text() +
                                         "); serving no hints");
    }
  });
  return hints_;
}

std::string_view embedded_hint_document() { return kEmbeddedHints; }

const std::vector<QuickStartHint>& quick_start_hints() {
  // Made on the first call, with initialisation that the language makes thread-safe, and kept to
  // the end of the program, so callers may hold the reference.
  static const HintList list(kEmbeddedHints);
  return list.get();
}

// True when the text looks like numbered instructions: "step" followed by a number, a numbered
// marker as its first item, or two such markers anywhere.
bool scan_skill_text(std::string_view text) {
  // Step words, on the text with ASCII letters lowered.
  const std::string lowered = common::ascii_lower(text);
  for (std::size_t at = lowered.find("step"); at != std::string::npos; at = lowered.find("step", at + 1)) {
    // Skips "step" inside a longer word: "footstep 2" does not count, while "Step 2" and "step2"
    // do. "steps 3" fails further down, as an "s" stands where the digit should be.
    if (at > 0 && word_byte(lowered[at - 1])) continue;
    std::size_t i = at + 4;
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
    if (i < lowered.size() && digit(lowered[i])) return true;
  }
  // Numbered markers, on the unchanged text.
  std::size_t first_item = 0;
  while (first_item < text.size() && white(text[first_item])) ++first_item;
  std::size_t markers = 0;
  for (std::size_t i = 0; i < text.size();) {
    // A digit after a word byte starts no marker, so the 2 in "v2. " is passed over.
    if (!digit(text[i]) || (i > 0 && word_byte(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && digit(text[j])) ++j;
    // A marker is a run of digits, then "." or ")", then white space. "3.5 hours" has none, and
    // neither does a "2." that ends the text.
    if (j + 1 < text.size() && (text[j] == '.' || text[j] == ')') && white(text[j + 1])) {
      // A marker that opens the text is enough alone ("1. Open the ticket"); elsewhere a single
      // one may just be a sentence ending in a number, so it takes a second.
      if (i == first_item || ++markers >= 2) return true;
    }
    i = j;
  }
  return false;
}

// Splits the job into runs of lower-case letters, digits and underscores and looks up those shaped
// like a tool name. With tools {"psa_list"}, the job "Use psa_get first" gives true.
bool mentions_unlisted_identifier(std::string_view job, const std::vector<std::string>& tools) {
  auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '_'; };
  for (std::size_t i = 0; i < job.size();) {
    if (!word_char(job[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < job.size() && word_char(job[j])) ++j;
    const std::string_view word = job.substr(i, j - i);
    i = j;
    // The shape is a leading letter, at least one underscore, none at the end and no two in a row.
    // Plain words and "2_way" are therefore not looked up. `word` has at least one character, so
    // `front` and `back` are valid.
    const bool tool_like = word.front() >= 'a' && word.front() <= 'z' && word.find('_') != std::string_view::npos &&
                           word.back() != '_' && word.find("__") == std::string_view::npos;
    if (tool_like && std::find(tools.begin(), tools.end(), word) == tools.end()) return true;
  }
  return false;
}

// ---- the hash manifest and the drift check ---------------------------------------------------

std::string_view embedded_skill_manifest() { return kEmbeddedManifest; }

// Only `files` is read; other top-level members are ignored. A digest may be any string here, and
// one that is not a real hash later shows up as a modified file.
std::expected<SkillDigests, std::string> parse_skill_manifest(std::string_view text) {
  auto doc = common::canonical::from_str_strict(text);
  if (!doc) return std::unexpected(doc.error().text());
  const auto* o = doc->if_object();
  if (!o) return std::unexpected(std::string("the manifest must be a JSON object"));
  const auto it = o->find("files");
  if (it == o->end()) return std::unexpected(std::string("missing field `files`"));
  const auto* files = it->value().if_object();
  if (!files) return std::unexpected(std::string("`files` must be an object of strings"));
  SkillDigests out;
  for (const auto& kv : *files) {
    const auto* digest = kv.value().if_string();
    if (!digest) return std::unexpected("`files` entry `" + std::string(kv.key()) + "` must be a string");
    out.insert_or_assign(std::string(kv.key()), std::string(*digest));
  }
  return out;
}

// Walks the tree first and reads the files afterwards. Any error past the root check fails the
// whole call, so a partial set is not mistaken for missing skills.
std::expected<SkillDigests, common::IoError> hash_installed_skills(const fs::path& root) {
  std::error_code ec;
  (void)fs::status(root, ec);
  // A root that cannot be queried, an absent one included, counts as nothing installed; the drift
  // check then reports every manifest entry as missing.
  if (ec) return SkillDigests{};

  struct Dir {
    fs::path path;
    std::vector<std::string> components;  // relative to the root
  };
  std::vector<Dir> stack{{root, {}}};
  std::map<std::string, fs::path> files;
  while (!stack.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the stack and would
    // invalidate a reference into it.
    Dir dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir.path, ec);
    if (ec) return std::unexpected(io_error(ec, "could not list", dir.path));
    // A failed increment turns the iterator into the end iterator, so the loop stops quietly; the
    // check of `ec` after it tells that apart from a finished listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      // Does not follow links, so a linked directory is not entered and the walk cannot run in a
      // circle. The root itself may be a link.
      const fs::file_status st = fs::symlink_status(path, ec);
      if (ec) return std::unexpected(io_error(ec, "could not query", path));
      const std::string name = path.filename().native();
      if (fs::is_directory(st)) {
        auto components = dir.components;
        components.push_back(name);
        stack.push_back({path, std::move(components)});
        continue;
      }
      if (!fs::is_regular_file(st)) continue;  // links, sockets, devices...
      const std::size_t dot = name.rfind('.');
      // The extension must be exactly "md": "a.MD" and a file named just ".md" are left out, while
      // ".x.md" is taken.
      if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "md") != 0) continue;
      auto components = dir.components;
      components.push_back(name);
      // Runs before the folder exclusion below, so a markdown file with an undecodable path fails
      // the call even under `generated`.
      for (const auto& c : components)
        if (!common::is_valid_utf8(c))
          return std::unexpected(common::IoError::custom(
              std::errc::illegal_byte_sequence, "skill path is not valid UTF-8: " + common::utf8_lossy(path.native())));
      // Matches a folder of that name at any depth below the root. Such folders are still walked,
      // so one that cannot be listed is an error.
      if (std::any_of(components.begin(), components.end(),
                      [](const std::string& c) { return c == "generated" || c == "schema"; }))
        continue;
      std::string key;
      for (const auto& c : components) key += (key.empty() ? "" : "/") + c;
      // Only the README at the root is left out; "psa/README.md" is hashed like any other file.
      if (key == "README.md") continue;
      files.emplace(std::move(key), path);
    }
    if (ec) return std::unexpected(io_error(ec, "could not list", dir.path));
  }

  SkillDigests out;
  for (auto& [key, path] : files) {
    // The limit is the largest size there is, so no file is refused for its length. One removed
    // since the walk makes the read, and so the call, fail.
    auto bytes = common::read_whole_file(path, {.max_bytes = std::numeric_limits<std::size_t>::max()});
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.emplace(key, common::canonical::sha256_hex(*bytes));
  }
  return out;
}

// Files are matched by path, not by content, so a renamed skill is reported twice: its old path as
// missing and its new one as unknown.
std::expected<SkillDrift, common::IoError> check_skill_drift(const SkillDigests& manifest_files, const fs::path& root) {
  auto installed = hash_installed_skills(root);
  if (!installed) return std::unexpected(std::move(installed.error()));
  SkillDrift drift;
  for (const auto& [path, digest] : manifest_files) {
    const auto it = installed->find(path);
    if (it == installed->end())
      drift.missing.push_back(path);
    else if (it->second != digest)
      drift.modified.push_back(path);
  }
  for (const auto& [path, digest] : *installed)
    if (!manifest_files.contains(path)) drift.unknown.push_back(path);
  return drift;
}

}  // namespace quillmere::host::context::skills
