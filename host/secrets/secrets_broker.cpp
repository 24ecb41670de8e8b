/*
 * Holds install secrets in memory and serves them to processes of the same user over a Unix
 * socket, together with the client that asks for them. run_broker loads the vault, binds the
 * socket, fills a ServedTable, writes the ready marker and then takes connections one at a time,
 * so the table needs no lock. For each connection same_user checks the peer, serve_connection cuts
 * the stream into lines and answer turns a line into a reply. get is the other end: it checks the
 * peer the same way, sends one GET and decodes the reply. migrate bypasses the socket and copies
 * older keychain items into the vault.
 */
#include "host/secrets/secrets_broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <vector>

#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/secrets/keychain_cache.hpp"

namespace quillmere::host::secrets::secrets_broker {

namespace {

constexpr std::string_view kTarget = "quillmere_host::secrets_broker";
constexpr std::size_t kReadBuffer = 8192;
// A request line longer than this ends the connection.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// A reply line longer than this is refused by the client.
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;
// An accepted connection that sends nothing, or takes no reply, for this long
// is closed, so one stuck client cannot hold back the others for ever.
constexpr int kIdleTimeoutSecs = 10;
constexpr int kClientTimeoutSecs = 5;

std::string sys_error(int err) { return common::IoError::from_errno(err).text(); }

// The UTF-8 text without trailing Unicode white space (`text` is valid UTF-8).
std::string_view trim_end_ws(std::string_view text) {
  // keep is the length up to the end of the last character that is not white space, so inner
  // spaces survive: for "PING \n" it stops at 4, while the space and the line feed move only i.
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, cut at the end of the text so that the loop below reads
    // nothing past it. The bytes C2 A0 give length 2, then (0x02 << 6) | 0x20 = U+00A0.
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (!common::is_unicode_ws(cp)) keep = i;
  }
  return text.substr(0, keep);
}

// send may take only part of the bytes, so the rest is offered again. On false the cause is in
// errno, which the caller must read before making other calls.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; a SIGPIPE would by default
    // end the whole process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Owns one descriptor and closes it on every way out of the scope. Copying is deleted, which rules
// out moving as well, so no two objects close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills a Unix socket address; an errno value when the path does not fit.
int make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string& p = path.native();
  // The kernel would take a NUL as the end of the path, or at the first byte as an abstract name
  // with no file.
  if (p.find('\0') != std::string::npos) return EINVAL;
  if (p.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return 0;
}

// Creates the missing directories leading to `dir` with mode 0700 and returns
// them; directories that already existed are left as they are.
void create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Walks up from dir to the first existing ancestor. With only /a present, /a/b/run gives the
  // list /a/b/run, /a/b, which is then created from the back, parents first. The break ends the
  // walk at the root, whose parent is itself.
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The umask can cut the mode given to mkdir, hence the chmod, done only for a directory made
    // here. Failures are not reported; a directory still missing makes the later bind fail.
    if (::mkdir(it->c_str(), 0700) == 0) ::chmod(it->c_str(), 0700);
  }
}

std::expected<void, std::string> write_ready_marker(const std::filesystem::path& marker) {
  // O_EXCL makes this fail with EEXIST when anything, even a link, already has the name, so
  // run_broker must remove an old marker first.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_error(errno));
  Fd guard(fd);
  std::string_view ok = "ok\n";
  while (!ok.empty()) {
    ssize_t n = ::write(fd, ok.data(), ok.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    ok.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Answers the requests of one connection until the client closes it.
void serve_connection(int fd, const ServedTable& table) {
  // With these set, a read or send that waits too long fails with EAGAIN, which the code below
  // treats like other errors: it logs and gives up the connection.
  timeval tv{kIdleTimeoutSecs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string pending;
  char buf[kReadBuffer];
  auto handle = [&](std::string_view line) -> bool {
    if (!common::is_valid_utf8(line)) {
      common::log::debug(kTarget, "secrets broker: client error: stream did not contain valid UTF-8");
      return false;
    }
    if (auto reply = answer(line, table)) {
      reply->push_back('\n');
      // A client that went away, or that takes no reply within the time-out,
      // is dropped: after a partial reply the stream is no longer in step.
      const bool sent = send_all(fd, *reply);
      // Saved now because wipe and the logging calls may change errno.
      const int send_errno = errno;
      secrets::keychain::wipe(*reply);
      if (!sent) {
        common::log::debug(kTarget, "secrets broker: client error: " + sys_error(send_errno));
        return false;
      }
    }
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::log::debug(kTarget, "secrets broker: client error: " + sys_error(errno));
      return;
    }
    if (n == 0) {
      // The client may close its sending side without a final line feed; what is left is then
      // answered as a last request.
      if (!pending.empty()) handle(pending);
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    // One read can bring several requests or a piece of one, so complete lines are answered in
    // order and the unfinished tail waits in pending for the next read.
    while ((pos = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, pos + 1);
      pending.erase(0, pos + 1);
      if (!handle(line)) return;
    }
    // Measured after the complete lines are gone, so the limit applies to the unfinished tail and
    // pending cannot grow without bound.
    if (pending.size() > kMaxRequestBytes) {
      common::log::debug(kTarget, "secrets broker: client error: request line too long");
      return;
    }
  }
}

// True when the connected peer runs as this process's effective user.
bool same_user(int fd, uid_t& peer_uid, pid_t& peer_pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Any doubt counts as another user: a failed or short lookup returns false and leaves the
  // caller's uid and pid at the values it set.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  peer_uid = cred.uid;
  peer_pid = cred.pid;
  return cred.uid == ::geteuid();
}

}  // namespace

std::filesystem::path socket_path(const std::optional<std::filesystem::path>& sock,
                                  const std::filesystem::path& config_dir) {
  if (sock) return *sock;
  return config_dir / "run" / "secrets.sock";
}

// ---- server -------------------------------------------------------------------------------------

std::string item_key(std::string_view service, std::string_view account) {
  // The separator keeps pairs apart that plain joining would merge, such as "ab" + "c" and "a" +
  // "bc".
  std::string key(service);
  key.push_back('\x1f');
  key.append(account);
  return key;
}

std::vector<std::pair<std::string, std::string>> warm_items() {
  return {{std::string(secrets::keychain::kInstallSecretsService), std::string(secrets::keychain::kAccount)}};
}

std::filesystem::path ready_marker_path(const std::filesystem::path& socket_path) {
  return std::filesystem::path(socket_path.native() + ".ready");
}

std::optional<std::string> answer(std::string_view request, const ServedTable& table) {
  const std::string_view line = trim_end_ws(request);
  if (line.empty()) return std::nullopt;
  const auto sp1 = line.find(' ');
  const std::string_view verb = line.substr(0, sp1);
  if (verb == "PING") return std::string("PONG");
  if (verb != "GET") return std::string("ERR unknown-verb");
  if (sp1 == std::string_view::npos) return std::string("ERR bad-args");
  const std::string_view rest = line.substr(sp1 + 1);
  // Splits at the first space, so an account may contain spaces and a service may not: "GET svc a
  // b" gives service "svc" and account "a b". Two spaces after GET make the service empty, which
  // is refused below.
  const auto sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return std::string("ERR bad-args");
  const std::string_view service = rest.substr(0, sp2);
  const std::string_view account = rest.substr(sp2 + 1);
  if (service.empty() || account.empty()) return std::string("ERR bad-args");
  auto it = table.find(item_key(service, account));
  if (it == table.end()) return std::string("ABSENT");
  return "OK " + base64_encode(it->second);
}

namespace {

// The broker; with `stop`, it also returns 0 once the flag is seen set.
int run_broker(const std::vector<std::string>& profiles, const std::filesystem::path& socket_path,
               const std::atomic<bool>* stop) {
  // Loading comes before any change to the socket path, so a failed load leaves an existing socket
  // and marker alone.
  if (auto loaded = secrets::install_secrets::ensure_loaded(); !loaded) {
    common::log::error(kTarget, "secrets broker: hydrate failed: " + loaded.error().text());
    return 2;
  }
  common::log::info(kTarget, "secrets broker: hydrated (install-secrets, one keychain item)",
                    {{"profiles", static_cast<std::uint64_t>(profiles.size())},
                     {"secrets_loaded", static_cast<std::uint64_t>(secrets::install_secrets::loaded_count())}});

  const std::string path_text = socket_path.string();
  auto bind_failed = [&](const std::string& why) {
    common::log::error(kTarget, "secrets broker: bind " + path_text + ": " + why);
    return 2;
  };

  create_private_dirs(socket_path.parent_path());
  // Only a socket left by an earlier broker is removed; anything else at the
  // path is not ours to delete.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return bind_failed("the path exists and is not a socket; refusing to replace it");
    ::unlink(socket_path.c_str());
  }
  // An old marker goes before the bind, so that a process waiting for it does not take this broker
  // for ready too early; the exclusive create further down needs the name free as well.
  const auto marker = ready_marker_path(socket_path);
  ::unlink(marker.c_str());

  sockaddr_un addr{};
  if (int e = make_address(socket_path, addr); e != 0) return bind_failed(sys_error(e));
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return bind_failed(sys_error(errno));
  // The socket file is created without any access for others, from the first instant.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return bind_failed(sys_error(bind_errno));
  // From here clients can connect, but they wait in the backlog until the accept loop starts, by
  // which time the table is filled.
  if (::listen(listener.fd, SOMAXCONN) != 0) return bind_failed(sys_error(errno));
  ::chmod(socket_path.c_str(), 0600);

  ServedTable table;
  if (auto doc = secrets::install_secrets::export_json(); doc && *doc) {
    table.emplace(item_key(secrets::keychain::kInstallSecretsService, secrets::keychain::kAccount), std::move(**doc));
  }

  // Written last, once the socket listens and the table is filled, so a new marker means that
  // clients can connect. On failure the table's values are wiped before leaving.
  if (auto m = write_ready_marker(marker); !m) {
    common::log::error(kTarget, "secrets broker: ready marker: " + m.error());
    for (auto& [k, v] : table) secrets::keychain::wipe(v);
    return 2;
  }
  common::log::info(kTarget, "secrets broker: listening", {{"path", path_text}});

  const uid_t self = ::geteuid();
  // The flag is read only between connections. With a flag, poll wakes after at most 200 ms to
  // look at it again; without one it blocks until a client comes. Time-outs and interrupted calls
  // return to the loop head through ready <= 0.
  while (stop == nullptr || !stop->load()) {
    pollfd pfd{listener.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, stop == nullptr ? -1 : 200);
    if (ready <= 0) continue;
    int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Fd conn(c);
    uid_t peer_uid = 0;
    pid_t peer_pid = 0;
    if (!same_user(c, peer_uid, peer_pid)) {
      common::log::warn(kTarget, "secrets broker: refused a client of another user",
                        {{"peer_uid", static_cast<std::uint64_t>(peer_uid)},
                         {"peer_pid", static_cast<std::int64_t>(peer_pid)},
                         {"uid", static_cast<std::uint64_t>(self)}});
      (void)send_all(c, "ERR forbidden\n");
      continue;
    }
    serve_connection(c, table);
  }
  for (auto& [k, v] : table) secrets::keychain::wipe(v);
  return 0;
}

}  // namespace

int serve(const std::filesystem::path& /*config_dir*/, const std::vector<std::string>& profiles,
          const std::filesystem::path& socket_path) {
  return run_broker(profiles, socket_path, nullptr);
}

int serve_until(const std::vector<std::string>& profiles, const std::filesystem::path& socket_path,
                const std::atomic<bool>& stop) {
  return run_broker(profiles, socket_path, &stop);
}

std::expected<std::size_t, std::string> migrate(const std::vector<std::string>& profiles) {
  if (auto loaded = secrets::install_secrets::ensure_loaded(); !loaded) return std::unexpected(loaded.error().text());
  // The legacy values are read first, then inserted in one write of the
  // vault; entries already present are kept.
  struct Legacy {
    std::map<std::string, std::string> secrets::install_secrets::Blob::*section;
    std::string profile;
    std::string value;
    // Declaring a destructor removes the implicit move, so the vector copies elements as it grows;
    // each copy wipes its own value when destroyed.
    ~Legacy() { secrets::keychain::wipe(value); }
  };
  std::vector<Legacy> found;
  for (const auto& id : profiles) {
    if (!common::is_valid_slug(id)) continue;
    const std::pair<std::map<std::string, std::string> secrets::install_secrets::Blob::*, std::string> legacy[] = {
        {&secrets::install_secrets::Blob::plugin_config, std::string(secrets::keychain::kPluginConfigService) + ".profile." + id},
        {&secrets::install_secrets::Blob::http_tokens, std::string(secrets::keychain::kHttpTransportTokenBase) + ".profile." + id},
    };
    for (const auto& [section, service] : legacy) {
      auto value = secrets::keychain_cache::os_read(service, secrets::keychain::kAccount);
      if (!value || !*value) continue;
      found.push_back(Legacy{section, id, std::move(**value)});
    }
  }
  std::size_t count = 0;
  if (found.empty()) return count;
  auto r = secrets::install_secrets::update([&](secrets::install_secrets::Blob& doc) {
    // try_emplace leaves an existing entry alone and reports false, so count covers new entries
    // only: three found with one already present give 2. The callback's result says whether doc
    // was changed.
    count = 0;
    for (const auto& l : found)
      if ((doc.*l.section).try_emplace(l.profile, l.value).second) ++count;
    return count > 0;
  });
  if (!r) return std::unexpected(r.error().text());
  return count;
}

// ---- client ---------------------------------------------------------------------------------------

std::expected<std::optional<std::string>, BrokerError> get(const std::filesystem::path& socket_path,
                                                           std::string_view service, std::string_view account) {
  auto connect_error = [&](const std::string& why) {
    return std::unexpected(BrokerError{"secrets broker connect " + socket_path.string() + ": " + why});
  };
  sockaddr_un addr{};
  if (int e = make_address(socket_path, addr); e != 0) return connect_error(sys_error(e));
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return connect_error(sys_error(errno));
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return connect_error(sys_error(errno));
  // Secrets are taken only from a broker of this same user.
  uid_t peer_uid = 0;
  pid_t peer_pid = 0;
  if (!same_user(sock.fd, peer_uid, peer_pid))
    return connect_error("the broker runs as another user (uid " + std::to_string(peer_uid) + "); refused");

  timeval tv{kClientTimeoutSecs, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // answer splits at the first space, so service must not contain one; a line feed in either part
  // would end the request early.
  std::string request = "GET " + std::string(service) + " " + std::string(account) + "\n";
  if (!send_all(sock.fd, request)) return std::unexpected(BrokerError{sys_error(errno)});

  std::string line;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(sock.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      secrets::keychain::wipe(line);
      return std::unexpected(BrokerError{sys_error(e)});
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto nl = chunk.find('\n');
    line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (nl != std::string_view::npos) break;
    if (line.size() > kMaxReplyBytes) {
      secrets::keychain::wipe(line);
      return std::unexpected(BrokerError{"secrets broker: reply too long"});
    }
  }
  if (!common::is_valid_utf8(line)) {
    secrets::keychain::wipe(line);
    return std::unexpected(BrokerError{"stream did not contain valid UTF-8"});
  }
  const std::string_view reply = trim_end_ws(line);
  if (reply.starts_with("OK ")) {
    // reply points into line, so it is decoded before line is wiped; for the same reason the error
    // text below is copied out first.
    auto decoded = base64_decode(reply.substr(3));
    secrets::keychain::wipe(line);
    if (!decoded) return std::unexpected(BrokerError{"bad base64"});
    if (!common::is_valid_utf8(*decoded)) {
      secrets::keychain::wipe(*decoded);
      return std::unexpected(BrokerError{"secrets broker: value is not valid UTF-8"});
    }
    return std::optional<std::string>(std::move(*decoded));
  }
  if (reply == "ABSENT") return std::nullopt;
  std::string text = "secrets broker: " + std::string(reply);
  secrets::keychain::wipe(line);
  return std::unexpected(BrokerError{std::move(text)});
}

}  // namespace quillmere::host::secrets::secrets_broker
