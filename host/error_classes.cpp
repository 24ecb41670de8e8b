/*
 * Reduces arbitrary error class names to a closed set. The embedded TOML document is parsed into a
 * set on first use, and each lookup goes through that one set. A name that is too long or not in
 * the set is replaced by the fixed unknown class.
 */
#include "host/error_classes.hpp"

#include "common/log.hpp"
#include "common/record.hpp"

namespace quillmere::host::error_classes {

// Generated at build time from error_classes.toml.
extern const std::string_view kEmbeddedDocument;

namespace {

constexpr std::string_view kUnknownClass = "plugin_unknown_class";
constexpr std::size_t kMaxClassBytes = 64;
constexpr std::string_view kBuiltinActionsKey = "host_builtin_actions";

}  // namespace

std::string_view embedded_document() { return kEmbeddedDocument; }

// A parse failure gives an empty set with parse_failed raised, while a document without classes
// gives an empty set without it.
std::unordered_set<std::string> build_set(std::string_view toml_text, bool& parse_failed,
                                          std::string& parse_error) {
  parse_failed = false;
  parse_error.clear();
  std::unordered_set<std::string> set;
  // The shared record reader guards the TOML library against documents it
  // cannot read safely.
  auto doc = common::record::parse_toml(toml_text);
  if (!doc) {
    parse_failed = true;
    parse_error = doc.error().text();
    return set;
  }
  for (const auto& [key, component] : doc->members) {
    // Every other top-level table counts as a component. Entries of another shape are skipped
    // without an error, and a class listed by two components is stored once.
    if (key == kBuiltinActionsKey || component.kind != common::record::Node::Kind::Table) continue;
    const auto* classes = component.find("classes");
    if (!classes || classes->kind != common::record::Node::Kind::Array) continue;
    for (const auto& element : classes->items)
      if (element.kind == common::record::Node::Kind::String) set.insert(element.s);
  }
  return set;
}

const std::unordered_set<std::string>& registry() {
  // Built once; concurrent first callers wait for the builder, later readers
  // need no lock because the set never changes.
  static const std::unordered_set<std::string> set = [] {
    bool failed = false;
    std::string error;
    // On failure the empty set is kept for the life of the process, so the log line is written
    // once.
    auto built = build_set(kEmbeddedDocument, failed, error);
    if (failed) {
      common::log::error("quillmere_host::stats::recorder",
                         "embedded error_classes.toml failed to parse — every error_class will "
                         "sentinelize to plugin_unknown_class until this is fixed",
                         {{"error", error}});
    }
    return built;
  }();
  return set;
}

bool is_known(std::string_view cls) { return registry().contains(std::string(cls)); }

std::string sanitize(std::string_view cls) {
  // Refuses an oversized name before is_known copies it into a string.
  if (cls.size() > kMaxClassBytes) return std::string(kUnknownClass);
  if (is_known(cls)) return std::string(cls);
  return std::string(kUnknownClass);
}

}  // namespace quillmere::host::error_classes
