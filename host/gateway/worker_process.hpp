#pragma once
// The gateway's worker processes: one child of the host's own executable per
// instance profile, serving `transport http serve --profile <id> --port <n>`
// on a loopback port, in a process group of its own so that it outlives the
// gateway and an interrupt at the gateway's terminal never reaches it.
//
// A listener on a worker port counts as the worker only when its socket
// belongs to this process's user: the gateway hands the worker the profile's
// bearer, so a port another local user bound first must never look like a
// running worker. Starts of one worker are shared (single flight), and the
// workers this process started are reaped once they exit, by pid (never
// `waitpid(-1)`, which would take other children's statuses).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::host::gateway::worker_process {

// Readiness: probes 200 ms each, up to 30 of them 100 ms apart.
inline constexpr int kProbeTimeoutMs = 200;
inline constexpr int kReadyProbes = 30;
inline constexpr int kProbeIntervalMs = 100;

// True when a TCP connection to 127.0.0.1:`port` is accepted within 200 ms
// (closed at once), whoever listens.
bool port_accepting(std::uint16_t port);

// What listens on 127.0.0.1:`port`.
struct PortProbe {
  enum class State { closed, ours, foreign };
  State state = State::closed;
  std::optional<uid_t> uid;  // foreign: the listener's owner when known
};
PortProbe probe_port(std::uint16_t port);

// The uid owning the server end of an IPv4 loopback TCP connection, by its
// address pair as the client sees it (the server's address and port, the
// client's address and port). Asks the kernel's socket diagnostics, else
// reads /proc/net/tcp; nothing when neither finds the socket.
std::optional<uid_t> loopback_server_uid(std::string_view server_ip, std::uint16_t server_port,
                                         std::string_view client_ip, std::uint16_t client_port);
// The same for a connected socket descriptor (its peer is the server end).
std::optional<uid_t> socket_server_uid(int fd);

// The configuration directory a process serves, resolved from its
// environment as the host resolves its own (QUILLMERE_CONFIG_DIR when set
// and UTF-8, else $HOME/.quillmere), a relative one against its working
// directory; nothing when its working directory cannot be read.
std::optional<std::filesystem::path> process_config_dir(pid_t pid);

// True when this user's listener on 127.0.0.1:`port` is held by a process
// serving `config_dir` (the same directory, by identity): a worker of
// another installation of this user must not get this installation's
// requests or bearers. Remembered per listener socket.
bool listener_serves_config_dir(std::uint16_t port, const std::filesystem::path& config_dir);

// What holds this user's listener on 127.0.0.1:`port`, told against
// `config_dir`: its pid, whether it serves that directory (by identity), its
// command words after the program, and for a `transport http serve` the
// profile it serves: its `--profile`, else the one its serve record names
// when the record is that pid's (below); nothing when neither tells (never
// today's transport.toml, which may name another profile than the holder
// read at its start). Nothing when the port has no listener of this user or
// its holder is not found. Not remembered.
struct ListenerHolder {
  pid_t pid = 0;
  bool serves_config_dir = false;
  std::vector<std::string> words;
  bool transport_serve = false;
  std::optional<std::string> profile;
};
std::optional<ListenerHolder> own_listener_holder(std::uint16_t port, const std::filesystem::path& config_dir);

// A listening `transport http serve` keeps `run/http-serve-<port>` in its
// configuration directory ("<pid> <profile>\n") while it listens, so that
// another process can tell which profile it serves; a record left by a killed
// serve names a pid that no longer holds the port and tells nothing. Writing
// is best effort; removal leaves a record of another pid in place.
void write_serve_record(const std::filesystem::path& config_dir, std::uint16_t port, std::string_view profile);
void remove_serve_record(const std::filesystem::path& config_dir, std::uint16_t port);

// The executable file names workers are started from: `quillmere`, or one
// containing `quillmere-host`.
bool is_host_executable_name(std::string_view file_name);

// A worker that exited before it listened: how it ended and the reason it
// gave (its last error line, without the log line's time and level).
struct WorkerExit {
  std::string profile_id;
  std::uint16_t port = 0;
  std::string how;     // "status 2", "signal 9", or "an unknown status"
  std::string reason;  // empty when the worker wrote nothing
  std::int64_t at = 0; // seconds since the epoch
  std::string log;     // the worker's log file
  // "worker <id> on :<port> exited with <how> before it listened: <reason>
  // (see <log>)".
  std::string text() const;
  bool operator==(const WorkerExit&) const = default;
};

// A start that failed: the text callers show, and the exit when the worker
// exited before it listened (also while that exit holds back the next start).
struct StartFailure {
  std::string text;
  std::optional<WorkerExit> exit;
  bool operator==(const StartFailure&) const = default;
};

// After a worker exits before it listens, its profile and port are not
// started again for this long, unless the configuration it reads changed
// (transport.toml, settings.toml, its profile, the identities, the vault):
// a worker that refuses to serve is not restarted by every request.
inline constexpr int kExitBackoffSeconds = 10;

// Makes sure the profile's worker listens on the port: succeeds at once when
// our own listener serving `config_dir` is there, refuses a listener of
// another user (naming the port and uid) or of another configuration
// directory, else starts the host's executable and waits up to about 3 s
// for it to listen; a worker that exits first is reported as an exit with
// its reason (logged, and recorded for `doctor` until a worker of the
// profile listens again). Concurrent calls for one profile and port share
// one start. Blocks the calling thread.
std::expected<void, StartFailure> ensure_worker(const std::filesystem::path& config_dir, std::string_view profile_id,
                                                std::uint16_t port);
// The same with the failure's text.
std::expected<void, std::string> spawn_worker(const std::filesystem::path& config_dir, std::string_view profile_id,
                                              std::uint16_t port);

// The exits recorded under `config_dir` of workers whose profile has not had
// a listening worker since and whose input they failed on (the file the
// worker named) is as it was at the exit, whatever else changed; for an exit
// that named none, whose configuration (what a start reads: transport.toml,
// settings.toml, the profile, the identities, the vault) is as it was. By
// profile id; unreadable records are skipped.
std::vector<WorkerExit> recorded_exits(const std::filesystem::path& config_dir);

// The reason a worker gave in the output it wrote (`output`): its last line
// logged at ERROR level, else its last non-blank line, without the log
// line's time, level and target, invalid UTF-8 and control bytes replaced,
// at most 500 bytes.
std::string exit_reason(std::string_view output);
// The file of the configuration directory (relative to it) that same line
// names as the one the worker failed on (its last field, `input=<path>`), when
// it names a plain relative path; nothing otherwise. `exit_reason` leaves
// that field out.
std::optional<std::string> exit_input(std::string_view output);

// From now on, the workers this process starts end with it, however it ends:
// each reads a pipe whose other end only this process holds as its standard
// input, and stops when it closes (the gateway's serve). Workers started
// otherwise (`identity ensure-remote`) stay.
void end_workers_with_this_process();

// Collects the exit statuses of workers this process started that have
// exited (by pid, without waiting; one whose start still waits for it to
// listen is left to that start); returns how many were collected. Also run
// at every spawn.
std::size_t reap_exited_workers();

// Stops the profile's running worker so that the next request starts one
// that loads the profile's configuration afresh: the workers this process
// started for the profile, and this user's `transport http serve --profile
// <id>` process listening on `port` (when given). Each gets SIGTERM by its
// pid, then SIGKILL after 5 s; returns once they are gone (children of this
// process reaped), with how many were stopped. Blocks the calling thread.
std::size_t stop_profile_worker(std::string_view profile_id, std::optional<std::uint16_t> port);

namespace testing {
// Replaces the executable started as a worker (empty: the running one).
void set_executable(std::filesystem::path path);
// Pids started and not reaped yet.
std::size_t tracked_workers();
}  // namespace testing

}  // namespace quillmere::host::gateway::worker_process
