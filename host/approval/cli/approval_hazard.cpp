/*
 * Lists and clears the armed hazards kept under the config folder, and words the fault when their
 * store cannot be used. The store is checked before the subcommand is looked at, so neither
 * listing nor clearing by tool runs on a broken folder. Listing joins two reads, one of readable
 * records and one of unreadable ones, and counts both as armed. Results go to `out` as text or one
 * JSON line, refusals go to `err`, and each path ends in `finish` with status 0, 1 or 2.
 */
#include "host/approval/cli/approval_hazard.hpp"

#include <ostream>

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/command_hint.hpp"
#include "host/context/hazard_latch.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;

// The remedy follows `fault.replaceable`: a replaceable folder is removed by the clear command,
// any other has to be mended by hand. `shell_word` quotes the path for the shell only, so a caller
// that prints the text on a terminal still has to escape it, as run_approval_hazard does.
std::string store_fault_text(const std::filesystem::path& config_dir, const context::hazard_latch::StoreFault& fault) {
  const auto dir = config_dir / "hazard-latch";
  std::string text = "The hazard latch's folder " + dir.string() + " " + fault.what +
                     ": no armed hazard can be read from it or armed in it, so every WRITE and INTENSE action is "
                     "refused until it is repaired. ";
  if (fault.replaceable)
    text += "Verify the vendor state of recent changes, then remove it with `" +
            quillmere::host::command_in(config_dir, "approval hazard clear --all") +
            "` (the folder is made afresh when a hazard is next armed).";
  else
    text += "Make it a directory this user can list, read and write (`chmod u+rwx " + quillmere::host::shell_word(dir.string()) + "`).";
  return text;
}

RunResult run_approval_hazard(const HazardArgs& args, const std::filesystem::path& config_dir, Sinks& sinks) {
  const auto dir = config_dir / "hazard-latch";
  // A folder that cannot be used shows nothing and takes nothing: listing it
  // as empty would say no action is latched, while every one is.
  if (auto fault = context::hazard_latch::store_fault(dir)) {
    // Only `clear --all` without `--tool` may remove a faulty folder, and only when the fault is
    // replaceable. `list`, or `clear --tool x`, on the same folder prints the fault and ends with
    // 1.
    const bool resets = args.sub == HazardArgs::Sub::clear && args.clear.all && !args.clear.tool &&
                        fault->replaceable;
    if (!resets) {
      sinks.err << "Error: " << common::escape_for_terminal(store_fault_text(config_dir, *fault))
                << "\n";
      return finish(sinks, 1);
    }
    if (auto reset = context::hazard_latch::reset_store(dir); !reset) {
      sinks.err << "Error: could not remove " << common::escape_for_terminal(dir.string()) << ": "
                << common::escape_for_terminal(reset.error().text()) << "\n";
      return finish(sinks, 1);
    }
    // The count is a fixed 0 because the folder held no record to clear; `store_reset` tells a
    // script this apart from an ordinary clear that found nothing.
    if (args.clear.json)
      sinks.out << json_line(json::object{{"cleared", 0}, {"store_reset", true}});
    else
      sinks.out << "Removed " << common::escape_for_terminal(dir.string()) << ", which "
                << common::escape_for_terminal(fault->what) << " and held no record. Cleared 0 armed hazard(s).\n";
    return finish(sinks, 0);
  }
  if (args.sub == HazardArgs::Sub::list) {
    const auto entries = context::hazard_latch::list(dir);
    // Records that cannot be read latch all the same (fail closed): they are
    // listed with what they block, when their note says.
    const auto unreadable = context::hazard_latch::list_unreadable(dir);
    // A missing value becomes JSON null, so the `tool` and `effect_hash` members stay present in
    // each unreadable row.
    const auto opt = [](const std::optional<std::string>& v) {
      return v ? json::value(json::string(*v)) : json::value(nullptr);
    };
    if (args.list.json) {
      json::array armed;
      for (const auto& e : entries)
        armed.push_back(json::object{
            {"armed_at", e.armed_at}, {"effect_hash", e.effect_hash}, {"risk_class", e.risk_class}, {"tool", e.tool}});
      // Unreadable rows share the array with readable ones; a consumer tells them apart by
      // `unreadable` and `record`, which readable rows do not carry.
      for (const auto& u : unreadable)
        armed.push_back(json::object{{"armed_at", nullptr},
                                     {"effect_hash", opt(u.effect_hash)},
                                     {"record", u.file},
                                     {"risk_class", "UNKNOWN"},
                                     {"tool", opt(u.tool)},
                                     {"unreadable", true}});
      sinks.out << json_line(json::object{{"armed", std::move(armed)}});
    } else if (entries.empty() && unreadable.empty()) {
      sinks.out << "No armed hazards.\n";
    } else {
      // The total covers both kinds: two readable records and one unreadable one print as 3.
      sinks.out << "Armed hazards (" << entries.size() + unreadable.size() << "):\n";
      for (const auto& e : entries)
        sinks.out << "  " << common::escape_for_terminal(e.tool) << " [" << common::escape_for_terminal(e.risk_class)
                  << "]  effect=" << common::escape_for_terminal(e.effect_hash) << "  armed_at=" << e.armed_at << "\n";
      bool unknown = false;
      for (const auto& u : unreadable) {
        if (u.tool)
          sinks.out << "  " << common::escape_for_terminal(*u.tool) << " [UNKNOWN]  effect="
                    << common::escape_for_terminal(u.effect_hash.value_or("")) << "  record unreadable ("
                    << common::escape_for_terminal(u.file) << ")\n";
        else
          sinks.out << "  (action not known) [UNKNOWN]  record unreadable (" << common::escape_for_terminal(u.file)
                    << ")\n";
        // Once set, `unknown` stays set for the rest of the loop, so a single record without a
        // tool is enough to print the closing hint about --all.
        unknown = unknown || !u.tool;
      }
      sinks.out << "Verify the vendor state, then clear with `"
                << quillmere::host::command_in(config_dir, "approval hazard clear --tool <name>") << "` (or --all).\n";
      if (unknown)
        sinks.out << "A record whose action is not known names its tool once a call it blocks is refused; until "
                     "then only --all clears it.\n";
    }
    return finish(sinks, 0);
  }
  const HazardClearArgs& c = args.clear;
  // With neither choice given nothing is touched and the status is 2, a usage error, unlike the 1
  // of a store fault.
  if (!c.tool && !c.all) {
    sinks.err << "Choose exactly one of --tool <name> or --all. Refusing to clear nothing.\n";
    return finish(sinks, 2);
  }
  // `*c.tool` is read only when `--all` is absent, and the check above then guarantees that it is
  // set. A count of 0 is still a success: the command reports 0 cleared and ends with 0.
  const std::size_t n = c.all ? context::hazard_latch::clear_all(dir) : context::hazard_latch::clear(dir, *c.tool);
  if (c.json)
    sinks.out << json_line(json::object{{"cleared", n}});
  else
    sinks.out << "Cleared " << n << " armed hazard(s).\n";
  return finish(sinks, 0);
}

}  // namespace quillmere::host::cli
