/*
 * Lets a manage plane announce itself by multicast DNS and lets a client find such planes.
 * advertise opens a socket and starts a thread that announces the service and answers queries;
 * releasing it stops and joins that thread, then sends goodbyes. g_live holds the running
 * advertisements, so release_all can end them from elsewhere. browse sends queries until its
 * deadline, files the answers by lower-cased name, and joins them at the end into endpoints
 * through endpoint_of. Both sides share one codec, which keeps names as escaped dotted text in
 * memory and as length-prefixed labels on the wire.
 */
#include "host/manage/mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/text.hpp"

namespace quillmere::host::manage::mdns {

namespace {

// Both ends bind this port, and the responder also compares it with a query's source port to
// recognise ordinary DNS resolvers.
constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kGroup = "224.0.0.251";
constexpr std::uint32_t kTtlShort = 120;  // SRV and A
constexpr std::uint32_t kTtlLong = 4500;  // PTR and TXT
// The longest label that leaves the top two bits of the length byte clear; set bits there mark a
// pointer or a reserved type.
constexpr std::size_t kMaxLabel = 63;
// Counts the wire form: each label with its length byte, plus the closing zero.
constexpr std::size_t kMaxName = 255;

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// DNS names match without regard to ASCII case; other bytes have to be identical.
bool name_equal(std::string_view a, std::string_view b) { return common::ascii_lower(a) == common::ascii_lower(b); }

// Names are held as dotted text in presentation form (RFC 6763 §4.3): a '.'
// inside a label is written "\." and a backslash "\\", so that an instance
// name such as "Lab v1.2" stays one label.
void append_escaped_label(std::string& out, std::string_view label) {
  for (char c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
}

// Reads the label of `name` that starts at `at` into `label`, escapes read
// back, and returns where the next label starts.
std::size_t read_label(std::string_view name, std::size_t at, std::string& label) {
  // For `Lab v1\.2.rest` from 0 the label becomes `Lab v1.2` and the result is 10, the index after
  // the unescaped dot. At the end of the text the result is name.size(), which ends put_name's
  // loop.
  label.clear();
  for (; at < name.size(); ++at) {
    const char c = name[at];
    if (c == '.') return at + 1;
    // A backslash at the very end has nothing to escape and is kept as an ordinary character.
    if (c == '\\' && at + 1 < name.size()) ++at;
    label += name[at];
  }
  return at;
}

}  // namespace

// ---- names ----------------------------------------------------------------------------------------

std::string sanitize_name(std::string_view text) {
  // Maps everything but ASCII letters and digits to '-', then merges runs and trims both ends:
  // "Bob's  Mac!" becomes "Bob-s-Mac". The result holds no dot or backslash, so it can be joined
  // into a full name without escaping.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += ascii_alnum(c) ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One '-' per non-ASCII character (a UTF-8 sequence, or one stray byte).
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text counts as one stray byte, which also keeps the
    // loop below from reading past the end.
    if (i + len > text.size()) len = 1;
    // A wrong continuation byte resets len to 1, which ends this loop too; the bytes after it are
    // then looked at on their own.
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
    out += '-';
    i += len;
  }
  std::string collapsed;
  for (char c : out)
    if (!(c == '-' && !collapsed.empty() && collapsed.back() == '-')) collapsed += c;
  const auto first = collapsed.find_first_not_of('-');
  // Nothing usable was left, as with "" or "***", so the fallback name stands in.
  if (first == std::string::npos) return "quillmere";
  collapsed = collapsed.substr(first, collapsed.find_last_not_of('-') - first + 1);
  // The text is pure ASCII by now, so the cut cannot split a character, and 48 stays below the
  // label limit that put_name would otherwise enforce by cutting.
  if (collapsed.size() > 48) collapsed.resize(48);
  return collapsed;
}

// Takes the first variable that is set, valid UTF-8 and not blank. With HOSTNAME blank and
// COMPUTERNAME "lab-pc" the answer is "lab-pc".
std::string hostname() {
  for (const char* var : {"HOSTNAME", "COMPUTERNAME", "NAME"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || !common::is_valid_utf8(v)) continue;
    if (common::trim_unicode_ws(v).empty()) continue;
    return sanitize_name(v);
  }
  return "quillmere";
}

// ---- codec ----------------------------------------------------------------------------------------

namespace {

// A cursor over a borrowed packet, which must outlive it. Each read checks the bounds first and
// returns false when bytes are missing. A failed read may already have moved the cursor, so
// parse_message gives up at the first false.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}
  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > p_.size()) return false;
    v = static_cast<std::uint8_t>(p_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > p_.size()) return false;
    // The bytes are made unsigned before they are combined, since a negative char would spill ones
    // into the upper half. 0x14 0xE9 gives 5353.
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(p_[pos_]) << 8) | static_cast<std::uint8_t>(p_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }
  // A possibly compressed name. Every pointer must point strictly before the
  // place it was read from, so a chain of pointers cannot loop.
  bool name(std::string& out) { return name_at(pos_, out, true); }
  // `at` moves past the name as it stands at the starting place, so it is set at the first pointer
  // and not again after a jump. A pointer C0 0C at offset 40 continues reading at 12 but leaves
  // `at` on 42.
  bool name_at(std::size_t& at, std::string& out, bool advance) {
    out.clear();
    std::size_t cur = at;
    std::size_t limit = cur;  // pointers must go below this
    bool jumped = false;
    // Starts at 1 for the closing zero byte. Three labels of 63 and one of 61 make exactly 255 and
    // pass; four of 63 make 257 and are refused.
    std::size_t wire_len = 1;
    for (;;) {
      if (cur >= p_.size()) return false;
      const std::uint8_t len = static_cast<std::uint8_t>(p_[cur]);
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size()) return false;
        const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | static_cast<std::uint8_t>(p_[cur + 1]);
        // After a jump to 12 the next pointer must go below 12, even if it was met further on at
        // 30. The limit falls with each jump, so the loop ends.
        if (target >= limit) return false;
        if (!jumped && advance) at = cur + 2;
        jumped = true;
        limit = target;
        cur = target;
        continue;
      }
      if (len & 0xC0) return false;  // reserved label types
      if (len == 0) {
        if (!jumped && advance) at = cur + 1;
        // The root name has no labels and is shown as "."; put_name turns that back into a single
        // zero byte.
        if (out.empty()) out = ".";
        return true;
      }
      if (len > kMaxLabel || cur + 1 + len > p_.size()) return false;
      wire_len += len + 1;
      if (wire_len > kMaxName) return false;
      append_escaped_label(out, p_.substr(cur + 1, len));
      // Decoded names end in a dot, the same form advertise builds, so the two can be compared
      // directly.
      out += '.';
      cur += 1 + len;
    }
  }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  std::string_view data() const { return p_; }

 private:
  std::string_view p_;
  std::size_t pos_ = 0;
};

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}
// Writes names in full, without compression pointers. Empty labels are skipped because a zero
// length byte would end the name early; this is also how the trailing dot disappears.
void put_name(std::string& out, std::string_view name) {
  std::string label;
  for (std::size_t i = 0; i < name.size();) {
    i = read_label(name, i, label);
    const std::size_t len = std::min(label.size(), kMaxLabel);
    if (len > 0) {
      out += static_cast<char>(len);
      out.append(label, 0, len);
    }
  }
  out += '\0';
}

}  // namespace

// All or nothing: one field that is cut short or does not fit discards the whole packet, so
// callers do not see half a message.
std::optional<Message> parse_message(std::string_view packet) {
  Reader r(packet);
  Message m;
  std::uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
  m.response = (flags & 0x8000) != 0;
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    std::uint16_t cls = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return std::nullopt;
    // In multicast DNS the top bit of a question's class asks for a unicast reply; in a record the
    // same bit means cache flush.
    q.unicast_response = (cls & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  // Answer, authority and additional records form one list, so an address sent as an extra is
  // found too. The sum can pass 65535, hence the wider type. A false count does no harm, as
  // reading fails at the end of the packet.
  const std::size_t total = static_cast<std::size_t>(an) + ns + ar;
  for (std::size_t i = 0; i < total; ++i) {
    Record rec;
    std::uint16_t cls = 0, rdlen = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen)) return std::nullopt;
    rec.cache_flush = (cls & 0x8000) != 0;
    const std::size_t start = r.pos();
    const std::size_t end = start + rdlen;
    if (end > packet.size()) return std::nullopt;
    switch (rec.type) {
      case kTypePtr: {
        // The name may point back to earlier parts of the packet, but the bytes it takes up here
        // must stay within this record's data.
        if (!r.name(rec.target) || r.pos() > end) return std::nullopt;
        break;
      }
      case kTypeSrv: {
        std::uint16_t prio = 0, weight = 0;
        if (!r.u16(prio) || !r.u16(weight) || !r.u16(rec.port) || !r.name(rec.target) || r.pos() > end)
          return std::nullopt;
        break;
      }
      case kTypeTxt: {
        // TXT data is a row of strings with a length byte each: 03 "v=1" is one entry. A length
        // reaching past the record rejects the packet.
        std::size_t p = start;
        while (p < end) {
          const std::size_t len = static_cast<std::uint8_t>(packet[p]);
          if (p + 1 + len > end) return std::nullopt;
          rec.txt.emplace_back(packet.substr(p + 1, len));
          p += 1 + len;
        }
        break;
      }
      case kTypeA: {
        if (rdlen != 4) return std::nullopt;
        // The address keeps its network byte order, which a_record and dotted use as well.
        std::memcpy(&rec.a, packet.data() + start, 4);
        break;
      }
      default: break;
    }
    // Moves to the record's end whatever was read. TXT and A data were taken without moving the
    // cursor, and unknown types are stepped over while their name and type are kept, which browse
    // relies on for AAAA.
    r.seek(end);
    m.records.push_back(std::move(rec));
  }
  return m;
}

std::string encode_message(const Message& m) {
  std::string out;
  put16(out, m.id);
  // 0x8400 marks a response that is authoritative; a query has no flags set.
  put16(out, m.response ? 0x8400 : 0);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  // All records are sent in the answer section, so the two counts after it are zero.
  put16(out, static_cast<std::uint16_t>(m.records.size()));
  put16(out, 0);
  put16(out, 0);
  for (const auto& q : m.questions) {
    put_name(out, q.name);
    put16(out, q.type);
    // Class 1 is the Internet class, joined with the top bit described in parse_message.
    put16(out, static_cast<std::uint16_t>(1 | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto& rec : m.records) {
    put_name(out, rec.name);
    put16(out, rec.type);
    put16(out, static_cast<std::uint16_t>(1 | (rec.cache_flush ? 0x8000 : 0)));
    put32(out, rec.ttl);
    // The data is built separately because its length has to be written before it.
    std::string rd;
    switch (rec.type) {
      case kTypePtr: put_name(rd, rec.target); break;
      case kTypeSrv:
        put16(rd, 0);
        put16(rd, 0);
        put16(rd, rec.port);
        put_name(rd, rec.target);
        break;
      case kTypeTxt:
        for (const auto& s : rec.txt) {
          // A string's length is one byte, so anything past 255 bytes is cut.
          rd += static_cast<char>(std::min<std::size_t>(s.size(), 255));
          rd.append(s.substr(0, 255));
        }
        // A TXT record has to hold at least one string, so an empty list is sent as one empty
        // string.
        if (rec.txt.empty()) rd += '\0';
        break;
      case kTypeA: rd.append(reinterpret_cast<const char*>(&rec.a), 4); break;
      default: break;
    }
    put16(out, static_cast<std::uint16_t>(rd.size()));
    out += rd;
  }
  return out;
}

// Turns gathered records into an endpoint, or nothing when the name, host or IPv4 address is
// missing or the service says it is not a manage plane.
std::optional<ManageEndpoint> endpoint_of(const Resolved& r) {
  if (r.fullname.empty() || r.host.empty()) return std::nullopt;
  std::optional<std::string> path;
  for (const auto& entry : r.txt) {
    const auto eq = entry.find('=');
    const std::string key = entry.substr(0, eq);
    const std::optional<std::string> value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(entry.substr(eq + 1));
    // Only a readable, non-empty value other than "manage" rejects the service; a missing or empty
    // proto is let through.
    if (key == "proto" && value && common::is_valid_utf8(*value) && !value->empty() && *value != "manage")
      return std::nullopt;
    // The first path entry counts. A bare "path" gives an empty path, whereas no entry at all
    // gives the default further down.
    if (key == "path" && !path) path = value && common::is_valid_utf8(*value) ? *value : std::string();
  }
  std::vector<std::string> addrs = r.ipv4;
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  if (addrs.empty()) return std::nullopt;
  ManageEndpoint e;
  e.fullname = r.fullname;
  std::string instance;
  // The display name is the first label with its escapes removed; fullname keeps them.
  read_label(r.fullname, 0, instance);
  e.name = std::string(common::trim_unicode_ws(instance));
  e.base_url = "http://" + addrs.front() + ":" + std::to_string(r.port);
  e.host = r.host;
  while (!e.host.empty() && e.host.back() == '.') e.host.pop_back();
  e.addresses = std::move(addrs);
  e.path = path.value_or("/v1/manage");
  e.port = r.port;
  return e;
}

// ---- sockets ---------------------------------------------------------------------------------------

namespace {

// The index ties an incoming packet to its interface and selects the one to send on; the address
// is what A records announce there.
struct Interface {
  unsigned index = 0;
  in_addr addr{};
};

std::string errno_text(int e) { return std::strerror(e); }

// The up, multicast-capable IPv4 interfaces.
std::vector<Interface> interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty: a socket still opens, but it joins no group and sends no
  // multicast.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without any address, so the null test has to come first.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    Interface itf;
    itf.index = ::if_nametoindex(i->ifa_name);
    itf.addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    out.push_back(itf);
  }
  ::freeifaddrs(list);
  return out;
}

// Owns the descriptor and can be moved but not copied. A moved-from socket holds -1 and closes
// nothing. The interface list is read once at opening, so interfaces that come up later are not
// used.
class Socket {
 public:
  static std::expected<Socket, std::string> open() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // Wrapped at once, so the descriptor is closed if bind fails below.
    Socket s(fd);
    // Address reuse lets several programs share the multicast port, and packet info lets receive
    // learn the arriving interface. Only a failed socket or bind call is reported as an error.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // Loopback lets programs on the same machine hear each other, so a browse also finds a plane
    // on its own host.
    unsigned char ttl = 255, loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kMdnsPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(errno_text(errno));
    s.ifaces_ = interfaces();
    for (const auto& itf : s.ifaces_) {
      ip_mreqn mreq{};
      ::inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
      mreq.imr_address = itf.addr;
      mreq.imr_ifindex = static_cast<int>(itf.index);
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    }
    return s;
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), ifaces_(std::move(o.ifaces_)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::vector<Interface>& ifaces() const { return ifaces_; }

  // The outgoing interface is a setting of the whole socket, so it is chosen before each send, and
  // two threads must not send on one socket at once. release joins the responder before it sends
  // for that reason. Send errors are not reported.
  void send_group(const Interface& itf, const std::string& bytes) {
    ip_mreqn m{};
    m.imr_address = itf.addr;
    m.imr_ifindex = static_cast<int>(itf.index);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void send_to(const sockaddr_in& to, const std::string& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  struct Packet {
    std::string bytes;
    sockaddr_in from{};
    unsigned ifindex = 0;
  };
  // Waits at most `ms` for one datagram.
  std::optional<Packet> receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both look like "nothing arrived" to the callers, which go back to
    // their loops and test their own end condition.
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    Packet pk;
    char buf[9000];
    char ctrl[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &pk.from;
    msg.msg_namelen = sizeof pk.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        // Copied out because control data need not be aligned for the struct. Without this message
        // ifindex stays 0, which no interface has.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        pk.ifindex = static_cast<unsigned>(info.ipi_ifindex);
      }
    pk.bytes.assign(buf, static_cast<std::size_t>(n));
    return pk;
  }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::vector<Interface> ifaces_;
};

std::string dotted(std::uint32_t a) {
  char t[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = a;
  ::inet_ntop(AF_INET, &in, t, sizeof t);
  return t;
}

}  // namespace

// ---- responder ---------------------------------------------------------------------------------------

struct ManageAdvertisement::Impl {
  // The names, port and socket are set before the thread starts and do not change while it runs,
  // so it reads them without a lock. `stop` is the one value written while the thread is alive,
  // hence atomic.
  std::string instance;
  std::string fullname;
  std::string host;
  std::uint16_t port = 0;
  std::optional<Socket> socket;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::once_flag released;

  // `scale` is 1 for normal lifetimes and 0 for goodbyes, where a TTL of zero tells listeners to
  // drop the records.
  std::vector<Record> service_records(std::uint32_t scale) const {
    std::vector<Record> out;
    Record ptr;
    ptr.name = std::string(kServiceType);
    ptr.type = kTypePtr;
    // The PTR record carries no cache-flush bit because other planes share the service type's
    // name; flushing would remove their entries. SRV and TXT belong to this instance alone.
    ptr.ttl = kTtlLong * scale;
    ptr.target = fullname;
    out.push_back(ptr);
    Record srv;
    srv.name = fullname;
    srv.type = kTypeSrv;
    srv.cache_flush = true;
    srv.ttl = kTtlShort * scale;
    srv.port = port;
    srv.target = host;
    out.push_back(srv);
    Record txt;
    txt.name = fullname;
    txt.type = kTypeTxt;
    txt.cache_flush = true;
    txt.ttl = kTtlLong * scale;
    txt.txt = {"path=/v1/manage", "v=1", "proto=manage", "tls=0"};
    out.push_back(txt);
    return out;
  }
  // Built per interface, so each network is told the address that belongs to it.
  Record a_record(const Interface& itf, std::uint32_t scale) const {
    Record a;
    a.name = host;
    a.type = kTypeA;
    a.cache_flush = true;
    a.ttl = kTtlShort * scale;
    a.a = itf.addr.s_addr;
    return a;
  }
  std::string announcement(const Interface& itf, std::uint32_t scale) const {
    Message m;
    m.response = true;
    m.records = service_records(scale);
    m.records.push_back(a_record(itf, scale));
    return encode_message(m);
  }
  void announce_all(std::uint32_t scale) {
    for (const auto& itf : socket->ifaces()) socket->send_group(itf, announcement(itf, scale));
  }

  // The answer to one query, or nothing when it asks nothing of ours.
  std::optional<std::string> answer(const Message& q, const Interface* itf, bool legacy) const {
    Message m;
    m.response = true;
    if (legacy) {
      // An ordinary DNS resolver matches a reply by its id and expects its question repeated.
      m.id = q.id;
      m.questions = q.questions;
    }
    const auto recs = service_records(1);
    // One query may ask for the same record in several ways; comparing whole records keeps each of
    // them once.
    auto add = [&](const Record& r) {
      if (std::find(m.records.begin(), m.records.end(), r) == m.records.end()) m.records.push_back(r);
    };
    for (const auto& question : q.questions) {
      const bool any = question.type == kTypeAny;
      // A question for the service type gets SRV, TXT and the address as well, which saves the
      // asker further queries.
      if (name_equal(question.name, kServiceType) && (any || question.type == kTypePtr)) {
        for (const auto& r : recs) add(r);
        if (itf) add(a_record(*itf, 1));
      } else if (name_equal(question.name, fullname)) {
        // The PTR record is left out because its owner is the service type, not this instance.
        for (const auto& r : recs)
          if (r.type != kTypePtr && (any || r.type == question.type)) add(r);
        if (itf && (any || question.type == kTypeSrv)) add(a_record(*itf, 1));
      } else if (name_equal(question.name, host) && (any || question.type == kTypeA) && itf) {
        add(a_record(*itf, 1));
      }
    }
    if (m.records.empty()) return std::nullopt;
    if (legacy)  // legacy unicast answers carry no cache-flush bit
      for (auto& r : m.records) r.cache_flush = false, r.ttl = std::min<std::uint32_t>(r.ttl, 10);
    return encode_message(m);
  }

  void run() {
    // Two announcements, one second apart; then answer queries.
    announce_all(1);
    auto second = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool announced_twice = false;
    while (!stop.load()) {
      if (!announced_twice && std::chrono::steady_clock::now() >= second) {
        announce_all(1);
        announced_twice = true;
      }
      // Waking at least every 100 ms bounds how long release waits for the join and lets the
      // second announcement go out without traffic.
      auto pk = socket->receive(100);
      if (!pk) continue;
      auto msg = parse_message(pk->bytes);
      // Multicast loopback brings back this thread's own announcements; they are responses and are
      // ignored here.
      if (!msg || msg->response) continue;
      const Interface* itf = nullptr;
      for (const auto& i : socket->ifaces())
        if (i.index == pk->ifindex) itf = &i;
      const bool legacy = ntohs(pk->from.sin_port) != kMdnsPort;
      auto reply = answer(*msg, itf, legacy);
      if (!reply) continue;
      // A legacy resolver listens only on its own port, and with an unknown interface there is no
      // group to send to, so both get the answer directly.
      if (legacy || !itf)
        socket->send_to(pk->from, *reply);
      else
        socket->send_group(*itf, *reply);
    }
  }

  // The join comes before the goodbyes: a thread still running could answer once more and revive
  // the records. The once flag lets the destructor and release_all both call this, and a second
  // caller waits for the first to finish.
  void release() {
    std::call_once(released, [this] {
      stop = true;
      if (thread.joinable()) thread.join();
      if (socket) announce_all(0);  // goodbyes: TTL 0
    });
  }
};

namespace {
std::mutex g_live_mu;
// Shares ownership, so an advertisement stays valid for release_all even if its
// ManageAdvertisement goes away meanwhile.
std::set<std::shared_ptr<ManageAdvertisement::Impl>> g_live;
}  // namespace

ManageAdvertisement::ManageAdvertisement(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ManageAdvertisement::ManageAdvertisement(ManageAdvertisement&&) noexcept = default;
ManageAdvertisement& ManageAdvertisement::operator=(ManageAdvertisement&& o) noexcept {
  if (this != &o) {
    // The old advertisement has to be ended first; otherwise g_live would keep it answering after
    // its handle is gone.
    release();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
ManageAdvertisement::~ManageAdvertisement() { release(); }
// Must not be called on a moved-from object, which has no impl_. After release it still works,
// since impl_ is kept.
const std::string& ManageAdvertisement::fullname() const { return impl_->fullname; }
void ManageAdvertisement::release() {
  if (!impl_) return;
  // Stopping may take a while, so it happens before the lock is taken.
  impl_->release();
  std::lock_guard lock(g_live_mu);
  g_live.erase(impl_);
}

void release_all() {
  std::set<std::shared_ptr<ManageAdvertisement::Impl>> live;
  {
    std::lock_guard lock(g_live_mu);
    // The set is emptied under the lock and released outside it, so slow joins do not hold up
    // other threads. A later release of the same advertisement finds its work done and nothing to
    // erase.
    live.swap(g_live);
  }
  for (const auto& impl : live) impl->release();
}

std::expected<ManageAdvertisement, std::string> advertise(std::string_view name, std::uint16_t port) {
  auto impl = std::make_shared<ManageAdvertisement::Impl>();
  // "Lab v1.2" is announced as "Lab-v1-2", on host "Lab-v1-2.local.".
  impl->instance = sanitize_name(name);
  impl->fullname = impl->instance + "." + std::string(kServiceType);
  impl->host = impl->instance + ".local.";
  impl->port = port;
  auto sock = Socket::open();
  if (!sock) return std::unexpected("start mDNS daemon: " + sock.error());
  impl->socket.emplace(std::move(*sock));
  // Started last, when all fields are ready. The thread uses a plain pointer, so release must join
  // it before the Impl is destroyed.
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  {
    std::lock_guard lock(g_live_mu);
    g_live.insert(impl);
  }
  return ManageAdvertisement(std::move(impl));
}

// ---- browser -----------------------------------------------------------------------------------------

std::expected<std::vector<ManageEndpoint>, std::string> browse(std::chrono::milliseconds timeout) {
  auto sock = Socket::open();
  if (!sock) return std::unexpected("start mDNS daemon: " + sock.error());
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;

  std::set<std::string> instances;  // lower-cased full names
  std::map<std::string, std::string> display;  // lower-cased → as heard
  // Filed by owner name whether or not a PTR was heard yet, so records may arrive in any order and
  // are joined only at the end.
  std::map<std::string, std::pair<std::string, std::uint16_t>> srv;
  std::map<std::string, std::vector<std::string>> txt;
  std::map<std::string, std::set<std::string>> a;
  std::map<std::string, std::chrono::steady_clock::time_point> asked;

  auto query = [&](std::vector<Question> qs) {
    Message m;
    m.questions = std::move(qs);
    const std::string bytes = encode_message(m);
    for (const auto& itf : sock->ifaces()) sock->send_group(itf, bytes);
  };
  int ptr_queries = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    // The service query goes out at 0, 1 and 2 seconds, as far as the timeout allows: three times
    // in 3 s, once in 500 ms.
    if (ptr_queries < 3 && now >= start + std::chrono::seconds(ptr_queries)) {
      query({Question{std::string(kServiceType), kTypePtr, false}});
      ++ptr_queries;
    }
    // Follow up on instances heard without their SRV, TXT or address.
    for (const auto& inst : instances) {
      auto& last = asked[inst];
      // Each instance is followed up at most once a second. A new one starts at the clock's epoch,
      // which normally lets its first question through at once.
      if (now - last < std::chrono::seconds(1)) continue;
      std::vector<Question> qs;
      auto s = srv.find(inst);
      if (s == srv.end()) qs.push_back({display[inst], kTypeSrv, false});
      if (!txt.count(inst)) qs.push_back({display[inst], kTypeTxt, false});
      // The address can be asked for only once an SRV record has named the host, so it takes a
      // later pass.
      if (s != srv.end() && a[common::ascii_lower(s->second.first)].empty())
        qs.push_back({s->second.first, kTypeA, false});
      if (qs.empty()) continue;
      last = now;
      query(std::move(qs));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Short waits keep the repeated queries on time. The lower bound matters because `now` can
    // already lie past the deadline, and poll would wait without end on a negative value.
    auto pk = sock->receive(static_cast<int>(std::clamp<long long>(left, 0, 250)));
    if (!pk) continue;
    auto msg = parse_message(pk->bytes);
    if (!msg || !msg->response) continue;
    for (const auto& r : msg->records) {
      const std::string key = common::ascii_lower(r.name);
      if (r.type == kTypePtr && name_equal(r.name, kServiceType)) {
        // A goodbye does not introduce an instance.
        if (r.ttl == 0) continue;
        const std::string inst = common::ascii_lower(r.target);
        instances.insert(inst);
        display[inst] = r.target;
      } else if (r.type == kTypeSrv) {
        srv[key] = {r.target, r.port};
      } else if (r.type == kTypeTxt) {
        txt[key] = r.txt;
      } else if (r.type == kTypeA) {
        // Addresses add up over several packets, while a newer SRV or TXT record replaces the
        // older one.
        a[key].insert(dotted(r.a));
      } else if (r.type == kTypeAaaa) {
        a[key];  // known host without an IPv4 address
      }
    }
  }
  std::map<std::string, ManageEndpoint> found;
  for (const auto& inst : instances) {
    auto s = srv.find(inst);
    // Without SRV there is neither host nor port, so the instance is left out.
    if (s == srv.end()) continue;
    Resolved r;
    r.fullname = display[inst];
    r.host = s->second.first;
    r.port = s->second.second;
    auto addrs = a.find(common::ascii_lower(r.host));
    if (addrs != a.end()) r.ipv4.assign(addrs->second.begin(), addrs->second.end());
    if (auto t = txt.find(inst); t != txt.end()) r.txt = t->second;
    if (auto e = endpoint_of(r)) found[e->fullname] = std::move(*e);
  }
  std::vector<ManageEndpoint> out;
  for (auto& [k, e] : found) out.push_back(std::move(e));
  // The map is ordered by full name; the result is ordered by shown name and then URL, so equal
  // answers give the same list.
  std::sort(out.begin(), out.end(), [](const ManageEndpoint& x, const ManageEndpoint& y) {
    return std::tie(x.name, x.base_url) < std::tie(y.name, y.base_url);
  });
  return out;
}

}  // namespace quillmere::host::manage::mdns
