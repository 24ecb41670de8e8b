/*
 * Copies request members out of a call's arguments by type, leaving the struct's defaults where
 * one does not fit, and joins trimmed texts into one line. Neither function keeps state or reports
 * an error.
 */
#include "host/context/context_raw.hpp"

#include "common/text.hpp"

namespace quillmere::host::context {

namespace json = boost::json;

RawRequest parse_raw_request(const json::value& arguments) {
  RawRequest r;
  const auto* obj = arguments.if_object();
  if (!obj) return r;
  // A member of the wrong type is skipped, so a `method` of 5 leaves GET in place.
  if (const auto* m = obj->if_contains("method"); m && m->is_string()) r.method = std::string(m->get_string());
  if (const auto* p = obj->if_contains("path"); p && p->is_string()) r.path = std::string(p->get_string());
  if (const auto* p = obj->if_contains("params")) r.params = *p;
  if (const auto* b = obj->if_contains("body")) r.body = *b;
  return r;
}

std::optional<std::string> join_nonempty(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    auto trimmed = common::trim_unicode_ws(t);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ", ";
    out += trimmed;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quillmere::host::context
