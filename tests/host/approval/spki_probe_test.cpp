#include "host/approval/spki_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/tls_server.hpp"

namespace quillmere::test {
namespace {

namespace sp = host::approval::spki_probe;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 that never accepts: connections complete in
// the backlog and a TLS handshake stalls.
class Listener {
 public:
  // The port is left at zero, so the kernel picks a free one at bind and getsockname reads it
  // back. Tests can then run side by side without agreeing on a port.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Connections waiting in the backlog (accepted and closed here).
  int pending() {
    int n = 0;
    for (;;) {
      // The loop ends only when accept4 fails, so set_nonblocking must be called first or an empty
      // backlog would block here forever. SOCK_NONBLOCK affects the accepted socket, not the
      // listening one.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }
  void set_nonblocking() {
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SpkiProbeTest : public ::testing::Test {
 protected:
  TempDir dir_;

  void TearDown() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
  }
  void use_path(const std::string& path) {
    // Saved on the first call only. A test that switches PATH twice would otherwise restore its
    // own first replacement instead of the original.
    if (!saved_path_) saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", path.c_str(), 1);
  }

  // Stays empty until use_path runs, which tells TearDown that there is nothing to restore.
  std::optional<std::string> saved_path_;
};

TEST_F(SpkiProbeTest, P256LeafGivesThePinTheCommandLineComputes) {
  TlsServer server(dir_.path(), "ec -pkeyopt ec_paramgen_curve:P-256");
  const int port = server.serve();
  // The spaces, the upper-case scheme and the trailing slash must all be tolerated by the probe.
  auto pin = sp::probe(" HTTPS://127.0.0.1:" + std::to_string(port) + "/ ");
  ASSERT_TRUE(pin) << pin.error();
  // The first check rules out an error and this one rules out a success without a pin; the double
  // dereference below needs both.
  ASSERT_TRUE(*pin);
  EXPECT_EQ(pin->value().size(), 43u);
  EXPECT_EQ(**pin, server.expected_pin());
}

TEST_F(SpkiProbeTest, RsaLeafGivesNoPin) {
  TlsServer server(dir_.path(), "rsa:2048");
  const int port = server.serve();
  auto pin = sp::probe("https://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(pin) << pin.error();
  // An RSA key is no failure: the probe succeeds and reports that there is no pin.
  EXPECT_EQ(*pin, std::nullopt);
}

TEST_F(SpkiProbeTest, HttpOpensNoConnection) {
  Listener l;
  l.set_nonblocking();
  auto r = sp::probe("http://127.0.0.1:" + std::to_string(l.port()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  // Plain http also succeeds without a pin, and the empty backlog shows that the answer came from
  // the URL alone.
  EXPECT_EQ(l.pending(), 0);
}

TEST_F(SpkiProbeTest, StalledHandshakeFailsWithinTheLimit) {
  Listener l;
  const auto start = std::chrono::steady_clock::now();
  auto r = sp::probe("https://127.0.0.1:" + std::to_string(l.port()), sp::Limits{2s, 8s});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "openssl s_client wait: timed out after 2 s");
  // The error names the first limit, 2 s. Staying under 6 s also shows that the second limit, 8 s,
  // was not what ended the wait.
  EXPECT_LT(took, 6s);
}

TEST_F(SpkiProbeTest, UrlFailures) {
  struct Case {
    std::string url, error;
  };
  // Each URL breaks one parsing step, in the order scheme, host, port. An empty port leaves
  // nothing after the colon in the message, and 99999 is above the highest port, 65535.
  const Case cases[] = {
      {"127.0.0.1", "invalid base URL (missing scheme)"},
      {"ftp://host", "unsupported URL scheme \"ftp\" (need https)"},
      {"https:///path", "base URL missing host"},
      {"https://", "invalid base URL (missing scheme)"},  // trailing slashes go first
      {"https://host:", "invalid port in base URL: "},
      {"https://host:99999", "invalid port in base URL: 99999"},
  };
  for (const auto& c : cases) {
    auto r = sp::probe(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  const int port = free_loopback_port();  // nothing listens there
  auto r = sp::probe("https://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest of the message is the reason for the failed
  // connection.
  EXPECT_TRUE(r.error().starts_with("cannot reach 127.0.0.1:" + std::to_string(port) + ": ")) << r.error();
}

TEST_F(SpkiProbeTest, OpensslMissingOrFailing) {
  // Something must listen here so that the connection succeeds and the failures below come from
  // the openssl steps.
  Listener l;
  const std::string url = "https://127.0.0.1:" + std::to_string(l.port());
  // This directory is never created, so no openssl can be found through PATH.
  use_path((dir_.path() / "empty").string());
  auto missing = sp::probe(url);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("openssl s_client failed to start (")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with("). Install OpenSSL or pass --spki-pin manually.")) << missing.error();

  // A stand-in that prints nothing: no certificate in the output.
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  write_file(bin / "openssl", "#!/bin/sh\ncat >/dev/null\nexit 0\n");
  // The script needs the execute bit to be started. Its interpreter is given by absolute path, so
  // it runs even though PATH holds only this directory.
  std::filesystem::permissions(bin / "openssl", std::filesystem::perms::owner_all);
  use_path(bin.string());
  auto empty = sp::probe(url);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no certificate in openssl s_client output for 127.0.0.1:" + std::to_string(l.port()) +
                               " (is the APP surface serving HTTPS there?)");

  // A stand-in whose s_client prints a certificate block but whose x509 fails.
  write_file(bin / "openssl",
             "#!/bin/sh\ncat >/dev/null\nif [ \"$1\" = s_client ]; then\n"
             "printf -- '-----BEGIN CERTIFICATE-----\\nAA==\\n-----END CERTIFICATE-----\\n'; exit 0; fi\nexit 1\n");
  auto x509 = sp::probe(url);
  ASSERT_FALSE(x509);
  // The certificate block is accepted from s_client and passed on, so the failing exit status of
  // x509 decides the error.
  EXPECT_EQ(x509.error(), "openssl x509 could not extract public key from leaf cert");
  // x509 works, pkey prints nothing.
  write_file(bin / "openssl",
             "#!/bin/sh\ncat >/dev/null\ncase \"$1\" in\n"
             "s_client) printf -- '-----BEGIN CERTIFICATE-----\\nAA==\\n-----END CERTIFICATE-----\\n';;\n"
             "x509) echo PUBKEY;;\nesac\nexit 0\n");
  auto pkey = sp::probe(url);
  ASSERT_FALSE(pkey);
  // The script has no branch for pkey and exits with 0, so empty output alone must count as a
  // failure.
  EXPECT_EQ(pkey.error(), "openssl pkey could not encode SPKI DER");
}

}  // namespace
}  // namespace quillmere::test
