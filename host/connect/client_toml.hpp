#pragma once
// TOML configuration files of AI clients, edited in place as text.
//
// The TOML library validates a file and gives its values; a small scanner
// finds where each table and key sits in the text. An edit splices lines in
// or out, so every byte outside the table it touches stays as it was read:
// comments, blank lines, order and quoting. A byte-order mark is kept, and
// inserted lines end in CRLF when the file's lines do.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace quillmere::host::connect::client_toml {

using Path = std::vector<std::string>;

// One `key = value` statement: its dotted key and the bytes of its line(s),
// from the line's start to just after its line end.
struct KeyValue {
  Path key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One `[header]` or `[[header]]` section.
struct Section {
  Path path;
  bool array = false;
  // From the end of whatever precedes the header (so the comments and blank
  // lines right above it belong to it) to the end of its last statement.
  std::size_t begin = 0;
  std::size_t header_begin = 0;
  std::size_t end = 0;
  std::vector<KeyValue> body;
};

struct Layout {
  std::size_t content_begin = 0;  // 3 after a byte-order mark
  std::vector<KeyValue> root;
  std::size_t root_end = 0;  // end of the last root statement (content_begin when none)
  std::vector<Section> sections;
  bool crlf = false;  // the first line ends in CRLF
};

struct Document {
  std::string text;
  common::record::Node root;  // the values, as the TOML reader gives them
  Layout layout;
};

// Validates `text` and scans it. The error is the TOML reader's, with its
// line and column.
std::expected<Document, common::record::RecordError> parse(std::string text);

enum class ItemKind {
  Missing,
  Table,  // a standard table: a `[header]` of its own or implied by a sub-table's
  Other,  // a value, an inline table, a dotted-key table or an array of tables
};
ItemKind kind_of(const Document& doc, const Path& path);

// The value node at `path` (a table's node for a table), or nothing.
const common::record::Node* node_at(const Document& doc, const Path& path);

// The keys directly under the standard table `path`, in the order they first
// occur in the text.
std::vector<std::string> child_keys(const Document& doc, const Path& path);

// One rendered `key = value` line without its line end.
struct Line {
  std::string text;
};

// The text with the item `name` under the standard (or missing) table
// `parent` replaced by a new standard table holding `lines`. An item already
// there, of any kind, goes whole; a replaced table takes the new one's place,
// a new one goes after the last table under `parent`. A missing `parent` is
// created with its own header line after the document's last table.
std::string put_table(const Document& doc, const Path& parent, const std::string& name,
                      const std::vector<Line>& lines);

// The text without the item `name` under the standard table `parent` (with
// every sub-table); `parent` itself stays.
std::string remove_item(const Document& doc, const Path& parent, const std::string& name);

// Inside the standard table `table`: removes the keys `drop` (with their
// sub-tables) and sets `key` to `line`, in its old place when it was there,
// else after the table's last statement.
std::string set_keys(const Document& doc, const Path& table, const std::vector<std::string>& drop,
                     const std::string& key, const Line& line);

// Rendering of values in the writer's default layout.
std::string key_text(std::string_view key);  // bare when it can be, else a basic string
std::string string_text(std::string_view value);
std::string array_text(const std::vector<std::string>& values);  // ["a", "b"]
std::string inline_table_text(const std::vector<std::pair<std::string, std::string>>& pairs);  // { a = "b" }

}  // namespace quillmere::host::connect::client_toml
