// TOTP: RFC 6238 vectors, agreement with oathtool, the window edges and the
// shape of typed codes, the otpauth URI and its QR image (rasterised by
// rsvg-convert and read back by zbarimg).
#include <gtest/gtest.h>

#include <filesystem>

#include "host/local_oauth/totp.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace lo = quillmere::host::local_oauth;

namespace {

// The RFC 6238 SHA-1 key "12345678901234567890" in base32.
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Returns the tool's output without its line ending, so it can be compared directly with a code. A
// failing run is reported as a test failure with the tool's error text, and the output is still
// returned.
std::string oathtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/oathtool"};
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(a);
  auto r = quillmere::test::run_process(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

}  // namespace

TEST(LocalOAuthTotp, Rfc6238Vectors) {
  // The published codes have eight digits. Both lengths are the same number cut to its last
  // digits, so dropping the first two gives the six-digit code: 94287082 becomes 287082. Time 59
  // is step 59 / 30 = 1, and the last time no longer fits in 32 bits.
  const std::vector<std::pair<std::int64_t, std::string>> vectors = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [t, code] : vectors) {
    EXPECT_EQ(lo::hotp_sha1(kRfcSecret, static_cast<std::uint64_t>(t / 30)).value(), code.substr(2)) << t;
    EXPECT_TRUE(lo::verify_totp_at(kRfcSecret, code.substr(2), t)) << t;
  }
}

TEST(LocalOAuthTotp, AgreesWithOathtool) {
  if (!std::filesystem::exists("/usr/bin/oathtool")) GTEST_SKIP() << "oathtool is not installed";
  // A new secret on each run, so the agreement is not tied to one key. The last counter is the
  // step of second 1700000000, so a present-day size is tried beside the small ones.
  const std::string secret = lo::generate_totp_secret().value();
  for (std::uint64_t counter : {0ull, 1ull, 12345ull, 56666666ull}) {
    EXPECT_EQ(lo::hotp_sha1(secret, counter).value(),
              oathtool({"--hotp", "-b", secret, "-c", std::to_string(counter)}))
        << counter;
  }
  // oathtool's code at an instant is accepted at the edges of the window
  // around it and refused two steps away.
  const std::int64_t instant = 1765000000;  // 10 s into its step
  std::string at = "@";
  // oathtool reads a time beginning with "@" as seconds since the epoch, which keeps time zones
  // out of the test.
  at.append(std::to_string(instant));
  const std::string code = oathtool({"--totp", "-b", secret, "-N", at});
  // 1765000000 leaves 10 when divided by 30, so the step starts at 1764999990. The cases below are
  // placed from that start because the window is counted in whole steps and not in seconds from
  // the instant.
  const std::int64_t step_start = instant - instant % 30;
  struct Case {
    std::int64_t at;
    bool ok;
  };
  // The check accepts a code one step to either side of the clock. At start - 30 the clock is one
  // step early and at start + 59 it is in the last second of the following step; one second beyond
  // either edge makes it two steps.
  for (const Case& c : std::vector<Case>{{instant, true},
                                         {step_start, true},
                                         {step_start - 30, true},
                                         {step_start - 31, false},
                                         {step_start + 59, true},
                                         {step_start + 60, false}}) {
    EXPECT_EQ(lo::verify_totp_at(secret, code, c.at), c.ok) << c.at;
  }
}

TEST(LocalOAuthTotp, SecretFormsAndUndecodableSecrets) {
  const std::string plain = lo::hotp_sha1(kRfcSecret, 42).value();
  // Lower case, grouping spaces, padding and Unicode white space inside the secret all decode to
  // the same key, so a secret can be typed in the way an authenticator app displays it.
  EXPECT_EQ(lo::hotp_sha1("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 42), plain);
  EXPECT_EQ(lo::hotp_sha1("GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", 42), plain);
  EXPECT_EQ(lo::hotp_sha1("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====", 42), plain);
  EXPECT_EQ(lo::hotp_sha1("GEZDGNBVGY3TQOJQ\xe2\x80\x83GEZDGNBVGY3TQOJQ", 42), plain);  // em space
  // A secret that does not decode, or decodes to nothing, matches no code at all.
  for (std::string_view bad : {"", "====", "  ", "A", "GEZD1NBV", "GEZD-GNBV", "GEZD\xff"}) {
    EXPECT_FALSE(lo::hotp_sha1(bad, 0)) << bad;
    for (std::string code : {"000000", "123456", "999999"}) EXPECT_FALSE(lo::verify_totp_at(bad, code, 0)) << bad;
  }
}

TEST(LocalOAuthTotp, TypedCodeShapes) {
  const std::int64_t now = 1700000000;
  const std::string code = lo::hotp_sha1(kRfcSecret, now / 30).value();
  // Trimming applies to the ends only. A space or hyphen in the middle is refused, although the
  // secret itself may contain spaces. The Arabic digit makes six characters but not six ASCII
  // digits, so counting characters alone would not be enough.
  const std::vector<std::pair<std::string, bool>> cases = {
      {code, true},
      {"  " + code + "\t\n", true},
      {"\xe2\x80\x83" + code, true},  // Unicode white space trims too
      {code.substr(0, 3) + " " + code.substr(3), false},
      {code.substr(0, 3) + "-" + code.substr(3), false},
      {code.substr(0, 5), false},
      {code + "0", false},
      {code.substr(0, 5) + "\xd9\xa3", false},  // ARABIC-INDIC DIGIT THREE
      {"", false},
  };
  for (const auto& [typed, ok] : cases) EXPECT_EQ(lo::verify_totp_at(kRfcSecret, typed, now), ok) << typed;
  // The codes two steps ahead and two behind are refused. Key and clock are fixed, so the result
  // is the same on every run.
  EXPECT_FALSE(lo::verify_totp_at(kRfcSecret, lo::hotp_sha1(kRfcSecret, now / 30 + 2).value(), now));
  EXPECT_FALSE(lo::verify_totp_at(kRfcSecret, lo::hotp_sha1(kRfcSecret, now / 30 - 2).value(), now));
}

// A time before the epoch counts as step 0. The step before it does not exist, as the counter is
// unsigned, so the window shrinks to steps 0 and 1; without the clamp, -100 would wrap round to a
// huge counter.
TEST(LocalOAuthTotp, BeforeTheEpochOnlyStepsZeroAndOne) {
  const std::string s0 = lo::hotp_sha1(kRfcSecret, 0).value();
  const std::string s1 = lo::hotp_sha1(kRfcSecret, 1).value();
  const std::string s2 = lo::hotp_sha1(kRfcSecret, 2).value();
  EXPECT_TRUE(lo::verify_totp_at(kRfcSecret, s0, -100));
  EXPECT_TRUE(lo::verify_totp_at(kRfcSecret, s1, -100));
  EXPECT_FALSE(lo::verify_totp_at(kRfcSecret, s2, -100));
}

TEST(LocalOAuthTotp, GeneratedSecretsAndTheEntropyFailure) {
  const std::string a = lo::generate_totp_secret().value();
  const std::string b = lo::generate_totp_secret().value();
  EXPECT_NE(a, b);
  // Twenty random bytes are 160 bits, and at 5 bits a character that makes exactly 32 characters
  // with no padding.
  ASSERT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << a;
  EXPECT_EQ(lo::decode_base32(a).value().size(), 20u);
  // When the entropy source reports failure the caller gets an error, never a secret built from
  // bytes that were not filled.
  auto none = lo::generate_totp_secret([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "OS entropy source unavailable");
}

TEST(LocalOAuthTotp, OtpauthUri) {
  // Both arguments are trimmed, which drops the newline after the secret. In the account name "@"
  // is escaped and "." is not.
  EXPECT_EQ(lo::totp_uri(" Ann.Lee@example.com ", " JBFHX9CSUMMI2IFV\n"),
            "otpauth://totp/Quillmere:Ann.Lee%40example.com?secret=JBFHX9CSUMMI2IFV&issuer=Quillmere&digits=6&period=30");
  // A blank account name becomes "user", so the label is not left empty after the colon.
  EXPECT_EQ(lo::totp_uri("  ", "S"), "otpauth://totp/Quillmere:user?secret=S&issuer=Quillmere&digits=6&period=30");
  // Escaping works on UTF-8 bytes, so one accented letter gives two escapes. A space becomes %20
  // and not "+", which a reader of the label would show as a plus sign.
  EXPECT_EQ(lo::totp_uri("j\xc3\xb6 r~_", "S"),
            "otpauth://totp/Quillmere:j%C3%B6%20r~_?secret=S&issuer=Quillmere&digits=6&period=30");
}

TEST(LocalOAuthTotp, QrImageLayout) {
  // "A" fits version 1 (21 modules): with the quiet zone 29 modules of 6
  // pixels, the smallest size reaching 168. The top-left module is dark (the
  // finder pattern) and sits inside the 4-module quiet zone.
  const std::string svg = lo::totp_qr_svg("A").value();
  EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" standalone=\"yes\"?>")) << svg.substr(0, 80);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"174\" height=\"174\" "
                     "viewBox=\"0 0 174 174\" shape-rendering=\"crispEdges\">"),
            std::string::npos);
  EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
  // Each dark module is its own closed square: move to the corner, 6 right, 6 down, then back. The
  // first corner is at 4 quiet modules times 6 pixels, so 24, and its neighbour starts at 30.
  EXPECT_NE(svg.find("<path fill=\"#0a1224\" d=\"M24 24h6v6H24V24M30 24h6v6H30V24"), std::string::npos);
  EXPECT_TRUE(svg.ends_with("\"/></svg>\n"));
  // More than the largest version holds at level M: no image.
  EXPECT_FALSE(lo::totp_qr_svg(std::string(4000, '\x01')));
}

TEST(LocalOAuthTotp, QrImageDecodesToTheUri) {
  for (const char* tool : {"/usr/bin/rsvg-convert", "/usr/bin/zbarimg"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  quillmere::test::TempDir dir;
  const std::string secret = lo::generate_totp_secret().value();
  // The names bring in a plus sign and a non-ASCII letter, both of which must come through the
  // escaping, the image and the reader unchanged.
  for (const std::string& name : {std::string("ann.lee+ops@example.com"), std::string("j\xc3\xb6rg")}) {
    const std::string uri = lo::totp_uri(name, secret);
    quillmere::test::write_file(dir / "qr.svg", lo::totp_qr_svg(uri).value());
    auto png = quillmere::test::run_process(
        {"/usr/bin/rsvg-convert", "-o", (dir / "qr.png").string(), (dir / "qr.svg").string()});
    ASSERT_EQ(png.status, 0) << png.err;
    // The raw option leaves out the barcode type that zbarimg otherwise prints before the data, so
    // its output is the URI and one newline.
    auto read = quillmere::test::run_process({"/usr/bin/zbarimg", "--raw", "-q", (dir / "qr.png").string()});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, uri + "\n");
  }
}

TEST(LocalOAuthRandom, TokensAreFreshLowerHex) {
  // The argument counts bytes, not characters: 16 bytes are written as 32 hex digits.
  const std::string a = lo::random_token(16).value();
  const std::string b = lo::random_token(16).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The failed source is reported as an entropy error, so a caller cannot mistake it for a short
  // or empty token.
  EXPECT_EQ(lo::random_token(8, [](std::span<std::uint8_t>) { return false; }).error(),
            lo::LocalOAuthError::entropy());
}
