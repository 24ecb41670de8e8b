/*
 * Declares the options of a command on a CLI11 app and picks the outcome once they are parsed.
 * CLI11 keeps references to the fields that `define` binds, so the same `SetupArgs` must stay
 * alive until parsing ends and then goes to `run`. The step is checked twice: the validator bounds
 * it to 0-255 while parsing, and `run` narrows it to 1-9.
 */
#include "host/setup_cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace quillmere::host::setup_cli {

namespace {

// `--step` takes one decimal integer from 0 to 255: an optional sign, then
// digits (leading zeros allowed). The parser's generic integer conversion
// would also read `010` as octal 8 and `0x3` as hexadecimal, so the value is
// checked and rewritten to plain decimal before that conversion sees it.
CLI::Validator decimal_step() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        std::string_view digits = v;
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
          negative = digits.front() == '-';
          digits.remove_prefix(1);
        }
        // Rejects an empty value or a bare sign here, so `digits.size() - 1` below cannot wrap
        // around.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
          return "Value " + v + " is not a whole number";
        // Keeps at least one digit: `007` becomes `7`, and `000`, where nothing but zeros is
        // found, becomes `0`.
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
        // `-0` passes as 0, while `-5` is refused. The length test comes before `std::stoi`, which
        // would throw on a number too long for an int.
        if ((negative && digits != "0") || digits.size() > 3 || std::stoi(std::string(digits)) > 255)
          return "Value " + v + " not in range 0 to 255";
        v = std::string(digits);
        // An empty result tells CLI11 that the value was accepted.
        return {};
      },
      "", "decimal_step");
}

}  // namespace

void define(CLI::App& cmd, SetupArgs& a) {
  cmd.add_flag("--offline", a.offline,
               "Skip step 1's online/offline question and force the offline branch for the whole run");
  cmd.add_flag("--json", a.json, "Emit machine-readable JSON. Always implied when `--step` is given");
  cmd.add_option("--step", a.step, "Run exactly one step (1-9) headlessly — the skin protocol, not an operator surface")
      ->option_text("STEP")
      ->transform(decimal_step());
  cmd.add_option("--lang", a.lang, "UI language override (`fr`/`en`); defaults to the operator's `settings.toml` locale")
      ->option_text("LANG");
  cmd.add_flag("--no-input", a.no_input, "Force non-interactive behaviour even on a full TTY");
  cmd.add_flag("--tui", a.tui, "Launch the \"Setup screen\" skin instead of the plain-text interactive walk");
  cmd.add_flag("--status", a.status,
               "Probe first-run / remote-join readiness (human person dossier + wizard marker). Emits JSON when "
               "`--json` is set");
  cmd.add_flag("--mark-complete", a.mark_complete,
               "Persist the wizard-done marker (finish or skip). Full readiness still lives on `complete` / blockers "
               "from `--status`. Emits JSON with `--json`");
  cmd.add_option("--app-version", a.app_version, "Optional app version recorded on `--mark-complete`")
      ->option_text("APP_VERSION");
  // Unrecognised arguments are collected by CLI11 instead of failing the parse.
  cmd.allow_extras();
}

cli::Outcome run(const SetupArgs& a, cli::RunEnv& env) {
  // Tested before the step, so `--status --step 12` is not refused for its step number.
  if (a.status || a.mark_complete) return cli::not_available(env, "setup");
  if (a.step) {
    // 0 and 10 to 255 get through the parser and are refused here.
    if (*a.step < 1 || *a.step > 9)
      return cli::refuse(env, "unknown setup step " + std::to_string(*a.step) + " (valid range: 1-9)\n", 2);
    return cli::not_available(env, "setup");
  }
  if (a.tui && env.interactive())
    env.err << "note: the setup TUI skin is no longer maintained; using the plain-text walk.\n";
  return cli::not_available(env, "setup");
}

}  // namespace quillmere::host::setup_cli
