#pragma once
// The closed list of known error classes, embedded from error_classes.toml.
#include <string>
#include <string_view>
#include <unordered_set>

namespace quillmere::host::error_classes {

// The known-class set, built once on first use.
const std::unordered_set<std::string>& registry();
bool is_known(std::string_view cls);
// A class passes when it is at most 64 bytes and known; anything else becomes
// `plugin_unknown_class`. The length test runs first.
std::string sanitize(std::string_view cls);
// Builds a set from a registry document (used by `registry` and by tests).
std::unordered_set<std::string> build_set(std::string_view toml_text, bool& parse_failed, std::string& parse_error);
// The embedded document.
std::string_view embedded_document();

}  // namespace quillmere::host::error_classes
