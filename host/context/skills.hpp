#pragma once
// Skills: the Markdown recipes shipped with the product. This module reads
// the two documents the build generates from them and compiles in: the
// quick-start hints (one per skill: a one-line job and the plugin tools it
// uses) and the release hash manifest (relative path -> SHA-256 of the
// file), and it compares a managed skill directory with that manifest.
// Nothing here writes to disk.
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"

namespace quillmere::host::context::skills {

inline constexpr std::string_view kLogTarget = "quillmere_host::skills";

// ---- quick-start hints -----------------------------------------------------------------------

struct QuickStartHint {
  std::string skill;
  std::string job;  // one line
  std::vector<std::string> tools;
  bool operator==(const QuickStartHint&) const = default;
};

struct QuickStartHints {
  std::optional<std::string> comment;  // `_comment`, for the document's maintainers
  std::vector<QuickStartHint> hints;
};

// Strict reading of a hint document: exactly the keys `_comment` (string or
// null, optional) and `hints` (required); each hint exactly `skill`, `job`,
// `tools`, checked in order (non-blank skill, non-blank job, a job without
// line breaks, at least one tool, no blank tool, no repeated tool). One bad
// hint fails the whole document. The error's text carries line and column.
std::expected<QuickStartHints, common::record::RecordError> parse_hints(std::string_view text);

// A hint document parsed once, on first use, however many threads ask at
// the same time; a document that fails is logged once at error level and
// serves no hints.
class HintList {
 public:
  explicit HintList(std::string_view text) : text_(text) {}
  const std::vector<QuickStartHint>& get() const;
  // How often the document was parsed (at most once).
  std::size_t parses() const { return parses_.load(); }

 private:
  std::string_view text_;
  mutable std::once_flag once_;
  mutable std::vector<QuickStartHint> hints_;
  mutable std::atomic<std::size_t> parses_{0};
};

// The compiled-in hint document and its hints (shared, read-only, parsed once).
std::string_view embedded_hint_document();
const std::vector<QuickStartHint>& quick_start_hints();

// True when the text reads as a numbered multi-step procedure: a "step"
// (any case, not preceded by a letter, digit or underscore) followed by
// blanks or tabs and a digit; or two numbered markers (digits after a
// non-word byte or at the start, then '.' or ')' and a white-space byte), or
// one at the first non-white-space byte.
bool scan_skill_text(std::string_view text);

// True when the job names a tool-like identifier that is not one of `tools`.
// Words are maximal runs of a-z, 0-9 and '_'; a word is tool-like when it
// starts with a letter, holds an underscore, does not end with one and has no
// two in a row.
bool mentions_unlisted_identifier(std::string_view job, const std::vector<std::string>& tools);

// ---- the skill hash manifest and the drift check ---------------------------------------------

// Relative path (components joined by "/") -> lowercase hex SHA-256, by path.
using SkillDigests = std::map<std::string, std::string>;

// The `files` map of a hash manifest (other keys ignored), or the reader's
// message with " at line {} column {}" when it knows the position.
std::expected<SkillDigests, std::string> parse_skill_manifest(std::string_view text);

// The compiled-in manifest of the shipped skills.
std::string_view embedded_skill_manifest();

// The `.md` files under `root` with their digests: symbolic links are not
// followed (the root itself is), `generated` and `schema` directories and the
// top-level README.md are passed over. A root that cannot be queried gives an
// empty map.
std::expected<SkillDigests, common::IoError> hash_installed_skills(const std::filesystem::path& root);

struct SkillDrift {
  std::vector<std::string> modified;  // listed, present, other digest (path order)
  std::vector<std::string> missing;   // listed, absent (path order)
  std::vector<std::string> unknown;   // present, not listed (path order)
  bool clean() const { return modified.empty() && missing.empty() && unknown.empty(); }
};

std::expected<SkillDrift, common::IoError> check_skill_drift(const SkillDigests& manifest_files,
                                                          const std::filesystem::path& root);

// The compiled-in manifest could not be read; no check runs.
struct SkillIntegrityError {
  enum class Kind { ManifestUnparsable };
  Kind kind = Kind::ManifestUnparsable;
  std::string detail;  // the parse error's text
  std::string text() const { return "embedded skill hash manifest could not be parsed: " + detail; }
  std::string_view class_name() const { return "skill_manifest_unparsable"; }
};

}  // namespace quillmere::host::context::skills
