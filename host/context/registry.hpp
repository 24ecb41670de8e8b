#pragma once
// The host's own tools and resources: the registry entries of the three
// built-in tools (`quillmere_status`, `quillmere_meta`, `quillmere_calc`, all
// of the read risk class), and the two read-only MCP resources that mirror the
// status and meta tools (`host_status`, `host_catalog`), each listed only while
// its tool is served and computed live at read.
//
// The built-in tools' other modules: the exact-decimal calculator behind
// `quillmere_calc` (host/context/calc.hpp), the status and meta documents
// (context_builtins.cpp), and the skills (host/context/skills.hpp): the quick-start
// hints and the skill hash manifest, both generated from `skills/` at build
// time and compiled in, and the drift check of a skill directory against that
// manifest.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "host/context/context.hpp"

namespace quillmere::host::context::registry {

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

}  // namespace quillmere::host::context::registry
