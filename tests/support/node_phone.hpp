#pragma once
// The Node phone signer `tests/e2e/peers/phone.mjs`, run as a child process:
// the tests' device keys and every device signature come from it, so the
// host's verifier is checked against an independent implementation.
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quillmere::test::node_phone {

// Runs one command with `input` on its standard input; throws when the
// signer fails or prints something that is not JSON.
boost::json::value run(std::string_view command, const boost::json::value& input);
// A fresh key: `pkcs8_b64` (private), `spki_b64` and its three other base64
// forms, and `point_b64` (the bare 65-byte point).
boost::json::object keygen(std::string_view curve = "P-256");
// base64url r||s over the UTF-8 bytes of `message`.
std::string sign(const boost::json::object& key, std::string_view message);

}  // namespace quillmere::test::node_phone
