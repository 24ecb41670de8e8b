#pragma once
// `effect-journal list|ack`: the unresolved effect-plan records a crash or a
// timeout left under `<config>/effect-journal`, and their acknowledgement by
// an operator who verified the vendor side by hand.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::context::effect_journal_cli {

struct EffectJournalAckArgs {
  std::optional<std::string> dispatch_id;
  bool all = false;
  bool confirm = false;
  bool json = false;
};
struct EffectJournalArgs {
  enum class Sub { list, ack };
  Sub sub = Sub::list;
  cli::JsonFlag list;
  EffectJournalAckArgs ack;
};

void define(CLI::App& cmd, EffectJournalArgs& args);

std::expected<int, common::IoError> run(const EffectJournalArgs& command, const std::filesystem::path& config_dir,
                                        std::ostream& out, std::ostream& err);

cli::Outcome run_family(const EffectJournalArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::context::effect_journal_cli
