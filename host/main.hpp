#pragma once
// The process entry and the main body that routes the command line to a serve
// mode or one operator command.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace quillmere::host::main {

// The executable's path with links resolved; the reported path when that
// fails; `quillmere-host` when even that is unavailable.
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

// Process entry: returns the exit status.
int main(int argc, char** argv);

}  // namespace quillmere::host::main
