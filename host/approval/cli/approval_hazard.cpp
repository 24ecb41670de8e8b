#include "host/approval/cli/approval_hazard.hpp"

#include <ostream>

#include <boost/json.hpp>

#include "host/context/hazard_latch.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;

RunResult run_approval_hazard(const HazardArgs& args, const std::filesystem::path& config_dir, Sinks& sinks) {
  const auto dir = config_dir / "hazard-latch";
  if (args.sub == HazardArgs::Sub::list) {
    const auto entries = context::hazard_latch::list(dir);
    if (args.list.json) {
      json::array armed;
      for (const auto& e : entries)
        armed.push_back(json::object{
            {"armed_at", e.armed_at}, {"effect_hash", e.effect_hash}, {"risk_class", e.risk_class}, {"tool", e.tool}});
      sinks.out << json_line(json::object{{"armed", std::move(armed)}});
    } else if (entries.empty()) {
      sinks.out << "No armed hazards.\n";
    } else {
      sinks.out << "Armed hazards (" << entries.size() << "):\n";
      for (const auto& e : entries)
        sinks.out << "  " << e.tool << " [" << e.risk_class << "]  effect=" << e.effect_hash
                  << "  armed_at=" << e.armed_at << "\n";
      sinks.out << "Verify the vendor state, then clear with `quillmere approval hazard clear --tool <name>` (or "
                   "--all).\n";
    }
    return finish(sinks, 0);
  }
  const HazardClearArgs& c = args.clear;
  if (!c.tool && !c.all) {
    sinks.err << "Choose exactly one of --tool <name> or --all. Refusing to clear nothing.\n";
    return finish(sinks, 2);
  }
  const std::size_t n = c.all ? context::hazard_latch::clear_all(dir) : context::hazard_latch::clear(dir, *c.tool);
  if (c.json)
    sinks.out << json_line(json::object{{"cleared", n}});
  else
    sinks.out << "Cleared " << n << " armed hazard(s).\n";
  return finish(sinks, 0);
}

}  // namespace quillmere::host::cli
