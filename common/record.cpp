#include "common/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>
#include <toml.hpp>

#include "common/canonical.hpp"
#include "common/json_parse.hpp"
#include "common/text.hpp"

namespace quillmere::common::record {

namespace {

using Kind = Node::Kind;

std::string backticked(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

// Rust-style debug quoting of a string, as used in "invalid type" texts.
std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex_escape = [](std::uint32_t cp, std::string& out) {
    out += "\\u{";
    std::string digits;
    do {
      digits.insert(digits.begin(), kHex[cp & 0xF]);
      cp >>= 4;
    } while (cp != 0);
    out += digits;
    out += '}';
  };
  std::string out = "\"";
  for (std::size_t k = 0; k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      hex_escape(c, out);
    } else if (c == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) < 0xA0) {
      // C1 control characters U+0080..U+009F.
      hex_escape(static_cast<unsigned char>(s[k + 1]), out);
      ++k;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string describe_float(const Node& n) {
  std::string out = "floating point `";
  if (std::isnan(n.f)) {
    out += "NaN";
  } else if (std::isinf(n.f)) {
    out += n.f < 0 ? "-inf" : "inf";
  } else {
    detail::format_double(n.f, n.toml ? detail::DoubleStyle::Fixed : detail::DoubleStyle::Compact, out);
  }
  out += '`';
  return out;
}

std::string with_pos(std::string message, const std::optional<Pos>& pos) {
  if (pos) message += " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
  return message;
}

// ---- TOML -------------------------------------------------------------------

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The lines of `text` (split at line feeds; a final empty line when `text`
// ends with one).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0;;) {
    const std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(from));
      return lines;
    }
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
}

// The 1-based line and column of byte `offset` of `text`.
Pos pos_of_offset(std::string_view text, std::size_t offset) {
  Pos p{1, 1};
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  p.line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto nl = before.rfind('\n');
  p.column = (nl == std::string_view::npos ? before.size() : before.size() - nl - 1) + 1;
  return p;
}

// toml11 numbers a snippet's lines within the token it re-reads (a date-time
// is re-read alone, as line 1) and names a line past the end of a document
// without a final line feed. Such a position is moved to where the snippet's
// text is in the document, or to the end of the document.
Pos place_in_document(std::string_view document, const std::vector<std::string_view>& doc_lines, std::size_t line_no,
                      std::string_view snippet, std::size_t column) {
  if (line_no >= 1 && line_no <= doc_lines.size() && doc_lines[line_no - 1] == snippet) return Pos{line_no, column};
  if (!snippet.empty()) {
    const auto at = document.find(snippet);
    if (at != std::string_view::npos) {
      Pos p = pos_of_offset(document, at);
      p.column += column - 1;
      return p;
    }
  }
  if (line_no > doc_lines.size()) return Pos{doc_lines.size(), doc_lines.back().size() + 1};
  return Pos{line_no, column};
}

// toml11 reports faults as "[error] toml::fn: headline" followed by source
// snippets (" 12 | text" and "    |     ^--- note"). Turn that into one line
// with the position of the last marked snippet, placed in `document`.
RecordError toml_fault(std::string_view what, std::string_view document) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from <= what.size();) {
    std::size_t nl = what.find('\n', from);
    if (nl == std::string_view::npos) nl = what.size();
    lines.push_back(what.substr(from, nl - from));
    from = nl + 1;
  }
  std::string_view head = lines.empty() ? std::string_view{} : lines.front();
  if (head.starts_with("[error]")) head.remove_prefix(7);
  std::string headline = trim(head);
  if (headline.starts_with("toml::")) {
    // Drop the name of the toml11 function that noticed the fault.
    const auto colon = headline.find(':', 6);
    headline = colon == std::string::npos ? std::string() : trim(std::string_view(headline).substr(colon + 1));
  }
  while (!headline.empty() && headline.back() == '.') headline.pop_back();

  const auto doc_lines = split_lines(document);
  std::optional<Pos> pos;
  std::string note;
  for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
    const std::string_view src = lines[k];
    const auto bar = src.find(" | ");
    if (bar == std::string_view::npos) continue;
    const std::string num = trim(src.substr(0, bar));
    std::size_t line_no = 0;
    if (num.empty() ||
        std::from_chars(num.data(), num.data() + num.size(), line_no).ptr != num.data() + num.size())
      continue;
    const std::string_view mark = lines[k + 1];
    const auto mark_bar = mark.find('|');
    if (mark_bar == std::string_view::npos || trim(mark.substr(0, mark_bar)) != "") continue;
    const std::size_t text_start = mark_bar + 2;
    const auto caret = mark.find_first_of("^~", text_start);
    if (caret == std::string_view::npos) continue;
    const std::string_view snippet = src.size() >= bar + 3 ? src.substr(bar + 3) : std::string_view{};
    pos = place_in_document(document, doc_lines, line_no, snippet, caret - text_start + 1);
    std::string_view rest = mark.substr(caret);
    rest.remove_prefix(std::min(rest.find_first_not_of("^~-"), rest.size()));
    note = trim(rest);
  }
  std::string message = headline;
  if (!note.empty()) message += message.empty() ? note : ": " + note;
  if (message.empty()) message = "invalid TOML";
  return RecordError{std::move(message), pos};
}

// The offset of the first byte of `text` that is not part of well-formed UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::nullopt;
  std::size_t k = 0;
  while (k < text.size()) {
    const auto c = static_cast<unsigned char>(text[k]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || k + len > text.size() || !is_valid_utf8(text.substr(k, len))) return k;
    k += len;
  }
  return k;
}

// The position where `text`, read as TOML, nests tables and arrays deeper
// than the JSON reader allows, or nothing. Counted as the document's JSON
// form would nest: the root table, each segment of a dotted key or table
// header beyond the first, each array and inline table. Strings and comments
// are skipped; faults of the syntax are left to the TOML reader.
std::optional<Pos> toml_too_deep(std::string_view text) {
  struct Frame {
    char open;            // '[' or '{'
    int key_levels = 0;   // dots of the key being defined in an inline table
  };
  std::vector<Frame> frames;
  int header_levels = 0;  // segments of the last [table] header
  int key_levels = 0;     // dots of the top-level key on this line
  int depth = 1;          // the root table
  bool in_key = true;     // reading a key (before its `=`)
  bool line_start = true;
  const std::size_t n = text.size();
  const auto too_deep = [&](std::size_t at) { return depth + header_levels > detail::kJsonMaxDepth ? std::optional(pos_of_offset(text, at)) : std::nullopt; };
  // Skips the string starting at `k`; gives the offset after it.
  const auto skip_string = [&](std::size_t k) {
    const char q = text[k];
    const bool multi = k + 2 < n && text[k + 1] == q && text[k + 2] == q;
    k += multi ? 3 : 1;
    while (k < n) {
      const char c = text[k];
      if (q == '"' && c == '\\') {
        k += 2;
        continue;
      }
      if (!multi && c == '\n') return k;
      if (c == q) {
        if (!multi) return k + 1;
        if (k + 2 < n && text[k + 1] == q && text[k + 2] == q) {
          k += 3;
          // A closing delimiter may be preceded by up to two more quotes.
          for (int extra = 0; extra < 2 && k < n && text[k] == q; ++extra) ++k;
          return k;
        }
      }
      ++k;
    }
    return n;
  };
  for (std::size_t k = 0; k < n;) {
    const char c = text[k];
    if (c == '"' || c == '\'') {
      k = skip_string(k);
      line_start = false;
      continue;
    }
    if (c == '#') {
      while (k < n && text[k] != '\n') ++k;
      continue;
    }
    if (c == '\n') {
      if (frames.empty()) {
        depth -= key_levels;
        key_levels = 0;
        in_key = true;
      }
      line_start = true;
      ++k;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++k;
      continue;
    }
    if (c == '[' && frames.empty() && line_start) {
      // A table header: `[a.b]` or `[[a.b]]`; its segments nest.
      std::size_t j = k;
      int levels = 1;
      while (j < n && text[j] != '\n' && text[j] != ']') {
        if (text[j] == '"' || text[j] == '\'') {
          j = skip_string(j);
          continue;
        }
        if (text[j] == '.') ++levels;
        ++j;
      }
      header_levels = levels;
      if (auto p = too_deep(k)) return p;
      while (j < n && text[j] == ']') ++j;
      k = j;
      line_start = false;
      continue;
    }
    line_start = false;
    switch (c) {
      case '=':
        in_key = false;
        break;
      case '.':
        if (in_key) {
          ++depth;
          if (frames.empty()) ++key_levels;
          else ++frames.back().key_levels;
          if (auto p = too_deep(k)) return p;
        }
        break;
      case '{':
      case '[':
        frames.push_back(Frame{c});
        ++depth;
        in_key = c == '{';
        if (auto p = too_deep(k)) return p;
        break;
      case '}':
      case ']':
        if (!frames.empty()) {
          depth -= 1 + frames.back().key_levels;
          frames.pop_back();
        }
        in_key = false;
        break;
      case ',':
        if (!frames.empty() && frames.back().open == '{') {
          depth -= frames.back().key_levels;
          frames.back().key_levels = 0;
          in_key = true;
        }
        break;
      default:
        break;
    }
    ++k;
  }
  return std::nullopt;
}

// The arrays of the TOML library's values. The library takes the last element
// of an array that a dotted key or a table header walks through without
// looking whether there is one (`o = []` then `o.g = 1` or `[o.g]`), which
// reads through a null pointer. Here an empty array has an empty value at its
// back, which is no table, so the library refuses the document with its own
// "neither table nor an array of tables" fault at the key instead.
template <typename T, typename Alloc = std::allocator<T>>
class GuardedArray : public std::vector<T, Alloc> {
  using Base = std::vector<T, Alloc>;

 public:
  using Base::Base;
  T& back() { return this->empty() ? none() : Base::back(); }
  const T& back() const { return this->empty() ? none() : Base::back(); }
  T& front() { return this->empty() ? none() : Base::front(); }
  const T& front() const { return this->empty() ? none() : Base::front(); }

 private:
  // A fresh empty value on every use, so nothing written through one
  // reference is seen through the next.
  static T& none() {
    thread_local T value;
    value = T();
    return value;
  }
};

using TomlValue = toml::basic_value<toml::discard_comments, std::unordered_map, GuardedArray>;

// Where toml11 values sit in their document. toml11 works a value's line out
// by counting the line feeds from the start of the document each time it is
// asked, which made reading a document quadratic in its size (every value
// asks, and the member sort below asks again on every comparison). Here the
// line starts are found in one pass over the document, and a value's line
// and column come from its byte offset by a binary search; they are the ones
// toml11 would give.
class TomlPositions {
 public:
  struct Loc {
    std::size_t line = 0;  // 0: toml11 knows no line
    std::size_t column = 0;
  };

  Loc loc(const TomlValue& v) {
    const auto* r = region_of(v);
    if (r == nullptr) {
      const auto l = v.location();
      return Loc{l.line(), l.column()};
    }
    const auto offset = static_cast<std::size_t>(r->first() - r->begin());
    const auto next = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const auto line = static_cast<std::size_t>(next - line_starts_.begin());  // >= 1: line_starts_[0] is 0
    return Loc{line, offset - line_starts_[line - 1] + 1};
  }

  static std::optional<Pos> pos(const Loc& l) {
    if (l.line == 0) return std::nullopt;
    return Pos{l.line, l.column};
  }

  std::optional<Pos> pos(const TomlValue& v) { return pos(loc(v)); }

  // The characters a value was written with (a date-time, an integer), or
  // toml11's own rendering of it when they span lines or are unknown.
  std::string source_text(const TomlValue& v) {
    if (const auto* r = region_of(v); r != nullptr && std::find(r->first(), r->last(), '\n') == r->last())
      return r->str();
    std::ostringstream os;
    os << v;
    return os.str();
  }

 private:
  // The value's region in the document this index was built for; nothing for
  // a value toml11 made without one (or, defensively, from another document).
  const toml::detail::region* region_of(const TomlValue& v) {
    const auto* r = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(v));
    if (r == nullptr || !r->is_ok()) return nullptr;
    const std::vector<char>* source = r->source().get();
    if (source_ == nullptr) {
      source_ = source;
      line_starts_.push_back(0);
      for (std::size_t k = 0; k < source->size(); ++k)
        if ((*source)[k] == '\n') line_starts_.push_back(k + 1);
    }
    return source == source_ ? r : nullptr;
  }

  const std::vector<char>* source_ = nullptr;
  std::vector<std::size_t> line_starts_;
};

// toml11 clamps integer literals that do not fit 64 bits; such a literal is
// refused here instead of being read as a different number.
bool toml_integer_fits(const TomlValue& v, TomlPositions& at) {
  const auto n = v.as_integer();
  if (n != std::numeric_limits<std::int64_t>::max() && n != std::numeric_limits<std::int64_t>::min()) return true;
  const std::string text = at.source_text(v);
  std::string digits;
  bool negative = false;
  int base = 10;
  std::size_t k = 0;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
  if (k + 1 < text.size() && text[k] == '0' && (text[k + 1] == 'x' || text[k + 1] == 'o' || text[k + 1] == 'b')) {
    base = text[k + 1] == 'x' ? 16 : text[k + 1] == 'o' ? 8 : 2;
    k += 2;
  }
  for (; k < text.size(); ++k)
    if (text[k] != '_') digits += text[k];
  std::uint64_t mag = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return false;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return negative ? mag <= limit + 1 : mag <= limit;
}

std::expected<Node, RecordError> from_toml(const TomlValue& v, std::optional<Pos> pos, TomlPositions& at) {
  Node n;
  n.toml = true;
  n.pos = pos;
  switch (v.type()) {
    case toml::value_t::boolean:
      n.kind = Kind::Bool;
      n.b = v.as_boolean();
      break;
    case toml::value_t::integer:
      if (!toml_integer_fits(v, at))
        return std::unexpected(RecordError{"integer `" + at.source_text(v) + "` is out of range", n.pos});
      n.kind = Kind::Int;
      n.i = v.as_integer();
      break;
    case toml::value_t::floating:
      n.kind = Kind::Float;
      n.f = v.as_floating();
      break;
    case toml::value_t::string:
      n.kind = Kind::String;
      n.s = v.as_string().str;
      break;
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time:
      n.kind = Kind::Datetime;
      n.s = at.source_text(v);
      break;
    case toml::value_t::array:
      n.kind = Kind::Array;
      for (const auto& item : v.as_array()) {
        auto child = from_toml(item, at.pos(item), at);
        if (!child) return child;
        n.items.push_back(std::move(*child));
      }
      break;
    case toml::value_t::table: {
      n.kind = Kind::Table;
      // toml11 keeps tables unordered; restore document order from the
      // positions, each taken once.
      struct Member {
        TomlPositions::Loc loc;
        const std::string* key;
        const TomlValue* value;
      };
      std::vector<Member> members;
      members.reserve(v.as_table().size());
      for (const auto& [key, value] : v.as_table()) members.push_back(Member{at.loc(value), &key, &value});
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        if (a.loc.line != b.loc.line) return a.loc.line < b.loc.line;
        if (a.loc.column != b.loc.column) return a.loc.column < b.loc.column;
        return *a.key < *b.key;
      });
      std::unordered_set<std::string> normalized;
      for (const auto& [loc, key, value] : members) {
        auto child = from_toml(*value, TomlPositions::pos(loc), at);
        if (!child) return child;
        // Keys equal once NFC-normalised are one key to every writer.
        if (!normalized.insert(canonical::nfc_normalize(*key)).second)
          return std::unexpected(RecordError{"duplicate field " + backticked(*key), child->pos});
        n.key_pos.push_back(child->pos);
        n.members.emplace_back(*key, std::move(*child));
      }
      break;
    }
    case toml::value_t::empty:
      break;
  }
  return n;
}

}  // namespace

void write_json(const Node& node, std::string& out) {
  switch (node.kind) {
    case Node::Kind::Null:
      out += "null";
      return;
    case Node::Kind::Bool:
      out += node.b ? "true" : "false";
      return;
    case Node::Kind::Int:
      out += std::to_string(node.i);
      return;
    case Node::Kind::UInt:
      out += std::to_string(node.u);
      return;
    case Node::Kind::Float:
      if (std::isfinite(node.f)) {
        detail::format_double(node.f, detail::DoubleStyle::Compact, out);
      } else {
        out += "null";
      }
      return;
    case Node::Kind::String:
    case Node::Kind::Datetime:
      canonical::append_json_string(out, node.s);
      return;
    case Node::Kind::Array: {
      out += '[';
      for (std::size_t k = 0; k < node.items.size(); ++k) {
        if (k > 0) out += ',';
        write_json(node.items[k], out);
      }
      out += ']';
      return;
    }
    case Node::Kind::Table: {
      std::vector<const std::pair<std::string, Node>*> members;
      members.reserve(node.members.size());
      for (const auto& m : node.members) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        canonical::append_json_string(out, m->first);
        out += ':';
        write_json(m->second, out);
      }
      out += '}';
      return;
    }
  }
}

std::string to_json(const Node& node) {
  std::string out;
  write_json(node, out);
  return out;
}

std::string RecordError::text() const { return with_pos(message, pos); }

const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

std::string Node::unexpected() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return b ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      return "integer `" + std::to_string(i) + "`";
    case Kind::UInt:
      return "integer `" + std::to_string(u) + "`";
    case Kind::Float:
      return describe_float(*this);
    case Kind::String:
      return "string " + debug_quoted(s);
    case Kind::Array:
      return "sequence";
    case Kind::Table:
      return "map";
    case Kind::Datetime:
      return "datetime";
  }
  return "value";
}

std::expected<Node, RecordError> parse_json(std::string_view text, DuplicateKeys duplicates) {
  auto tree = detail::parse_json_tree(text, duplicates == DuplicateKeys::Keep);
  if (!tree) {
    auto& f = tree.error();
    if (f.duplicate_key) return std::unexpected(RecordError{"duplicate field " + backticked(f.message), f.pos});
    return std::unexpected(RecordError{std::move(f.message), f.pos});
  }
  return std::move(*tree);
}

std::expected<Node, RecordError> parse_toml(std::string_view text) {
  // The TOML library reads past its buffer on some ill-formed UTF-8 and
  // recurses once per nesting level, so neither reaches it.
  if (auto bad = first_invalid_utf8(text))
    return std::unexpected(RecordError{"stream did not contain valid UTF-8", pos_of_offset(text, *bad)});
  if (auto deep = toml_too_deep(text)) return std::unexpected(RecordError{"recursion limit exceeded", *deep});
  try {
    std::istringstream in{std::string(text)};
    const TomlValue root = toml::parse<toml::discard_comments, std::unordered_map, GuardedArray>(in, "document");
    TomlPositions at;
    return from_toml(root, std::nullopt, at);
  } catch (const toml::exception& e) {
    return std::unexpected(toml_fault(e.what(), text));
  } catch (const std::exception& e) {
    return std::unexpected(RecordError{e.what(), std::nullopt});
  }
}

std::string expected_list(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 0:
      return "there are no fields";
    case 1:
      return backticked(names[0]);
    case 2:
      return backticked(names[0]) + " or " + backticked(names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += backticked(names[k]);
      }
      return out;
    }
  }
}

// ---- Fields -----------------------------------------------------------------

namespace {

RecordError invalid_type_of(const Node& value, std::string_view expected) {
  std::string message = "invalid type: " + value.unexpected() + ", expected ";
  message += expected;
  return RecordError{std::move(message), value.pos};
}

template <typename Int>
RecordError invalid_integer(Int v, const Node& value, std::string_view expected) {
  std::string message = "invalid value: integer `" + std::to_string(v) + "`, expected ";
  message += expected;
  return RecordError{std::move(message), value.pos};
}

}  // namespace

std::expected<Fields, RecordError> Fields::open(const Node& node, std::vector<std::string_view> declared,
                                                UnknownKeys unknown, std::string_view what) {
  if (node.kind != Kind::Table) return std::unexpected(invalid_type_of(node, what));
  if (unknown == UnknownKeys::Refuse) {
    for (std::size_t k = 0; k < node.members.size(); ++k) {
      const std::string& key = node.members[k].first;
      if (std::find(declared.begin(), declared.end(), key) != declared.end()) continue;
      std::optional<Pos> at = k < node.key_pos.size() ? node.key_pos[k] : node.members[k].second.pos;
      return std::unexpected(
          RecordError{"unknown field " + backticked(key) + ", expected " + expected_list(declared), at});
    }
  }
  Fields f;
  f.node_ = &node;
  return f;
}

std::expected<Fields, RecordError> Fields::open_record(const Node& node, const RecordShape& shape,
                                                       UnknownKeys unknown) {
  Fields f;
  f.node_ = &node;
  if (node.kind == Kind::Table) {
    std::vector<bool> seen(shape.fields.size(), false);
    for (std::size_t k = 0; k < node.members.size(); ++k) {
      const std::string& key = node.members[k].first;
      const std::optional<Pos> at = k < node.key_pos.size() ? node.key_pos[k] : node.members[k].second.pos;
      std::size_t idx = 0;
      while (idx < shape.fields.size() && shape.fields[idx].key != key) ++idx;
      if (idx == shape.fields.size()) {
        if (unknown == UnknownKeys::Skip) continue;
        std::vector<std::string_view> names;
        for (const auto& field : shape.fields) names.push_back(field.key);
        return std::unexpected(
            RecordError{"unknown field " + backticked(key) + ", expected " + expected_list(names), at});
      }
      if (seen[idx]) return std::unexpected(RecordError{"duplicate field " + backticked(key), at});
      seen[idx] = true;
    }
    return f;
  }
  if (node.kind == Kind::Array) {
    f.positional_ = true;
    const std::size_t n = node.items.size();
    if (n > shape.fields.size())
      return std::unexpected(RecordError{"trailing characters", node.items[shape.fields.size()].pos});
    for (std::size_t k = n; k < shape.fields.size(); ++k) {
      if (!shape.fields[k].positional_required) continue;
      const std::size_t total = shape.fields.size();
      std::string message = "invalid length " + std::to_string(k) + ", expected " + std::string(shape.name) +
                            " with " + std::to_string(total) + (total == 1 ? " element" : " elements");
      return std::unexpected(RecordError{std::move(message), node.end ? node.end : node.pos});
    }
    for (std::size_t k = 0; k < n; ++k) f.slots_.emplace_back(shape.fields[k].key, &node.items[k]);
    return f;
  }
  return std::unexpected(invalid_type_of(node, shape.name));
}

const Node* Fields::get(std::string_view key) const {
  if (positional_) {
    for (const auto& [k, v] : slots_)
      if (k == key) return v;
    return nullptr;
  }
  return node_ ? node_->find(key) : nullptr;
}

boost::json::value to_json_value(const Node& node) {
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.b;
    case Kind::Int: return node.i;
    case Kind::UInt: return node.u;
    case Kind::Float: return node.f;
    case Kind::String:
    case Kind::Datetime: return boost::json::string(node.s);
    case Kind::Array: {
      boost::json::array out;
      out.reserve(node.items.size());
      for (const auto& item : node.items) out.push_back(to_json_value(item));
      return out;
    }
    case Kind::Table: {
      boost::json::object out;
      for (const auto& [k, v] : node.members) out[k] = to_json_value(v);
      return out;
    }
  }
  return nullptr;
}

RecordError Fields::missing(std::string_view key) const {
  std::optional<Pos> at;
  if (node_) at = node_->end ? node_->end : node_->pos;
  return RecordError{"missing field " + backticked(key), at};
}

RecordError Fields::invalid_type(const Node& value, std::string_view expected) const {
  return invalid_type_of(value, expected);
}

std::expected<std::optional<std::string>, RecordError> Fields::opt_string(std::string_view key) const {
  const Node* v = get(key);
  if (!v) return std::nullopt;
  if (v->kind != Kind::String) return std::unexpected(invalid_type(*v, "a string"));
  return v->s;
}

std::expected<std::string, RecordError> Fields::req_string(std::string_view key) const {
  auto v = opt_string(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(missing(key));
  return std::move(**v);
}

std::expected<std::optional<bool>, RecordError> Fields::opt_bool(std::string_view key) const {
  const Node* v = get(key);
  if (!v) return std::nullopt;
  if (v->kind != Kind::Bool) return std::unexpected(invalid_type(*v, "a boolean"));
  return v->b;
}

std::expected<bool, RecordError> Fields::req_bool(std::string_view key) const {
  auto v = opt_bool(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(missing(key));
  return **v;
}

std::expected<std::optional<std::int64_t>, RecordError> Fields::opt_int(std::string_view key, std::int64_t min,
                                                                         std::int64_t max,
                                                                         std::string_view what) const {
  const Node* v = get(key);
  if (!v) return std::nullopt;
  if (v->kind == Kind::Int) {
    if (v->i < min || v->i > max) return std::unexpected(invalid_integer(v->i, *v, what));
    return v->i;
  }
  if (v->kind == Kind::UInt) {
    // UInt only holds values above the signed range.
    if (max < 0 || v->u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_integer(v->u, *v, what));
    return static_cast<std::int64_t>(v->u);
  }
  return std::unexpected(invalid_type(*v, what));
}

std::expected<std::int64_t, RecordError> Fields::req_int(std::string_view key, std::int64_t min, std::int64_t max,
                                                         std::string_view what) const {
  auto v = opt_int(key, min, max, what);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(missing(key));
  return **v;
}

std::expected<std::optional<std::uint64_t>, RecordError> Fields::opt_u64(std::string_view key) const {
  const Node* v = get(key);
  if (!v) return std::nullopt;
  if (v->kind == Kind::UInt) return v->u;
  if (v->kind == Kind::Int) {
    if (v->i < 0) return std::unexpected(invalid_integer(v->i, *v, "u64"));
    return static_cast<std::uint64_t>(v->i);
  }
  return std::unexpected(invalid_type(*v, "u64"));
}

std::expected<std::optional<std::vector<std::string>>, RecordError> Fields::opt_string_list(
    std::string_view key) const {
  const Node* v = get(key);
  if (!v) return std::nullopt;
  if (v->kind != Kind::Array) return std::unexpected(invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->items.size());
  for (const auto& item : v->items) {
    if (item.kind != Kind::String) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.s);
  }
  return out;
}

std::expected<std::optional<std::string>, RecordError> Fields::opt_variant(
    std::string_view key, std::vector<std::string_view> variants) const {
  const Node* v = get(key);
  if (!v) return std::nullopt;
  if (v->kind != Kind::String) {
    // TOML enumerations may also be written as tables, hence its own wording.
    if (v->toml) return std::unexpected(RecordError{"wanted string or table", v->pos});
    return std::unexpected(invalid_type(*v, "variant identifier"));
  }
  if (std::find(variants.begin(), variants.end(), v->s) != variants.end()) return v->s;
  const std::string list = variants.empty() ? std::string("there are no variants") : expected_list(variants);
  return std::unexpected(RecordError{"unknown variant " + backticked(v->s) + ", expected " + list, v->pos});
}

std::expected<std::string, RecordError> Fields::req_variant(std::string_view key,
                                                            std::vector<std::string_view> variants) const {
  auto v = opt_variant(key, std::move(variants));
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(missing(key));
  return std::move(**v);
}

std::expected<const Node*, RecordError> Fields::opt_table(std::string_view key) const {
  const Node* v = get(key);
  if (!v) return nullptr;
  if (v->kind != Kind::Table) return std::unexpected(invalid_type(*v, "a map"));
  return v;
}

std::expected<const Node*, RecordError> Fields::opt_array(std::string_view key) const {
  const Node* v = get(key);
  if (!v) return nullptr;
  if (v->kind != Kind::Array) return std::unexpected(invalid_type(*v, "a sequence"));
  return v;
}

}  // namespace quillmere::common::record
