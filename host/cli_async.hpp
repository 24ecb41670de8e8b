#pragma once
// The asynchronous form of a family runner's outcome. A family whose runner
// awaits (a child process, the MCP service on the runtime) includes this
// header in its .cpp and returns `cli::awaiting(its_coroutine(...))`; the main
// body awaits it on the runtime's main context. Only modules that already run
// Asio code include this header.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "host/cli.hpp"

namespace quillmere::host::cli {

class AwaitedRun final : public AsyncRun {
 public:
  explicit AwaitedRun(boost::asio::awaitable<Status> task) : task(std::move(task)) {}
  boost::asio::awaitable<Status> task;
};

// An outcome that the main body finishes by awaiting `task`.
inline Outcome awaiting(boost::asio::awaitable<Status> task) {
  return Outcome(std::make_unique<AwaitedRun>(std::move(task)));
}

// The final status of `outcome`: its own when finished, else what its
// asynchronous run gives.
inline boost::asio::awaitable<Status> finish(Outcome outcome) {
  if (!outcome.is_async()) co_return std::move(outcome.status());
  auto run = outcome.take_async();
  co_return co_await std::move(static_cast<AwaitedRun&>(*run).task);
}

}  // namespace quillmere::host::cli
