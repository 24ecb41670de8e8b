/*
 * Edits a TOML file in place, as text, so that comments, order and spelling outside the edited
 * item stay byte for byte. `parse` lets the TOML reader check the text and build its tree, then
 * scans it again for a layout: the byte offsets of root statements and of sections with their
 * statements. `put_table`, `remove_item` and `set_keys` collect the spans to cut, pick one
 * insertion offset and hand both to `splice`. All offsets refer to the text as parsed, and an edit
 * returns new text without touching the document, so a further edit needs a new `parse` of the
 * result. The functions at the end produce the keys and values that go into inserted lines.
 */
#include "host/connect/client_toml.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cstdint>

namespace quillmere::host::connect::client_toml {

namespace rec = common::record;

namespace {

// Used both to read unquoted keys and, in `key_text`, to decide whether a key can be written
// without quotes.
bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The scanner runs over text the TOML reader has already accepted, so it
// only has to tell statements, headers, strings and comments apart.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  Layout run() {
    Layout l;
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    content_begin_ = i_;
    l.content_begin = i_;
    l.root_end = i_;
    const auto nl = s_.find('\n');
    // The first line end decides for the whole file; inserted lines follow it, while existing
    // lines keep the ends they have.
    l.crlf = nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r';
    std::size_t content_end = i_;  // end of the last statement or header line
    while (i_ < s_.size()) {
      skip_blank();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '\n' || c == '\r') {
        skip_line_end();
        continue;
      }
      if (c == '#') {
        skip_comment();
        skip_line_end();
        continue;
      }
      const std::size_t line_begin = line_start(i_);
      if (c == '[') {
        Section sec;
        // A section begins where the previous statement or header line ended, so blank lines and
        // comments above a header belong to that section and are cut with it. In "a = 1\n\n#
        // note\n[t]\n" the section begins at offset 6 and its header line at 14. Comments after
        // the last statement of the file belong to no section.
        sec.begin = content_end;
        sec.header_begin = line_begin;
        ++i_;
        if (i_ < s_.size() && s_[i_] == '[') {
          sec.array = true;
          ++i_;
        }
        sec.path = key_path(']');
        ++i_;  // ']'
        // `key_path` stops at the first `]`, so an array header has a second one to pass.
        if (sec.array) ++i_;
        finish_line();
        sec.end = i_;
        content_end = i_;
        l.sections.push_back(std::move(sec));
        continue;
      }
      KeyValue kv;
      kv.begin = line_begin;
      kv.key = key_path('=');
      ++i_;  // '='
      value();
      finish_line();
      // The end lies past the line break, so cutting the span removes the whole line, with its
      // indentation and trailing comment.
      kv.end = i_;
      content_end = i_;
      if (l.sections.empty()) {
        l.root.push_back(std::move(kv));
        l.root_end = content_end;
      } else {
        l.sections.back().body.push_back(std::move(kv));
        // The section grows with each statement but not with comments after it; those fall to the
        // next section's span.
        l.sections.back().end = content_end;
      }
    }
    return l;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t content_begin_ = 0;

  // The start of the line holding `at`; the first line starts after a
  // byte-order mark, so a statement cut or replaced there keeps the mark.
  std::size_t line_start(std::size_t at) const {
    while (at > content_begin_ && s_[at - 1] != '\n') --at;
    return at;
  }
  void skip_blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_comment() {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
  }
  // Takes "\r\n" as one line end. It is called on a line end or the end of the text, so the loop
  // in `run` advances each time.
  void skip_line_end() {
    if (i_ < s_.size() && s_[i_] == '\r') ++i_;
    if (i_ < s_.size() && s_[i_] == '\n') ++i_;
  }
  // White space, an optional comment and the line end after a statement.
  void finish_line() {
    skip_blank();
    if (i_ < s_.size() && s_[i_] == '#') skip_comment();
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ < s_.size()) ++i_;
  }

  // A dotted key up to (not past) `stop`.
  Path key_path(char stop) {
    // Quoted segments are taken whole, so `a . "b.c"` gives the two segments "a" and "b.c". Paths
    // hold decoded names, and a key therefore matches however it was quoted in the file.
    Path path;
    while (i_ < s_.size()) {
      skip_blank();
      if (s_[i_] == stop) break;
      if (s_[i_] == '.') {
        ++i_;
        continue;
      }
      std::string seg;
      if (s_[i_] == '"') {
        ++i_;
        basic_string(seg);
      } else if (s_[i_] == '\'') {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\'') seg += s_[i_++];
        ++i_;
      } else {
        while (i_ < s_.size() && is_bare(s_[i_])) seg += s_[i_++];
        if (seg.empty()) ++i_;  // never stall on text the reader accepted
      }
      path.push_back(std::move(seg));
    }
    return path;
  }

  // The rest of a one-line basic string after its opening quote, decoded.
  void basic_string(std::string& out) {
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] != '\\') {
        out += s_[i_++];
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) break;
      const char e = s_[i_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1B'; break;
        case 'u':
        case 'U': {
          const std::size_t n = e == 'u' ? 4 : 8;
          std::uint32_t cp = 0;
          for (std::size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_) {
            const char h = s_[i_];
            cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          common::append_utf8(cp, out);
          break;
        }
        // Covers the escaped quote and backslash, which stand for themselves.
        default: out += e;
      }
    }
    ++i_;  // closing quote
  }

  // Skips one value: strings of the four kinds, nested arrays and inline
  // tables (with comments and line breaks inside arrays).
  void value() {
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // Outside brackets a line end or comment ends the value; inside an array both are part of
      // it, which is why the depth is tracked.
      if ((c == '\n' || c == '\r' || c == '#') && depth == 0) return;
      if (c == '#') {
        skip_comment();
        continue;
      }
      if (c == '"' || c == '\'') {
        // The triple form has to be tested first, or `"""` would be read as an empty string
        // followed by an opening quote. Strings are skipped whole so that brackets and `#` inside
        // them do not count.
        if (s_.substr(i_, 3) == std::string(3, c)) {
          i_ += 3;
          while (i_ < s_.size()) {
            // Only double-quoted strings have escapes; in single quotes a backslash is plain text.
            // Jumping two characters keeps an escaped quote from starting the closing delimiter.
            if (c == '"' && s_[i_] == '\\') {
              i_ += 2;
              continue;
            }
            if (s_.substr(i_, 3) == std::string(3, c)) {
              i_ += 3;
              // Up to two quotes right before the delimiter belong to the content.
              for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] == c; ++k) ++i_;
              break;
            }
            ++i_;
          }
        } else {
          ++i_;
          while (i_ < s_.size() && s_[i_] != c) {
            if (c == '"' && s_[i_] == '\\') ++i_;
            ++i_;
          }
          ++i_;
        }
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      ++i_;
    }
  }
};

// A path is a prefix of itself, and the empty path is a prefix of all paths.
bool starts_with(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

Path concat(const Path& a, const Path& b) {
  Path out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Every statement with the path of the table it sits in.
template <typename F>
void each_statement(const Layout& l, F f) {
  static const Path kRoot;
  // Root statements come first and sections follow in file order, so `f` sees the statements by
  // ascending offset.
  for (const auto& kv : l.root) f(kRoot, kv);
  for (const auto& sec : l.sections)
    for (const auto& kv : sec.body) f(sec.path, kv);
}

// Half-open byte range in the document's text.
struct Span {
  std::size_t begin, end;
};

std::string nl_of(const Document& doc) { return doc.layout.crlf ? "\r\n" : "\n"; }

// `text` with `cuts` removed and `insert` placed at `at` (an offset outside
// the cuts or at a cut's start).
std::string splice(const std::string& text, std::vector<Span> cuts, std::size_t at, const std::string& insert) {
  std::sort(cuts.begin(), cuts.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t pos = 0;
  // With nothing to insert, `at` is never looked at; `remove_item` relies on this.
  bool inserted = insert.empty();
  for (const auto& c : cuts) {
    // Spans may repeat or overlap, for example when a key is both dropped and rewritten. One
    // already passed is skipped, and one that starts too early only moves `pos` forward.
    if (c.end <= pos) continue;
    if (c.begin < pos) {
      pos = c.end;
      continue;
    }
    // The insertion comes before a cut that starts at the same offset, so new text takes the place
    // of the old. With "abcdef", the cut [1, 3) and "X" at 1, the result is "aXdef".
    if (!inserted && at <= c.begin) {
      out.append(text, pos, at - pos);
      out += insert;
      inserted = true;
      pos = at;
    }
    out.append(text, pos, c.begin - pos);
    pos = c.end;
  }
  if (!inserted) {
    out.append(text, pos, at - pos);
    out += insert;
    pos = at;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The table block to insert at `at`: a line end first when the text there
// does not start a line, a blank line before each header unless the block
// starts the file's content.
std::string block(const Document& doc, std::size_t at, const std::vector<std::string>& headers,
                  const std::vector<Line>& lines) {
  const std::string nl = nl_of(doc);
  std::string out;
  // Tested before `text[at - 1]` is read, as `at` may be 0.
  bool at_start = at <= doc.layout.content_begin;
  if (!at_start && doc.text[at - 1] != '\n') out += nl;
  for (std::size_t h = 0; h < headers.size(); ++h) {
    if (!at_start) out += nl;
    at_start = false;
    out += headers[h];
    out += nl;
    // The lines belong to the last header only; headers before it are written as empty tables. For
    // the headers `[a]` and `[a.b]` after "k = 1" without a final line break, the block is a line
    // break, a blank line, `[a]`, a blank line, `[a.b]` and then the lines.
    if (h + 1 == headers.size())
      for (const auto& line : lines) out += line.text + nl;
  }
  return out;
}

std::string header_text(const Path& path) {
  std::string out = "[";
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k > 0) out += '.';
    out += key_text(path[k]);
  }
  return out + "]";
}

}  // namespace

std::expected<Document, rec::RecordError> parse(std::string text) {
  // The reader has to run first, since the scanner does no checking of its own.
  auto root = rec::parse_toml(text);
  if (!root) return std::unexpected(std::move(root.error()));
  Document doc;
  doc.root = std::move(*root);
  doc.layout = Scanner(text).run();
  // Moved only after the scan, because the scanner holds a view of `text`. The layout keeps
  // offsets and its own strings, so the move does not disturb it.
  doc.text = std::move(text);
  return doc;
}

// `Table` means the item exists only through `[headers]`, its own or those of sub-tables, so
// `[a.b]` alone makes `a` a table. An item set by a statement in a table above it, as `a = {}` or
// `a.b = 1` at the root does for `a`, is `Other`, and so is an array of tables.
ItemKind kind_of(const Document& doc, const Path& path) {
  bool by_statement = false;
  each_statement(doc.layout, [&](const Path& table, const KeyValue& kv) {
    if (table.size() < path.size() && starts_with(concat(table, kv.key), path)) by_statement = true;
  });
  if (by_statement) return ItemKind::Other;
  bool table = false;
  for (const auto& sec : doc.layout.sections) {
    if (sec.array && sec.path == path) return ItemKind::Other;
    if (starts_with(sec.path, path)) table = true;
  }
  return table ? ItemKind::Table : ItemKind::Missing;
}

// Walks the reader's tree rather than the layout, so it also finds what is inside inline tables.
// An empty path gives the root; the pointer is into `doc`.
const rec::Node* node_at(const Document& doc, const Path& path) {
  const rec::Node* n = &doc.root;
  for (const auto& key : path) {
    if (n->kind != rec::Node::Kind::Table) return nullptr;
    n = n->find(key);
    if (n == nullptr) return nullptr;
  }
  return n;
}

std::vector<std::string> child_keys(const Document& doc, const Path& path) {
  std::vector<std::pair<std::size_t, std::string>> found;
  each_statement(doc.layout, [&](const Path& table, const KeyValue& kv) {
    const Path full = concat(table, kv.key);
    // The statement must sit at or above `path` and reach below it. For `a`, both `b.c = 1` under
    // `[a]` and `a.b = 1` at the root give "b"; a statement under `[a.b]` is left out, as that
    // header already gives the name. Members inside an inline table are not listed.
    if (table.size() <= path.size() && full.size() > path.size() && starts_with(full, path))
      found.emplace_back(kv.begin, full[path.size()]);
  });
  for (const auto& sec : doc.layout.sections)
    if (sec.path.size() > path.size() && starts_with(sec.path, path)) found.emplace_back(sec.header_begin, sec.path[path.size()]);
  // Statements and headers were gathered in two passes; sorting by offset restores file order, and
  // the loop below keeps each name's first appearance.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> keys;
  for (auto& [at, key] : found)
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  return keys;
}

namespace {

// The spans that make up the item `path`: statements that define it or
// anything under it, and every section at or below it. `first_section` is
// the start of the first such section, when there is one.
std::vector<Span> item_spans(const Document& doc, const Path& path, std::optional<std::size_t>* first_section) {
  std::vector<Span> cuts;
  each_statement(doc.layout, [&](const Path& table, const KeyValue& kv) {
    // Statements inside the item's own sections are not added, since the spans of those sections
    // already contain them.
    if (table.size() < path.size() && starts_with(concat(table, kv.key), path)) cuts.push_back({kv.begin, kv.end});
  });
  for (const auto& sec : doc.layout.sections) {
    if (!starts_with(sec.path, path)) continue;
    // Sections are visited in file order, so the first match is the earliest one.
    if (first_section && !*first_section) *first_section = sec.begin;
    cuts.push_back({sec.begin, sec.end});
  }
  return cuts;
}

}  // namespace

std::string put_table(const Document& doc, const Path& parent, const std::string& name,
                      const std::vector<Line>& lines) {
  // Whatever form the old entry has, dotted keys, an inline table or sections, all of it is cut
  // and one `[parent.name]` section is written instead.
  const Path target = concat(parent, {name});
  std::optional<std::size_t> replaced_at;
  auto cuts = item_spans(doc, target, &replaced_at);
  const bool parent_exists = kind_of(doc, parent) == ItemKind::Table;

  std::size_t at;
  std::vector<std::string> headers;
  if (replaced_at) {
    // The new table stands where the old one's first section began, so replacing an entry does not
    // move it.
    at = *replaced_at;
  } else if (parent_exists) {
    // After the last section of the parent table that stays.
    at = doc.layout.content_begin;
    for (const auto& sec : doc.layout.sections)
      if (starts_with(sec.path, parent) && !starts_with(sec.path, target)) at = std::max(at, sec.end);
  } else {
    // The parent gets a header of its own before the new table. The block goes after the last
    // section or, without sections, after the root statements: a statement following a header
    // belongs to that header, so placing it earlier would pull root keys into the new table.
    headers.push_back(header_text(parent));
    if (!doc.layout.sections.empty())
      at = doc.layout.sections.back().end;
    else if (!doc.layout.root.empty())
      at = doc.layout.root_end;
    else
      at = doc.text.size();
  }
  headers.push_back(header_text(target));
  return splice(doc.text, std::move(cuts), at, block(doc, at, headers, lines));
}

// When the item is missing there are no cuts and the text comes back unchanged.
std::string remove_item(const Document& doc, const Path& parent, const std::string& name) {
  return splice(doc.text, item_spans(doc, concat(parent, {name}), nullptr), doc.text.size(), {});
}

// Cuts every key in `drop`, in whatever form it is written, and puts `line` as the statement for
// `key` in the table. An existing plain `key` line gives way to it; otherwise the line is added to
// the table's own body.
std::string set_keys(const Document& doc, const Path& table, const std::vector<std::string>& drop,
                     const std::string& key, const Line& line) {
  std::vector<Span> cuts;
  for (const auto& k : drop) {
    auto spans = item_spans(doc, concat(table, {k}), nullptr);
    cuts.insert(cuts.end(), spans.begin(), spans.end());
  }
  const Section* own = nullptr;
  for (const auto& sec : doc.layout.sections)
    if (!sec.array && sec.path == table) own = &sec;
  const std::string nl = nl_of(doc);
  if (own != nullptr) {
    // An existing `key = ...` line is rewritten where it stands.
    for (const auto& kv : own->body)
      if (kv.key == Path{key}) {
        // `key` may also be in `drop`; its span is then listed twice, which `splice` tolerates.
        cuts.push_back({kv.begin, kv.end});
        return splice(doc.text, std::move(cuts), kv.begin, line.text + nl);
      }
    // Starts right below the header line and moves past each statement that stays. Only the
    // table's own body counts, so the line lands ahead of any following header, which would
    // otherwise claim it. With "x = 1" and "y = 2" in the table and `x` dropped, the line follows
    // "y = 2".
    std::size_t at = own->header_begin;
    while (at < doc.text.size() && doc.text[at] != '\n') ++at;
    if (at < doc.text.size()) ++at;
    for (const auto& kv : own->body)
      if (std::none_of(drop.begin(), drop.end(), [&](const std::string& d) { return kv.key.front() == d; }))
        at = std::max(at, kv.end);
    std::string insert = line.text + nl;
    // The last line of the file may lack a line break, and the new statement must not be joined to
    // it.
    if (at > 0 && doc.text[at - 1] != '\n') insert = nl + insert;
    return splice(doc.text, std::move(cuts), at, insert);
  }
  // The table has no header of its own (only sub-tables imply it): it gets one
  // in place of its first section.
  std::optional<std::size_t> first;
  (void)item_spans(doc, table, &first);
  // Without any section at or below the table, the new header goes to the end of the text.
  const std::size_t at = first ? *first : doc.text.size();
  return splice(doc.text, std::move(cuts), at, block(doc, at, {header_text(table)}, {line}));
}

std::string key_text(std::string_view key) {
  // An empty key has to be written as `""`, so it is sent to `string_text` too.
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare)) return std::string(key);
  return string_text(key);
}

std::string string_text(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Gives a one-line array such as `["a", "b"]`, and `[]` for no values.
std::string array_text(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out += ", ";
    out += string_text(values[k]);
  }
  return out + "]";
}

// Takes plain names and values and does the quoting itself, so callers must not pass text already
// quoted. Pairs keep their order and repeated names are not merged; ("a", "1") and ("b c", "2")
// give `{ a = "1", "b c" = "2" }`.
std::string inline_table_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return "{}";
  std::string out = "{ ";
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (k > 0) out += ", ";
    out += key_text(pairs[k].first) + " = " + string_text(pairs[k].second);
  }
  return out + " }";
}

}  // namespace quillmere::host::connect::client_toml
