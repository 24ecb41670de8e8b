#pragma once
// `approval rate`: an advisory opinion on one tool call from an AI client's
// own command-line program. The answer is only printed; nothing is approved,
// denied or written.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/approval/rating.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::approval::cli {

struct RateArgs {
  std::string client = "claude";
  std::string plugin;
  std::string action;
  std::string risk_class = "WRITE";
  std::optional<std::string> risk_label;
  std::string summary;
  std::optional<std::string> params_json;
  bool json = false;
};

void define_rate(CLI::App& cmd, RateArgs& args);

// The programs run for each client (found through PATH) and the time a
// client may take before its whole process group is killed.
struct RatingRunnerSettings {
  std::string claude = "claude";
  std::string grok = "grok";
  std::string codex = "codex";
  std::chrono::milliseconds time_limit = std::chrono::seconds(45);
};

// The name trimmed and ASCII lower-cased: claude, claude-code; grok,
// grok-cli; codex, codex-cli; custom. Anything else is unknown.
std::optional<approval::RatingClient> client_kind_from_name(std::string_view name);

// Runs the client with the prompt (claude -p <prompt>; grok <prompt>; codex
// exec - with the prompt on standard input; custom: claude <prompt>) in a
// process group of its own. The reply is its standard output, trimmed; an
// unsuccessful exit, a start failure or the time limit is the error text.
std::expected<std::string, std::string> run_rating_client(approval::RatingClient kind, std::string_view prompt,
                                                          const RatingRunnerSettings& settings = {});

// Exit 0 or 1; a failed write to standard output does not change it.
RunResult run_approval_rate(const RateArgs& args, const RatingRunnerSettings& settings, Sinks& sinks);

}  // namespace quillmere::host::cli
