#pragma once
// The plane's long-running service children: the local HTTP transport and the
// approval app surface, at most one of each. One table holds them behind one
// mutex, held for a whole start, stop or status; the operations block (spawn,
// SIGKILL, the reaping wait), so the handlers run them on the blocking pool
// and never on an I/O thread, and no lock is ever held across a suspension.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/manage/child.hpp"
#include "host/manage/server.hpp"

namespace quillmere::host::manage::process {

enum class ProcessKind { transport_http_serve, approval_app_serve };
// Status order: the transport first.
inline constexpr ProcessKind kKinds[] = {ProcessKind::transport_http_serve, ProcessKind::approval_app_serve};

std::string_view kind_name(ProcessKind kind);
std::optional<ProcessKind> parse_kind(std::string_view text);

inline constexpr std::uint16_t kAppServeDefaultPort = 9091;

struct ProcessStartBody {
  ProcessKind kind = ProcessKind::transport_http_serve;
  std::optional<std::string> bind;             // null reads as absent
  std::optional<std::uint16_t> port;           // null reads as absent
  std::optional<std::string> public_base_url;  // null reads as absent
};

// Nothing when the body is not a start (stop) request object.
std::optional<ProcessStartBody> parse_start_body(std::string_view body);
std::optional<ProcessKind> parse_stop_body(std::string_view body);

// The child's arguments (after the program path): the transport's three
// words, or the approval app surface's validated settings; else the 400.
std::expected<std::vector<std::string>, server::Refusal> child_args(const ProcessStartBody& body);

// Why an operation on the table failed.
struct ProcessError {
  enum class Kind { spawn_failed, lock_poisoned };
  Kind kind = Kind::spawn_failed;
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const;
};

// One child the plane started and still holds.
struct ManagedChild {
  std::vector<std::string> argv;
  pid_t pid = -1;
  child::Fd pidfd;
  // The write end of the transport's standard input: the child's liveness
  // pipe, closed (ending the transport) when the entry or the plane goes.
  child::Fd liveness;
  // The plane's end of the child's proof socket.
  child::Fd proof;
};

using Spawner = std::function<std::expected<child::Spawned, std::string>(const child::Spec&)>;

class ProcessTable {
 public:
  using Children = std::map<ProcessKind, ManagedChild>;
  using Operation = std::function<std::expected<std::string, server::Refusal>(Children&)>;

  // `program` is what every child runs (`manage serve`: the host's own
  // executable); `spawner` starts it (replaceable in tests).
  explicit ProcessTable(std::filesystem::path program, Spawner spawner = child::spawn);
  // Releasing the table closes the children's handles without signalling
  // them: the approval app surface runs on, the transport sees its liveness
  // pipe end.
  ~ProcessTable() = default;
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  const std::filesystem::path& program() const { return program_; }
  const Spawner& spawner() const { return spawner_; }

  // Runs `op` holding the mutex. A poisoned table refuses with 500
  // `unavailable` "process lock poisoned"; an operation that throws poisons it.
  std::expected<std::string, server::Refusal> locked(const Operation& op);

 private:
  std::filesystem::path program_;
  Spawner spawner_;
  std::mutex mu_;
  bool poisoned_ = false;
  Children children_;
};

// The operations, each holding the table's mutex throughout and blocking;
// each answers the reply's JSON text (members sorted) or a refusal.
std::expected<std::string, server::Refusal> spawn_child(ProcessTable& table, const std::filesystem::path& config_dir,
                                                        const ProcessStartBody& body);
std::expected<std::string, server::Refusal> stop_child(ProcessTable& table, ProcessKind kind);
std::expected<std::string, server::Refusal> child_status(ProcessTable& table);

}  // namespace quillmere::host::manage::process

namespace quillmere::host::manage::server {

// `POST /v1/manage/process/start`, `POST /v1/manage/process/stop` and
// `GET /v1/manage/process/status`.
boost::asio::awaitable<Reply> process_start(std::shared_ptr<ManageServerState> state, Peer peer,
                                            std::optional<std::string> authorization, std::string body);
boost::asio::awaitable<Reply> process_stop(std::shared_ptr<ManageServerState> state, Peer peer,
                                           std::optional<std::string> authorization, std::string body);
boost::asio::awaitable<Reply> process_status(std::shared_ptr<ManageServerState> state,
                                             std::optional<std::string> authorization);

}  // namespace quillmere::host::manage::server
