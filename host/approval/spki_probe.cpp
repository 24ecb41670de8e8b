/*
 * Turns an HTTPS base URL into the pin of the server's public key by driving the openssl tool as a
 * child process. probe parses the URL, lets reach test the connection, then runs s_client, x509
 * and pkey in turn, the certificate or key found by one run being the input of the next.
 * run_openssl does the process work with one child at a time, and pin_of_der checks and hashes the
 * final DER. Nothing is shared between calls; failures travel back as texts, while a key of
 * another kind is a success without a pin.
 */
#include "host/approval/spki_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "common/error.hpp"
#include "common/text.hpp"

extern char** environ;

namespace quillmere::host::approval::spki_probe {

namespace {

using Clock = std::chrono::steady_clock;

// pin_of_der compares the start of a key's DER with all 23 bytes, so an encoding that differs in
// one of them gets no pin.
constexpr unsigned char kP256Header[23] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02,
                                           0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// Encodes three bytes as four characters and leaves the tail unpadded. A 32-byte digest gives ten
// full groups (40 characters) and, with i at 30, two bytes left that give three more: 43 in all.
std::string base64url(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over holds 8 bits, so it takes two characters, the second filled up with four
  // zero bits.
  if (i + 1 == n) {
    const unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == n) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string errno_text(int err) { return common::IoError::from_errno(err).text(); }

// The status is the child's exit code, or 128 plus the signal number when a signal ended it; out
// holds its standard output, which may be binary DER.
struct RunResult {
  int status = -1;
  std::string out;
};

// Says at which stage a run failed, since probe words its error by it. A child that ran and exited
// with an error is not a RunError but a RunResult with a nonzero status.
enum class RunFailure { start, write, wait };
struct RunError {
  RunFailure kind;
  std::string detail;
};

// Runs `openssl <args>` with `input` on standard input (closed once written),
// standard error on the null device; kills it at the deadline.
std::expected<RunResult, RunError> run_openssl(const std::vector<std::string>& args, std::string_view input,
                                               std::chrono::seconds limit) {
  int in_pair[2];  // a socket pair, so that writing to a child that is gone never raises SIGPIPE
  // Close-on-exec keeps the parent's ends out of the child: holding a copy of in_pair[0], it would
  // never see its own input end. The copies that dup2 makes on descriptors 0 and 1 do not carry
  // the flag and survive the exec.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
    return std::unexpected(RunError{RunFailure::start, errno_text(errno)});
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    const int err = errno;
    ::close(in_pair[0]);
    ::close(in_pair[1]);
    return std::unexpected(RunError{RunFailure::start, errno_text(err)});
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pair[1], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal mask and an ignored SIGPIPE would both be inherited across exec, so the child
  // is given an empty mask and the default SIGPIPE action whatever the caller has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_s{"openssl"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_s, which must stay alive and unchanged until the
  // spawn; the null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "openssl", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_pair[1]);
  ::close(out_pipe[1]);
  // The parent's copies of the child's ends had to be closed first: with its own write end open,
  // the read loop would never see end of file. posix_spawnp returns the error number instead of
  // setting errno, hence errno_text(rc).
  if (rc != 0) {
    ::close(in_pair[0]);
    ::close(out_pipe[0]);
    return std::unexpected(RunError{RunFailure::start, errno_text(rc)});
  }
  const auto deadline = Clock::now() + limit;
  // Kills before it waits, so the blocking waitpid returns soon and leaves no zombie. It closes
  // in_pair[0] too, so it may be used only until that descriptor is closed after the write loop.
  const auto fail = [&](RunFailure kind, std::string detail) -> std::expected<RunResult, RunError> {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(in_pair[0]);
    ::close(out_pipe[0]);
    return std::unexpected(RunError{kind, std::move(detail)});
  };
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::send(in_pair[0], input.data() + written, input.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EPIPE || errno == ECONNRESET) break;  // the child stopped reading; its exit decides
      return fail(RunFailure::write, errno_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(in_pair[0]);
  RunResult result;
  char buf[8192];
  for (;;) {
    // Worked out anew each round, so output that trickles in or an interrupted poll does not
    // extend the limit. The cast rounds down: less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(out_pipe[0]);
      return std::unexpected(
          RunError{RunFailure::wait, "timed out after " + std::to_string(limit.count()) + " s"});
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check kills and reaps the
    // child.
    if (pr == 0) continue;
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file says only that standard output is closed; the child may still be running, which
    // is why its exit is awaited separately below.
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  for (;;) {
    // Polled without blocking, with a 2 ms pause between looks, so that a child that closed its
    // output but does not exit still meets the same deadline.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return std::unexpected(RunError{RunFailure::wait, errno_text(errno)});
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::unexpected(
          RunError{RunFailure::wait, "timed out after " + std::to_string(limit.count()) + " s"});
    }
    ::usleep(2000);
  }
  // Death by a signal maps to a nonzero status as in a shell: SIGKILL, number 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Returns the failure text, so an empty result means the connection was made. The socket is closed
// at once; it only proves that something accepts connections there before openssl is started.
std::optional<std::string> reach(const std::string& host, const std::string& port, std::chrono::seconds limit) {
  const std::string target = host + ":" + port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int g = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) return "cannot resolve " + target + ": " + ::gai_strerror(g);
  if (!res) return "cannot resolve " + target;
  // A shallow copy: its ai_addr still points into the list, so freeaddrinfo has to wait until
  // connect is done.
  const addrinfo first = *res;
  std::optional<std::string> failure;
  // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below, not the
  // system's own connect timeout, sets how long to wait.
  const int fd = ::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol);
  if (fd < 0) {
    failure = "cannot reach " + target + ": " + errno_text(errno);
  } else {
    int rc = ::connect(fd, first.ai_addr, first.ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      do {
        pr = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        failure = "cannot reach " + target + ": connection timed out";
      } else {
        // A writable socket means only that the attempt has ended; SO_ERROR tells whether it
        // succeeded (0) or holds the errno of the failure.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) failure = "cannot reach " + target + ": " + errno_text(err);
      }
    } else if (rc != 0) {
      failure = "cannot reach " + target + ": " + errno_text(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return failure;
}

}  // namespace

// The length is tested before memcmp, so shorter input is refused without reading past its end.
// The hash covers the whole DER, header included, not just the key bytes after it.
std::optional<std::string> pin_of_der(std::string_view der) {
  if (der.size() < sizeof kP256Header || std::memcmp(der.data(), kP256Header, sizeof kP256Header) != 0)
    return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  return base64url(md, len);
}

std::expected<std::optional<std::string>, std::string> probe(std::string_view base_url, const Limits& limits) {
  std::string_view url = common::trim_unicode_ws(base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Trailing slashes are already gone here, so a URL that is only a scheme and its slashes has
  // lost its separator and is reported as missing the scheme, not the host.
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string("invalid base URL (missing scheme)"));
  const std::string scheme = common::ascii_lower(url.substr(0, sep));
  // Plain http has no TLS key to pin: this is a success holding an empty optional, not an error.
  if (scheme == "http") return std::optional<std::string>{};
  if (scheme != "https") return std::unexpected("unsupported URL scheme \"" + scheme + "\" (need https)");
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash: "host:8443/api" gives
  // "host:8443", which is split below into host "host" and port 8443.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  authority = common::trim_unicode_ws(authority);
  while (!authority.empty() && authority.front() == '[') authority.remove_prefix(1);
  while (!authority.empty() && authority.back() == ']') authority.remove_suffix(1);
  if (authority.empty()) return std::unexpected(std::string("base URL missing host"));
  std::string host(authority);
  std::uint16_t port = 443;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && colon != 0) {
    const std::string_view digits = authority.substr(colon + 1);
    // all_of also holds for no digits at all, so "host:" enters this branch and is refused by the
    // digits.empty() test.
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      host = std::string(authority.substr(0, colon));
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // from_chars reports a value too large for 16 bits, such as 70000, as out of range, so it is
      // refused instead of wrapped.
      if (digits.empty() || r.ec != std::errc{} || r.ptr != digits.data() + digits.size())
        return std::unexpected("invalid port in base URL: " + std::string(digits));
    }
  }
  const std::string port_text = std::to_string(port);
  if (auto failure = reach(host, port_text, limits.connect)) return std::unexpected(*failure);

  const std::string target = host + ":" + port_text;
  // The "Q" line tells s_client to end the session instead of waiting for more input. The
  // -servername option sends the host name in the handshake, so a server with several certificates
  // can choose the one for this host.
  auto chain = run_openssl({"s_client", "-connect", target, "-servername", host, "-showcerts"}, "Q\n", limits.run);
  if (!chain) {
    // A failed start gets its own text with advice, as the tool may not be installed; other run
    // failures share the wait text. The exit status of s_client is not consulted: what counts is a
    // certificate in its output.
    if (chain.error().kind == RunFailure::start)
      return std::unexpected("openssl s_client failed to start (" + chain.error().detail +
                             "). Install OpenSSL or pass --spki-pin manually.");
    return std::unexpected("openssl s_client wait: " + chain.error().detail);
  }
  const std::string text = common::utf8_lossy(chain->out);
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  // s_client prints the server's own certificate before the rest of the chain, so the first block
  // is the leaf. The end marker is searched from b on, so that it belongs to that block.
  const auto b = text.find(kBegin);
  const auto e = b == std::string::npos ? std::string::npos : text.find(kEnd, b);
  if (b == std::string::npos || e == std::string::npos)
    return std::unexpected("no certificate in openssl s_client output for " + target +
                           " (is the APP surface serving HTTPS there?)");
  const std::string leaf = text.substr(b, e + kEnd.size() - b);

  // Runs one conversion and turns its failures into probe's error texts. Each call gets the full
  // limits.run, not what an earlier run left over.
  const auto step = [&](std::string_view name, const std::vector<std::string>& args, std::string_view input,
                        std::string_view empty_text) -> std::expected<std::string, std::string> {
    auto r = run_openssl(args, input, limits.run);
    if (!r) {
      const std::string prefix = "openssl " + std::string(name);
      switch (r.error().kind) {
        case RunFailure::start: return std::unexpected(prefix + ": " + r.error().detail);
        case RunFailure::write: return std::unexpected(prefix + " write: " + r.error().detail);
        case RunFailure::wait: return std::unexpected(prefix + " wait: " + r.error().detail);
      }
    }
    // An empty output counts as failure even with status 0, so the next stage is never fed
    // nothing.
    if (r->status != 0 || r->out.empty()) return std::unexpected(std::string(empty_text));
    return std::move(r->out);
  };
  // Without an -in option both tools read standard input: x509 takes the leaf and prints its
  // public key as PEM, and pkey re-encodes that PEM as the DER to be hashed.
  auto pem = step("x509", {"x509", "-pubkey", "-noout"}, leaf, "openssl x509 could not extract public key from leaf cert");
  if (!pem) return std::unexpected(pem.error());
  auto der = step("pkey", {"pkey", "-pubin", "-outform", "DER"}, *pem, "openssl pkey could not encode SPKI DER");
  if (!der) return std::unexpected(der.error());
  // Nothing from pin_of_der passes through as a success without a pin, so a caller must test the
  // inner optional as well as the outer result.
  return pin_of_der(*der);
}

}  // namespace quillmere::host::approval::spki_probe
