/*
 * Declares the operator's two journal commands and carries them out. The callbacks set up by
 * define note which subcommand was given, and run branches on that: list prints what the journal
 * returns, while ack passes a chain of argument checks before it changes a record. Exit code 2
 * means the arguments were refused before the journal was called, 1 that the journal reported a
 * failure, and 0 that the command was done.
 */
#include "host/context/effect_journal_cli.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/approval/cli/approval_posture.hpp"
#include "host/command_hint.hpp"
#include "host/context/effect_journal.hpp"

namespace quillmere::host::context::effect_journal_cli {

namespace json = boost::json;
namespace fs = std::filesystem;

// The callbacks and options hold references into args, so args must stay alive and in place until
// cmd has been parsed.
void define(CLI::App& cmd, EffectJournalArgs& args) {
  cmd.require_subcommand(1);
  auto* list = cmd.add_subcommand("list", "List unresolved crash-window pendings (enriched with plugin/tool when known)");
  list->set_help_flag("-h,--help", "Print help");
  list->callback([&args] { args.sub = EffectJournalArgs::Sub::list; });
  list->add_flag("--json", args.list.json, std::string(cli::kJsonHelp));
  auto* ack = cmd.add_subcommand("ack", "Operator ack after manual vendor verification — clears the banner");
  ack->set_help_flag("-h,--help", "Print help");
  ack->callback([&args] { args.sub = EffectJournalArgs::Sub::ack; });
  auto* id = ack->add_option("--dispatch-id", args.ack.dispatch_id,
                             "One pending dispatch id (from `effect-journal list` or doctor)")
                 ->option_text("<DISPATCH_ID>");
  auto* all = ack->add_flag("--all", args.ack.all, "Ack every unresolved pending");
  // CLI11 rejects a command line with both options, so run can test `all` first without silently
  // dropping an id.
  id->excludes(all);
  // The flag is not marked as required here: when it is left out, parsing succeeds and run answers
  // with its own message and code 2.
  ack->add_flag("--confirm", args.ack.confirm, "Required presence gate (never silent)");
  ack->add_flag("--json", args.ack.json, std::string(cli::kJsonHelp));
}

std::expected<int, common::IoError> run(const EffectJournalArgs& command, const fs::path& config_dir,
                                        std::ostream& out, std::ostream& err) {
  approval::cli::Sinks sinks{out, err};
  const fs::path dir = config_dir / "effect-journal";
  if (command.sub == EffectJournalArgs::Sub::list) {
    const auto items = context::effect_journal::list(dir);
    // Tested before the empty case, so a script gets an object with count 0 instead of the
    // sentence meant for people.
    if (command.list.json) {
      sinks.out << approval::cli::json_line(
          json::object{{"count", items.size()}, {"unresolved_pending", context::effect_journal::outcome_json(items)}});
    } else if (items.empty()) {
      sinks.out << "No unresolved effect-plan pendings.\n";
    } else {
      sinks.out << items.size() << " unresolved effect-plan pending(s). Verify vendor-side, then ack:\n";
      for (const auto& item : items) {
        sinks.out << "  • " << context::effect_journal::unresolved_summary(item) << "\n";
        sinks.out << "    plan_digest=" << item.plan_digest << "  count=" << item.count << "\n";
      }
      sinks.out << "\nAck one:  " << command_in(config_dir, "effect-journal ack --dispatch-id <id> --confirm") << "\n"
                << "Ack all:  " << command_in(config_dir, "effect-journal ack --all --confirm") << "\n";
    }
    return approval::cli::finish(sinks, 0);
  }
  const EffectJournalAckArgs& a = command.ack;
  // Comes before both the single and the --all path, so neither can change a record without the
  // flag.
  if (!a.confirm) {
    sinks.err << "`effect-journal ack` requires --confirm after you verified the vendor side.\n";
    return approval::cli::finish(sinks, 2);
  }
  if (a.all) {
    auto n = context::effect_journal::acknowledge_all(dir);
    // A failure goes to err as plain text even under --json, which shapes the success output
    // alone.
    if (!n) {
      sinks.err << n.error() << "\n";
      return approval::cli::finish(sinks, 1);
    }
    if (a.json)
      sinks.out << approval::cli::json_line(json::object{{"acked", *n}, {"scope", "all"}, {"status", "ok"}});
    else
      sinks.out << "Acked " << *n << " unresolved pending(s).\n";
    return approval::cli::finish(sinks, 0);
  }
  if (!a.dispatch_id) {
    sinks.err << "Pass --dispatch-id <id> or --all (with --confirm). Nothing was changed.\n";
    return approval::cli::finish(sinks, 2);
  }
  // Blanks around a pasted id are dropped, and the trimmed copy is what gets checked, acknowledged
  // and printed. An id of blanks alone becomes empty and is refused just below.
  const std::string id(common::trim_unicode_ws(*a.dispatch_id));
  if (id.empty()) {
    sinks.err << "--dispatch-id must be non-empty.\n";
    return approval::cli::finish(sinks, 2);
  }
  // Ids name files: only the forms the dispatch mints are accepted, before
  // anything is read.
  if (!context::effect_journal::valid_dispatch_id(id)) {
    sinks.err << "--dispatch-id " << approval::cli::quote_arg(id) << " is not a dispatch id. Nothing was changed.\n";
    return approval::cli::finish(sinks, 2);
  }
  if (auto r = context::effect_journal::acknowledge(dir, id); !r) {
    sinks.err << r.error() << "\n";
    return approval::cli::finish(sinks, 1);
  }
  if (a.json)
    sinks.out << approval::cli::json_line(json::object{{"acked", 1}, {"dispatch_id", id}, {"status", "ok"}});
  else
    sinks.out << "Acked dispatch " << id << ". Banner clears on next doctor refresh.\n";
  return approval::cli::finish(sinks, 0);
}

// Adapts run to the command-line host: the environment supplies the configuration directory and
// both streams.
cli::Outcome run_family(const EffectJournalArgs& args, cli::RunEnv& env) {
  return run(args, env.config_dir(), env.out, env.err);
}

}  // namespace quillmere::host::context::effect_journal_cli
