#pragma once
// Exec of the host's own commands under the manage plane: how a command
// learns that the plane started it, the table of permitted argument vectors,
// the confirmation tiers, the output truncation and the runner's settings
// and results. The asynchronous runner and the endpoint live in
// host/manage/exec_run.hpp (which carries Asio).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::host::manage {

// `QUILLMERE_MANAGE_RPC`, trimmed, is "1", or "true"/"yes" in any ASCII case.
bool rpc_env_present();

// The variable alone can be set by any local process, so a child proves its
// parent: `rpc_env_present()` holds and the descriptor named by
// `QUILLMERE_MANAGE_RPC_FD` is a Unix stream socket whose peer is this
// process's parent, runs under the same uid and runs the same executable file
// (same device and inode).
bool verified_plane_child();

// The environment variable that names the child's end of its socket pair.
inline constexpr std::string_view kRpcFdVariable = "QUILLMERE_MANAGE_RPC_FD";

// The running executable, symbolic links resolved.
std::filesystem::path host_exe_path();

}  // namespace quillmere::host::manage

namespace quillmere::host::manage::exec {

// ---- the permitted shapes ------------------------------------------------------------------------

// The exec table.
bool argv_allowed(const std::vector<std::string>& args);
// The stdin table (`/v1/manage/exec-stdin`).
bool stdin_argv_allowed(const std::vector<std::string>& args);
// `plugin install <path> --json ...` without `--from-registry`.
bool is_sideload_shape(const std::vector<std::string>& args);

// ---- runs ----------------------------------------------------------------------------------------

inline constexpr std::size_t kOutputLimit = 8'388'608;
inline constexpr std::size_t kStdinLimit = 1'048'576;
// Bytes kept of each output stream: enough past the limit that truncating the
// kept bytes gives the same text as truncating the whole stream.
inline constexpr std::size_t kCaptureLimit = kOutputLimit + 4;

// Who runs and for how long. `manage serve` sets the host's own executable
// and 120 s; tests set a stub and short times.
struct RunnerOptions {
  std::filesystem::path program;
  std::chrono::milliseconds deadline{120'000};
  // The bound on writing standard input, which runs while the output is
  // drained (a child that writes before it reads cannot hang the write).
  std::chrono::milliseconds stdin_deadline{120'000};
};

struct ExecOutcome {
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t duration_ms = 0;
};

struct ExecError {
  enum class Kind { spawn, stdin_write, wait, timeout };
  Kind kind = Kind::wait;
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const;
};

// The text unchanged when it fits `limit` bytes; else cut at the limit (moved
// back to the start of a multi-byte character) with the truncation marker.
std::string truncate_output(std::string text, std::size_t limit = kOutputLimit);
inline constexpr std::string_view kTruncationMarker = "\n\xE2\x80\xA6[truncated by manage plane]";

// Standard output and error as bytes while they are read: the first
// `kCaptureLimit` bytes are kept, the rest only counted.
struct Capture {
  std::string kept;
  std::uint64_t seen = 0;
  void feed(std::string_view bytes);
};

// ---- confirmation tiers --------------------------------------------------------------------------

// The bilingual confirmation text of a convenience shape.
std::optional<std::string_view> confirm_texts(const std::vector<std::string>& args);
// An approval-policy shape that carries "--confirm".
bool security_confirm_shape(const std::vector<std::string>& args);
// "none", "convenience" or "security".
std::string_view confirm_tier(const std::vector<std::string>& args);
// The confirmation gate: only the manage operator's source passes.
std::optional<std::string> manage_operator_only(std::string_view confirm_source, const std::vector<std::string>& args);

// ---- the password mend ---------------------------------------------------------------------------

// `identity local-auth set-password <v> --password <pw> ...`: the vector the
// child runs (the option and its value removed) and the password it reads on
// its standard input. Nothing for any other vector.
struct PasswordMove {
  std::vector<std::string> child_args;
  std::string password;
};
std::optional<PasswordMove> move_password(const std::vector<std::string>& args);
// The vector as the audit row records it: the value after "--password" masked.
std::vector<std::string> audit_args(const std::vector<std::string>& args);

}  // namespace quillmere::host::manage::exec
