#pragma once
// The process entry and the main body that routes the command line to a serve
// mode or one operator command.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quillmere::telemetry::upload {
class WorkerHandle;
}
namespace quillmere::telemetry::envelope {
struct HostSnapshot;
}
namespace quillmere::host::context {
class HostContext;
}

namespace quillmere::host::main {

// The executable's path with links resolved; the reported path when that
// fails (for a file replaced since this process started, the path that now
// holds its successor); `quillmere-host` when even that is unavailable.
std::filesystem::path host_executable_path();
// Whole seconds since the epoch (0 before the epoch).
std::uint64_t clock_since_epoch();
// Monotonic time since `start`; zero when `start` lies in the future.
std::chrono::nanoseconds clock_elapsed(std::chrono::steady_clock::time_point start);

// Installs the logging pipeline once per process from QUILLMERE_LOG.
void init_logging();

// The worker count: QUILLMERE_WORKER_THREADS when it is a positive number,
// else the number of CPUs.
std::size_t worker_count();

// The start-up lines of a serving process, in this order: the starting line
// with the host version; the DEMO warning when plugins serve the demo
// dataset; the approval posture read from the posture document's `approval`.
void print_stdio_banner(std::string_view version, bool demo_data_mode, const boost::json::value& posture);

// The telemetry worker of a serving process: started once the context is
// built, stopped (flushing and making its last short attempt) when serving
// ends. An empty handle when the thread could not be started.
struct TelemetryHandle {
  std::unique_ptr<quillmere::telemetry::upload::WorkerHandle> worker;
  TelemetryHandle();
  TelemetryHandle(TelemetryHandle&&) noexcept;
  TelemetryHandle& operator=(TelemetryHandle&&) noexcept;
  ~TelemetryHandle();
};
// The worker's snapshot provider: the context's `telemetry_plugins` while the
// context lives, nothing once it is gone. It never keeps the context alive.
std::function<std::optional<quillmere::telemetry::envelope::HostSnapshot>()> telemetry_plugin_snapshot(
    std::weak_ptr<context::HostContext> ctx);
TelemetryHandle start_telemetry(const std::filesystem::path& config_dir,
                                const std::shared_ptr<context::HostContext>& ctx);
void stop_telemetry(TelemetryHandle& handle);

// Process entry: returns the exit status.
int main(int argc, char** argv);

}  // namespace quillmere::host::main
