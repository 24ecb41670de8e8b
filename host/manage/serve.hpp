#pragma once
// `manage serve` past its argument checks: opens the store and the audit log,
// binds the listener, advertises when asked and serves each connection over
// the host's HTTP/1.1 server layer until Ctrl-C.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <ostream>

#include "host/http_server/http_server.hpp"
#include "host/manage/server.hpp"

namespace quillmere::host::manage::server {

// The request service: answers one request of the plane (pipeline, body
// under its cap and deadline, route). It never fails.
boost::asio::awaitable<http_server::Response> serve(std::shared_ptr<ManageServerState> state,
                                                    const http_server::Request& request, http_server::Body& body);
// The server layer's handler for one plane: `serve` for every request of
// every connection.
http_server::Handler handler(std::shared_ptr<ManageServerState> state);
// The layer's settings for the plane: a 10 s head deadline (also the
// keep-alive idle time) and no cap on open connections.
http_server::Options server_options();

// Runs the plane on `executor` until the process is interrupted; writes the
// start-up warning lines to `err`. An error ends the serve.
boost::asio::awaitable<std::expected<void, ServeError>> run_plane(boost::asio::any_io_executor executor,
                                                                  ManageServeConfig config, std::ostream& err);

}  // namespace quillmere::host::manage::server
