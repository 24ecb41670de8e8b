// `transport tunnel serve --profile <id>` on the tunnel's own serve loop.
#include "host/tunnel/serve_route.hpp"

#include "host/tunnel/server.hpp"
#include "host/tunnel/startup.hpp"

namespace quillmere::host::tunnel {

namespace {

// The serve task as the serve mode drives it.
class ServeTaskLoop final : public ServeLoop {
 public:
  // Shares ownership, so the task lives at least as long as the loop the serve mode holds.
  explicit ServeTaskLoop(std::shared_ptr<ServeTask> task) : task_(std::move(task)) {}
  void shutdown() override { task_->shutdown(); }
  void on_end(std::function<void()> fn) override { task_->on_end(std::move(fn)); }

 private:
  std::shared_ptr<ServeTask> task_;
};

// Has the signature of the SpawnServeLoop seam. Clock and budgets stay null, for which
// spawn_serve_task puts in its defaults.
std::expected<std::shared_ptr<ServeLoop>, std::string> spawn_tunnel_loop(Runtime& runtime, ServeLoopSettings s) {
  ServeSettings settings;
  // Set explicitly, so this route stays on loopback even if the default address in ServeSettings
  // changes.
  settings.address = "127.0.0.1";
  settings.port = s.port;
  settings.policy = std::move(s.policy);
  settings.context = std::move(s.context);
  settings.fetcher = std::move(s.fetcher);
  auto task = spawn_serve_task(runtime, std::move(settings));
  // The seam carries only text, so the error code and the address-in-use flag end here.
  if (!task) return std::unexpected(task.error().message);
  return std::make_shared<ServeTaskLoop>(std::move(*task));
}

}  // namespace

boost::asio::awaitable<int> serve_command(std::string profile_id, std::filesystem::path config_dir, Runtime& runtime) {
  // This assignment is the one place that ties the serve mode to this loop; serve_tunnel itself
  // only sees the seam.
  SpawnServeLoop spawn = spawn_tunnel_loop;
  co_return co_await serve_tunnel(std::move(profile_id), std::move(config_dir), runtime, std::move(spawn));
}

}  // namespace quillmere::host::tunnel
