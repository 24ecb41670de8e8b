#pragma once
// Reading a raw-hatch call's vendor request out of its arguments, and the
// one-line joining of an effect preview's risk hints. Neither checks
// anything: the containment check judges the request.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace quillmere::host::context {

struct RawRequest {
  std::string method = "GET";  // the `method` member when it is a string, as sent
  std::string path;            // the `path` member when it is a string
  boost::json::value params;   // a copy of `params` whatever its type; null when absent
  std::optional<boost::json::value> body;  // a copy of `body` (a JSON null included); nothing when absent
};

// Arguments that are not an object read as GET, an empty path, null params and no body.
RawRequest parse_raw_request(const boost::json::value& arguments);

// The texts trimmed of white space, empty ones dropped, joined with ", ";
// nothing when none remains.
std::optional<std::string> join_nonempty(const std::vector<std::string>& texts);

}  // namespace quillmere::host::context
