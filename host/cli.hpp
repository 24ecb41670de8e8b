#pragma once
// The root command `quillmere`: the table of its 25 command families, the
// argument shapes that many families share, and what a family's runner is
// given and gives back. No family's header is included here: a family lives in
// its own `*_cli` module and is one row of the table in cli.cpp.
//
// Every operator action is a command. A launch parses the command line, then
// either runs one command and exits or starts a serve mode on the runtime
// (host/runtime.hpp). Every family, and every nested subcommand word, runs a
// runner of its own.
//
// The foundations every component stands on: common/ (the canonical JSON form
// and digests, the strict record reader of JSON and TOML, the exact reader of
// JSON from outside, redaction, logging), the settings store
// (host/settings.hpp), atomic writes and the rules of state on disk
// (host/atomic_file.hpp), time texts (host/clock.hpp), the error-class
// registry (host/error_classes.hpp), the trusted artifact keys
// (host/artifact_key.hpp) and private-store placement (replica/location.hpp).
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace CLI {
class App;
}

namespace quillmere::host {
class Runtime;
}

namespace quillmere::host::cli {

inline constexpr std::string_view kRootHelp =
    "Quillmere host — no subcommand runs the stdio MCP server when not a TTY; on a terminal prints help (TUI "
    "retired). `serve` forces the server; other subcommands are operator actions";

inline constexpr std::string_view kJsonHelp = "Emit machine-readable JSON instead of human text";

// ---- shared argument shapes ------------------------------------------------------

struct JsonFlag {
  bool json = false;
  // Adds `--json`; an empty help leaves the flag undescribed.
  static void define(CLI::App& cmd, JsonFlag& out, std::string_view help = kJsonHelp);
};

struct IdJsonArgs {
  std::string id;
  bool json = false;
};
struct ConfirmJsonArgs {
  bool confirm = false;
  bool json = false;
};
struct ProfileJsonArgs {
  std::string profile;
  bool json = false;
};
struct OptProfileJsonArgs {
  std::optional<std::string> profile;
  bool json = false;
};
struct ProfileConfirmJsonArgs {
  std::string profile;
  bool confirm = false;
  bool json = false;
};

// One definition per shape; empty help texts leave the argument undescribed.
void define_id_args(CLI::App& cmd, IdJsonArgs& out, std::string_view id_help, std::string_view json_help = kJsonHelp);
void define_confirm_args(CLI::App& cmd, ConfirmJsonArgs& out, std::string_view confirm_help,
                         std::string_view json_help = kJsonHelp);
void define_profile_args(CLI::App& cmd, ProfileJsonArgs& out, std::string_view profile_help,
                         std::string_view json_help = kJsonHelp);
void define_profile_json_args(CLI::App& cmd, OptProfileJsonArgs& out, std::string_view profile_help,
                              std::string_view json_help = kJsonHelp);
void define_profile_confirm_args(CLI::App& cmd, ProfileConfirmJsonArgs& out, std::string_view profile_help,
                                 std::string_view confirm_help, std::string_view json_help = kJsonHelp);

// ---- running a command ------------------------------------------------------------

// What a command ends with: an exit status, or an error that the process
// prints as "Error: ..." (with its causes) and ends with status 1.
using Status = std::expected<int, common::ChainError>;

// A runner's result in the form most family runners produce: the exit status,
// or the failure to write to one of the streams.
Status from_runner(std::expected<int, common::IoError> r);

// An asynchronous run. Its one implementation, `AwaitedRun` in
// host/cli_async.hpp, holds the Asio awaitable; this header stays free of Asio.
class AsyncRun {
 public:
  virtual ~AsyncRun() = default;
};

// What a family runner gives back: a finished status, or an asynchronous run
// that the main body awaits on the runtime's main context (build it with
// `cli::awaiting` from host/cli_async.hpp).
class Outcome {
 public:
  Outcome(int status) : status_(status) {}
  Outcome(Status status) : status_(std::move(status)) {}
  Outcome(std::expected<int, common::IoError> r) : status_(from_runner(std::move(r))) {}
  explicit Outcome(std::unique_ptr<AsyncRun> run) : async_(std::move(run)) {}

  bool is_async() const { return async_ != nullptr; }
  // The finished status (meaningful when not asynchronous).
  Status& status() { return status_; }
  std::unique_ptr<AsyncRun> take_async() { return std::move(async_); }

 private:
  Status status_ = 0;
  std::unique_ptr<AsyncRun> async_;
};

// What the main body hands every runner: the process's streams, its terminal,
// the configuration directory and the runtime.
class RunEnv {
 public:
  RunEnv(std::ostream& out, std::ostream& err, std::function<std::filesystem::path()> resolve_config_dir,
         std::function<bool()> interactive, Runtime* runtime = nullptr)
      : out(out), err(err), resolve_(std::move(resolve_config_dir)), interactive_(std::move(interactive)),
        runtime_(runtime) {}

  std::ostream& out;
  std::ostream& err;
  // The configuration directory, resolved on first use (serve modes install
  // their logging before they resolve it).
  const std::filesystem::path& config_dir();
  // True when standard input and output are both terminals (input is tested first).
  bool interactive() const { return interactive_ && interactive_(); }
  // The process's runtime; nothing in tests that give none.
  Runtime* runtime() const { return runtime_; }
  // The family word being run (set by `run`).
  std::string_view command;

 private:
  std::function<std::filesystem::path()> resolve_;
  std::function<bool()> interactive_;
  Runtime* runtime_ = nullptr;
  std::optional<std::filesystem::path> config_dir_;
};

// Writes `text` on the error stream and gives `status`; a failed write is the error.
Status refuse(RunEnv& env, std::string_view text, int status);
// A runner that serves on the runtime was called without one (an in-process
// caller, not the host's main body): "Error: `<name>` runs only in the host
// process, which gives it the runtime", status 1.
Status needs_runtime(RunEnv& env, std::string_view name);

// ---- the command families -----------------------------------------------------------

// The parsed arguments of the chosen family, owned by the invocation.
class FamilyArgs {
 public:
  virtual ~FamilyArgs() = default;
};
template <typename A>
struct ArgsOf final : FamilyArgs {
  A value{};
};

// A parsed command line: the chosen subcommand and its family's arguments.
struct Invocation {
  std::optional<std::string> command;  // nothing: no subcommand
  std::vector<std::string> subpath;    // nested subcommand words below `command`
  std::unique_ptr<FamilyArgs> args;    // the chosen family's record; nothing when it takes none
  // The parser's tree, kept as long as the invocation: a command that ends
  // the process without teardown never pays for taking it apart.
  std::shared_ptr<CLI::App> parser;

  // The chosen family's record when it is an `A`.
  template <typename A>
  const A* get() const {
    auto* held = dynamic_cast<const ArgsOf<A>*>(args.get());
    return held ? &held->value : nullptr;
  }
};

// One top-level command family: one row of the table in host/cli.cpp.
struct Family {
  std::string_view word;
  std::string_view help;
  bool hidden = false;
  // Called bare, the family prints its help on standard error and fails (2).
  bool needs_subcommand = false;
  // Builds the family's argument tree under `cmd` (only for the family named
  // on the command line) and gives the record the parser fills.
  std::unique_ptr<FamilyArgs> (*define)(CLI::App& cmd) = nullptr;
  // Runs the parsed family; `args` is nothing when the family was not named
  // (a bare launch runs `serve` or `tui` with their defaults).
  Outcome (*run)(const FamilyArgs* args, RunEnv& env) = nullptr;
};

// Builds a row from a family's typed functions:
//   void define(CLI::App&, Args&);  Outcome run(const Args&, RunEnv&);
template <typename A, void (*Define)(CLI::App&, A&), Outcome (*Run)(const A&, RunEnv&)>
constexpr Family family(std::string_view word, std::string_view help, bool hidden = false,
                        bool needs_subcommand = false) {
  return Family{
      word, help, hidden, needs_subcommand,
      [](CLI::App& cmd) -> std::unique_ptr<FamilyArgs> {
        auto held = std::make_unique<ArgsOf<A>>();
        Define(cmd, held->value);
        return held;
      },
      [](const FamilyArgs* args, RunEnv& env) -> Outcome {
        if (auto* held = dynamic_cast<const ArgsOf<A>*>(args)) return Run(held->value, env);
        return Run(A{}, env);
      }};
}

// A family without arguments.
template <Outcome (*Run)(RunEnv&)>
constexpr Family family(std::string_view word, std::string_view help, bool hidden = false) {
  return Family{word, help, hidden, false, nullptr, [](const FamilyArgs*, RunEnv& env) { return Run(env); }};
}

// The 25 top-level families in help order.
std::span<const Family> commands();
// True exactly for one of the 25 subcommand words (byte for byte).
bool has_subcommand(std::string_view name);

// The words of the command line being parsed (after the program name), for
// the checks that tell `--name value` from `--name=value`.
std::span<const std::string> command_line_words();

// The help screen of one command, with the full command in its usage line.
std::string help_text(const CLI::App& app);

// Parses the process arguments. Help requests and parse failures are printed
// here (help on standard output, errors on standard error) and come back as the
// exit status to end with: 0 for help, 2 for a failure. Only the family named
// on the command line gets its argument tree.
std::expected<Invocation, int> parse(int argc, const char* const* argv);

// Runs the parsed command through its family's row. With no subcommand, a
// terminal gets the `tui` notice and anything else the stdio server (`serve`
// with no arguments).
Outcome run(const Invocation& invocation, RunEnv& env);

}  // namespace quillmere::host::cli
