#pragma once
// `transport tunnel serve --profile <id>`: the serve mode on the tunnel's own
// serve loop (the request side of host/tunnel/server).
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quillmere::host {
class Runtime;
}

namespace quillmere::host::tunnel {

// The exit status: 2 when the profile cannot be served, 1 for a later
// failure, 0 after a clean stop.
boost::asio::awaitable<int> serve_command(std::string profile_id, std::filesystem::path config_dir, Runtime& runtime);

}  // namespace quillmere::host::tunnel
