/*
 * Runs the line through a Python child that checks its framing and member order, then parses what
 * Python re-serialises, so the value returned is Python's reading.
 */
#include "tests/support/json_check.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tests/support/process.hpp"

namespace quillmere::test {

namespace {

// Keys are compared as UTF-8 bytes. Equal neighbours count as sorted, so a duplicate passes and
// its last value wins in `dict(pairs)`.
constexpr const char* kSortedLine = R"PY(
import json, sys
data = sys.stdin.buffer.read().decode("utf-8")
if not data.endswith("\n") or data.count("\n") != 1:
    sys.exit("not exactly one line: %r" % data)
def hook(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode()):
        sys.exit("members out of order: %r" % keys)
    return dict(pairs)
print(json.dumps(json.loads(data, object_pairs_hook=hook)))
)PY";

}  // namespace

boost::json::value python_sorted_json(const std::string& line) {
  ProcessOptions opts;
  opts.stdin_data = line;
  auto r = run_process({"/usr/bin/python3", "-c", kSortedLine}, opts);
  EXPECT_EQ(r.status, 0) << r.err << line;
  if (r.status != 0) return nullptr;
  return boost::json::parse(r.out);
}

}  // namespace quillmere::test
