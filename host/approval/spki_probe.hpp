#pragma once
// The TLS key probe behind `approval pair --auto-spki`: the pin of the public
// key an HTTPS endpoint presents, base64url(sha256(SPKI DER)) without padding,
// for an EC P-256 leaf only. It checks that the endpoint is reachable, then
// runs the `openssl` tool (s_client, x509, pkey) to fetch the leaf and encode
// its key. Each run is bounded: past the limit it is killed and the probe
// fails with that run's wait text.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::host::approval::spki_probe {

struct Limits {
  std::chrono::seconds run = std::chrono::seconds(15);     // each openssl run
  std::chrono::seconds connect = std::chrono::seconds(8);  // the reachability check
};

// A pin, no pin (http, or a key that is not P-256), or a failure text.
std::expected<std::optional<std::string>, std::string> probe(std::string_view base_url, const Limits& limits = {});

// The pin of an SPKI DER when it is a P-256 key; nothing otherwise.
std::optional<std::string> pin_of_der(std::string_view der);

}  // namespace quillmere::host::approval::spki_probe
