/*
 * Edits TOML by byte range: the record parser decides whether a text is valid and what it means,
 * while Scanner finds where each statement lies. Document holds the text, the parsed tree and the
 * statement ranges together, and parse is where all three are built. An edit passes through
 * splice, which builds a new text and parses it whole, so the three cannot drift apart. set_root
 * goes further and compares the value read back with the one asked for, undoing the edit when they
 * differ.
 */
#include "host/approval/toml_edit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text.hpp"

namespace quillmere::host::approval::toml_edit {

using common::record::Node;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The scanner works on text the parser has accepted, so it can be lenient.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Each statement begins where the one before it ended, so together they cover the text after any
  // byte-order mark without gaps. Splicing at a statement's begin or end therefore falls between
  // lines.
  std::vector<Statement> run() {
    std::vector<Statement> out;
    std::vector<std::string> table;
    // A byte-order mark is no part of the first line: it stays in front of
    // every statement, so edits keep it and nothing is written before it.
    if (t_.starts_with(kByteOrderMark)) p_ = kByteOrderMark.size();
    while (p_ < t_.size()) {
      Statement s;
      s.begin = p_;
      skip_ws();
      // Blanks that run to the end of the text count as a blank line, which avoids reading past
      // the end.
      const char c = p_ < t_.size() ? t_[p_] : '\n';
      if (c == '\n' || c == '\r') {
        s.kind = Statement::Kind::blank;
        to_line_end();
      } else if (c == '#') {
        s.kind = Statement::Kind::comment;
        to_line_end();
      } else if (c == '[') {
        const bool array = p_ + 1 < t_.size() && t_[p_ + 1] == '[';
        s.kind = array ? Statement::Kind::array_table : Statement::Kind::table;
        p_ += array ? 2 : 1;
        s.path = key_path();
        // The header's path stays in force for the key/values after it, until the next header.
        table = s.path;
        to_line_end();
      } else {
        s.kind = Statement::Kind::key_value;
        auto key = key_path();
        s.key_path_size = key.size();
        s.path = table;
        // Under `[a.b]`, the line `c.d = 1` gets the path a, b, c, d with a key_path_size of 2.
        s.path.insert(s.path.end(), key.begin(), key.end());
        skip_ws();
        if (p_ < t_.size() && t_[p_] == '=') ++p_;
        skip_ws();
        s.value_begin = p_;
        s.value_end = value_end();
        // The value range is already fixed here, so a comment after the value belongs to the
        // statement but not to the value, and survives a change of value.
        to_line_end();
      }
      s.end = p_;
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  void skip_ws() {
    while (p_ < t_.size() && is_ws(t_[p_])) ++p_;
  }
  // Past the next newline (comments included).
  void to_line_end() {
    while (p_ < t_.size() && t_[p_] != '\n') ++p_;
    if (p_ < t_.size()) ++p_;
  }

  // Decodes the escapes, so that a quoted key compares equal to its bare spelling. Starts on the
  // opening quote and leaves p_ after the closing one.
  std::string basic_string() {
    std::string out;
    ++p_;
    while (p_ < t_.size() && t_[p_] != '"') {
      if (t_[p_] == '\\' && p_ + 1 < t_.size()) {
        const char e = t_[p_ + 1];
        p_ += 2;
        switch (e) {
          case 'b': out += '\b'; break;
          case 't': out += '\t'; break;
          case 'n': out += '\n'; break;
          case 'f': out += '\f'; break;
          case 'r': out += '\r'; break;
          case 'u':
          case 'U': {
            const std::size_t n = e == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            // Reads 4 or 8 hexadecimal digits, with the range cut at the end of the text.
            std::from_chars(t_.data() + p_, t_.data() + std::min(p_ + n, t_.size()), cp, 16);
            common::append_utf8(cp, out);
            p_ += n;
            break;
          }
          // Covers the escaped quote and backslash, which stand for themselves.
          default: out += e;
        }
      } else {
        out += t_[p_++];
      }
    }
    ++p_;
    return out;
  }

  // Reads dotted segments, with blanks allowed around the dots, and stops at the first thing that
  // is not a dot, such as "=" or "]". Quoted segments lose their quotes, so a dot inside quotes
  // does not split the key.
  std::vector<std::string> key_path() {
    std::vector<std::string> path;
    for (;;) {
      skip_ws();
      if (p_ >= t_.size()) break;
      if (t_[p_] == '"') {
        path.push_back(basic_string());
      } else if (t_[p_] == '\'') {
        const auto close = t_.find('\'', p_ + 1);
        path.emplace_back(t_.substr(p_ + 1, close - p_ - 1));
        p_ = close + 1;
      } else {
        const std::size_t from = p_;
        while (p_ < t_.size() && is_bare(t_[p_])) ++p_;
        path.emplace_back(t_.substr(from, p_ - from));
      }
      skip_ws();
      if (p_ < t_.size() && t_[p_] == '.') {
        ++p_;
        continue;
      }
      break;
    }
    return path;
  }

  // Skips a string starting at p_ (any of the four forms).
  void skip_string() {
    const char q = t_[p_];
    // An empty string such as "" followed by a comma does not match three quotes, so it falls to
    // the single-line case below.
    if (t_.substr(p_, 3) == std::string(3, q)) {
      p_ += 3;
      for (;;) {
        if (p_ >= t_.size()) return;
        // Only double-quoted strings have escapes. Stepping over both bytes keeps an escaped quote
        // from being taken for the closing one.
        if (q == '"' && t_[p_] == '\\') {
          p_ += 2;
          continue;
        }
        if (t_.substr(p_, 3) == std::string(3, q)) {
          p_ += 3;
          // Up to two more quotes may close the content.
          for (int k = 0; k < 2 && p_ < t_.size() && t_[p_] == q; ++k) ++p_;
          return;
        }
        ++p_;
      }
    }
    ++p_;
    while (p_ < t_.size() && t_[p_] != q && t_[p_] != '\n') {
      if (q == '"' && t_[p_] == '\\') ++p_;
      ++p_;
    }
    ++p_;
  }

  // Scans the value; returns the end of its last non-blank byte.
  std::size_t value_end() {
    // Newlines and comments end the value only outside brackets. For `[1, # x` and then `2] # y`
    // on the next line, depth is 1 at the first "#", so that comment is skipped; after "]" it is
    // 0, so the second "#" stops the scan and the end returned is just past "]".
    int depth = 0;
    std::size_t last = p_;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c == '"' || c == '\'') {
        // Strings are skipped whole, so brackets and "#" inside them affect neither depth nor the
        // end.
        skip_string();
        last = p_;
        continue;
      }
      if (c == '#') {
        if (depth == 0) break;
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
        continue;
      }
      if (c == '\n') {
        if (depth == 0) break;
        ++p_;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      ++p_;
      // Leaving out the carriage return keeps a CRLF ending outside the value, so replacing the
      // value does not break the line ending.
      if (!is_ws(c) && c != '\r') last = p_;
    }
    return last;
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

// Whether two parsed values are the same TOML value, however they are
// written: a float by its number (its sign kept, so -0.0 is not 0.0, and a
// NaN equal to a NaN of its sign), arrays element by element, tables by
// their members whatever their order.
bool same_value(const Node& a, const Node& b) {
  // The kind must match too, so the integer 1 and the float 1.0 differ, and setting one over the
  // other rewrites the text.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Node::Kind::Null: return true;
    case Node::Kind::Bool: return a.b == b.b;
    case Node::Kind::Int: return a.i == b.i;
    case Node::Kind::UInt: return a.u == b.u;
    case Node::Kind::Float:
      if (std::signbit(a.f) != std::signbit(b.f)) return false;
      // A NaN never equals itself under ==, so without this case setting nan would always look
      // like a failed edit.
      return std::isnan(a.f) ? std::isnan(b.f) : a.f == b.f;
    case Node::Kind::String:
    case Node::Kind::Datetime: return a.s == b.s;
    case Node::Kind::Array:
      // With both ends given, arrays of different length compare unequal rather than being read
      // past the end.
      return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), same_value);
    case Node::Kind::Table:
      // Keys are unique within a table, so one direction and equal sizes suffice.
      return a.members.size() == b.members.size() &&
             std::all_of(a.members.begin(), a.members.end(), [&](const auto& member) {
               const Node* other = b.find(member.first);
               return other && same_value(member.second, *other);
             });
  }
  return false;
}

// to_chars gives the shortest text that reads back as the same double. 3.0 comes out as "3", which
// TOML would read as an integer, so ".0" is added; 1e20 comes out as "1e+20" and stays as it is.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string quoted_key(std::string_view key) {
  if (auto q = common::toml_basic_string(key)) return *q;
  // Reached when the text has no basic-string form as given; the second conversion is relied on to
  // succeed.
  return *common::toml_basic_string(common::utf8_lossy(key));
}

std::string key_text(std::string_view key) {
  // all_of is true for an empty range, so the empty key needs its own test: TOML allows it only in
  // quotes.
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare)) return std::string(key);
  return quoted_key(key);
}

// Nested values are written recursively on one line, since a TOML inline table may not be relied
// on to span lines. TOML has no null, so Null is given a string form instead.
std::string value_text(const Node& v) {
  switch (v.kind) {
    case Node::Kind::Null: return "\"\"";
    case Node::Kind::Bool: return v.b ? "true" : "false";
    case Node::Kind::Int: return std::to_string(v.i);
    case Node::Kind::UInt: return std::to_string(v.u);
    case Node::Kind::Float: return float_text(v.f);
    case Node::Kind::String: return quoted_key(v.s);
    case Node::Kind::Datetime: return v.s;
    case Node::Kind::Array: {
      std::string out = "[";
      for (std::size_t k = 0; k < v.items.size(); ++k) out += (k ? ", " : "") + value_text(v.items[k]);
      return out + "]";
    }
    case Node::Kind::Table: {
      if (v.members.empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t k = 0; k < v.members.size(); ++k)
        out += (k ? ", " : "") + key_text(v.members[k].first) + " = " + value_text(v.members[k].second);
      return out + " }";
    }
  }
  return "\"\"";
}

std::optional<Document> Document::parse(std::string text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  auto root = common::record::parse_toml(text);
  if (!root) return std::nullopt;
  Document d;
  // The scanner only views `text`, so it has to run before the text is moved away. Statements hold
  // offsets, not pointers, and stay valid after the move.
  d.statements_ = Scanner(text).run();
  d.text_ = std::move(text);
  d.root_ = std::move(*root);
  return d;
}

std::string_view Document::line_ending() const {
  std::size_t at = text_.find('\n');
  if (at == std::string::npos) return "\n";
  // One line feed without a carriage return is enough to choose "\n"; a text with mixed endings is
  // therefore edited with plain line feeds.
  for (; at != std::string::npos; at = text_.find('\n', at + 1))
    if (at == 0 || text_[at - 1] != '\r') return "\n";
  return "\r\n";
}

std::string with_line_ending(std::string_view text, std::string_view eol) {
  if (eol == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t k = 0; k < text.size(); ++k) {
    // An existing CRLF pair is left alone, so no carriage return is doubled.
    if (text[k] == '\n' && (k == 0 || text[k - 1] != '\r')) out += '\r';
    out += text[k];
  }
  return out;
}

bool Document::splice(std::size_t begin, std::size_t end, std::string_view text) {
  std::string next = text_.substr(0, begin);
  // What is written in keeps the file's line ending.
  next += with_line_ending(text, line_ending());
  next += std::string_view(text_).substr(end);
  // The current document is replaced only after the new text has parsed. On success the statements
  // are rebuilt, so indexes, offsets and references taken before the call no longer apply.
  auto d = parse(std::move(next));
  if (!d) return false;
  *this = std::move(*d);
  return true;
}

std::size_t Document::first_header() const {
  for (std::size_t k = 0; k < statements_.size(); ++k) {
    const auto kind = statements_[k].kind;
    if (kind == Statement::Kind::table || kind == Statement::Kind::array_table) return k;
  }
  return statements_.size();
}

// Blank lines and comments after the last key are left out, so text inserted here sits directly
// under the section's keys and not below a comment that introduces the next header.
std::size_t Document::section_body_end(std::size_t header) const {
  std::size_t end = statements_[header].end;
  for (std::size_t k = header + 1; k < statements_.size(); ++k) {
    const auto kind = statements_[k].kind;
    if (kind == Statement::Kind::table || kind == Statement::Kind::array_table) break;
    if (kind == Statement::Kind::key_value) end = statements_[k].end;
  }
  return end;
}

// `key` is compared with decoded names but written as given, so it should be a plain bare key. The
// value is parsed on its own first, and text that is not a TOML value changes nothing.
bool Document::set_root(std::string_view key, std::string_view value) {
  auto wanted_doc = common::record::parse_toml("v = " + std::string(value));
  const Node* wanted = wanted_doc ? wanted_doc->find("v") : nullptr;
  if (wanted == nullptr) return false;
  // The edit stands only when the key then reads at the top level with the
  // value set: one that landed inside a table is refused, never reported set.
  const auto splice_checked = [&](std::size_t begin, std::size_t end, std::string_view text) {
    // A successful splice replaces the whole document, so undoing it takes a full copy made
    // beforehand.
    Document before = *this;
    if (!splice(begin, end, text)) return false;
    const Node* now = root_.find(key);
    if (now != nullptr && same_value(*now, *wanted)) return true;
    *this = std::move(before);
    return false;
  };
  const std::size_t header = first_header();
  std::optional<std::size_t> last_kv;
  // Keys after the first header belong to a table, so the search stops there.
  for (std::size_t k = 0; k < header; ++k) {
    const auto& s = statements_[k];
    if (s.kind != Statement::Kind::key_value) continue;
    last_kv = k;
    // A dotted key such as `a.b` is no match for `a`, but it still counts as the last top-level
    // line for placing a new key.
    if (s.path.size() != 1 || s.path[0] != key) continue;
    // The key exists: keep its text when it already reads as the same value.
    if (std::string_view(text_).substr(s.value_begin, s.value_end - s.value_begin) == value) return true;
    const Node* current = root_.find(key);
    // Different spellings of one value, such as 1_000 and 1000, leave the user's text as it was.
    if (current && same_value(*current, *wanted)) return true;
    return splice_checked(s.value_begin, s.value_end, value);
  }
  const std::string line = std::string(key) + " = " + std::string(value) + "\n";
  if (last_kv) {
    const std::size_t at = statements_[*last_kv].end;
    // The last key may end the file without a newline; the new line would otherwise join it.
    const bool needs_newline = at > 0 && text_[at - 1] != '\n';
    return splice_checked(at, at, (needs_newline ? "\n" : "") + line);
  }
  if (header < statements_.size()) {
    // No top-level key yet: before the first header and the comments directly above it.
    std::size_t k = header;
    while (k > 0 && statements_[k - 1].kind == Statement::Kind::comment) --k;
    // With `# about t` above `[t]`, setting k to 1 puts `k = 1` and a blank line before the
    // comment, so the comment stays with its table.
    return splice_checked(statements_[k].begin, statements_[k].begin, line + "\n");
  }
  // A text holding just a byte-order mark counts as empty, so no blank line is put after the mark.
  const bool needs_newline = !text_.empty() && text_.back() != '\n' && text_ != kByteOrderMark;
  return splice_checked(text_.size(), text_.size(), (needs_newline ? "\n" : "") + line);
}

// The whole statement goes, including a comment at the end of its line; comments on the lines
// above stay. Dotted keys below `key` do not match.
bool Document::remove_root(std::string_view key) {
  const std::size_t header = first_header();
  for (std::size_t k = 0; k < header; ++k) {
    const auto& s = statements_[k];
    if (s.kind == Statement::Kind::key_value && s.path.size() == 1 && s.path[0] == key)
      return splice(s.begin, s.end, "");
  }
  return true;
}

}  // namespace quillmere::host::approval::toml_edit
