/*
 * Adds the host's three built-in tools to a tool registry, each as a read-risk entry whose source
 * is the host and whose input schema accepts a JSON object.
 */
#include "host/registry.hpp"

#include <boost/json.hpp>

namespace quillmere::host::registry {

void with_builtins(std::map<std::string, context::RegistryEntry>& tools) {
  struct Builtin {
    const char* name;
    context::Builtin kind;
    const char* description;
  };
  static constexpr Builtin kBuiltins[] = {
      {"quillmere_calc", context::Builtin::Calc, "Exact arithmetic on numbers taken from tool results."},
      {"quillmere_meta", context::Builtin::Meta,
       "The catalog of tools this agent profile can use, grouped by plugin, with usage guidance."},
      {"quillmere_status", context::Builtin::Status,
       "Host version, bound profile, approval posture, data mode and running plugins."},
  };
  for (const auto& b : kBuiltins) {
    context::RegistryEntry e;
    e.source = context::ToolSource::host(b.kind);
    e.risk = approval::RiskClass::read;
    e.description = b.description;
    e.input_schema = boost::json::object{{"type", "object"}};
    // Overwrites an entry already stored under the same name, so the host's own definition wins
    // and a repeated call leaves no duplicates.
    tools.insert_or_assign(b.name, std::move(e));
  }
}

}  // namespace quillmere::host::registry
