#pragma once
// The host's own tools and resources: the registry entries of the three
// built-in tools, and the two read-only MCP resources that mirror the status
// and meta tools.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "host/context.hpp"

namespace quillmere::host::registry {

inline constexpr std::string_view kCatalogUri = "quillmere://host/catalog";
inline constexpr std::string_view kStatusUri = "quillmere://host/status";

// `quillmere_calc`, `quillmere_meta` and `quillmere_status`: READ tools
// answered by the host, with their descriptions, schemas (object keys in
// ascending byte order), the calculator's title and annotations. Every call
// builds fresh values; no I/O, no lock, no failure.
std::map<std::string, context::RegistryEntry> with_builtins();

// The resource records served to the context's profile: the catalog when
// `quillmere_meta` is served, then the status when `quillmere_status` is.
// Asked afresh on every call.
boost::json::array list_host_resources(const context::HostContext& context);

// The one text content of a read of `uri` (byte-exact match, mirrored tool
// served): {uri, mimeType, text} with the body as compact JSON computed now.
// Nothing when the URI is not claimed; the request handler answers then.
std::optional<boost::json::object> read_host_resource(context::HostContext& context, std::string_view uri);

}  // namespace quillmere::host::registry
