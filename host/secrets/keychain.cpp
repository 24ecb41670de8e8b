#include "host/secrets/keychain.hpp"

#include <dbus/dbus.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain_cache.hpp"

namespace quillmere::host::secrets::keychain {

// ---- secret buffers -----------------------------------------------------------------------

void wipe(std::string& buffer) {
  // Growing to the capacity keeps the allocation and makes every byte of it
  // addressable, so the whole of it is overwritten.
  buffer.resize(buffer.capacity());
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  buffer.clear();
}

void wipe(std::map<std::string, std::string>& map) {
  while (!map.empty()) {
    auto node = map.extract(map.begin());
    wipe(node.key());
    wipe(node.mapped());
  }
}

void wipe(common::record::Node& node) {
  wipe(node.s);
  for (auto& item : node.items) wipe(item);
  for (auto& [key, value] : node.members) {
    wipe(key);
    wipe(value);
  }
  node.items.clear();
  node.members.clear();
}

// ---- the Secret Service client ---------------------------------------------------------------

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionIface = "org.freedesktop.Secret.Session";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kContentType = "text/plain; charset=utf8";
constexpr const char* kLabelProperty = "org.freedesktop.Secret.Item.Label";
constexpr const char* kAttributesProperty = "org.freedesktop.Secret.Item.Attributes";

constexpr std::string_view kLockedText =
    "the keychain is locked and cannot be unlocked without an interactive prompt";

KeychainError kc_error(KeychainError::Kind kind, std::string message) { return KeychainError{kind, std::move(message)}; }

KeychainError out_of_memory() { return kc_error(KeychainError::Kind::Platform, "out of memory building a D-Bus message"); }

// Owns one reference to a message.
class Message {
 public:
  Message() = default;
  explicit Message(DBusMessage* m) : m_(m) {}
  Message(Message&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Message& operator=(Message&& o) noexcept {
    if (this != &o) {
      reset();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { reset(); }
  void reset() {
    if (m_ != nullptr) dbus_message_unref(m_);
    m_ = nullptr;
  }
  DBusMessage* get() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }
  std::string_view signature() const {
    const char* s = m_ ? dbus_message_get_signature(m_) : nullptr;
    return s ? std::string_view(s) : std::string_view();
  }

 private:
  DBusMessage* m_ = nullptr;
};

struct ErrorGuard {
  DBusError e;
  ErrorGuard() { dbus_error_init(&e); }
  ~ErrorGuard() { dbus_error_free(&e); }
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;
};

void init_threads_once() {
  static const bool done = [] {
    dbus_threads_init_default();
    return true;
  }();
  (void)done;
}

}  // namespace

// DBUS_SESSION_BUS_ADDRESS, else the per-user bus socket in XDG_RUNTIME_DIR
// when this user alone can have put it there. No X11 autolaunch is ever
// attempted.
std::expected<std::string, std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return std::string(a);
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt == nullptr || *rt == '\0') return std::unexpected(std::string("DBUS_SESSION_BUS_ADDRESS is not set"));
  const std::string dir(rt);
  const std::string path = dir + "/bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("DBUS_SESSION_BUS_ADDRESS is not set"));
  // A bus socket another user placed (or could have placed) would be handed
  // this process's connection and the credentials written over it.
  const uid_t me = ::geteuid();
  auto refused = [&](const std::string& what, const std::string& why) {
    return std::unexpected("DBUS_SESSION_BUS_ADDRESS is not set, and " + path + " is not used: " + what + " " + why +
                           "; a session bus socket must be this user's (uid " + std::to_string(me) +
                           ") in a directory only this user can write");
  };
  if (!S_ISSOCK(st.st_mode)) return refused("it", "is not a socket");
  if (st.st_uid != me) return refused("the socket", "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return refused(dir, "is not a directory");
  if (dst.st_uid != me) return refused("its directory " + dir, "belongs to another user (uid " + std::to_string(dst.st_uid) + ")");
  if ((dst.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refused("its directory " + dir, "can be written by other users");
  // Reached through a link, the socket (this user's, checked above) must sit
  // where no other user can put another in its place: a directory of this
  // user's or root's that others cannot write, or whose sticky bit keeps
  // them from renaming or removing this user's files (as /tmp's does).
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return refused("it", "cannot be resolved (" + ec.message() + ")");
  const std::string real_dir = real.parent_path().string();
  if (real_dir != std::filesystem::path(dir).lexically_normal().string()) {
    struct stat rst {};
    if (::stat(real_dir.c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) return refused(real_dir, "is not a directory");
    if (rst.st_uid != me && rst.st_uid != 0)
      return refused("the directory of its target " + real_dir, "belongs to another user (uid " + std::to_string(rst.st_uid) + ")");
    if ((rst.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (rst.st_mode & S_ISVTX) == 0)
      return refused("the directory of its target " + real_dir, "can be written by other users");
  }
  char* escaped = dbus_address_escape_value(path.c_str());
  if (escaped == nullptr) return std::unexpected(std::string("out of memory"));
  std::string addr = std::string("unix:path=") + escaped;
  dbus_free(escaped);
  return addr;
}

namespace {

// One entry of a bus address (`transport:key=value,...`) with its `guid=`
// keys dropped: they do not name the bus, which is reached with or without
// them.
std::string without_guid(std::string_view entry) {
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return std::string(entry);
  std::string out(entry.substr(0, colon + 1));
  bool first = true;
  for (std::size_t at = colon + 1; at <= entry.size();) {
    std::size_t end = entry.find(',', at);
    if (end == std::string_view::npos) end = entry.size();
    const std::string_view part = entry.substr(at, end - at);
    if (!part.empty() && !part.starts_with("guid=")) {
      if (!first) out += ',';
      out += part;
      first = false;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

// The bus is the first entry of the address whose socket is there (the
// entry a connection reaches first); an address with none such is known by
// its entries' text. Empty entries (a trailing `;`) name nothing.
std::string bus_identity(std::string_view address) {
  std::string out;
  std::size_t at = 0;
  while (at <= address.size()) {
    std::size_t end = address.find(';', at);
    if (end == std::string_view::npos) end = address.size();
    const std::string entry(address.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    std::string id = without_guid(entry);
    // A socket on the file system is the bus whatever path reaches it.
    DBusError err;
    dbus_error_init(&err);
    DBusAddressEntry** parsed = nullptr;
    int count = 0;
    if (entry.starts_with("unix:") && dbus_parse_address(entry.c_str(), &parsed, &count, &err) && count == 1) {
      if (const char* path = dbus_address_entry_get_value(parsed[0], "path"); path != nullptr && *path != '\0') {
        struct stat st {};
        if (::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
          dbus_address_entries_free(parsed);
          dbus_error_free(&err);
          return "unix:socket=" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                 std::to_string(static_cast<unsigned long long>(st.st_ino));
        }
        id = "unix:path=" + std::filesystem::path(path).lexically_normal().string();
      }
    }
    if (parsed != nullptr) dbus_address_entries_free(parsed);
    dbus_error_free(&err);
    if (!out.empty()) out += ';';
    out += id;
  }
  return out;
}

namespace {

KeychainError map_dbus_error(const DBusError& e, int timeout_ms) {
  const std::string name = e.name ? e.name : "";
  const std::string message = e.message ? e.message : "";
  if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER)
    return kc_error(KeychainError::Kind::Unavailable, "no Secret Service is running on the session bus");
  if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT || name == "org.freedesktop.DBus.Error.TimedOut")
    return kc_error(KeychainError::Kind::Unavailable,
                    "the Secret Service did not answer within " + std::to_string(timeout_ms) + " ms");
  if (name == DBUS_ERROR_DISCONNECTED || name == DBUS_ERROR_NO_SERVER)
    return kc_error(KeychainError::Kind::Unavailable, "lost the connection to the session bus: " + message);
  if (name == "org.freedesktop.Secret.Error.IsLocked")
    return kc_error(KeychainError::Kind::Locked, std::string(kLockedText));
  std::string text = "Secret Service error";
  if (!name.empty()) text += " " + name;
  if (!message.empty()) text += ": " + message;
  return kc_error(KeychainError::Kind::Platform, std::move(text));
}

bool is_no_such_object(const KeychainError& e) {
  return e.kind == KeychainError::Kind::Platform &&
         (e.message.find("org.freedesktop.Secret.Error.NoSuchObject") != std::string::npos ||
          e.message.find(DBUS_ERROR_UNKNOWN_OBJECT) != std::string::npos ||
          e.message.find(DBUS_ERROR_UNKNOWN_METHOD) != std::string::npos);
}

Message method(const char* dest, const std::string& path, const char* iface, const char* member) {
  return Message(dbus_message_new_method_call(dest, path.c_str(), iface, member));
}

KeychainError bad_reply(std::string_view what) {
  return kc_error(KeychainError::Kind::Platform, "unexpected reply from the Secret Service to " + std::string(what));
}

bool append_string(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p) != 0;
}

bool append_path(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  return dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &p) != 0;
}

bool append_attributes(DBusMessageIter* it, const std::vector<std::pair<std::string, std::string>>& attrs) {
  DBusMessageIter arr;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &arr)) return false;
  for (const auto& [k, v] : attrs) {
    DBusMessageIter entry;
    if (!dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) return false;
    if (!append_string(&entry, k) || !append_string(&entry, v)) return false;
    if (!dbus_message_iter_close_container(&arr, &entry)) return false;
  }
  return dbus_message_iter_close_container(it, &arr) != 0;
}

// The Secret struct (session, parameters, value, content type).
bool append_secret(DBusMessageIter* it, const std::string& session, std::string_view value) {
  DBusMessageIter st, params, bytes;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st)) return false;
  if (!append_path(&st, session)) return false;
  if (!dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "y", &params)) return false;
  if (!dbus_message_iter_close_container(&st, &params)) return false;
  if (!dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "y", &bytes)) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(value.data());
  if (!dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(value.size())))
    return false;
  if (!dbus_message_iter_close_container(&st, &bytes)) return false;
  const char* ct = kContentType;
  if (!dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &ct)) return false;
  return dbus_message_iter_close_container(it, &st) != 0;
}

// Object paths of an "ao" at the iterator.
std::vector<std::string> read_paths(DBusMessageIter* it) {
  std::vector<std::string> out;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter arr;
  dbus_message_iter_recurse(it, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_OBJECT_PATH) {
    const char* p = nullptr;
    dbus_message_iter_get_basic(&arr, &p);
    out.emplace_back(p ? p : "");
    dbus_message_iter_next(&arr);
  }
  return out;
}

std::string read_path(DBusMessageIter* it) {
  const char* p = nullptr;
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_OBJECT_PATH) dbus_message_iter_get_basic(it, &p);
  return p ? std::string(p) : std::string();
}

bool is_no_session(const KeychainError& e) {
  return e.kind == KeychainError::Kind::Platform && e.message.find("org.freedesktop.Secret.Error.NoSession") != std::string::npos;
}

bool is_disconnected(std::string_view error_name) {
  return error_name == DBUS_ERROR_DISCONNECTED || error_name == DBUS_ERROR_NO_SERVER;
}

// Closing a session waits at most this long for the Secret Service's answer:
// a service that stopped answering must not hold the process for a whole
// call time-out on its way out.
constexpr int kCloseTimeoutMs = 1000;

// A caller waiting on the bus looks at the abandon flag at least this often.
constexpr int kCallSliceMs = 50;

std::atomic<bool> g_calls_abandoned{false};

bool calls_abandoned() { return g_calls_abandoned.load(std::memory_order_acquire); }

KeychainError abandoned_error() {
  return kc_error(KeychainError::Kind::Unavailable, "the process is ending; the keychain is no longer asked");
}

KeychainError bus_silent(int timeout_ms) {
  return kc_error(KeychainError::Kind::Unavailable,
                  "the D-Bus session bus did not answer within " + std::to_string(timeout_ms) + " ms");
}

void discard(DBusConnection* c) {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

// Registers on the bus by hand (Hello, then the unique name it gives), so that
// the wait for the bus, its authentication included, ends at `deadline`.
std::expected<void, KeychainError> say_hello(DBusConnection* c, std::chrono::steady_clock::time_point deadline,
                                             int timeout_ms, bool& silent) {
  Message hello = method(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  if (!hello) return std::unexpected(out_of_memory());
  DBusPendingCall* raw = nullptr;
  if (!dbus_connection_send_with_reply(c, hello.get(), &raw, std::max(ms_until(deadline), 1)) || raw == nullptr)
    return std::unexpected(kc_error(KeychainError::Kind::Unavailable,
                                    "cannot register on the D-Bus session bus: the connection closed"));
  std::unique_ptr<DBusPendingCall, void (*)(DBusPendingCall*)> pending(raw, dbus_pending_call_unref);
  while (!dbus_pending_call_get_completed(pending.get())) {
    if (calls_abandoned()) {
      dbus_pending_call_cancel(pending.get());
      return std::unexpected(abandoned_error());
    }
    const int left = ms_until(deadline);
    if (left == 0) {
      dbus_pending_call_cancel(pending.get());
      silent = true;
      return std::unexpected(bus_silent(timeout_ms));
    }
    if (!dbus_connection_read_write_dispatch(c, std::min(left, kCallSliceMs)))
      return std::unexpected(kc_error(KeychainError::Kind::Unavailable,
                                      "cannot register on the D-Bus session bus: the connection closed"));
  }
  Message reply(dbus_pending_call_steal_reply(pending.get()));
  if (!reply) return std::unexpected(bad_reply("Hello"));
  ErrorGuard err;
  if (dbus_set_error_from_message(&err.e, reply.get())) {
    const std::string name = err.e.name ? err.e.name : "";
    if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT) {
      silent = true;
      return std::unexpected(bus_silent(timeout_ms));
    }
    return std::unexpected(kc_error(KeychainError::Kind::Unavailable,
                                    std::string("cannot register on the D-Bus session bus: ") +
                                        (err.e.message ? err.e.message : name.c_str())));
  }
  const char* name = nullptr;
  if (!dbus_message_get_args(reply.get(), &err.e, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) || name == nullptr)
    return std::unexpected(bad_reply("Hello"));
  if (!dbus_bus_set_unique_name(c, name)) return std::unexpected(out_of_memory());
  return {};
}

// The refusal of a bus whose unix socket is served by another user, checked
// on the socket actually connected (whatever link, swapped path or spelling
// led there), before anything is sent on it: a bus of another user's would be
// handed this process's credentials. Root's bus is accepted (it can read
// everything of this user's anyway). A TCP bus has no peer credentials to
// ask and is used as before: its address can only come from the environment.
std::optional<KeychainError> foreign_bus(DBusConnection* c, const std::string& address) {
  int fd = -1;
  if (!dbus_connection_get_socket(c, &fd) || fd < 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_UNIX)
    return std::nullopt;
  const uid_t me = ::geteuid();
  ucred peer{};
  socklen_t peer_len = sizeof(peer);
  std::string why;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0)
    why = "its peer cannot be told (" + std::string(std::strerror(errno)) + ")";
  else if (peer.uid != me && peer.uid != 0)
    why = "it is served by another user (uid " + std::to_string(peer.uid) + ")";
  if (why.empty()) return std::nullopt;
  return kc_error(KeychainError::Kind::Unavailable,
                  "no D-Bus session bus (" + address + " is not used: " + why + "; a session bus socket must be this user's (uid " +
                      std::to_string(me) + ") in a directory only this user can write)");
}

std::expected<DBusConnection*, KeychainError> connect_and_register(const std::string& address,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   int timeout_ms, bool& silent) {
  ErrorGuard err;
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err.e);
  if (c == nullptr)
    return std::unexpected(kc_error(KeychainError::Kind::Unavailable,
                                    std::string("cannot connect to the D-Bus session bus: ") +
                                        (err.e.message ? err.e.message : "unknown error")));
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (auto foreign = foreign_bus(c, address)) {
    discard(c);
    return std::unexpected(std::move(*foreign));
  }
  if (auto r = say_hello(c, deadline, timeout_ms, silent); !r) {
    discard(c);
    return std::unexpected(r.error());
  }
  return c;
}

// The process's connection to the session bus and its Secret Service session.
//
// The Secret Service daemon tracks its clients by bus name and a session
// belongs to the client that opened it. A connection per keychain entry made
// the daemon see a stream of names that appeared, opened a session and left
// within milliseconds, and under that churn it has aborted on an
// `OpenSession` from a name it did not track. One connection per process,
// kept open, with one session on it, is how other Secret Service clients
// behave, and the daemon holds up under many of those at once.
//
// Calls may be made from any thread at once (libdbus serialises them on the
// connection). A link belongs to the process that opened it: after a fork the
// child opens its own and never touches the parent's.
class Link {
 public:
  // Connects to the bus at `address` and registers on it within `timeout_ms`.
  // libdbus bounds neither step: a bus whose listening socket is full holds
  // the connect, and one that accepts and then says nothing holds the
  // authentication (and dbus_bus_register with it) for ever. The connect
  // therefore runs on a thread of its own, and the registration is a Hello
  // whose reply is awaited against the same deadline. A caller that stops
  // waiting leaves that thread to close what it opened once its connect ends.
  // `unresponsive` (when given) tells whether the bus failed by not answering.
  static std::expected<std::shared_ptr<Link>, KeychainError> open(const std::string& address, int timeout_ms,
                                                                  bool* unresponsive = nullptr) {
    init_threads_once();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    struct Opening {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool abandoned = false;
      std::expected<DBusConnection*, KeychainError> result = nullptr;
      bool unresponsive = false;
    };
    auto opening = std::make_shared<Opening>();
    try {
      std::thread([opening, address, deadline, timeout_ms] {
        bool silent = false;
        auto r = connect_and_register(address, deadline, timeout_ms, silent);
        std::lock_guard lock(opening->mu);
        if (opening->abandoned) {
          if (r) discard(*r);
          return;
        }
        opening->result = std::move(r);
        opening->unresponsive = silent;
        opening->done = true;
        opening->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return std::unexpected(kc_error(KeychainError::Kind::Platform, "cannot start a thread to reach the session bus"));
    }
    std::unique_lock lock(opening->mu);
    for (;;) {
      const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallSliceMs));
      if (opening->cv.wait_until(lock, slice, [&] { return opening->done; })) break;
      if (calls_abandoned()) {
        opening->abandoned = true;
        return std::unexpected(abandoned_error());
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        opening->abandoned = true;
        if (unresponsive != nullptr) *unresponsive = true;
        return std::unexpected(bus_silent(timeout_ms));
      }
    }
    if (unresponsive != nullptr) *unresponsive = opening->unresponsive;
    if (!opening->result) return std::unexpected(opening->result.error());
    return std::shared_ptr<Link>(new Link(*opening->result, address));
  }

  // The bus's own identity (`org.freedesktop.DBus.GetId`): one for every
  // address that reaches the bus (each address it listens on has a server
  // GUID of its own, so the handshake's GUID is not it), another for another
  // bus or the same bus started again. Asked once; empty when the bus does
  // not say.
  std::string bus_id(int timeout_ms) {
    {
      std::lock_guard lock(mu_);
      if (!bus_id_.empty()) return bus_id_;
    }
    auto reply = call(method(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId"), timeout_ms);
    if (!reply || reply->signature() != "s") return {};
    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    const char* id = nullptr;
    dbus_message_iter_get_basic(&r, &id);
    if (id == nullptr || *id == '\0') return {};
    std::lock_guard lock(mu_);
    bus_id_ = id;
    return bus_id_;
  }

  ~Link() {
    // A copy inherited through fork: the connection is the parent's (its
    // locks may even be held by a thread that does not exist here).
    if (pid_ != ::getpid()) return;
    if (dbus_connection_get_is_connected(conn_)) close_session();
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& address() const { return address_; }
  bool opened_here() const { return pid_ == ::getpid(); }
  // Opened by this process and still connected (checked in that order: the
  // connection of another process is never asked).
  bool usable() const { return opened_here() && dbus_connection_get_is_connected(conn_) != FALSE; }

  // A method call; `error_name` (when given) receives the D-Bus name of the
  // error it failed with.
  //
  // The caller's thread drives the connection in short slices until the reply
  // is there, so the call ends at its deadline (DBUS_ERROR_TIMEOUT), when the
  // connection drops, or as soon as the process abandons its keychain calls
  // (`abandon_calls`), whatever the other side does.
  std::expected<Message, KeychainError> call(const Message& msg, int timeout_ms, std::string* error_name = nullptr) {
    if (!msg) return std::unexpected(out_of_memory());
    auto failed = [&](const char* name, KeychainError error) -> std::expected<Message, KeychainError> {
      if (error_name != nullptr) *error_name = name;
      return std::unexpected(std::move(error));
    };
    if (calls_abandoned()) return failed("", abandoned_error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    DBusPendingCall* raw = nullptr;
    if (!dbus_connection_send_with_reply(conn_, msg.get(), &raw, timeout_ms)) return failed("", out_of_memory());
    if (raw == nullptr)
      return failed(DBUS_ERROR_DISCONNECTED,
                    kc_error(KeychainError::Kind::Unavailable, "lost the connection to the session bus: Connection is closed"));
    std::unique_ptr<DBusPendingCall, void (*)(DBusPendingCall*)> pending(raw, dbus_pending_call_unref);
    while (!dbus_pending_call_get_completed(pending.get())) {
      if (calls_abandoned()) {
        dbus_pending_call_cancel(pending.get());
        return failed("", abandoned_error());
      }
      const int left = ms_until(deadline);
      if (left == 0) {
        dbus_pending_call_cancel(pending.get());
        return failed(DBUS_ERROR_TIMEOUT, kc_error(KeychainError::Kind::Unavailable,
                                                   "the Secret Service did not answer within " +
                                                       std::to_string(timeout_ms) + " ms"));
      }
      if (!dbus_connection_read_write_dispatch(conn_, std::min(left, kCallSliceMs)) &&
          !dbus_pending_call_get_completed(pending.get())) {
        dbus_pending_call_cancel(pending.get());
        return failed(DBUS_ERROR_DISCONNECTED, kc_error(KeychainError::Kind::Unavailable,
                                                        "lost the connection to the session bus: Connection is closed"));
      }
    }
    Message reply(dbus_pending_call_steal_reply(pending.get()));
    if (!reply) return failed("", out_of_memory());
    ErrorGuard err;
    if (dbus_set_error_from_message(&err.e, reply.get())) {
      const char* name = err.e.name ? err.e.name : "";
      // A connection that dropped meanwhile completes the call with "no reply".
      if (std::string_view(name) == DBUS_ERROR_NO_REPLY && !dbus_connection_get_is_connected(conn_))
        return failed(DBUS_ERROR_DISCONNECTED, kc_error(KeychainError::Kind::Unavailable,
                                                        "lost the connection to the session bus: Connection is closed"));
      if (error_name != nullptr) *error_name = name;
      return std::unexpected(map_dbus_error(err.e, timeout_ms));
    }
    return reply;
  }

  // The session to use with the Secret Service whose unique bus name is
  // `owner` (empty: none is running now). The session is opened once and
  // shared by every entry; it is opened again when the service answering is
  // another one than the one that opened it (the daemon was replaced). Threads
  // arriving while it is being opened wait for that attempt and share its outcome.
  std::expected<std::string, KeychainError> session(const std::string& owner, int timeout_ms) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!session_.empty() && !owner.empty() && owner == session_owner_) return session_;
      if (!opening_) break;
      const std::uint64_t seen = attempts_;
      cv_.wait(lock, [&] { return !opening_; });
      if (attempts_ != seen && session_.empty() && last_failure_) return std::unexpected(*last_failure_);
      // The session opened meanwhile may be for another service than
      // `owner`: a service that replaced it answered that attempt. Use it.
      if (attempts_ != seen && !session_.empty()) return session_;
    }
    opening_ = true;
    lock.unlock();
    std::expected<std::pair<std::string, std::string>, KeychainError> opened;
    try {
      opened = open_session(timeout_ms);
    } catch (...) {
      // The threads waiting for this attempt are woken whatever ends it.
      lock.lock();
      opening_ = false;
      ++attempts_;
      last_failure_ = kc_error(KeychainError::Kind::Platform, "opening the Secret Service session failed");
      cv_.notify_all();
      throw;
    }
    lock.lock();
    opening_ = false;
    ++attempts_;
    if (opened) {
      session_ = opened->first;
      session_owner_ = opened->second;
      last_failure_.reset();
    } else {
      session_.clear();
      session_owner_.clear();
      last_failure_ = opened.error();
    }
    cv_.notify_all();
    if (!opened) return std::unexpected(opened.error());
    return opened->first;
  }

  // Forgets `path` when it is still the session in use: the service answered
  // that it does not know it.
  void forget_session(const std::string& path) {
    std::lock_guard lock(mu_);
    if (session_ == path) {
      session_.clear();
      session_owner_.clear();
    }
  }

  // Closes the session, waiting (briefly) for the service to confirm.
  void close_session() {
    std::string path;
    {
      std::lock_guard lock(mu_);
      path = std::exchange(session_, std::string());
      session_owner_.clear();
    }
    if (path.empty()) return;
    (void)call(method(kBusName, path, kSessionIface, "Close"), kCloseTimeoutMs);
  }

 private:
  Link(DBusConnection* c, std::string address) : conn_(c), address_(std::move(address)), pid_(::getpid()) {}

  // A `plain` session: its path and the unique name of the service that opened it.
  std::expected<std::pair<std::string, std::string>, KeychainError> open_session(int timeout_ms) {
    Message m = method(kBusName, kServicePath, kServiceIface, "OpenSession");
    if (!m) return std::unexpected(out_of_memory());
    DBusMessageIter it, var;
    dbus_message_iter_init_append(m.get(), &it);
    const std::string empty;
    if (!append_string(&it, "plain") || !dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "s", &var) ||
        !append_string(&var, empty) || !dbus_message_iter_close_container(&it, &var))
      return std::unexpected(out_of_memory());
    auto reply = call(m, timeout_ms);
    if (!reply) return std::unexpected(reply.error());
    if (reply->signature() != "vo") return std::unexpected(bad_reply("OpenSession"));
    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    dbus_message_iter_next(&r);
    std::string session = read_path(&r);
    if (session.empty() || session == "/") return std::unexpected(bad_reply("OpenSession"));
    const char* sender = dbus_message_get_sender(reply->get());
    return std::pair{std::move(session), std::string(sender ? sender : "")};
  }

  DBusConnection* conn_;
  const std::string address_;
  const pid_t pid_;
  std::string bus_id_;  // under mu_

  std::mutex mu_;
  std::condition_variable cv_;
  bool opening_ = false;
  std::uint64_t attempts_ = 0;  // finished OpenSession attempts
  std::optional<KeychainError> last_failure_;
  std::string session_;
  std::string session_owner_;
};

void close_session_at_exit();

// The process's current link. Threads arriving while it is being opened wait
// for that attempt and share its outcome (a bus that does not answer holds
// them for one time-out, not one each).
//
// A bus that did not answer within the time-out is not asked again for
// kSilentBusPause: every keychain item a command touches would otherwise wait
// the whole time-out once more, and the keychain reads as unavailable at once
// meanwhile.
class Links {
 public:
  static constexpr std::chrono::seconds kSilentBusPause{60};

  std::expected<std::shared_ptr<Link>, KeychainError> get(int timeout_ms, bool remember) {
    auto address = session_bus_address();
    if (!address)
      return std::unexpected(kc_error(KeychainError::Kind::Unavailable, "no D-Bus session bus (" + address.error() + ")"));
    std::shared_ptr<Link> retired;
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto quiet = silent_failure(*address)) return std::unexpected(*quiet);
      if (current_ && current_->address() == *address && current_->usable()) return current_;
      if (!connecting_) break;
      const std::uint64_t seen = attempts_;
      cv_.wait(lock, [&] { return !connecting_; });
      if (attempts_ != seen && last_failure_ && failed_address_ == *address) return std::unexpected(*last_failure_);
    }
    connecting_ = true;
    lock.unlock();
    bool unresponsive = false;
    auto link = Link::open(*address, timeout_ms, &unresponsive);
    lock.lock();
    connecting_ = false;
    ++attempts_;
    if (!link && unresponsive && remember) silent_[*address] = Silent{std::chrono::steady_clock::now() + kSilentBusPause, link.error()};
    if (link) {
      // The previous link (dropped, another bus, or the parent's before a
      // fork) ends when its last entry does.
      retired = std::exchange(current_, *link);
      last_failure_.reset();
      if (!exit_hook_) exit_hook_ = std::atexit(close_session_at_exit) == 0;
    } else {
      last_failure_ = link.error();
      failed_address_ = *address;
    }
    cv_.notify_all();
    lock.unlock();
    return link;
  }

  // A call to the bus at `address` (not to a service on it) got no answer in time.
  void note_silent(const std::string& address, const KeychainError& error) {
    std::lock_guard lock(mu_);
    silent_[address] = Silent{std::chrono::steady_clock::now() + kSilentBusPause, error};
  }

  // The current link when this process opened it.
  std::shared_ptr<Link> current() {
    std::lock_guard lock(mu_);
    if (current_ && current_->opened_here()) return current_;
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool connecting_ = false;
  bool exit_hook_ = false;
  std::uint64_t attempts_ = 0;
  std::optional<KeychainError> last_failure_;
  std::string failed_address_;
  std::shared_ptr<Link> current_;
  struct Silent {
    std::chrono::steady_clock::time_point until;
    KeychainError error;
  };
  std::map<std::string, Silent> silent_;

  std::optional<KeychainError> silent_failure(const std::string& address) {
    auto it = silent_.find(address);
    if (it == silent_.end()) return std::nullopt;
    if (std::chrono::steady_clock::now() < it->second.until) return it->second.error;
    silent_.erase(it);
    return std::nullopt;
  }
};

// Never destroyed: threads still using the keychain while the process exits
// must not find it gone.
Links& links() {
  static Links* const l = new Links;
  return *l;
}

// The session is closed before the process leaves the bus, so the daemon
// is done with it before it sees the name go.
void close_session_at_exit() {
  if (auto link = links().current(); link && link->usable()) link->close_session();
}

// The unique bus name of the running Secret Service, empty when none is
// running. `disconnected` (when given) tells whether the call failed because
// the connection is gone.
std::expected<std::string, KeychainError> service_owner(Link& link, int timeout_ms, bool* disconnected = nullptr,
                                                        bool* silent = nullptr) {
  Message m = method(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
  if (!m) return std::unexpected(out_of_memory());
  DBusMessageIter it;
  dbus_message_iter_init_append(m.get(), &it);
  if (!append_string(&it, kBusName)) return std::unexpected(out_of_memory());
  std::string error_name;
  auto reply = link.call(m, timeout_ms, &error_name);
  if (disconnected != nullptr) *disconnected = !reply && is_disconnected(error_name);
  if (silent != nullptr) *silent = !reply && error_name == DBUS_ERROR_TIMEOUT;
  if (!reply) {
    if (error_name == DBUS_ERROR_NAME_HAS_NO_OWNER) return std::string();
    return std::unexpected(reply.error());
  }
  if (reply->signature() != "s") return std::unexpected(bad_reply("GetNameOwner"));
  DBusMessageIter r;
  dbus_message_iter_init(reply->get(), &r);
  const char* owner = nullptr;
  dbus_message_iter_get_basic(&r, &owner);
  return std::string(owner ? owner : "");
}

// The process's link, with the Secret Service's current owner. A link found
// dropped on its first call is replaced once. A probe (`remember` false) does
// not make a bus that was slow to answer it count as silent.
struct Bound {
  std::shared_ptr<Link> link;
  std::string owner;
};
std::expected<Bound, KeychainError> bind(int timeout_ms, bool remember = true) {
  for (int attempt = 0;; ++attempt) {
    auto link = links().get(timeout_ms, remember);
    if (!link) return std::unexpected(link.error());
    bool disconnected = false;
    bool silent = false;
    auto owner = service_owner(**link, timeout_ms, &disconnected, &silent);
    if (owner) return Bound{std::move(*link), std::move(*owner)};
    if (silent) {
      // The bus daemon itself stopped answering.
      auto error = bus_silent(timeout_ms);
      if (remember) links().note_silent((*link)->address(), error);
      return std::unexpected(std::move(error));
    }
    if (!disconnected || attempt > 0) return std::unexpected(owner.error());
  }
}

class SecretServiceEntry final : public KeychainEntry {
 public:
  // The session stays open when the entry ends: it is the process's, shared by every entry.
  SecretServiceEntry(std::shared_ptr<Link> link, std::string session, int timeout_ms, std::string service,
                     std::string account)
      : link_(std::move(link)),
        session_(std::move(session)),
        timeout_ms_(timeout_ms),
        service_(std::move(service)),
        account_(std::move(account)) {}

  std::expected<std::optional<std::string>, KeychainError> read() override {
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    if (collection->empty()) return std::nullopt;
    if (auto u = ensure_unlocked(*collection); !u) return std::unexpected(u.error());
    auto items = search(*collection);
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      auto value = with_session([&] { return get_secret(item); });
      if (!value && is_no_such_object(value.error())) continue;  // deleted meanwhile
      return value;
    }
    return std::nullopt;
  }

  std::expected<void, KeychainError> write(std::string_view value) override {
    if (value.size() > kMaxValueBytes)
    {
      auto e = kc_error(KeychainError::Kind::TooLong, "the value is too long for the keychain (" +
                                                          std::to_string(value.size()) + " bytes; at most " +
                                                          std::to_string(kMaxValueBytes) + ")");
      e.limit = kMaxValueBytes;
      return std::unexpected(std::move(e));
    }
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    if (collection->empty())
      return std::unexpected(kc_error(KeychainError::Kind::Unavailable, "the keychain has no default collection"));
    if (auto u = ensure_unlocked(*collection); !u) return std::unexpected(u.error());
    auto items = search(*collection);
    if (!items) return std::unexpected(items.error());
    if (!items->empty()) {
      // Keep one entry per (service, account): set the first, drop the others.
      if (auto s = with_session([&] { return set_secret(items->front(), value); }); !s) return s;
      for (std::size_t i = 1; i < items->size(); ++i)
        if (auto d = delete_item((*items)[i]); !d && !is_no_such_object(d.error())) return d;
      return {};
    }
    return with_session([&] { return create_item(*collection, value); });
  }

  std::expected<bool, KeychainError> remove() override {
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    if (collection->empty()) return false;
    if (auto u = ensure_unlocked(*collection); !u) return std::unexpected(u.error());
    auto items = search(*collection);
    if (!items) return std::unexpected(items.error());
    bool deleted = false;
    for (const auto& item : *items) {
      auto d = delete_item(item);
      if (!d) {
        if (is_no_such_object(d.error())) continue;
        return std::unexpected(d.error());
      }
      deleted = true;
    }
    return deleted;
  }

 private:
  std::vector<std::pair<std::string, std::string>> attributes() const {
    return {{"service", service_}, {"account", account_}};
  }

  // The object path of the `default` alias, empty when there is none.
  std::expected<std::string, KeychainError> default_collection() {
    Message m = method(kBusName, kServicePath, kServiceIface, "ReadAlias");
    if (!m) return std::unexpected(out_of_memory());
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    if (!append_string(&it, "default")) return std::unexpected(out_of_memory());
    auto reply = link_->call(m, timeout_ms_);
    if (!reply) return std::unexpected(reply.error());
    if (reply->signature() != "o") return std::unexpected(bad_reply("ReadAlias"));
    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    std::string path = read_path(&r);
    if (path == "/" || path.empty()) return std::string();
    return path;
  }

  std::expected<bool, KeychainError> is_locked(const std::string& collection) {
    Message m = method(kBusName, collection, kPropertiesIface, "Get");
    if (!m) return std::unexpected(out_of_memory());
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    if (!append_string(&it, kCollectionIface) || !append_string(&it, "Locked")) return std::unexpected(out_of_memory());
    auto reply = link_->call(m, timeout_ms_);
    if (!reply) return std::unexpected(reply.error());
    DBusMessageIter r, v;
    dbus_message_iter_init(reply->get(), &r);
    if (dbus_message_iter_get_arg_type(&r) != DBUS_TYPE_VARIANT) return std::unexpected(bad_reply("Get(Locked)"));
    dbus_message_iter_recurse(&r, &v);
    if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_BOOLEAN) return std::unexpected(bad_reply("Get(Locked)"));
    dbus_bool_t locked = FALSE;
    dbus_message_iter_get_basic(&v, &locked);
    return locked != FALSE;
  }

  void dismiss(const std::string& prompt) {
    Message m = method(kBusName, prompt, kPromptIface, "Dismiss");
    if (m) (void)link_->call(m, timeout_ms_);
  }

  // Unlocks without a prompt when the service allows it; a prompt is
  // dismissed at once and the collection counts as locked.
  std::expected<void, KeychainError> ensure_unlocked(const std::string& collection) {
    auto locked = is_locked(collection);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return {};
    Message m = method(kBusName, kServicePath, kServiceIface, "Unlock");
    if (!m) return std::unexpected(out_of_memory());
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(m.get(), &it);
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "o", &arr) || !append_path(&arr, collection) ||
        !dbus_message_iter_close_container(&it, &arr))
      return std::unexpected(out_of_memory());
    auto reply = link_->call(m, timeout_ms_);
    if (!reply) return std::unexpected(reply.error());
    if (reply->signature() != "aoo") return std::unexpected(bad_reply("Unlock"));
    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    auto unlocked = read_paths(&r);
    dbus_message_iter_next(&r);
    std::string prompt = read_path(&r);
    for (const auto& p : unlocked)
      if (p == collection) return {};
    if (!prompt.empty() && prompt != "/") dismiss(prompt);
    return std::unexpected(kc_error(KeychainError::Kind::Locked, std::string(kLockedText)));
  }

  std::expected<std::vector<std::string>, KeychainError> search(const std::string& collection) {
    Message m = method(kBusName, collection, kCollectionIface, "SearchItems");
    if (!m) return std::unexpected(out_of_memory());
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    if (!append_attributes(&it, attributes())) return std::unexpected(out_of_memory());
    auto reply = link_->call(m, timeout_ms_);
    if (!reply) return std::unexpected(reply.error());
    if (reply->signature() != "ao") return std::unexpected(bad_reply("SearchItems"));
    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    return read_paths(&r);
  }

  std::expected<std::optional<std::string>, KeychainError> get_secret(const std::string& item) {
    Message m = method(kBusName, item, kItemIface, "GetSecret");
    if (!m) return std::unexpected(out_of_memory());
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    if (!append_path(&it, session_)) return std::unexpected(out_of_memory());
    auto reply = link_->call(m, timeout_ms_);
    if (!reply) return std::unexpected(reply.error());
    const std::string_view sig = reply->signature();
    if (sig != "(oayays)" && sig != "(oayay)") return std::unexpected(bad_reply("GetSecret"));
    DBusMessageIter r, st, arr;
    dbus_message_iter_init(reply->get(), &r);
    dbus_message_iter_recurse(&r, &st);
    dbus_message_iter_next(&st);  // session
    dbus_message_iter_next(&st);  // parameters (empty for a plain session)
    if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_ARRAY) return std::unexpected(bad_reply("GetSecret"));
    dbus_message_iter_recurse(&st, &arr);
    const unsigned char* data = nullptr;
    int len = 0;
    if (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_BYTE) dbus_message_iter_get_fixed_array(&arr, &data, &len);
    std::string value;
    if (data != nullptr && len > 0) {
      value.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
      // The reply is ours alone and released below: clear its copy of the secret.
      OPENSSL_cleanse(const_cast<unsigned char*>(data), static_cast<std::size_t>(len));
    }
    if (!common::is_valid_utf8(value)) {
      wipe(value);
      return std::unexpected(kc_error(KeychainError::Kind::Platform, "the keychain value is not valid UTF-8"));
    }
    return std::optional<std::string>(std::move(value));
  }

  std::expected<void, KeychainError> set_secret(const std::string& item, std::string_view value) {
    Message m = method(kBusName, item, kItemIface, "SetSecret");
    if (!m) return std::unexpected(out_of_memory());
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    if (!append_secret(&it, session_, value)) return std::unexpected(out_of_memory());
    auto reply = link_->call(m, timeout_ms_);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  std::expected<void, KeychainError> create_item(const std::string& collection, std::string_view value) {
    Message m = method(kBusName, collection, kCollectionIface, "CreateItem");
    if (!m) return std::unexpected(out_of_memory());
    DBusMessageIter it, props;
    dbus_message_iter_init_append(m.get(), &it);
    bool ok = dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &props) != 0;
    if (ok) {
      DBusMessageIter entry, var;
      ok = dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
           append_string(&entry, kLabelProperty) &&
           dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &var) && append_string(&var, service_) &&
           dbus_message_iter_close_container(&entry, &var) && dbus_message_iter_close_container(&props, &entry);
    }
    if (ok) {
      DBusMessageIter entry, var;
      ok = dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
           append_string(&entry, kAttributesProperty) &&
           dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a{ss}", &var) &&
           append_attributes(&var, attributes()) && dbus_message_iter_close_container(&entry, &var) &&
           dbus_message_iter_close_container(&props, &entry);
    }
    ok = ok && dbus_message_iter_close_container(&it, &props);
    ok = ok && append_secret(&it, session_, value);
    dbus_bool_t replace = TRUE;
    ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &replace);
    if (!ok) return std::unexpected(out_of_memory());
    auto reply = link_->call(m, timeout_ms_);
    if (!reply) return std::unexpected(reply.error());
    if (reply->signature() != "oo") return std::unexpected(bad_reply("CreateItem"));
    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    std::string item = read_path(&r);
    dbus_message_iter_next(&r);
    std::string prompt = read_path(&r);
    if (!item.empty() && item != "/") return {};
    if (!prompt.empty() && prompt != "/") dismiss(prompt);
    return std::unexpected(kc_error(KeychainError::Kind::Locked, std::string(kLockedText)));
  }

  std::expected<void, KeychainError> delete_item(const std::string& item) {
    Message m = method(kBusName, item, kItemIface, "Delete");
    auto reply = link_->call(m, timeout_ms_);
    if (!reply) return std::unexpected(reply.error());
    if (reply->signature() != "o") return std::unexpected(bad_reply("Delete"));
    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    std::string prompt = read_path(&r);
    if (prompt.empty() || prompt == "/") return {};
    dismiss(prompt);
    return std::unexpected(kc_error(KeychainError::Kind::Locked, std::string(kLockedText)));
  }

  // Runs `op`, which uses `session_`; when the service no longer knows the
  // session (its daemon was replaced since the entry was opened), opens a new
  // one and runs `op` once more.
  template <typename Op>
  auto with_session(Op op) -> decltype(op()) {
    auto r = op();
    if (r || !is_no_session(r.error())) return r;
    link_->forget_session(session_);
    auto owner = service_owner(*link_, timeout_ms_);
    if (!owner) return std::unexpected(owner.error());
    auto session = link_->session(*owner, timeout_ms_);
    if (!session) return std::unexpected(session.error());
    session_ = std::move(*session);
    return op();
  }

  std::shared_ptr<Link> link_;
  std::string session_;
  int timeout_ms_;
  std::string service_;
  std::string account_;
};

// Names that cannot address an entry: empty, not UTF-8, or holding a NUL.
std::optional<KeychainError> check_name(std::string_view service, std::string_view account) {
  auto bad = [](std::string_view s) {
    return s.empty() || s.find('\0') != std::string_view::npos || !common::is_valid_utf8(s);
  };
  if (bad(service))
    return kc_error(KeychainError::Kind::BadName, "invalid keychain service name (empty, NUL byte or not UTF-8)");
  if (bad(account))
    return kc_error(KeychainError::Kind::BadName, "invalid keychain account name (empty, NUL byte or not UTF-8)");
  return std::nullopt;
}

class SecretServiceBackend final : public KeychainBackend {
 public:
  explicit SecretServiceBackend(std::chrono::milliseconds timeout) : timeout_ms_(static_cast<int>(timeout.count())) {}

  // The session bus the Secret Service is reached on, named by the bus
  // actually connected to (its own id), not by the address: libdbus
  // takes the first entry it can reach, which need not be the first whose
  // socket file exists (a stale one may come before), and one bus is reached
  // as `unix:path=` and `unix:abstract=` alike. When no bus answers, the
  // address names it; nothing can then be read or written through it, and a
  // writer that finds the bus reached changed under its lock starts again.
  std::string scope() const override {
    if (auto link = links().get(timeout_ms_, true))
      if (std::string id = (*link)->bus_id(timeout_ms_); !id.empty()) return "secret-service:bus=" + id;
    return "secret-service:" + bus_identity(session_bus_address().value_or(std::string()));
  }

  std::expected<std::unique_ptr<KeychainEntry>, KeychainError> open(std::string_view service,
                                                                    std::string_view account) override {
    if (auto bad = check_name(service, account)) return std::unexpected(*bad);
    auto bound = bind(timeout_ms_);
    if (!bound) return std::unexpected(bound.error());
    auto session = bound->link->session(bound->owner, timeout_ms_);
    if (!session) return std::unexpected(session.error());
    return std::unique_ptr<KeychainEntry>(new SecretServiceEntry(std::move(bound->link), std::move(*session), timeout_ms_,
                                                                 std::string(service), std::string(account)));
  }

 private:
  int timeout_ms_;
};

std::mutex g_backend_mu;
std::shared_ptr<KeychainBackend> g_backend;

}  // namespace

void abandon_calls() { g_calls_abandoned.store(true, std::memory_order_release); }

std::shared_ptr<KeychainBackend> make_secret_service_backend(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceBackend>(timeout);
}

std::shared_ptr<KeychainBackend> backend() {
  std::lock_guard lock(g_backend_mu);
  if (!g_backend) g_backend = make_secret_service_backend();
  return g_backend;
}

std::shared_ptr<KeychainBackend> set_backend(std::shared_ptr<KeychainBackend> next) {
  std::lock_guard lock(g_backend_mu);
  auto prev = std::move(g_backend);
  g_backend = std::move(next);
  return prev;
}

bool secret_service_running() {
  auto bound = bind(2000, false);
  return bound && !bound->owner.empty();
}

// ---- the in-memory client -----------------------------------------------------------------

class MemoryEntry final : public KeychainEntry {
 public:
  MemoryEntry(MemoryBackend* owner, std::string service, std::string account)
      : owner_(owner), service_(std::move(service)), account_(std::move(account)) {}

  std::expected<std::optional<std::string>, KeychainError> read() override {
    std::lock_guard lock(owner_->mu_);
    owner_->record(MemoryBackend::Op::Read, service_);
    if (auto f = owner_->failure_for(MemoryBackend::Op::Read, service_)) return std::unexpected(*f);
    auto it = owner_->entries_.find({service_, account_});
    if (it == owner_->entries_.end()) return std::nullopt;
    return std::optional<std::string>(it->second);
  }

  std::expected<void, KeychainError> write(std::string_view value) override {
    std::lock_guard lock(owner_->mu_);
    owner_->record(MemoryBackend::Op::Write, service_);
    if (auto f = owner_->failure_for(MemoryBackend::Op::Write, service_)) return std::unexpected(*f);
    if (value.size() > owner_->max_value_bytes_) {
      auto e = kc_error(KeychainError::Kind::TooLong, "the value is too long for the keychain");
      e.limit = owner_->max_value_bytes_;
      return std::unexpected(std::move(e));
    }
    auto& slot = owner_->entries_[{service_, account_}];
    wipe(slot);
    slot.assign(value);
    return {};
  }

  std::expected<bool, KeychainError> remove() override {
    std::lock_guard lock(owner_->mu_);
    owner_->record(MemoryBackend::Op::Remove, service_);
    if (auto f = owner_->failure_for(MemoryBackend::Op::Remove, service_)) return std::unexpected(*f);
    auto it = owner_->entries_.find({service_, account_});
    if (it == owner_->entries_.end()) return false;
    wipe(it->second);
    owner_->entries_.erase(it);
    return true;
  }

 private:
  MemoryBackend* owner_;
  std::string service_;
  std::string account_;
};

std::expected<std::unique_ptr<KeychainEntry>, KeychainError> MemoryBackend::open(std::string_view service,
                                                                                 std::string_view account) {
  {
    std::lock_guard lock(mu_);
    record(Op::Open, service);
    if (auto f = failure_for(Op::Open, service)) return std::unexpected(*f);
  }
  if (auto bad = check_name(service, account)) return std::unexpected(*bad);
  return std::unique_ptr<KeychainEntry>(new MemoryEntry(this, std::string(service), std::string(account)));
}

void MemoryBackend::fail(Op op, KeychainError error, std::optional<std::string> service) {
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{op, std::move(service), std::move(error)});
}

void MemoryBackend::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void MemoryBackend::set_max_value_bytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  max_value_bytes_ = bytes;
}

std::size_t MemoryBackend::count(Op op, std::string_view service) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find({static_cast<int>(op), std::string(service)});
  return it == counts_.end() ? 0 : it->second;
}

void MemoryBackend::reset_counts() {
  std::lock_guard lock(mu_);
  counts_.clear();
}

void MemoryBackend::put(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
  auto& slot = entries_[{std::string(service), std::string(account)}];
  wipe(slot);
  slot.assign(value);
}

std::optional<std::string> MemoryBackend::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryBackend::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string MemoryBackend::new_scope() {
  std::random_device random;
  return "memory:" + std::to_string(::getpid()) + ":" + std::to_string(random()) + std::to_string(random());
}

std::optional<KeychainError> MemoryBackend::failure_for(Op op, std::string_view service) const {
  for (const auto& f : failures_)
    if (f.op == op && (!f.service || *f.service == service)) return f.error;
  return std::nullopt;
}

void MemoryBackend::record(Op op, std::string_view service) {
  ++counts_[{static_cast<int>(op), std::string(service)}];
  ++counts_[{static_cast<int>(op), std::string()}];
}

// ---- keychain items -------------------------------------------------------------------------

std::string KeychainItemError::text() const {
  return kind == Kind::Keychain ? "keychain unavailable: " + detail : detail;
}

namespace {

KeychainItemError keychain_failure(std::string detail) {
  return KeychainItemError{KeychainItemError::Kind::Keychain, std::move(detail)};
}

KeychainItemError vault_failure(std::string text) { return KeychainItemError{KeychainItemError::Kind::Vault, std::move(text)}; }

// Store, load and delete through the keychain access layer.
std::expected<void, KeychainItemError> layer_store(const std::string& service, std::string_view value) {
  if (auto r = secrets::keychain_cache::set(service, kAccount, value); !r) return std::unexpected(keychain_failure(r.error().text()));
  secrets::keychain_cache::cache_put(service, kAccount, value);
  return {};
}

std::expected<std::optional<std::string>, KeychainItemError> layer_load(const std::string& service) {
  auto r = secrets::keychain_cache::get(service, kAccount);
  if (!r) return std::unexpected(keychain_failure(r.error().text()));
  if (!*r) return std::nullopt;
  std::optional<std::string> out(std::string(r->value()));
  wipe(r->value());
  return out;
}

std::expected<void, KeychainItemError> layer_remove(const std::string& service) {
  if (auto r = secrets::keychain_cache::remove(service, kAccount); !r) return std::unexpected(keychain_failure(r.error().text()));
  return {};
}

}  // namespace

std::optional<std::string> HttpTransportTokenItem::profile_id() const {
  const std::string v2_prefix = std::string(kHttpTransportTokenBase) + ".profile.";
  if (service_.starts_with(v2_prefix)) return service_.substr(v2_prefix.size());
  if (service_.size() >= kHttpTransportTokenLegacyProfilePrefix.size() &&
      service_.starts_with(kHttpTransportTokenLegacyProfilePrefix))
    return service_.substr(kHttpTransportTokenLegacyProfilePrefix.size());
  return std::nullopt;
}

std::expected<void, KeychainItemError> HttpTransportTokenItem::store(std::string_view value) const {
  if (auto profile = profile_id()) {
    if (auto r = secrets::install_secrets::set_http_token(*profile, value); !r) return std::unexpected(vault_failure(r.error().text()));
    return {};
  }
  return layer_store(service_, value);
}

std::expected<std::optional<std::string>, KeychainItemError> HttpTransportTokenItem::load() const {
  if (auto profile = profile_id()) {
    auto r = secrets::install_secrets::http_token(*profile);
    if (!r) return std::unexpected(vault_failure(r.error().text()));
    return std::move(*r);
  }
  return layer_load(service_);
}

std::expected<void, KeychainItemError> HttpTransportTokenItem::remove() const {
  if (auto profile = profile_id()) {
    if (auto r = secrets::install_secrets::delete_http_token(*profile); !r) return std::unexpected(vault_failure(r.error().text()));
    return {};
  }
  return layer_remove(service_);
}

BundledUserTokenItem BundledUserTokenItem::for_identity(std::string_view identity_id) {
  // Appended step by step: g++ 12 warns wrongly (array-bounds) on the
  // concatenated form once inlined.
  std::string service(kBundledUserTokenBase);
  service += ".identity.";
  service += identity_id;
  return BundledUserTokenItem(std::move(service));
}

std::expected<void, KeychainItemError> BundledUserTokenItem::store(std::string_view value) const {
  return layer_store(service_, value);
}

std::expected<std::optional<std::string>, KeychainItemError> BundledUserTokenItem::load() const {
  return layer_load(service_);
}

std::expected<void, KeychainItemError> BundledUserTokenItem::remove() const { return layer_remove(service_); }

KeychainPresence ApprovalSentinelItem::load() const {
  auto entry = backend()->open(kApprovalSentinelService, kAccount);
  if (!entry) return KeychainPresence::unavailable;
  auto value = (*entry)->read();
  if (!value) return KeychainPresence::unavailable;
  if (!*value) return KeychainPresence::absent;
  wipe(value->value());
  return KeychainPresence::present;
}

bool ApprovalSentinelItem::store() const {
  auto entry = backend()->open(kApprovalSentinelService, kAccount);
  if (!entry) return false;
  return (*entry)->write(kValue).has_value();
}

bool ApprovalSentinelItem::remove() const {
  auto entry = backend()->open(kApprovalSentinelService, kAccount);
  if (!entry) return false;
  return (*entry)->remove().has_value();
}

}  // namespace quillmere::host::secrets::keychain
