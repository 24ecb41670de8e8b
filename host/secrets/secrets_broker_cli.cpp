/*
 * Turns the parsed secrets-broker command line into a broker run or a keychain import and gives
 * the exit code. define wires the parser to a SecretsBrokerArgs, whose command field is set by the
 * callback of the chosen subcommand; run_with then switches on that field. run_command and run
 * share run_with and differ in where the configuration directory comes from. The callbacks hold
 * args by reference, so it must outlive the parse.
 */
#include "host/secrets/secrets_broker_cli.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <functional>
#include <ostream>

#include "host/secrets/install_secrets.hpp"
#include "host/main.hpp"
#include "host/secrets/secrets_broker.hpp"

namespace quillmere::host::secrets::secrets_broker_cli {

namespace {

// The parser's help layout with the command's own usage line.
class UsageFormatter final : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override {
    return get_label("Usage") + ": " + std::string(secrets::secrets_broker::kUsage) + "\n";
  }
};

}  // namespace

void define(CLI::App& cmd, SecretsBrokerArgs& args) {
  cmd.require_subcommand(1);
  CLI::App* serve = cmd.add_subcommand("serve", "Hydrate keychain secrets once and serve them over a local Unix socket; a change "
                                     "made later is served only after a restart");
  // allow_extra_args(false) makes each --profile take one value, so several need "--profile a
  // --profile b"; a loose word after the first is not swallowed as another profile.
  serve->add_option("--profile", args.serve.profiles,
                    "Instance profile ids whose hop tokens + plugin-config will be warmed")
      ->option_text("<PROFILES>")
      ->allow_extra_args(false);
  // Set through a function so that sock stays empty unless the option is given, which is what
  // makes socket_path use the default.
  serve->add_option_function<std::string>(
           "--sock", [&args](const std::string& v) { args.serve.sock = std::filesystem::path(v); },
           "Unix socket path (default: `<config_dir>/run/secrets.sock`)")
      ->option_text("<SOCK>");
  serve->callback([&args] { args.command = SecretsBrokerArgs::Command::serve; });

  CLI::App* migrate = cmd.add_subcommand(
      "migrate",
      "One-shot import of legacy per-profile keychain items into the single install-secrets blob (may prompt once "
      "per old item; never again after)");
  migrate->add_option("--profile", args.migrate.profiles, "Instance profile ids to import from legacy keychain services")
      ->option_text("<PROFILES>")
      ->allow_extra_args(false);
  migrate->add_flag("--confirm", args.migrate.confirm);
  migrate->callback([&args] { args.command = SecretsBrokerArgs::Command::migrate; });
  // The command itself is hidden from the root listing; its own help still
  // lists both subcommands (a subcommand inherits its parent's group).
  serve->group("Subcommands");
  migrate->group("Subcommands");
  // Set last, so that the subcommands keep the generated usage of their own.
  cmd.formatter(std::make_shared<UsageFormatter>());
}


namespace {

std::expected<int, common::IoError> run_with(const SecretsBrokerArgs& args, std::ostream& out, std::ostream& err,
                                             const std::function<std::filesystem::path()>& config_dir) {
  // A stream that failed earlier stays failed after the flush, so one check covers the writes
  // before it. errno may be 0 by then, and EIO stands in, since 0 would mean success.
  auto flushed = [](std::ostream& s) -> std::expected<void, common::IoError> {
    s.flush();
    if (!s) return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
    return {};
  };
  switch (args.command) {
    case SecretsBrokerArgs::Command::serve: {
      main::init_logging();
      // config_dir is called in this branch alone; the other branches return without asking for
      // the directory.
      const auto dir = config_dir();
      return secrets::secrets_broker::serve(dir, args.serve.profiles, secrets::secrets_broker::socket_path(args.serve.sock, dir));
    }
    case SecretsBrokerArgs::Command::migrate: {
      // Without --confirm the command ends before logging starts or the keychain is read; 2 marks
      // this refusal, 1 an import that was tried and failed.
      if (!args.migrate.confirm) {
        err << secrets::secrets_broker::kMigrateNeedsConfirm;
        if (auto f = flushed(err); !f) return std::unexpected(f.error());
        return 2;
      }
      main::init_logging();
      auto moved = secrets::secrets_broker::migrate(args.migrate.profiles);
      if (moved) {
        out << "Migrated " << *moved << " legacy keychain entries into ca.quillmere.app.install-secrets (single item).\n";
        if (auto f = flushed(out); !f) return std::unexpected(f.error());
        return 0;
      }
      err << "migrate failed: " << moved.error() << "\n";
      if (auto f = flushed(err); !f) return std::unexpected(f.error());
      return 1;
    }
    // The value command keeps when neither callback has run; it leaves the switch for the message
    // below.
    case SecretsBrokerArgs::Command::none:
      break;
  }
  err << "secrets-broker: a subcommand is required (serve or migrate)\n";
  if (auto f = flushed(err); !f) return std::unexpected(f.error());
  return 2;
}

}  // namespace

std::expected<int, common::IoError> run_command(const SecretsBrokerArgs& args, std::ostream& out,
                                                std::ostream& err) {
  return run_with(args, out, err, [] { return secrets::install_secrets::config_dir(); });
}

cli::Outcome run(const SecretsBrokerArgs& args, cli::RunEnv& env) {
  return run_with(args, env.out, env.err, [&env] { return env.config_dir(); });
}

}  // namespace quillmere::host::secrets::secrets_broker_cli
