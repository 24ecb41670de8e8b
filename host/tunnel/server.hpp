#pragma once
// The tunnel's HTTP surface: the pieces that the gateway and the user plane
// share with it. A bearer is read from the first `Authorization` header only
// when the whole value is printable ASCII; a challenge's resource-metadata URL
// is always https, whatever the request came in on.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::host::tunnel::server {

// Request headers as sent: (name, value) in arrival order, names matched
// ignoring ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kProtectedResourcePath = "/.well-known/oauth-protected-resource";

// True when every byte is visible ASCII (0x20..0x7E) or tab.
bool visible_ascii_or_tab(std::string_view value);

// The token of the first `Authorization` header: the text after "Bearer " or
// "bearer ", trimmed; nothing when the header is absent, holds another byte,
// has another scheme, or the token is empty.
std::optional<std::string> bearer_from_authorization(const Headers& headers);

// "https://<Host>/.well-known/oauth-protected-resource" for a non-empty,
// printable `Host` header; otherwise the bare path.
std::string resource_metadata_url(const Headers& headers);

}  // namespace quillmere::host::tunnel::server
