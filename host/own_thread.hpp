#pragma once
// Blocking work on a thread of its own, for work that must never wait for a
// free pool thread.
#include <functional>

namespace quillmere::host {

// Runs `task` on a thread of its own: each approval gate entry of concurrent
// calls waits on a person side by side with the others, however many there
// are. A Runtime that ends waits for these threads as it waits for its pools.
// Throws std::system_error when no thread can be started.
void run_on_own_thread(std::function<void()> task);

}  // namespace quillmere::host
