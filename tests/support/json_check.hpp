#pragma once
// An independent reading of the host's JSON output: Python's own parser.
#include <string>

#include <boost/json/value.hpp>

namespace quillmere::test {

// Reads `line` with Python `json`, which must be exactly one line ending in a
// line feed whose object members stand in ascending byte order at every depth;
// gives the value read, or null after a failed expectation.
boost::json::value python_sorted_json(const std::string& line);

}  // namespace quillmere::test
