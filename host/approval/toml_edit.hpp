#pragma once
// In-place editing of a TOML document that keeps every byte it does not
// change: comments, blank lines, key order, quoting and spacing. The parser
// (the record reader) checks the document and gives its
// values; a small line scanner finds the byte ranges of the statements to
// change, and edits splice text into those ranges only. A document that is
// not edited renders to its own bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace quillmere::host::approval::toml_edit {

struct Statement {
  enum class Kind { blank, comment, table, array_table, key_value };
  Kind kind = Kind::blank;
  std::size_t begin = 0;  // start of its first line
  std::size_t end = 0;    // after its last line's newline (or the end of the text)
  // Tables: the header's key path. Key/values: the table's path plus the key path.
  std::vector<std::string> path;
  std::size_t key_path_size = 0;  // key/values: segments written before "="
  std::size_t value_begin = 0, value_end = 0;
};

class Document {
 public:
  // Valid UTF-8 TOML only; nothing otherwise. An empty text is an empty document.
  static std::optional<Document> parse(std::string text);

  const std::string& text() const { return text_; }
  const common::record::Node& root() const { return root_; }
  const std::vector<Statement>& statements() const { return statements_; }

  // Sets a top-level key to a TOML value text. An existing key keeps its line,
  // and its value text when that already reads as the same value; a new key is
  // appended after the existing top-level keys. False when the result does not
  // parse (the document is then unchanged).
  bool set_root(std::string_view key, std::string_view value_text);
  // Removes a top-level key's line(s). Absent keys are fine.
  bool remove_root(std::string_view key);
  // Replaces bytes [begin, end) with `text` and parses again; false (unchanged)
  // when the result is not valid TOML.
  bool splice(std::size_t begin, std::size_t end, std::string_view text);

  // "\r\n" when every line of the text ends so, else "\n": the line ending
  // of the lines an edit writes in.
  std::string_view line_ending() const;

  // Index of the first table header, or statements().size().
  std::size_t first_header() const;
  // The end of a section's last key/value (or of its header when it has none).
  std::size_t section_body_end(std::size_t header_index) const;

 private:
  std::string text_;
  common::record::Node root_;
  std::vector<Statement> statements_;
};

// `text` with each line feed not already preceded by a carriage return
// ended as `eol` ("\n" leaves it as it is).
std::string with_line_ending(std::string_view text, std::string_view eol);

// A TOML value text of a parsed value: strings as basic strings, tables as
// inline tables, date-times as written.
std::string value_text(const common::record::Node& value);
// A key as a basic string ("..."), always quoted.
std::string quoted_key(std::string_view key);
// A key bare when it can be, else quoted.
std::string key_text(std::string_view key);

}  // namespace quillmere::host::approval::toml_edit
