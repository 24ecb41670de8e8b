/*
 * Defines the `learned-policy` subcommands on a CLI11 app and carries out the one that was chosen.
 * Parsing fills a LearnedPolicyArgs in place and a callback notes the chosen subcommand in `sub`;
 * run_approval_learned_policy later switches on that value. Listing loads, filters and prints the
 * stored policies, remembering first secures the identity and then stores a rule, and revoking
 * removes one by id. Failures are written to `err` and give status 1, and each run ends through
 * `finish_ignoring_output`.
 */
#include "host/approval/cli/approval_learned_policy.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

#include <boost/json.hpp>

#include "common/text.hpp"

#include "common/json_pretty.hpp"
#include "host/approval/learned_policies.hpp"
#include "host/command_hint.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/cli.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;

// The options and callbacks keep references into `args`, and CLI11 writes through them while
// parsing. The caller's `args` therefore has to outlive the parse of `cmd`, and is filled only
// once that parse has run.
void define_learned_policy(CLI::App& cmd, LearnedPolicyArgs& args) {
  // Exactly one subcommand has to be given; without this rule a bare `learned-policy` would parse
  // and fall through to the default `Sub::list`.
  cmd.require_subcommand(1);
  // The helper is used only while this function runs, so it may capture `cmd` by reference. The
  // pointer it returns belongs to `cmd`, which owns its subcommands.
  auto sub = [&cmd](const char* word, const char* help) {
    CLI::App* s = cmd.add_subcommand(word, help);
    s->set_help_flag("-h,--help", "Print help");
    return s;
  };
  CLI::App* list = sub("list", "List learned policies (optional filters)");
  list->callback([&args] { args.sub = LearnedPolicyArgs::Sub::list; });
  list->add_option("--identity", args.list.identity, "Filter by identity id")->option_text("<IDENTITY>");
  list->add_option("--category", args.list.category, "Filter by category: tool | command | args_envelope")
      ->option_text("<CATEGORY>");
  list->add_flag("--json", args.list.json, std::string(host::cli::kJsonHelp));

  // `r` only shortens the names below: the options bind to the members of `args.remember` itself,
  // so they stay valid after `r` goes out of scope.
  LearnedPolicyRememberArgs& r = args.remember;
  CLI::App* remember = sub("remember", "Remember a tool or command as a durable allow rule for an identity");
  remember->callback([&args] { args.sub = LearnedPolicyArgs::Sub::remember; });
  remember->add_option("--identity", r.identity, "Identity id the rule binds to (required)")
      ->required()
      ->option_text("<IDENTITY>");
  remember->add_option("--profile", r.profile, "Optional profile scope")->option_text("<PROFILE>");
  remember->add_option("--plugin", r.plugin, "Plugin id (e.g. rmm)")->required()->option_text("<PLUGIN>");
  remember->add_option("--action", r.action, "Action / tool name (e.g. rmm_script_run)")
      ->required()
      ->option_text("<ACTION>");
  remember->add_option("--command", r.command,
                       "When set, remember this exact command/script (fingerprint), not the whole tool")
      ->option_text("<COMMAND>");
  // `default_str` only sets the default shown in the help. The value used when the option is left
  // out is the initialiser of LearnedPolicyRememberArgs::label, so the two texts have to be
  // changed together.
  remember->add_option("--label", r.label, "Operator-readable label")
      ->option_text("<LABEL>")
      ->default_str("remembered approval");
  remember->add_option("--nonce", r.nonce, "Optional approval nonce that produced this remember action")
      ->option_text("<NONCE>");
  remember->add_flag("--json", r.json, std::string(host::cli::kJsonHelp));

  CLI::App* revoke = sub("revoke", "Revoke a learned policy by id");
  revoke->callback([&args] { args.sub = LearnedPolicyArgs::Sub::revoke; });
  revoke->add_option("id", args.revoke.id, "Policy id from `learned-policy list`")->required()->option_text("ID");
  revoke->add_flag("--json", args.revoke.json, std::string(host::cli::kJsonHelp));
}

namespace {

RunResult list(const LearnedPolicyListArgs& args, const fs::path& config_dir, Sinks& sinks) {
  // The load comes first: a damaged file is reported even for a bad category.
  auto policies = approval::load_learned_policies(config_dir);
  if (!policies) {
    sinks.err << "error: load learned policies: " << policies.error().text() << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  // An empty `category` means no filter on it. A word that does not parse is refused rather than
  // treated as empty, since a mistyped filter would otherwise list every category.
  std::optional<approval::PolicyCategory> category;
  if (args.category) {
    category = approval::parse_policy_category(*args.category);
    if (!category) {
      sinks.err << "error: unknown category " << quote_arg(*args.category) << " (use tool|command|args_envelope)\n";
      return finish_ignoring_output(sinks, 1);
    }
  }
  // Both filters are optional and apply together: `--identity a --category tool` keeps the
  // policies that match both, and with neither option the filter gets two empty values.
  const auto kept = approval::filter_learned_policies(*policies, view(args.identity), category);
  if (args.json) {
    // Each policy is parsed back from its own JSON text, so it is nested in the document as an
    // object and not as a quoted string.
    json::array items;
    for (const auto& p : kept) items.push_back(json::parse(approval::learned_policy_json(p)));
    const json::value doc = json::object{{"count", kept.size()}, {"policies", std::move(items)}};
    // Every object of this output lists its members in sorted order.
    sinks.out << common::to_pretty_json(json::parse(common::to_sorted_compact_json(doc))) << "\n";
  } else if (kept.empty()) {
    // An empty result is a success with status 0. In JSON mode it is the usual document with
    // `count` 0 and an empty `policies` array.
    sinks.out << "No learned policies.\n";
  } else {
    // Labels and patterns may come from a person's own device through the
    // user plane: escaped on the terminal line.
    using common::escape_for_terminal;
    // One line per policy, with tabs between id, identity, category, `plugin:action` and label.
    // Escaping each field separately leaves the tabs written here as the separators.
    for (const auto& p : kept)
      sinks.out << escape_for_terminal(p.id) << '\t' << escape_for_terminal(p.identity_id) << '\t'
                << approval::policy_category_name(p.category) << '\t' << escape_for_terminal(p.pattern.plugin) << ':'
                << escape_for_terminal(p.pattern.action) << '\t' << escape_for_terminal(p.label) << "\n";
  }
  return finish_ignoring_output(sinks, 0);
}

// Works in two steps, first the hold on the identity, then the store. `holder` is not read after
// its check, but it stays in scope to the end of the function so that the policy is written while
// the hold lasts; narrowing its scope would let a reassignment or delete come in between.
RunResult remember(const LearnedPolicyRememberArgs& args, const fs::path& config_dir, Sinks& sinks) {
  // A policy is remembered only for an identity that exists (an agent with
  // its owner) and, scoped to a profile, holds it: under the locks a
  // reassignment or a delete removes it under.
  auto holder = identity::hold_for_standing_approval(
      config_dir, args.identity, view(args.profile), [&](std::string_view who) {
        using quillmere::host::shell_word;
        // Builds the command line for an identity that the callee passes in as `who`, repeating
        // the profile, plugin, action and command of this call. `shell_word` quotes the operator's
        // values, so a command with spaces stays one argument.
        std::string words = "approval learned-policy remember --identity " + std::string(who) + " --profile " +
                            shell_word(args.profile.value_or("")) + " --plugin " + shell_word(args.plugin) +
                            " --action " + shell_word(args.action);
        if (args.command) words += " --command " + shell_word(*args.command);
        return words;
      });
  if (!holder) {
    if (args.json)
      sinks.err << json_line(error_object(holder.error().error_class, holder.error().text));
    else
      sinks.err << "error: remember policy: " << common::escape_for_terminal(holder.error().text) << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  // The presence of `--command` decides the kind of rule, not its content: with it the rule covers
  // that exact command, without it the whole tool named by plugin and action.
  auto stored = args.command ? approval::add_command_policy(config_dir, args.identity, view(args.profile), args.plugin,
                                                            args.action, *args.command, args.label, view(args.nonce))
                             : approval::add_learned_policy(config_dir, args.identity, view(args.profile), args.plugin,
                                                            args.action, args.label, view(args.nonce));
  if (!stored) {
    sinks.err << "error: remember policy: " << stored.error().text() << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  if (args.json)
    sinks.out << approval::learned_policy_json(*stored) << "\n";
  else
    sinks.out << "Remembered policy " << stored->id << " for identity " << stored->identity_id << " ("
              << approval::policy_category_name(stored->category) << ")\n";
  return finish_ignoring_output(sinks, 0);
}

// The removal has two ways to miss: an error when it could not be carried out, and a false value
// when no policy has that id. Both give status 1, so revoking the same id twice succeeds once and
// then fails.
RunResult revoke(const LearnedPolicyRevokeArgs& args, const fs::path& config_dir, Sinks& sinks) {
  auto removed = approval::remove_learned_policy(config_dir, args.id);
  if (!removed) {
    sinks.err << "error: revoke: " << removed.error().text() << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  if (!*removed) {
    sinks.err << "error: no policy with id " << quote_arg(args.id) << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  if (args.json)
    sinks.out << json::serialize(json::object{{"status", "revoked"}, {"id", args.id}}) << "\n";
  else
    sinks.out << "Revoked policy " << args.id << ".\n";
  return finish_ignoring_output(sinks, 0);
}

}  // namespace

RunResult run_approval_learned_policy(const LearnedPolicyArgs& args, const fs::path& config_dir, Sinks& sinks) {
  switch (args.sub) {
    case LearnedPolicyArgs::Sub::list: return list(args.list, config_dir, sinks);
    case LearnedPolicyArgs::Sub::remember: return remember(args.remember, config_dir, sinks);
    case LearnedPolicyArgs::Sub::revoke: return revoke(args.revoke, config_dir, sinks);
  }
  // Reached only if `sub` holds a value outside the enum; the switch has no default, which lets a
  // compiler warn when a new subcommand is not handled.
  return finish_ignoring_output(sinks, 1);
}

}  // namespace quillmere::host::cli
