// The OAuth test listener as a process of its own, for the Node peers and the
// two-process tests: `oauth_harness <config-dir> [--deny-buckets]` prints
// its port on one line once it listens and serves until SIGTERM or SIGINT.
// Its server makes sure of the identity's remote instance before each code,
// as the gateway's does.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "host/identity/identity_remote.hpp"
#include "host/local_oauth/tokens.hpp"

#include "tests/support/oauth_listener.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: oauth_harness <config-dir> [--deny-buckets]\n";
    return 2;
  }
  const bool deny = argc > 2 && std::strcmp(argv[2], "--deny-buckets") == 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Log lines go to standard error (QUILLMERE_LOG sets the filter).
  const char* filter = std::getenv("QUILLMERE_LOG");
  quillmere::common::log::install(filter ? std::optional<std::string>(filter) : std::nullopt);
  auto server = quillmere::host::local_oauth::open_issued_token_store(argv[1]);
  quillmere::host::identity::identity_remote::install_ensure_remote_hook(*server);
  quillmere::test::OAuthListener::Options options{argv[1], server, nullptr};
  if (deny) options.bucket_check = [](std::string_view, std::uint32_t, std::chrono::seconds) { return false; };
  quillmere::test::OAuthListener listener(std::move(options));
  std::cout << listener.port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  listener.stop();
  return 0;
}
