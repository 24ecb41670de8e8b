#pragma once
// The tunnel's request side as the serve mode spawns it: `spawn_serve_task`
// behind the serve mode's `SpawnServeLoop` seam, so `transport tunnel serve`
// passes `spawn_serve_loop` to `serve_tunnel`.
#include <expected>
#include <memory>
#include <string>

#include "host/tunnel/startup.hpp"

namespace quillmere::host::tunnel {

// Binds 127.0.0.1 on the settings' port with the budgets of
// `dogfood_relaxed()` and runs the serve loop; the bind's error text otherwise.
std::expected<std::shared_ptr<ServeLoop>, std::string> spawn_serve_loop(Runtime& runtime, ServeLoopSettings settings);

}  // namespace quillmere::host::tunnel
