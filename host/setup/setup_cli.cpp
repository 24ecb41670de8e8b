/*
 * Declares the options of the setup command and routes one parsed command line to the readiness
 * report, the completion marker, a single headless step or the plain-text walk. `run` tries these
 * in a fixed order and the first match wins, so options meant for a later route have no effect. A
 * step number is first normalised by `decimal_step`, then dispatched by `run_step`, which prints
 * the step's object as one line and returns the step's status as the exit status. Failed writes to
 * a stream come back as an `IoError` instead of a status.
 */
#include "host/setup/setup_cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>

#include "host/main.hpp"

namespace quillmere::host::setup::setup_cli {

namespace {

// `--step` takes one decimal integer from 0 to 255: an optional sign, then
// digits (leading zeros allowed). The parser's generic integer conversion
// would also read `010` as octal 8 and `0x3` as hexadecimal, so the value is
// checked and rewritten to plain decimal before that conversion sees it.
CLI::Validator decimal_step() {
  // By CLI11's convention an empty result accepts the value and any other text is the error
  // message. The value arrives by reference so that it can be rewritten in place.
  return CLI::Validator(
      [](std::string& v) -> std::string {
        std::string_view digits = v;
        bool negative = false;
        // At most one sign is removed, so `+-3` still holds a `-` and fails the digit test below.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
          negative = digits.front() == '-';
          digits.remove_prefix(1);
        }
        // The empty test catches an empty value and a lone sign. It also guarantees at least one
        // digit for the `size() - 1` below.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
          return "Value " + v + " is not a whole number";
        // Strips leading zeros but keeps the last digit: `010` becomes `10`, and `000`, where the
        // search finds nothing, is cut by two to `0`.
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
        // The length test comes before `std::stoi`, which therefore sees at most three digits and
        // can't overflow. `-0` passes as 0, `-3` and `256` are out of range, and `0007` passes
        // because its zeros are already gone.
        if ((negative && digits != "0") || digits.size() > 3 || std::stoi(std::string(digits)) > 255)
          return "Value " + v + " not in range 0 to 255";
        // `digits` is a view into `v`, so it is copied to a new string before `v` is overwritten.
        v = std::string(digits);
        return {};
      },
      "", "decimal_step");
}

// Runs one step and reports it. The exit status is the step's own, so a caller can rely on it
// without reading the JSON.
std::expected<int, IoError> run_step(int step, const SetupArgs& a, cli::RunEnv& env) {
  StepOutcome outcome;
  const fs::path& dir = env.config_dir();
  switch (step) {
    case 1: outcome = mode_step(a.offline); break;
    case 3: outcome = catalog_step(dir, a); break;
    case 4: outcome = install_selected_step(a, dir); break;
    case 5: outcome = posture_step(dir); break;
    case 6: outcome = configure_step(dir, a); break;
    case 7: outcome = quick_start_step(a); break;
    case 8: outcome = connect_step(dir, main::host_executable_path(), a); break;
    case 9: outcome = summary_step(dir); break;
    // The parser lets through 0 to 255, so a number such as 12 gets this far. It is answered on
    // `err` with status 2, and `out` receives no JSON line.
    default:
      env.err << "unknown setup step " << step << " (valid range: 1-9)\n" << std::flush;
      // A stream can fail without setting `errno`; `EIO` stands in so that the error never carries
      // code 0.
      if (!env.err) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
      return 2;
  }
  // A step that did not succeed says what to run next.
  if (outcome.status != 0 && !step_next_action(step).empty()) outcome.value["next"] = step_next_action(step);
  // Any `next` member must be in the object by now, since `step_line` serialises it here. The
  // flush makes a failed write visible to the check that follows.
  env.out << step_line(outcome) << '\n' << std::flush;
  if (!env.out) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return outcome.status;
}

}  // namespace

// The options are bound to members of `a`, which must outlive parsing.
void define(CLI::App& cmd, SetupArgs& a) {
  cmd.add_flag("--offline", a.offline,
               "Skip step 1's online/offline question and force the offline branch for the whole run");
  cmd.add_flag("--json", a.json, "Emit machine-readable JSON. Always implied when `--step` is given");
  // `transform` is used because CLI11 lets a transforming validator change the text, so the
  // conversion to `int` sees the plain decimal form. A plain `check` would discard the rewrite.
  cmd.add_option("--step", a.step, "Run exactly one step (1-9) headlessly — the skin protocol, not an operator surface")
      ->option_text("STEP")
      ->transform(decimal_step());
  cmd.add_option("--artifacts", a.artifacts,
                 "Offline: directory of staged signed artifacts (installer-staged plugins / transported files) — step "
                 "3/4's offline source. Each immediate subdirectory is one plugin's signed version directory, as "
                 "`quillmere plugin install <dir>` takes it: `manifest.json` (its `id` names the plugin), "
                 "`manifest.json.sig` and the files the manifest lists, e.g. `<ARTIFACTS>/psa/manifest.json`. "
                 "`--select <id>` installs the one whose manifest has that id")
      ->option_text("ARTIFACTS");
  cmd.add_option("--lang", a.lang, "UI language override (`fr`/`en`); defaults to the operator's `settings.toml` locale")
      ->option_text("LANG");
  cmd.add_option("--registry", a.registry,
                 "Registry base URL override for the online steps (falls back to `QUILLMERE_REGISTRY_BASE` inside the "
                 "composed verbs, same as every other registry-calling command)")
      ->option_text("REGISTRY");
  // A vector option in CLI11 otherwise keeps taking the values that follow it. With extra
  // arguments off, each `--select` takes exactly one, so two ids need `--select a --select b`.
  cmd.add_option("--select", a.select,
                 "Step 3/4: explicit plugin ids to install (repeatable). Absent in headless mode ⇒ probe-only (no "
                 "install attempted)")
      ->option_text("SELECT")
      ->allow_extra_args(false);
  cmd.add_flag("--configure-approval", a.configure_approval,
               "Step 6: explicit opt-in to run the audited `approval configure` step. Absent ⇒ decline (the safe "
               "default; nothing is ever written as a side effect of NOT passing this)");
  // Takes one path per use, like `--select`, so each file needs its own consent.
  cmd.add_option("--write-hint", a.write_hint,
                 "Step 7: per-file explicit consent to write a client-hint file (repeatable path; matched against the "
                 "one candidate path this run computes). Absent ⇒ decline (default OFF)")
      ->option_text("WRITE_HINT")
      ->allow_extra_args(false);
  // An empty group name hides the option from CLI11's help while it still parses.
  cmd.add_option("--hints-path", a.hints_path,
                 "Step 7: pin the hint file target to this path instead of the production default (`<cwd>/CLAUDE.md`).")
      ->option_text("HINTS_PATH")
      ->group("");
  cmd.add_option("--client", a.client,
                 "Step 8: MCP client id to register (passing this IS the explicit per-client confirm in headless mode)")
      ->option_text("CLIENT");
  cmd.add_flag("--no-input", a.no_input, "Force non-interactive behaviour even on a full TTY");
  cmd.add_flag("--tui", a.tui,
               "Launch the \"Setup screen\" skin instead of the plain-text interactive walk — a standalone terminal UI "
               "that drives the SAME nine headless steps via subprocess. Ignored together with `--step` (headless "
               "mode never opens a terminal UI) and on a non-TTY invocation (falls back to the plain walk, same TTY "
               "refusal posture as `quillmere tui`)");
  cmd.add_flag("--status", a.status,
               "Probe first-run / remote-join readiness (human person dossier + wizard marker). Emits JSON when "
               "`--json` is set");
  cmd.add_flag("--mark-complete", a.mark_complete,
               "Persist the wizard-done marker (finish or skip). Full readiness still lives on `complete` / blockers "
               "from `--status`. Emits JSON with `--json`");
  cmd.add_option("--app-version", a.app_version, "Optional app version recorded on `--mark-complete`")
      ->option_text("APP_VERSION");
}

cli::Outcome run(const SetupArgs& a, cli::RunEnv& env) {
  // The report and the marker are handled before the locale is resolved, so neither depends on the
  // language.
  if (a.status) return status(env.config_dir(), a.json, env.out);
  if (a.mark_complete) return mark_complete(env.config_dir(), a.app_version, a.json, env.out, env.err);
  const Lang lang = resolve_locale(a, env.config_dir());
  // Tests whether a step was given, not its value: `--step 0` also goes to `run_step` and is
  // refused there, and does not start the walk. No language is passed on, so the `next` text of a
  // failed step uses the English default.
  if (a.step) return run_step(*a.step, a, env);
  const bool interactive = env.interactive();
  // Only prints a note; control then continues to the walk. Without an interactive terminal even
  // the note is left out.
  if (a.tui && interactive) {
    env.err << "note: the setup TUI skin is no longer maintained; using the plain-text walk.\n" << std::flush;
    if (!env.err) return std::expected<int, IoError>(std::unexpected(IoError::from_errno(errno ? errno : EIO)));
  }
  // The walk borrows `std::cin` and the streams of `env` by reference, so `walk` must not outlive
  // this call. A non-interactive run gets here too, and `run_wizard` learns of it through
  // `interactive`.
  WalkEnv walk{env.config_dir(), main::host_executable_path(), interactive, lang, std::cin, env.out, env.err};
  return run_wizard(a, walk);
}

}  // namespace quillmere::host::setup::setup_cli
