#pragma once
// The asynchronous side of exec: the runner that starts one child of the
// host's own executable, feeds its standard input, drains its output and
// waits for it under a deadline; and the exec endpoints.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/manage/exec.hpp"
#include "host/manage/server.hpp"
#include "host/runtime.hpp"

namespace quillmere::host::manage::exec {

// Runs the program of `options` with `args` (nothing added) in the plane's
// working directory, with `QUILLMERE_CONFIG_DIR`, `QUILLMERE_MANAGE_RPC=1`
// and the proof socket on descriptor 3. Standard input is `stdin_bytes` when
// given, else the null device. A child that outlives the deadline is killed
// and reaped before the error is returned.
boost::asio::awaitable<std::expected<ExecOutcome, ExecError>> run(RunnerOptions options,
                                                                  std::filesystem::path config_dir,
                                                                  std::vector<std::string> args,
                                                                  std::optional<std::string> stdin_bytes);

}  // namespace quillmere::host::manage::exec

namespace quillmere::host::manage::server {

// `POST /v1/manage/exec` and, with `stdin_endpoint`, `/v1/manage/exec-stdin`.
boost::asio::awaitable<Reply> handle_exec(std::shared_ptr<ManageServerState> state, Peer peer,
                                          std::optional<std::string> authorization, std::string body,
                                          bool stdin_endpoint);

// Runs `f` on the blocking pool and resumes on the caller's executor.
template <typename F>
auto on_blocking(F f) -> boost::asio::awaitable<decltype(f())> {
  using R = decltype(f());
  co_return co_await boost::asio::co_spawn(
      blocking_pool().get_executor(), [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace quillmere::host::manage::server
