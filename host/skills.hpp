#pragma once
// Quick-start hints for AI clients and the checks that keep a hint to one
// line naming only its own tools. The embedded hint document is not part of
// this build yet: there are no hints.
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::host::skills {

struct QuickStartHint {
  std::string skill;
  std::string job;  // one line
  std::vector<std::string> tools;
};

// The embedded hints in document order (none in this build).
const std::vector<QuickStartHint>& quick_start_hints();

// True when the text reads as a numbered or step-by-step recipe: its
// lower-cased form holds the word "step" (not preceded by a letter, digit or
// underscore) followed by blanks or tabs and a digit, or directly by a digit;
// or it holds two numbered-list markers, or one as its first non-blank item.
bool scan_skill_text(std::string_view text);

// True when every tool-like identifier of the text is one of `tools`.
// Identifiers are maximal runs of a-z, 0-9 and underscore; a run is tool-like
// when it starts with a letter, holds an underscore, does not end with one
// and has no two in a row.
bool mentions_only_listed_tools(std::string_view text, const std::vector<std::string>& tools);

}  // namespace quillmere::host::skills
