/*
 * Tests the multicast DNS side of the manage server: building names, encoding and parsing packets,
 * and turning a resolved service into an endpoint. Messages are encoded and parsed back to show
 * that both directions agree, and hand-made or random bytes then go to the parser alone. Names
 * appear in two forms, raw length-prefixed labels in packets and dotted text with escapes in
 * records, and the endpoint step takes the second form back to the plain label.
 */
#include "host/manage/mdns.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

namespace d = quillmere::host::manage::mdns;

// `n` copies of `c` followed by `tail`.
std::string run_of(std::size_t n, char c, std::string_view tail = {}) {
  std::string out(n, c);
  out.append(tail);
  return out;
}

TEST(ManageMdns, SanitizeName) {
  struct Case {
    std::string in, out;
  };
  // Runs of other characters become one dash, so the two bytes of a UTF-8 letter give a single
  // dash. Dashes are trimmed from the ends before the cut to 48, not after: 47 x's and "-y" are
  // cut to a name that still ends in a dash. A name with nothing left becomes the fallback.
  const Case cases[] = {
      {"My Host_01.example", "My-Host-01-example"},
      {"--a--b--", "a-b"},
      {"   ", "quillmere"},
      {"!?.", "quillmere"},
      {"B\xc3\xbcro PC", "B-ro-PC"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {run_of(47, 'x', "-y"), run_of(47, 'x', "-")},
  };
  for (const auto& c : cases) EXPECT_EQ(d::sanitize_name(c.in), c.out) << c.in;
}

TEST(ManageMdns, HostnameFromEnvironment) {
  struct Case {
    const char* hostname;
    const char* computername;
    const char* name;
    const char* out;
  };
  const Case cases[] = {
      {"   ", "ws-7", nullptr, "ws-7"},
      {nullptr, nullptr, nullptr, "quillmere"},
      {"a b", "c", "d", "a-b"},
      {nullptr, nullptr, "\xff", "quillmere"},
  };
  for (const auto& c : cases) {
    // A null pointer unsets the variable, so no value from the row before leaks into this one.
    auto set = [](const char* var, const char* v) { v ? ::setenv(var, v, 1) : ::unsetenv(var); };
    set("HOSTNAME", c.hostname);
    set("COMPUTERNAME", c.computername);
    set("NAME", c.name);
    EXPECT_EQ(d::hostname(), c.out);
  }
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("NAME");
}

TEST(ManageMdns, MessagesRoundTrip) {
  d::Message m;
  m.id = 7;
  m.response = true;
  // Each record fills only the fields its type carries and leaves the others empty or zero. The
  // parser does the same, which is what lets whole records be compared below.
  d::Record ptr{std::string(d::kServiceType), d::kTypePtr, false, 4500, "x._quillmere-manage._tcp.local.", 0, {}, 0};
  d::Record srv{"x._quillmere-manage._tcp.local.", d::kTypeSrv, true, 120, "x.local.", 9092, {}, 0};
  d::Record txt{"x._quillmere-manage._tcp.local.", d::kTypeTxt, true, 4500, "", 0,
                {"path=/v1/manage", "v=1", "proto=manage", "tls=0"}, 0};
  // The address is held in network byte order, hence the conversion of 127.0.0.1.
  d::Record a{"x.local.", d::kTypeA, true, 120, "", 0, {}, htonl(0x7f000001)};
  m.records = {ptr, srv, txt, a};
  m.questions = {{std::string(d::kServiceType), d::kTypePtr, true}};
  auto back = d::parse_message(d::encode_message(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, 7);
  EXPECT_TRUE(back->response);
  EXPECT_EQ(back->records, m.records);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
}

// An instance name with a '.' or a backslash inside its label travels as one
// label and reads back in presentation form ("\." and "\\"); the endpoint's
// name is the label itself.
TEST(ManageMdns, EscapedInstanceLabelsRoundTrip) {
  struct Case {
    std::string label;    // the instance label on the wire
    std::string escaped;  // its presentation form
  };
  const Case cases[] = {
      {"alpha", "alpha"},
      {"Lab v1.2", "Lab v1\\.2"},
      {"back\\slash", "back\\\\slash"},
      {".\\.", "\\.\\\\\\."},
  };
  for (const auto& c : cases) {
    const std::string full = c.escaped + "." + std::string(d::kServiceType);
    d::Message m;
    m.response = true;
    m.records = {d::Record{std::string(d::kServiceType), d::kTypePtr, false, 4500, full, 0, {}, 0},
                 d::Record{full, d::kTypeSrv, true, 120, "h.local.", 9092, {}, 0}};
    m.questions = {{full, d::kTypeSrv, false}};
    const std::string wire = d::encode_message(m);
    // The length byte must count the raw label, not its escaped form: "Lab v1.2" travels as 8
    // bytes although its text form has 9. The next label is 17 bytes long, which is the \x11.
    const std::string label_bytes = static_cast<char>(c.label.size()) + c.label + "\x11_quillmere-manage";
    EXPECT_NE(wire.find(label_bytes), std::string::npos) << c.label;
    auto back = d::parse_message(wire);
    ASSERT_TRUE(back.has_value()) << c.label;
    EXPECT_EQ(back->records, m.records) << c.label;
    EXPECT_EQ(back->questions.at(0).name, full);
    auto e = d::endpoint_of(d::Resolved{back->records.at(0).target, "h.local.", 9092, {"127.0.0.1"}, false, {}});
    ASSERT_TRUE(e.has_value()) << c.label;
    EXPECT_EQ(e->name, c.label);
    EXPECT_EQ(e->fullname, full);
  }
}

// A header with one question whose name is `name_bytes`.
std::string query_with_name(std::string name_bytes) {
  // The explicit length is needed because the literal contains zero bytes. Byte 5 is the low byte
  // of the question count, and the name that follows starts at offset 12.
  std::string p("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
  p += name_bytes;
  p += std::string("\0\x0c\0\1", 4);
  return p;
}

TEST(ManageMdns, UnsafePacketsAreDropped) {
  std::string long_name;
  // Five labels of 63 bytes are each legal, but with their length bytes they add up to 320, so
  // only the limit on the whole name can refuse them.
  for (int i = 0; i < 5; ++i) {
    long_name += '\x3f';
    long_name.append(63, 'a');
  }
  long_name += '\0';
  std::string over63(1, '\x40');
  over63.append(64, 'a');
  over63 += '\0';
  struct Case {
    const char* what;
    std::string packet;
  };
  // A pointer of c0 0c leads to offset 12, where the name itself begins, and would loop forever if
  // followed. In the label case, the 5 bytes also swallow part of the question's tail, and the
  // last byte then announces a label with nothing behind it. The record case declares 4 data bytes
  // and has 1; the TXT case declares a string of 5 inside 2 bytes of data.
  const Case cases[] = {
      {"short header", std::string("\0\0\0", 3)},
      {"pointer to itself", query_with_name(std::string("\xc0\x0c", 2))},
      {"pointer forward", query_with_name(std::string("\xc0\x20", 2))},
      {"pointer outside", query_with_name(std::string("\xc3\xff", 2))},
      {"label over 63", query_with_name(over63)},
      {"name over 255", query_with_name(long_name)},
      {"label past the end", query_with_name(std::string("\x05" "ab", 3))},
      {"record past the end",
       std::string("\0\0\x84\0\0\0\0\1\0\0\0\0", 12) + std::string("\0\0\1\0\1\0\0\0\x78\0\x04\x7f", 12)},
      {"TXT string past its data",
       std::string("\0\0\x84\0\0\0\0\1\0\0\0\0", 12) + std::string("\0\0\x10\0\1\0\0\0\x78\0\x02\x05x", 13)},
  };
  for (const auto& c : cases) EXPECT_FALSE(d::parse_message(c.packet).has_value()) << c.what;
  // A backward pointer is fine.
  std::string ok = query_with_name(std::string("\x01" "a\0", 3));
  // Raises the question count to 2 for the question appended next, whose name is a pointer back to
  // offset 12.
  ok[5] = 2;
  ok += std::string("\xc0\x0c\0\x0c\0\1", 6);
  auto m = d::parse_message(ok);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->questions.at(1).name, "a.");
}

TEST(ManageMdns, RandomBytesNeverCrashTheReader) {
  // The fixed seed repeats the same packets on each run. Lengths run from 12 to 75, so no packet
  // is turned away merely for a short header.
  std::mt19937 rng(31);
  for (int i = 0; i < 20000; ++i) {
    std::string p(rng() % 64 + 12, '\0');
    for (char& c : p) c = static_cast<char>(rng());
    (void)d::parse_message(p);
  }
}

TEST(ManageMdns, EndpointRules) {
  struct Case {
    const char* what;
    d::Resolved in;
    std::optional<d::ManageEndpoint> out;
  };
  const std::string full = "alpha._quillmere-manage._tcp.local.";
  auto ep = [&](std::vector<std::string> addrs, std::string path) {
    return d::ManageEndpoint{full, "alpha", "http://" + addrs.front() + ":9092", "alpha.local", addrs, path,
                             "manage", 9092};
  };
  // Addresses come out sorted without duplicates, and the first one forms the URL. A missing path
  // gives the default, while a path without a readable value gives an empty one. A different proto
  // drops the service, but an absent or unreadable one doesn't. Without an IPv4 address or a host
  // there is no endpoint.
  const Case cases[] = {
      {"full", {full, "alpha.local.", 9092, {"192.168.1.20", "10.0.0.5", "10.0.0.5"}, false, {"path=/p", "proto=manage"}},
       ep({"10.0.0.5", "192.168.1.20"}, "/p")},
      {"no txt", {full, "alpha.local.", 9092, {"127.0.0.1"}, false, {}}, ep({"127.0.0.1"}, "/v1/manage")},
      {"path without value", {full, "alpha.local.", 9092, {"127.0.0.1"}, false, {"path"}}, ep({"127.0.0.1"}, "")},
      {"path not utf-8", {full, "alpha.local.", 9092, {"127.0.0.1"}, false, {"path=\xff"}}, ep({"127.0.0.1"}, "")},
      {"other proto", {full, "alpha.local.", 9092, {"127.0.0.1"}, false, {"proto=other"}}, std::nullopt},
      {"proto not utf-8", {full, "alpha.local.", 9092, {"127.0.0.1"}, false, {"proto=\xff"}}, ep({"127.0.0.1"}, "/v1/manage")},
      {"ipv6 only", {full, "alpha.local.", 9092, {}, true, {}}, std::nullopt},
      {"no host", {full, "", 9092, {"127.0.0.1"}, false, {}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(d::endpoint_of(c.in), c.out) << c.what;
}

}  // namespace
