#pragma once
// Strict reading of JSON and TOML records (settings, identities, profiles,
// manifests, catalog records, vault blobs...). A document is first turned into
// a `Node` tree that keeps member order and source positions; a `Fields` view
// then takes typed fields out of one table with the system's fixed texts:
//   "missing field `{}`", "unknown field `{}`, expected {}",
//   "duplicate field `{}`", "invalid type: {}, expected {}",
//   "unknown variant `{}`, expected {}"
// each followed by " at line {} column {}" where the position is known.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quillmere::common::record {

struct Pos {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based
};

struct RecordError {
  std::string message;        // without position
  std::optional<Pos> pos;
  std::string text() const;   // message + " at line {} column {}" when known
  std::string_view class_name() const { return "record_invalid"; }
};

struct Node {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Table, Datetime };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;  // String; Datetime keeps its source text
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;  // Table, in source order
  std::optional<Pos> pos;
  // Optional detail kept by the readers: the position of each member's key
  // (parallel to `members`, may be empty), the position of a JSON object's
  // closing brace, and whether the node was read from TOML (a few texts differ).
  std::vector<std::optional<Pos>> key_pos;
  std::optional<Pos> end;
  bool toml = false;
  // JSON only: the byte range [src_begin, src_end) of the value in the parsed
  // text, so a caller can keep a value's exact characters (a signed payload).
  std::size_t src_begin = 0;
  std::size_t src_end = 0;

  const Node* find(std::string_view key) const;
  // serde-style description of the value for "invalid type" errors, e.g.
  // "boolean `false`", "integer `5`", "string \"x\"", "sequence", "map".
  std::string unexpected() const;
};

enum class DuplicateKeys { Refuse, Keep };

// Parses a JSON document; a repeated key in any object is refused with
// "duplicate field `{}`" at the key's position. Faults carry the position.
// With DuplicateKeys::Keep repeated keys stay as separate members: records
// opened with `Fields::open_record` then refuse repeats of their own keys
// only, so an unlisted key that is skipped may repeat.
std::expected<Node, RecordError> parse_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Refuse);
// Parses a TOML document into a table node, in time linear in its size (the
// TOML library's own messages for syntax faults; duplicated keys are refused).
std::expected<Node, RecordError> parse_toml(std::string_view text);

// Compact JSON text of a node: no white space, object members in ascending
// byte order of their keys, strings with the standard escaping and unchanged
// otherwise (no normalisation), numbers in their shortest form. A datetime is
// written as a string.
void write_json(const Node& node, std::string& out);
std::string to_json(const Node& node);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields" when empty.
std::string expected_list(const std::vector<std::string_view>& names);

enum class UnknownKeys { Refuse, Skip };

// The shape of a record that may be written as an object or, positionally, as
// an array of its values in declaration order.
struct RecordShape {
  struct Field {
    std::string_view key;
    // The array form must reach this field (it has no value for absence
    // there); a shorter array fails with "invalid length {index}, expected
    // {name} with {N} elements".
    bool positional_required = false;
  };
  std::string_view name;  // e.g. "struct ManifestTool"
  std::vector<Field> fields;
};

// A JSON value of a record tree as a Boost.JSON value (a repeated key keeps
// its last value).
boost::json::value to_json_value(const Node& node);

// A typed view of one table node with a declared field list (declaration order).
class Fields {
 public:
  // Fails when `node` is not a table ("invalid type: {}, expected {what}"), or
  // with Refuse when a member is not declared ("unknown field `{}`, expected {}").
  static std::expected<Fields, RecordError> open(const Node& node, std::vector<std::string_view> declared,
                                                 UnknownKeys unknown, std::string_view what = "a map");

  // Opens a record in object or array form. Object form: a repeated listed
  // key fails with "duplicate field `{}`", an unlisted one is refused (Refuse)
  // or skipped. Array form: the elements are the fields in declaration order;
  // an element beyond the last field fails with "trailing characters". Any
  // other value fails as an invalid type expecting `shape.name`. The shape's
  // key texts must outlive the view.
  static std::expected<Fields, RecordError> open_record(const Node& node, const RecordShape& shape,
                                                        UnknownKeys unknown);

  const Node* get(std::string_view key) const;  // nothing when absent
  bool has(std::string_view key) const { return get(key) != nullptr; }

  std::expected<std::optional<std::string>, RecordError> opt_string(std::string_view key) const;
  std::expected<std::string, RecordError> req_string(std::string_view key) const;
  std::expected<std::optional<bool>, RecordError> opt_bool(std::string_view key) const;
  std::expected<bool, RecordError> req_bool(std::string_view key) const;
  // Integers with a range check ("invalid value: integer `{}`, expected {what}").
  std::expected<std::optional<std::int64_t>, RecordError> opt_int(std::string_view key, std::int64_t min,
                                                                   std::int64_t max, std::string_view what) const;
  std::expected<std::int64_t, RecordError> req_int(std::string_view key, std::int64_t min, std::int64_t max,
                                                   std::string_view what) const;
  std::expected<std::optional<std::uint64_t>, RecordError> opt_u64(std::string_view key) const;
  std::expected<std::optional<std::vector<std::string>>, RecordError> opt_string_list(std::string_view key) const;
  // An enumeration word, compared exactly: "unknown variant `{}`, expected {}".
  std::expected<std::optional<std::string>, RecordError> opt_variant(std::string_view key,
                                                                     std::vector<std::string_view> variants) const;
  std::expected<std::string, RecordError> req_variant(std::string_view key,
                                                      std::vector<std::string_view> variants) const;
  // A nested table: nothing when absent, an error when not a table.
  std::expected<const Node*, RecordError> opt_table(std::string_view key) const;
  std::expected<const Node*, RecordError> opt_array(std::string_view key) const;

  RecordError missing(std::string_view key) const;
  RecordError invalid_type(const Node& value, std::string_view expected) const;

 private:
  const Node* node_ = nullptr;
  bool positional_ = false;
  std::vector<std::pair<std::string_view, const Node*>> slots_;  // array form
};

}  // namespace quillmere::common::record
