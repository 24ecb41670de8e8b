#include "common/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>
// The TOML library is compiled into this unit alone, reporting faults as values.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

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

// The 1-based line and column of byte `offset` of `text`.
Pos pos_of_offset(std::string_view text, std::size_t offset) {
  Pos p{1, 1};
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  p.line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto nl = before.rfind('\n');
  p.column = (nl == std::string_view::npos ? before.size() : before.size() - nl - 1) + 1;
  return p;
}

// The offset of the first byte of `text` that is not part of well-formed UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::nullopt;
  for (std::size_t k = 0; k < text.size();) {
    const DecodedChar d = decode_utf8_at(text, k);
    if (!d.ok) return k;
    k += d.len;
  }
  return text.size();
}

// The offset just after the TOML string whose opening quote is at `k` (basic
// or literal, single- or multi-line); the end of its line for a single-line
// string left open, the end of the text for a multi-line one.
std::size_t toml_string_end(std::string_view text, std::size_t k) {
  const std::size_t n = text.size();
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
}

// A time whose second is 60 (a leap second, which RFC 3339 and TOML allow)
// is refused by the TOML library. The document is read with each such second
// as 59 in a copy of the same length, so every position stays, and a
// date-time keeps the characters it was written with (read from the
// original). Only times are touched: `hh:mm:60` outside strings and
// comments, where no key can hold a colon. Nothing when there is none.
std::optional<std::string> leap_seconds_as_59(std::string_view text) {
  if (text.find(":60") == std::string_view::npos) return std::nullopt;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::optional<std::string> copy;
  const std::size_t n = text.size();
  for (std::size_t k = 0; k < n;) {
    const char c = text[k];
    if (c == '"' || c == '\'') {
      k = toml_string_end(text, k);
      continue;
    }
    if (c == '#') {
      while (k < n && text[k] != '\n') ++k;
      continue;
    }
    // hh:mm:60, not part of a longer run of digits on either side.
    if (digit(c) && k + 8 <= n && (k == 0 || !digit(text[k - 1])) && digit(text[k + 1]) && text[k + 2] == ':' &&
        digit(text[k + 3]) && digit(text[k + 4]) && text[k + 5] == ':' && text[k + 6] == '6' && text[k + 7] == '0' &&
        (k + 8 == n || !digit(text[k + 8]))) {
      if (!copy) copy.emplace(text);
      (*copy)[k + 6] = '5';
      (*copy)[k + 7] = '9';
      k += 8;
      continue;
    }
    ++k;
  }
  return copy;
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
  for (std::size_t k = 0; k < n;) {
    const char c = text[k];
    if (c == '"' || c == '\'') {
      k = toml_string_end(text, k);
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
          j = toml_string_end(text, j);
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

// Where the TOML library's nodes sit in their document. The library counts a
// column in characters; records count it in bytes, as the JSON reader does.
// The line starts are found in one pass; a line with only ASCII characters
// needs no more, and the byte offsets of another line's characters are worked
// out once, the first time a node on it is asked for.
class TomlPositions {
 public:
  explicit TomlPositions(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (std::size_t k = 0; k < text.size(); ++k)
      if (text[k] == '\n') line_starts_.push_back(k + 1);
  }

  // The byte offset of a library position (1-based line and character
  // column), clamped to the document.
  std::size_t offset(const toml::source_position& p) {
    if (p.line == 0 || p.line > line_starts_.size()) return text_.size();
    const std::size_t start = line_starts_[p.line - 1];
    const std::size_t end = p.line < line_starts_.size() ? line_starts_[p.line] : text_.size();
    const std::size_t chars = p.column == 0 ? 0 : p.column - 1;
    const std::vector<std::size_t>* map = char_offsets(p.line, start, end);
    if (map == nullptr) return std::min(start + chars, end);
    return chars < map->size() ? start + (*map)[chars] : end;
  }

  std::optional<Pos> pos(const toml::source_position& p) {
    if (p.line == 0) return std::nullopt;
    const std::size_t at = offset(p);
    return Pos{p.line, at - line_starts_[p.line - 1] + 1};
  }

  // The characters a node was written with (a date-time).
  std::string source_text(const toml::node& v) {
    const auto& r = v.source();
    const std::size_t b = offset(r.begin);
    const std::size_t e = offset(r.end);
    return e > b ? std::string(text_.substr(b, e - b)) : std::string();
  }

 private:
  // The byte offset of each character of a line within it, or nothing for a
  // line of ASCII characters only.
  const std::vector<std::size_t>* char_offsets(std::size_t line, std::size_t start, std::size_t end) {
    if (ascii_lines_.empty()) ascii_lines_.assign(line_starts_.size(), -1);
    auto& ascii = ascii_lines_[line - 1];
    if (ascii < 0) {
      ascii = std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(start),
                          text_.begin() + static_cast<std::ptrdiff_t>(end),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; })
                  ? 1
                  : 0;
    }
    if (ascii == 1) return nullptr;
    auto [it, fresh] = offsets_.try_emplace(line);
    if (fresh) {
      // The library skips a byte-order mark at the start of the document
      // without counting it as a character of the first line.
      const std::size_t from = line == 1 && text_.starts_with("\xEF\xBB\xBF") ? start + 3 : start;
      for (std::size_t k = from; k < end; ++k)
        if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) it->second.push_back(k - start);
    }
    return &it->second;
  }

  std::string_view text_;
  std::vector<std::size_t> line_starts_;
  std::vector<signed char> ascii_lines_;  // per line: -1 unknown, 0 no, 1 yes
  std::unordered_map<std::size_t, std::vector<std::size_t>> offsets_;
};

// A fault of the TOML syntax as one line at its place in the document. The
// library reports an integer that does not fit 64 bits after its last digit;
// it is named, with its sign, where it starts, as other values are.
RecordError toml_fault(const toml::parse_error& e, TomlPositions& at, std::string_view document) {
  std::string message(e.description());
  while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
  if (message.empty()) message = "invalid TOML";
  std::optional<Pos> pos = at.pos(e.source().begin);
  if (message.ends_with("is not representable in 64 bits") && message.find(" integer: ") != std::string::npos) {
    const std::size_t end = at.offset(e.source().begin);
    std::size_t begin = end;
    const auto literal_char = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '+' ||
             c == '-';
    };
    while (begin > 0 && literal_char(document[begin - 1])) --begin;
    if (begin < end) {
      return RecordError{"integer " + backticked(document.substr(begin, end - begin)) + " is out of range",
                         pos_of_offset(document, begin)};
    }
  }
  // A float beyond the largest finite binary64 value has no faithful value:
  // named, as written, where it starts.
  if (message.starts_with("Error while parsing floating-point: ") && message.ends_with("could not be interpreted as a value")) {
    const std::size_t end = at.offset(e.source().begin);
    std::size_t begin = end;
    const auto literal_char = [](char c) {
      return (c >= '0' && c <= '9') || c == 'e' || c == 'E' || c == '.' || c == '_' || c == '+' || c == '-';
    };
    while (begin > 0 && literal_char(document[begin - 1])) --begin;
    std::string digits;
    for (char c : document.substr(begin, end - begin))
      if (c != '_') digits += c;
    const std::size_t sign = digits.starts_with('+') ? 1 : 0;
    double value = 0;
    const auto [stop, ec] = std::from_chars(digits.data() + sign, digits.data() + digits.size(), value);
    // The library reads a value too small to hold as zero: out of range here is too large.
    if (begin < end && stop == digits.data() + digits.size() && ec == std::errc::result_out_of_range) {
      return RecordError{"float " + backticked(document.substr(begin, end - begin)) +
                             " is out of range (beyond the largest finite 64-bit float)",
                         pos_of_offset(document, begin)};
    }
  }
  return RecordError{std::move(message), pos};
}

// Fills `n` from the library's node. Children are made in place: a document
// of a million values makes a million nodes, each written once.
std::expected<void, RecordError> from_toml(const toml::node& v, TomlPositions& at, Node& n) {
  n.toml = true;
  n.pos = at.pos(v.source().begin);
  switch (v.type()) {
    case toml::node_type::boolean:
      n.kind = Kind::Bool;
      n.b = **v.as_boolean();
      break;
    case toml::node_type::integer:
      n.kind = Kind::Int;
      n.i = **v.as_integer();
      break;
    case toml::node_type::floating_point:
      n.kind = Kind::Float;
      n.f = **v.as_floating_point();
      break;
    case toml::node_type::string:
      n.kind = Kind::String;
      n.s = **v.as_string();
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      n.kind = Kind::Datetime;
      n.s = at.source_text(v);
      break;
    case toml::node_type::array: {
      n.kind = Kind::Array;
      const auto& array = *v.as_array();
      n.items.resize(array.size());
      for (std::size_t k = 0; k < array.size(); ++k)
        if (auto r = from_toml(array[k], at, n.items[k]); !r) return r;
      break;
    }
    case toml::node_type::table: {
      n.kind = Kind::Table;
      // The library keeps a table's members in key order; restore the
      // document's order from where each value starts.
      struct Member {
        toml::source_position begin;
        std::string_view key;
        const toml::node* value;
      };
      const auto& table = *v.as_table();
      std::vector<Member> members;
      members.reserve(table.size());
      for (const auto& [key, value] : table) members.push_back(Member{value.source().begin, key.str(), &value});
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        if (a.begin.line != b.begin.line) return a.begin.line < b.begin.line;
        if (a.begin.column != b.begin.column) return a.begin.column < b.begin.column;
        return a.key < b.key;
      });
      std::unordered_set<std::string> normalized;
      n.members.resize(members.size());
      n.key_pos.reserve(members.size());
      for (std::size_t k = 0; k < members.size(); ++k) {
        auto& [name, child] = n.members[k];
        name = members[k].key;
        if (auto r = from_toml(*members[k].value, at, child); !r) return r;
        // Keys equal once NFC-normalised are one key to every writer.
        if (!normalized.insert(canonical::nfc_normalize(name)).second)
          return std::unexpected(RecordError{"duplicate field " + backticked(name), child.pos});
        n.key_pos.push_back(child.pos);
      }
      break;
    }
    case toml::node_type::none:
      break;
  }
  return {};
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
  // Ill-formed UTF-8 and nesting deeper than the JSON reader allows are
  // refused with the JSON reader's texts before the TOML library sees them.
  if (auto bad = first_invalid_utf8(text))
    return std::unexpected(RecordError{"stream did not contain valid UTF-8", pos_of_offset(text, *bad)});
  if (auto deep = toml_too_deep(text)) return std::unexpected(RecordError{"recursion limit exceeded", *deep});
  TomlPositions at{text};
  const std::optional<std::string> leap = leap_seconds_as_59(text);
  toml::parse_result parsed = toml::parse(leap ? std::string_view(*leap) : text, std::string_view("document"));
  if (!parsed) return std::unexpected(toml_fault(parsed.error(), at, text));
  Node root;
  if (auto r = from_toml(parsed.table(), at, root); !r) return std::unexpected(std::move(r.error()));
  // The root table has no position of its own.
  root.pos.reset();
  return root;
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
