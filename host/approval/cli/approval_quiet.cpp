/*
 * Defines and runs the commands over timed quiet windows. define_quiet binds the options to one
 * QuietArgs, where a callback records the subcommand typed, and run_approval_quiet later switches
 * on that record. The handlers leave storage to the quiet_windows functions and turn their results
 * into text or JSON on sinks.out, with errors and warnings on sinks.err. Arming takes the most
 * steps, because it checks the scope and holds the identity binding before it writes.
 */
#include "host/approval/cli/approval_quiet.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/approval/cli/approval_actions.hpp"
#include "host/approval/quiet_windows.hpp"
#include "host/command_hint.hpp"
#include "host/identity/identity_bindings.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;

// CLI11 keeps references to the bound fields and the callbacks capture `args`, so `args` must
// outlive the parse of `cmd`.
void define_quiet(CLI::App& cmd, QuietArgs& args) {
  cmd.require_subcommand(1);
  auto sub = [&cmd](const char* word, const char* help) {
    CLI::App* s = cmd.add_subcommand(word, help);
    s->set_help_flag("-h,--help", "Print help");
    return s;
  };
  QuietArmArgs& a = args.arm;
  CLI::App* arm = sub("arm", "Arm do-not-ask for N minutes");
  arm->callback([&args] { args.sub = QuietArgs::Sub::arm; });
  arm->add_option("--profile", a.profile, "Profile id that is quieted (required)")->required()->option_text("<PROFILE>");
  arm->add_option("--identity", a.identity, "Optional identity scope")->option_text("<IDENTITY>");
  arm->add_option("--plugin", a.plugin, "Optional plugin scope (with --action for tool-specific quiet)")
      ->option_text("<PLUGIN>");
  arm->add_option("--action", a.action, "Optional action scope (needs --plugin)")->option_text("<ACTION>");
  // default_str only sets what the help shows. The 15 used when the option is left out comes from
  // the initializer of QuietArmArgs::minutes, so change the two together.
  arm->add_option("--minutes", a.minutes, "Minutes (1–480). Default 15")->option_text("<MINUTES>")->default_str("15");
  arm->add_flag("--json", a.json, std::string(host::cli::kJsonHelp));

  CLI::App* list = sub("list", "List active quiet windows");
  list->callback([&args] { args.sub = QuietArgs::Sub::list; });
  host::cli::JsonFlag::define(*list, args.list);

  CLI::App* clear = sub("clear", "Clear one window by id, or all");
  clear->callback([&args] { args.sub = QuietArgs::Sub::clear; });
  clear->add_option("id", args.clear.id, "Window id; omit to clear all")->option_text("ID");
  clear->add_flag("--json", args.clear.json, std::string(host::cli::kJsonHelp));
}

namespace {

// Exit 2 means the options contradict each other, 1 that the binding check or the store refused, 0
// that the window is armed.
RunResult arm(const QuietArmArgs& args, const fs::path& config_dir, std::int64_t now, Sinks& sinks) {
  // A window scoped to an action but to no plugin would match no call.
  if (args.action && !args.plugin) {
    sinks.err << "error: arm quiet: --action needs --plugin: a window for an action of no named plugin would never "
                 "match a call, so nothing was armed. Add the action's plugin (`"
              << command_in(config_dir, "approval actions")
              << "` lists them), or leave out --action to quiet the whole profile.\n";
    return finish_ignoring_output(sinks, 2);
  }
  // A scope that no installed plugin offers is armed (it may be installed
  // within the window) and named as such.
  std::optional<std::string> warning;
  if (args.plugin) {
    const auto catalog = action_catalog(config_dir);
    // Plugin and action must match in the same row: with rows mail:read and chat:send, the scope
    // mail:send is not found, while plugin mail alone is. An empty catalog also leads to the
    // warning.
    const bool found = std::any_of(catalog.begin(), catalog.end(), [&](const ActionCatalogRow& row) {
      return row.plugin == *args.plugin && (!args.action || row.action == *args.action);
    });
    if (!found)
      warning = "no installed plugin offers " +
                (args.action ? "the action " + *args.plugin + ":" + *args.action : "a plugin '" + *args.plugin + "'") +
                ", so this window quiets nothing until it is installed (check `" +
                command_in(config_dir, "approval actions") + "`).";
  }
  // A window is armed only for a profile that exists and, narrowed to a
  // person, for the person the profile acts for: under the locks a
  // reassignment or a delete releases it under.
  auto holder = identity::hold_for_standing_approval(
      config_dir, view(args.identity), std::string_view(args.profile), [&](std::string_view who) {
        // Rebuilds the arm command around the identity `who`. The minutes are written out even
        // when they are the default 15, so the rebuilt command asks for the same length; --json is
        // not carried over.
        std::string words =
            "approval quiet arm --profile " + quillmere::host::shell_word(args.profile) + " --identity " + std::string(who);
        if (args.plugin) words += " --plugin " + quillmere::host::shell_word(*args.plugin);
        if (args.action) words += " --action " + quillmere::host::shell_word(*args.action);
        return words + " --minutes " + std::to_string(args.minutes);
      });
  if (!holder) {
    // Both forms go to sinks.err, so a JSON reader finds nothing on sinks.out after a refusal.
    if (args.json)
      sinks.err << json_line(error_object(holder.error().error_class, holder.error().text));
    else
      sinks.err << "error: arm quiet: " << common::escape_for_terminal(holder.error().text) << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  // `holder` must stay in scope until this call returns; releasing it earlier would open a gap
  // between the check of the profile and the write.
  auto armed = approval::arm_quiet_window(config_dir, args.profile, view(args.identity), view(args.plugin),
                                          view(args.action), args.minutes, now);
  if (!armed) {
    sinks.err << "error: arm quiet: " << armed.error().text() << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  if (args.json)
    sinks.out << common::to_pretty_json(approval::quiet_window_row(*armed)) << "\n";
  else
    sinks.out << "Quiet armed for " << armed->minutes << " minute(s) until unix " << armed->expires_at
              << "; id=" << armed->id << "\n";
  // Held back until the window is armed, so a failed arm reports its error alone, and kept off
  // sinks.out so that --json output still parses.
  if (warning) sinks.err << "Warning: " << *warning << "\n";
  return finish_ignoring_output(sinks, 0);
}

RunResult list(bool json_out, const fs::path& config_dir, std::int64_t now, Sinks& sinks) {
  // Listing only reads: expired windows stay in the file until an arm prunes them.
  auto windows = approval::load_quiet_windows(config_dir);
  if (!windows) {
    sinks.err << "error: load quiet: " << windows.error().text() << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  const auto active = approval::list_quiet_windows(*windows, now);
  if (json_out) {
    json::array rows;
    for (const auto& w : active) rows.push_back(approval::quiet_window_row(w));
    // The count comes from `active` rather than `rows`, which is moved from in the same
    // expression. `now` is the time the filter used.
    const json::value doc = json::object{{"count", active.size()}, {"now", now}, {"windows", std::move(rows)}};
    // The detour through sorted text fixes the key order, since a Boost.JSON object keeps its keys
    // in the order they were parsed.
    sinks.out << common::to_pretty_json(json::parse(common::to_sorted_compact_json(doc))) << "\n";
  } else if (active.empty()) {
    sinks.out << "No active quiet windows.\n";
  } else {
    for (const auto& w : active)
      sinks.out << w.id << "\tprofile=" << w.profile_id << "\tmin=" << w.minutes << "\texpires=" << w.expires_at
                << "\n";
  }
  return finish_ignoring_output(sinks, 0);
}

// A count of zero is a success too: it is printed as 0 and the exit code is 0.
RunResult clear(const QuietClearArgs& args, const fs::path& config_dir, Sinks& sinks) {
  auto cleared = approval::clear_quiet_windows(config_dir, view(args.id));
  if (!cleared) {
    sinks.err << "error: clear quiet: " << cleared.error().text() << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  if (args.json)
    sinks.out << json::serialize(json::object{{"cleared", *cleared}}) << "\n";
  else
    sinks.out << "Cleared " << *cleared << " quiet window(s).\n";
  return finish_ignoring_output(sinks, 0);
}

}  // namespace

RunResult run_approval_quiet(const QuietArgs& args, const fs::path& config_dir, std::int64_t now, Sinks& sinks) {
  switch (args.sub) {
    case QuietArgs::Sub::arm: return arm(args.arm, config_dir, now, sinks);
    case QuietArgs::Sub::list: return list(args.list.json, config_dir, now, sinks);
    case QuietArgs::Sub::clear: return clear(args.clear, config_dir, sinks);
  }
  // Reached only if `sub` holds a value outside the enum, since each enumerator returns above.
  return finish_ignoring_output(sinks, 1);
}

}  // namespace quillmere::host::cli
