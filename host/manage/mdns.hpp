#pragma once
// DNS-based service discovery over multicast DNS for the manage plane: a
// small IPv4 responder that announces `_quillmere-manage._tcp.local.` and a
// browser that collects the planes it hears. The DNS codec refuses any packet
// it cannot read safely (compression loops, pointers outside the packet,
// over-long labels or names, records past the end).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::host::manage::mdns {

inline constexpr std::string_view kServiceType = "_quillmere-manage._tcp.local.";

// Why advertising or browsing failed.
struct MdnsError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "mdns_failed"; }
};

std::string sanitize_name(std::string_view text);
std::string hostname();

// Held while the plane is advertised; releasing it sends the goodbyes and
// stops the responder.
class ManageAdvertisement {
 public:
  struct Impl;
  explicit ManageAdvertisement(std::shared_ptr<Impl> impl);
  ManageAdvertisement(ManageAdvertisement&&) noexcept;
  ManageAdvertisement& operator=(ManageAdvertisement&&) noexcept;
  ~ManageAdvertisement();
  const std::string& fullname() const;
  // Sends the goodbyes and stops the responder (the destructor does it too).
  void release();

 private:
  std::shared_ptr<Impl> impl_;
};

struct ManageEndpoint {
  std::string fullname;
  std::string name;
  std::string base_url;
  std::string host;
  std::vector<std::string> addresses;
  std::string path;
  std::string proto = "manage";
  std::uint16_t port = 0;
  bool operator==(const ManageEndpoint&) const = default;
};

std::expected<ManageAdvertisement, std::string> advertise(std::string_view name, std::uint16_t port);
// Releases every live advertisement (goodbyes sent): for a process about to
// exit without running destructors.
void release_all();
std::expected<std::vector<ManageEndpoint>, std::string> browse(std::chrono::milliseconds timeout);

// ---- DNS codec (exposed for tests) -------------------------------------------------------------

struct Question {
  // Dotted, lower case kept as sent, ending with '.'; a '.' or a backslash
  // inside a label is escaped with a backslash (RFC 6763 §4.3).
  std::string name;
  std::uint16_t type = 0;
  bool unicast_response = false;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // PTR: target; SRV: priority/weight/port/target; TXT: strings; A: address.
  std::string target;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::uint32_t a = 0;  // network byte order
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authority and additional together
};

inline constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28, kTypeSrv = 33,
                               kTypeAny = 255;

// Nothing for a packet that cannot be read safely.
std::optional<Message> parse_message(std::string_view packet);
std::string encode_message(const Message& message);

// Turns the records heard for one instance into an endpoint, following the
// browse rules; nothing when the instance is not listed.
struct Resolved {
  std::string fullname;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> ipv4;  // dotted text
  bool has_ipv6 = false;
  std::vector<std::string> txt;
};
std::optional<ManageEndpoint> endpoint_of(const Resolved& r);

}  // namespace quillmere::host::manage::mdns
