#pragma once
// Strict reading of the component's JSON files: a named member given twice
// makes a document unreadable, a map key given twice keeps its last value,
// and an integer field takes only integer literals.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/record.hpp"

namespace quillmere::telemetry::json_read {

// One JSON value with repeated keys kept as separate members.
std::optional<common::record::Node> parse(std::string_view text);
// The member `key` of an object; sets `dup` when it occurs more than once.
const common::record::Node* member(const common::record::Node& object, std::string_view key, bool& dup);
std::optional<std::uint64_t> as_u64(const common::record::Node& n);
std::optional<std::int64_t> as_i64(const common::record::Node& n);

}  // namespace quillmere::telemetry::json_read
