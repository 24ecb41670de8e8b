#pragma once
// A throw-away HTTPS endpoint for the TLS key probe tests: a self-signed leaf
// made with the `openssl` tool and `openssl s_server` serving it on a free
// 127.0.0.1 port until the object is destroyed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/sockets.hpp"

namespace quillmere::test {

class TlsServer {
 public:
  // `newkey` as `openssl req -newkey` takes it: "ec -pkeyopt ec_paramgen_curve:P-256" or "rsa:2048".
  TlsServer(std::filesystem::path dir, const std::string& newkey) : dir_(std::move(dir)) {
    sh("cd " + dir_.string() + " && openssl req -x509 -newkey " + newkey +
       " -keyout key.pem -out cert.pem -days 1 -nodes -subj /CN=localhost 2>/dev/null");
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // The pin of the leaf as the command-line tools compute it:
  // base64url(sha256(SPKI DER)) without padding.
  std::string expected_pin() const {
    return sh("cd " + dir_.string() +
              " && openssl x509 -in cert.pem -pubkey -noout | openssl pkey -pubin -outform DER | "
              "openssl dgst -sha256 -binary | basenc --base64url | tr -d '=\\n'");
  }

  // Starts `openssl s_server` and waits until it accepts connections.
  int serve() {
    const int port = free_loopback_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string accept = "127.0.0.1:" + std::to_string(port);
      const std::string cert = (dir_ / "cert.pem").string();
      const std::string key = (dir_ / "key.pem").string();
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), "-www", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return port;
  }

 private:
  static std::string sh(const std::string& script) {
    auto r = run_process({"/bin/sh", "-c", script}, ProcessOptions{{{"PATH", "/usr/bin:/bin"}}, std::nullopt, false});
    EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
    return r.out;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace quillmere::test
