/*
 * Rebuilds the text a grant's signature covers and tries that signature against the given device
 * keys. The text is put together by hand because one changed byte, member order or space would
 * make existing signatures fail.
 */
#include "host/approval/grant_sig.hpp"

#include "common/canonical.hpp"
#include "host/approval/mobile_store.hpp"

namespace quillmere::host::approval::grant_sig {

std::string grant_signing_payload(const GrantRecord& g) {
  using common::canonical::append_json_string;
  std::string out;
  out.reserve(256);
  // Only the value is escaped; the name goes in as it is and must be a plain literal.
  const auto str = [&](std::string_view name, std::string_view value) {
    out += '"';
    out += name;
    out += "\":";
    append_json_string(out, value);
  };
  const auto num = [&](std::string_view name, const auto& value) {
    out += '"';
    out += name;
    out += "\":";
    out += value ? std::to_string(*value) : "null";
  };
  out += '{';
  str("created_at", g.created_at);
  out += ',';
  str("device_id", g.device_id);
  out += ',';
  num("expires_at", g.expires_at_unix);
  out += ',';
  str("grant_id", g.grant_id);
  out += ',';
  str("host_instance", g.host_instance);
  out += ',';
  // The signed number is the original cap. remaining_count and revoked_at are not part of the
  // text, so spending calls or revoking leaves the signature valid.
  num("max_calls", g.count_cap);
  out += ',';
  str("profile_id", g.profile_id);
  out += ",\"scope\":{";
  str("plugin", g.scope_plugin);
  out += ',';
  str("profile_id", g.profile_id);
  out += ',';
  str("target_prefix", g.scope_target_prefix);
  out += "},\"tools\":[";
  for (std::size_t i = 0; i < g.tools.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, g.tools[i]);
  }
  out += "]}";
  return out;
}

// One matching key is enough. An empty signature or an empty key list gives false.
bool verify_grant(const std::vector<DeviceKey>& keys, const GrantRecord& grant, std::string_view signature_b64) {
  if (signature_b64.empty()) return false;
  const std::string payload = grant_signing_payload(grant);
  for (const auto& key : keys)
    if (mobile_store::verify_es256(key.public_key_spki_b64, payload, signature_b64)) return true;
  return false;
}

bool verify_stored_grant(const std::vector<DeviceKey>& keys, const GrantRecord& grant) {
  return verify_grant(keys, grant, grant.signature_b64);
}

}  // namespace quillmere::host::approval::grant_sig
