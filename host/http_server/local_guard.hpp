#pragma once
// Web pages against the host's own listeners: the one rule every HTTP surface
// that a local browser can reach applies before anything else (the local MCP
// transport and its playground, the manage plane).
//
// Any page the user's browser opens can send requests to a listener on the
// user's machine: a cross-site request that needs no preflight (a form post,
// a `text/plain` fetch), or, through DNS rebinding, a request from a page of
// the attacker's own name that now resolves to the listener's address and so
// counts as the page's own origin, whose answers it reads. Two things give the
// browser away:
//  - `Host` names the page's host. A surface answers only the names it is
//    bound to: its address as a literal, `localhost` and the loopback
//    literals for a loopback bind, any address literal for a wildcard bind,
//    and the names it announces itself, each with the bound port or none. An
//    address literal or `localhost` cannot be rebound to another host.
//  - A browser sends `Origin` with every request but a same-origin GET, and
//    current browsers send `Sec-Fetch-Site` (with `-Dest`, `-User`) with
//    every request to a loopback address. A surface that serves no page of
//    its own refuses a request that carries any of them (an `Origin` of
//    `null` included); one with pages (the playground) admits only its own
//    origins. `Sec-Fetch-Mode` alone is no browser's: Node's fetch sends it.
// A request from a browser is therefore never a "direct local peer", whatever
// its socket says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http_server/http_server.hpp"

namespace quillmere::host::http_server::local_guard {

// What a surface answers to.
struct Surface {
  std::uint16_t port = 0;  // the bound port
  // Host names and address literals in lower case (IPv6 in brackets).
  std::vector<std::string> names;
  // A wildcard bind (0.0.0.0, ::): every address literal names it.
  bool any_address = false;
  // The browser origins of the surface's own pages; none: no browser at all.
  std::vector<std::string> origins;
};

// The local transport's surface: 127.0.0.1 at `port`, named localhost,
// 127.0.0.1 or [::1], with its three loopback origins
// "http://localhost:<p>", "http://127.0.0.1:<p>", "http://[::1]:<p>".
Surface loopback_pages(std::uint16_t port);
// A surface bound to `address` (standard text form) at `port` that serves no
// browser page: the address's literal, `localhost` and the loopback literals
// when it is a loopback address, every address literal when it is a
// wildcard, and `announced` (names the surface gives itself, such as an mDNS
// host name).
Surface bound(std::string_view address, std::uint16_t port, std::vector<std::string> announced = {});

// `Host` (absent: false) names the surface: one of its names, with ":<port>"
// or nothing after it.
bool host_allowed(std::optional<std::string_view> host, const Surface& surface);
// The request's one `Host` value; nothing when it has none or more than one
// (which no browser sends, and which no check may judge by its first).
std::optional<std::string_view> single_host(const Headers& headers);
// The request is a browser's: it carries `Origin`, or a `Sec-Fetch-*` header
// other than `Sec-Fetch-Mode`.
bool from_browser(const Headers& headers);

// Whether a numeric address is a loopback one (127.0.0.0/8 or ::1).
bool is_loopback_address(std::string_view address);
// The request's browser origin, if any, is the surface's own: for a surface
// without pages, the request is no browser's at all.
bool origin_allowed(const Headers& headers, const Surface& surface);

}  // namespace quillmere::host::http_server::local_guard
