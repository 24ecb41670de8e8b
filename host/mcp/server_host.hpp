#pragma once
// The request handler's view of a serving process's host context.
#include <memory>

#include "host/mcp/server_handler.hpp"

namespace quillmere::host::context {
class HostContext;
}

namespace quillmere::host::mcp::server {

// The host context as the request handler reaches it: listings, prompts,
// the recorded dispatch, the tools-changed flag, the request-state store,
// the needs-input payload, and the host resources (the status and catalog
// documents of the built-in tools).
std::shared_ptr<HandlerHost> context_host(std::shared_ptr<context::HostContext> context);

}  // namespace quillmere::host::mcp::server
