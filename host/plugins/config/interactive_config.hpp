#pragma once
// A plugin's configuration fields, read from the `config_schema` of its
// installed, verified manifest, and the terminal dialogue that asks an
// operator for them (`plugin config set` at a terminal).
//
// The schema is a small subset of JSON Schema with the extension keywords
// `secret`, `x-managed-by`, `x-recommended` and `x-company-wide`. Entered
// values are never checked against it. The dialogue stores nothing and never
// shows what is stored: every run starts from the manifest alone. Every field
// marked secret, list fields included, is read with hidden input, and a
// secret default is never shown.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace quillmere::host::plugins::config::interactive_config {

namespace fs = std::filesystem;

struct RecommendedValue {
  std::string value;
  std::optional<std::string> label;
  bool operator==(const RecommendedValue&) const = default;
};

struct ConfigField;

struct FieldKind {
  enum class Tag { Scalar, ScalarArray, ObjectArray };
  Tag tag = Tag::Scalar;
  std::uint64_t min_items = 0;            // ScalarArray, ObjectArray
  std::vector<ConfigField> item_fields;   // ObjectArray
  std::string_view text() const;          // "scalar", "scalar_array", "object_array"
};

struct ConfigField {
  std::string key;
  std::string description;
  FieldKind kind;
  bool secret = false;
  bool required = false;
  std::optional<std::string> default_value;  // scalars only
  std::optional<std::string> managed_by;
  std::vector<RecommendedValue> recommended;  // non-secret scalars only
  bool company_wide = false;
};

struct ConfigPromptError {
  enum class Kind { NotInstalled, NoConfigSchema, EmptyConfigSchema, ManifestUnreadable, Input, RequiredMissing, TooFewValues };
  Kind kind = Kind::Input;
  std::string name;    // the plugin id, or the field key (RequiredMissing, TooFewValues)
  std::string reason;  // ManifestUnreadable: the reason; Input: the I/O error's text
  std::uint64_t min = 0;
  std::uint64_t count = 0;

  std::string text() const;
  std::string_view class_name() const { return "schema_unavailable"; }
};

// Key -> value of a completed dialogue, keys ascending. Values are wiped on release.
class Values {
 public:
  Values() = default;
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  Values(Values&&) = default;
  Values& operator=(Values&&) = default;
  ~Values();
  // Sets a key; a value it replaces is wiped.
  void set(const std::string& key, std::string value);
  const std::map<std::string, std::string>& map() const { return map_; }

 private:
  std::map<std::string, std::string> map_;
};

// One line of standard input, maybe with its line end; empty at end of input.
using LineReader = std::function<std::expected<std::string, common::IoError>()>;
// Shows the prompt on the terminal and reads one line without echo (no line end).
using HiddenReader = std::function<std::expected<std::string, common::IoError>(std::string_view prompt)>;

// ---- the fields --------------------------------------------------------------------------

// The string elements of the level's `required` array.
std::set<std::string> required_keys(const boost::json::value& level);
// One field per member of `properties`, in byte order of the names.
std::vector<ConfigField> fields_from_properties(const boost::json::object& properties,
                                                const std::set<std::string>& required);
// (group, subgroup) of a top-level field; fields sort by it, then by key.
std::pair<int, int> field_order_key(const ConfigField& field);
// The top-level fields of a schema in prompt order; NoConfigSchema /
// EmptyConfigSchema for a schema without fields (named `plugin_id`).
std::expected<std::vector<ConfigField>, ConfigPromptError> fields_from_schema(
    std::string_view plugin_id, const std::optional<boost::json::value>& config_schema);
// The fields of the plugin's active installed version. The manifest is read
// through the store's signature check: one that does not verify gives
// ManifestUnreadable with the verification text.
std::expected<std::vector<ConfigField>, ConfigPromptError> load_fields(const fs::path& config_dir,
                                                                       std::string_view plugin_id);

// ---- the dialogue -------------------------------------------------------------------------

// Walks `fields` (prompt order) on `out`, reading visible answers with
// `read_line` and every secret one with `read_hidden`.
std::expected<Values, ConfigPromptError> prompt_fields(std::string_view plugin_id,
                                                       const std::vector<ConfigField>& fields,
                                                       const LineReader& read_line, const HiddenReader& read_hidden,
                                                       std::ostream& out);
// load_fields, then prompt_fields.
std::expected<Values, ConfigPromptError> prompt_config(const fs::path& config_dir, std::string_view plugin_id,
                                                       const LineReader& read_line, const HiddenReader& read_hidden,
                                                       std::ostream& out);
// The compact JSON object of the values (keys ascending); "{}" when writing fails.
std::string values_to_json(const Values& values);

// The terminal readers of the command: a line of standard input (read
// unbuffered, so nothing past the line is consumed), and a hidden line on the
// controlling terminal (echo off while it is read, restored afterwards, also
// when the read is interrupted).
std::expected<std::string, common::IoError> read_stdin_line();
std::expected<std::string, common::IoError> read_hidden_line(std::string_view prompt);
// All of standard input, as bytes (the buffer is wiped on a failure).
std::expected<std::string, common::IoError> read_stdin_to_end();

// ---- the schema document --------------------------------------------------------------------

boost::json::value field_to_json(const ConfigField& field);
// {"fields": [...], "id": <plugin id>}.
std::expected<boost::json::value, ConfigPromptError> schema_fields(const fs::path& config_dir,
                                                                   std::string_view plugin_id);

}  // namespace quillmere::host::plugins::config::interactive_config
