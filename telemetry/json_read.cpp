/*
 * Reads JSON with repeated keys kept apart, so that a lookup can notice them, and hands out
 * integers just when the target type can hold them.
 */
#include "telemetry/json_read.hpp"

namespace quillmere::telemetry::json_read {

using common::record::Node;

std::optional<Node> parse(std::string_view text) {
  auto doc = common::record::parse_json(text, common::record::DuplicateKeys::Keep);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The scan goes on after a match to detect a repeat, and the last value wins. The caller must
// start dup at false.
const Node* member(const Node& object, std::string_view key, bool& dup) {
  const Node* found = nullptr;
  for (const auto& [k, v] : object.members) {
    if (k != key) continue;
    if (found) dup = true;
    found = &v;
  }
  return found;
}

// A signed node is accepted when it is not negative.
std::optional<std::uint64_t> as_u64(const Node& n) {
  if (n.kind == Node::Kind::UInt) return n.u;
  if (n.kind == Node::Kind::Int && n.i >= 0) return static_cast<std::uint64_t>(n.i);
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Node& n) {
  if (n.kind == Node::Kind::Int) return n.i;
  return std::nullopt;
}

}  // namespace quillmere::telemetry::json_read
