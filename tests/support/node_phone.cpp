/*
 * Starts a new Node process for every command, passing JSON on standard input and parsing JSON
 * from its output. `keygen` and `sign` are thin wrappers over `run`, and no state stays between
 * calls: the key travels with each signing request.
 */
#include "tests/support/node_phone.hpp"

#include <stdexcept>

#include <boost/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"

namespace quillmere::test::node_phone {

namespace json = boost::json;

json::value run(std::string_view command, const json::value& input) {
  ProcessOptions opts;
  opts.stdin_data = json::serialize(input);
  // `env` finds `node` through PATH, while the script path is fixed to the source tree, so the
  // working directory does not matter.
  const auto r = run_process(
      {"/usr/bin/env", "node", std::string(QUILLMERE_SOURCE_DIR) + "/tests/e2e/peers/phone.mjs", std::string(command)},
      opts);
  if (r.status != 0) throw std::runtime_error("phone.mjs " + std::string(command) + " failed: " + r.err);
  return json::parse(r.out);
}

json::object keygen(std::string_view curve) {
  return run("keygen", json::object{{"curve", curve}}).as_object();
}

std::string sign(const json::object& key, std::string_view message) {
  return std::string(run("sign", json::object{{"key", key}, {"message", message}}).at("signature").as_string());
}

}  // namespace quillmere::test::node_phone
