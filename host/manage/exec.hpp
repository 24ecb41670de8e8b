#pragma once
// How a command learns that the manage plane started it as an exec child.
#include <string_view>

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

}  // namespace quillmere::host::manage
