/*
 * Checks short texts with hand-written byte scans, one for recipe-like numbering and one for tool
 * names outside a given list. The character tests cover ASCII only and ignore the locale, so a
 * byte of a multi-byte UTF-8 character counts as a non-word character.
 */
#include "host/skills.hpp"

#include <algorithm>

namespace quillmere::host::skills {

namespace {

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
// Unlike `blank`, this leaves out the vertical tab.
bool marker_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const std::vector<QuickStartHint>& quick_start_hints() {
  static const std::vector<QuickStartHint> hints;
  return hints;
}

bool scan_skill_text(std::string_view text) {
  const std::string t = lower(text);
  for (std::size_t at = t.find("step"); at != std::string::npos; at = t.find("step", at + 1)) {
    // Skips `footstep 2`, where the word is only the tail of another.
    if (at > 0 && word_char(t[at - 1])) continue;
    std::size_t i = at + 4;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i < t.size() && digit(t[i])) return true;
  }
  // Numbered-list markers: digits at the start or after a non-word character, then "." or ")" and a blank.
  std::size_t markers = 0;
  // Stays at the text's size when all is blank, an index the marker loop never reaches.
  std::size_t first_item = t.size();
  for (std::size_t i = 0; i < t.size(); ++i)
    if (!blank(t[i])) {
      first_item = i;
      break;
    }
  for (std::size_t i = 0; i < t.size();) {
    // Passes over digits inside a word, such as the 2 of `v2. `.
    if (!digit(t[i]) || (i > 0 && (word_char(t[i - 1])))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && digit(t[j])) ++j;
    // A marker needs a character after it, so a text ending in `1.` does not count there.
    if (j + 1 < t.size() && (t[j] == '.' || t[j] == ')') && marker_end(t[j + 1])) {
      ++markers;
      if (i == first_item) return true;
    }
    i = j;
  }
  // A lone marker further in, as in `since 2024. Then`, is ordinary prose; `use 1) this 2) that`
  // has two.
  return markers >= 2;
}

bool mentions_only_listed_tools(std::string_view text, const std::vector<std::string>& tools) {
  // Capitals are not identifier characters and split runs: `Get_item` is read as `et_item`.
  auto ident = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  for (std::size_t i = 0; i < text.size();) {
    if (!ident(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && ident(text[j])) ++j;
    const std::string_view run = text.substr(i, j - i);
    const bool tool_like = run.front() >= 'a' && run.front() <= 'z' && run.find('_') != std::string_view::npos &&
                           run.back() != '_' && run.find("__") == std::string_view::npos;
    // With an empty list the first tool-like run fails the text; plain words such as `search` are
    // ignored.
    if (tool_like && std::find(tools.begin(), tools.end(), run) == tools.end()) return false;
    i = j;
  }
  return true;
}

}  // namespace quillmere::host::skills
