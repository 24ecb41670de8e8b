// quillmere-biometric: the stand-in for the operating system's biometric
// prompt. It speaks the helper protocol (`--confirm`, the payload on standard
// input, one verdict frame on standard output) and answers as the scenario
// file named by QUILLMERE_TEST_BIOMETRIC_SCENARIO tells it:
//   approve | deny <reason> | wrong-nonce | wrong-hash | hang [pid file] |
//   flood | fail | frame-then-exit-1 | close-stdin | gate <dir>
// `gate` creates <dir>/asked, waits until <dir>/go exists and then approves, so
// a test can act while a confirmation is open.
// Without a scenario it approves nothing.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "common/canonical.hpp"

namespace {

std::string read_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::string frame(const std::string& nonce, const std::string& hash, const char* decision, const std::string& reason) {
  boost::json::object o;
  o["nonce"] = nonce;
  o["payload_hash"] = hash;
  o["decision"] = decision;
  if (!reason.empty()) o["reason"] = reason;
  return boost::json::serialize(o);
}

std::string nonce_of(const std::string& request) {
  boost::json::error_code ec;
  auto v = boost::json::parse(request, ec);
  if (ec || !v.is_object()) return {};
  const auto* n = v.as_object().if_contains("nonce");
  return n && n->is_string() ? std::string(n->as_string()) : std::string();
}

void write_all(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A file a test reads as soon as it appears: written whole under another
// name first, so it is never seen empty.
void write_whole(const std::string& path, const std::string& text) {
  std::ofstream(path + ".tmp") << text;
  std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "--confirm") {
    std::cerr << "usage: quillmere-biometric --confirm\n";
    return 2;
  }
  const char* scenario_file = std::getenv("QUILLMERE_TEST_BIOMETRIC_SCENARIO");
  std::string line;
  if (scenario_file) {
    std::ifstream in(scenario_file);
    std::getline(in, line);
  }
  std::istringstream words(line);
  std::string scenario;
  words >> scenario;
  std::string rest;
  std::getline(words, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);

  if (scenario == "close-stdin") {
    ::close(0);
    ::sleep(1);
    write_all(frame("0", "0", "approved", ""));
    return 0;
  }
  const std::string request = read_stdin();
  const std::string nonce = nonce_of(request);
  const std::string hash = quillmere::common::canonical::sha256_hex(request);

  if (scenario == "approve") {
    write_all(frame(nonce, hash, "approved", ""));
  } else if (scenario == "deny") {
    write_all(frame(nonce, hash, "denied", rest));
  } else if (scenario == "wrong-nonce") {
    write_all(frame(nonce + "00", hash, "approved", ""));
  } else if (scenario == "wrong-hash") {
    write_all(frame(nonce, std::string(64, '0'), "approved", ""));
  } else if (scenario == "hang") {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    if (!rest.empty()) write_whole(rest, std::to_string(child) + "\n");
    for (;;) ::pause();
  } else if (scenario == "gate") {
    write_whole(rest + "/asked", std::to_string(::getpid()) + "\n");
    while (::access((rest + "/go").c_str(), F_OK) != 0) ::usleep(10000);
    write_all(frame(nonce, hash, "approved", ""));
  } else if (scenario == "flood") {
    const std::string chunk(65536, 'x');
    for (int i = 0; i < 16; ++i) write_all(chunk);
  } else if (scenario == "fail") {
    std::cerr << "the biometric prompt could not be shown\n";
    return 1;
  } else if (scenario == "frame-then-exit-1") {
    write_all(frame(nonce, hash, "approved", ""));
    return 1;
  } else {
    std::cerr << "no biometric authenticator on this machine\n";
    return 1;
  }
  return 0;
}
