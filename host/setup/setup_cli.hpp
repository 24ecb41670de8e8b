#pragma once
// The `setup` command family (first-run setup): the completion marker
// `setup-complete.json` and the readiness report (`--status`,
// `--mark-complete`), the headless single-step protocol (`--step <n>`, one
// compact JSON line with sorted members per run) and the plain-text walk for a
// person at a terminal, in English or French.
//
// Steps compose other commands' runners in this process (catalog, plugin
// install, plugin config list, approval status/configure, connect) with their
// output captured in memory buffers, so standard output carries the step's one
// line only. The walk calls the same steps and renders their objects.
//
// The code is split by concern: setup_marker.cpp (marker and readiness),
// setup_steps.cpp (the steps), setup_walk.cpp (the walk), setup_texts.cpp (the
// two-language text table) and setup_cli.cpp (options and routing).
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::context::skills {
struct QuickStartHint;
}

namespace quillmere::host::setup::setup_cli {

namespace fs = std::filesystem;
using common::IoError;

// Error classes of this family.
inline constexpr std::string_view kSetupIncomplete = "setup_incomplete";
inline constexpr std::string_view kIoError = "io_error";

struct SetupArgs {
  std::optional<int> step;  // one decimal number from 0 to 255 on the command line
  bool status = false;
  bool mark_complete = false;
  bool tui = false;
  bool json = false;
  bool offline = false;
  bool no_input = false;
  bool configure_approval = false;
  std::optional<std::string> lang;
  std::optional<std::string> app_version;
  std::optional<fs::path> artifacts;
  std::optional<std::string> registry;
  std::vector<std::string> select;      // in command-line order
  std::vector<std::string> write_hint;  // in command-line order
  std::optional<fs::path> hints_path;   // hidden from help
  std::optional<std::string> client;
};

void define(CLI::App& cmd, SetupArgs& args);
// Routing: --status, then --mark-complete, then the language, then --step,
// then the --tui note, then the walk.
cli::Outcome run(const SetupArgs& args, cli::RunEnv& env);

// ---- marker and readiness --------------------------------------------------------------

struct SetupMarker {
  std::string completed_at;  // YYYY-MM-DD
  std::optional<std::string> app_version;
  std::optional<std::string> identity_id;
  bool operator==(const SetupMarker&) const = default;
};

struct SetupReadiness {
  bool complete = false;
  bool wizard_marked = false;
  std::optional<std::string> completed_at;
  bool identity_ready = false;
  std::optional<std::string> identity_id;
  std::optional<std::string> identity_display_name;
  std::vector<std::string> blockers;
};

inline constexpr std::string_view kMarkerFile = "setup-complete.json";

// Nothing when the marker is absent, unreadable or malformed (strict: the
// three keys only, no duplicates, `completed_at` required; the optionals may
// be null; also the array form of the three values).
std::optional<SetupMarker> read_setup_marker(const fs::path& config_dir);
std::optional<SetupMarker> parse_setup_marker(std::string_view text);
// The pretty form without a final line feed, members in field order.
std::string marker_text(const SetupMarker& marker);
// Creates the directory when absent and writes the marker atomically (0600).
std::expected<void, std::string> write_setup_marker(const fs::path& config_dir, const SetupMarker& marker);
SetupReadiness setup_readiness(const fs::path& config_dir);
std::expected<SetupReadiness, std::string> record_setup_complete(const fs::path& config_dir,
                                                                 const std::optional<std::string>& app_version);
// One compact object, members in field order.
std::string readiness_json(const SetupReadiness& readiness);
std::expected<int, IoError> status(const fs::path& config_dir, bool json, std::ostream& out);
std::expected<int, IoError> mark_complete(const fs::path& config_dir, const std::optional<std::string>& app_version,
                                          bool json, std::ostream& out, std::ostream& err);

// ---- headless steps ----------------------------------------------------------------------

struct StepOutcome {
  int status = 0;
  boost::json::object value;
};

// The step object as one compact line, members sorted at every depth (no line feed).
std::string step_line(const StepOutcome& outcome);

// A composed command's captured output as one JSON value: its trimmed
// standard output parsed as JSON, else {"raw_stdout": text}; an object gets
// a non-empty trimmed standard error as `stderr`.
boost::json::value shape_verb_output(std::string_view out, std::string_view err);

// The first immediate subdirectory of --artifacts whose manifest.json has
// the string `id` equal to `plugin_id`.
std::optional<fs::path> find_staged_artifact_dir(const SetupArgs& args, std::string_view plugin_id);

// The catalog command as step 3 runs it: (registry override, out, err).
using CatalogRunner =
    std::function<std::expected<int, IoError>(const std::optional<std::string>&, std::ostream&, std::ostream&)>;

StepOutcome mode_step(bool offline);
StepOutcome catalog_step(const fs::path& config_dir, const SetupArgs& args, const CatalogRunner& catalog = {});
StepOutcome install_selected_step(const SetupArgs& args, const fs::path& config_dir);
StepOutcome posture_step(const fs::path& config_dir);
StepOutcome configure_step(const fs::path& config_dir, const SetupArgs& args);
StepOutcome quick_start_step(const SetupArgs& args);
// The same over a given hint list instead of the embedded one.
StepOutcome quick_start_step(const SetupArgs& args, const std::vector<context::skills::QuickStartHint>& hints);
StepOutcome connect_step(const fs::path& config_dir, const fs::path& host_executable, const SetupArgs& args);
StepOutcome summary_step(const fs::path& config_dir);

// The quick-start block that step 7 appends (every line ends with "\n").
inline constexpr std::string_view kHintOpenMarker =
    "<!-- quillmere:quick-start (generated by `quillmere setup`; safe to edit or remove) -->";
inline constexpr std::string_view kHintCloseMarker = "<!-- /quillmere:quick-start -->";
// The jobs of the hints step 7 keeps (a job without line breaks, tools listed,
// not multi-step instructions, naming no identifier outside its tools).
std::vector<std::string> usable_hint_jobs(const std::vector<context::skills::QuickStartHint>& hints);
std::string quick_start_block(const std::vector<std::string>& jobs);
// Paths compared component by component; repeated and trailing separators do
// not count; nothing is resolved.
bool same_path_text(const fs::path& a, const fs::path& b);

// ---- the walk ------------------------------------------------------------------------------

enum class Lang { En, Fr };

enum class Text {
  Title,
  AbortWord,
  NoNetworkYet,
  OfflineSupported,
  SelectionHeading,
  AlreadyInstalled,
  RecalledNeverOffered,
  NoStagedArtifacts,
  StagedArtifactsHint,
  InstallHeading,
  Installing,
  InstalledWord,
  FailedWord,
  RetryHint,
  VendorHeading,
  ConfigureNow,
  ConfigureSkipped,
  ApprovalHeading,
  ApprovalGated,
  ApprovalRead,
  ApprovalActive,
  ApprovalConfigureNow,
  ApprovalDeclined,
  ApprovalNoSideEffect,
  HintsHeading,
  HintsExplain,
  HintsTarget,
  HintsWriteNow,
  HintsDeclined,
  HintsWritten,
  ConnectHeading,
  DetectedClients,
  RegisterNow,
  Registered,
  SummaryHeading,
  SummaryInstalled,
  SummaryRegistered,
  SummarySkipped,
  DoctorPointer,
  ModeQuestion,
  OnlineLabel,
  OfflineLabel,
  CandidateLeadIn,
  ProfileWord,
  NoProfileYet,
  StepFailed,
  NextCatalog,
  NextPosture,
  NextApproval,
  NextHints,
  NextConnect,
};

// The text in `lang`; a command line it names names this program by its
// path and configuration directory.
std::string text(Lang lang, Text key);
// What to run next after step `step` did not succeed; empty for a step
// without one.
std::string step_next_action(int step, Lang lang = Lang::En);

// French exactly when --lang (or, without it, the settings locale) is "fr"
// in any ASCII case.
Lang resolve_locale(const SetupArgs& args, const fs::path& config_dir);
// --hints-path, else <cwd>/CLAUDE.md, else the bare name.
fs::path default_hint_path(const std::optional<fs::path>& hints_path);
// Catalogue entries that are objects with a string id and no (or a null) `installed`.
std::vector<std::string> uninstalled_catalog_ids(const boost::json::value& plugins);
// Rows of a `connect --list` report whose `detected` member is not false.
std::vector<boost::json::object> detected_rows(const boost::json::value& detected);

std::expected<void, IoError> show_selection(Lang lang, const boost::json::object& step3, std::ostream& out);
std::expected<void, IoError> show_install_results(Lang lang, const boost::json::object& step4, std::ostream& out);
std::expected<void, IoError> show_vendor_posture(Lang lang, const boost::json::object& step5, std::ostream& out);
std::expected<void, IoError> show_registration(Lang lang, const boost::json::object& step8, std::ostream& out,
                                               std::ostream& err);

struct WalkEnv {
  fs::path config_dir;
  fs::path host_executable;
  bool interactive = false;
  Lang lang = Lang::En;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The walk; its exit status (0, 2 when a step failed, 1 on abort) or the
// I/O error that ended it.
std::expected<int, IoError> run_wizard(const SetupArgs& args, WalkEnv& env);

}  // namespace quillmere::host::setup::setup_cli
