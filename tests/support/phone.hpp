#pragma once
// A paired phone for tests: a P-256 key pair, its device record in
// `mobile_app/devices.json`, ES256 signatures in the devices' r||s base64url
// form, answers to pending mobile requests (a stored verdict or a reject
// note), and signed session grants.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/approval/grants.hpp"
#include "host/approval/mobile_store.hpp"

namespace quillmere::test {

class Phone {
 public:
  explicit Phone(std::string device_id = "dev-1", std::string profile_id = "p1");
  ~Phone();
  Phone(Phone&&) noexcept;
  Phone& operator=(Phone&&) noexcept;

  const std::string& device_id() const { return device_id_; }
  const std::string& profile_id() const { return profile_id_; }
  // Standard base64 of the SubjectPublicKeyInfo (DER).
  const std::string& spki_b64() const { return spki_b64_; }
  std::string spki_der() const;
  // The PEM private key (for the `openssl` command line).
  std::string private_key_pem() const;

  // base64url (no padding) of r||s over `message`.
  std::string sign(std::string_view message) const;

  host::approval::mobile_store::DeviceRecord record() const;
  // Appends this phone's record (with the given tweaks) to devices.json.
  static void write_devices(const std::filesystem::path& config_dir,
                            const std::vector<host::approval::mobile_store::DeviceRecord>& devices);

  // A grant for `tools` armed as the app surface would, signed by this phone.
  host::approval::GrantRecord grant(std::string grant_id, std::vector<std::string> tools,
                                    std::optional<std::uint32_t> calls = 10,
                                    std::optional<std::int64_t> expires_at = std::nullopt,
                                    std::string target_prefix = "*") const;
  void sign_grant(host::approval::GrantRecord& grant) const;

  // The request ids waiting in mobile_app/pending.
  static std::vector<host::approval::mobile_store::PendingEnvelope> pending(const std::filesystem::path& config_dir);
  // Records a verdict for a pending request (as the app surface would after verifying it).
  static void answer(const std::filesystem::path& config_dir, const host::approval::mobile_store::PendingEnvelope& e,
                     host::approval::Decision decision, std::optional<std::string> nonce_override = std::nullopt);
  static void reject(const std::filesystem::path& config_dir, std::string_view request_id,
                     std::string_view error_class, std::string_view detail);

 private:
  struct Key;
  std::string device_id_;
  std::string profile_id_;
  std::unique_ptr<Key> key_;
  std::string spki_b64_;
};

}  // namespace quillmere::test
