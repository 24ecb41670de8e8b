// The plain-text walk of a bare `quillmere setup`: prompt lines on standard
// output, one answer line per prompt, every change made through the numbered
// steps.
#include <istream>
#include <ostream>

#include <boost/json/array.hpp>

#include "common/text.hpp"
#include "host/profile/profile.hpp"
#include "host/setup/setup_cli.hpp"
#include "host/plugins/store/store_cli.hpp"

namespace quillmere::host::setup::setup_cli {

namespace json = boost::json;

namespace {

// Leads the user through setup as plain lines of text: choose a mode, see and install plugins,
// enter credentials, set approval, write hints, register a client, read a summary. Walk::run fixes
// that order, because later stages use the mode and selection left by earlier ones. A step that
// fails is noted and the walk goes on; the failures are told at the end and the exit status
// becomes 2. A stream error is different: it ends the walk at once. The free functions after the
// class turn step objects into lines or lists and keep no state.
std::expected<void, IoError> checked(std::ostream& s) {
  if (!s) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return {};
}

// The stream is tested after each line, so output that has gone away stops the walk before it asks
// or changes more.
std::expected<void, IoError> put(std::ostream& s, std::string_view line) {
  s << line << '\n';
  return checked(s);
}

// A member's string, else "?".
std::string str_or_q(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A null or a number counts as absent too, so a row with a missing version still prints.
  return v && v->is_string() ? std::string(v->get_string()) : std::string("?");
}

// The pointer leads into the given object, as does that of arr_member, so the object must outlive
// its use.
const json::object* obj_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const json::array* arr_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

// The first `message` (else `stderr`) text found in a step's object, depth
// first; empty when there is none.
std::string first_message(const json::value& v) {
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (auto m = first_message(e); !m.empty()) return m;
    return {};
  }
  const auto* o = v.if_object();
  if (!o) return {};
  // The object's own texts come before those of its members, and empty ones are passed over.
  // {"results":[{"message":""},{"result":{"stderr":"x"}}]} gives "x": the first entry has nothing
  // to show, and the second is searched down to its result.
  for (const char* key : {"message", "stderr"})
    if (const auto* m = o->if_contains(key); m && m->is_string() && !m->get_string().empty())
      return std::string(m->get_string());
  for (const auto& member : *o)
    if (auto m = first_message(member.value()); !m.empty()) return m;
  return {};
}

// Leaves the enclosing function with the error if the expression failed, so it fits only functions
// that return std::expected with the same error type. The do-while makes it one statement, which
// lets it stand after an if without braces.
#define TRY(expr)                                        \
  do {                                                   \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// Holds the state of one walk: the mode, what was selected, skipped and registered, and which
// steps failed. It keeps references to the arguments and the environment, so both must outlive it,
// and its lists only grow, so an object is meant for a single run.
class Walk {
 public:
  Walk(const SetupArgs& args, WalkEnv& env)
      : args_(args), env_(env), prompts_(env.interactive && !args.no_input), working_(args) {}

  std::expected<int, IoError> run();

 private:
  std::string t(Text key) const { return text(env_.lang, key); }
  std::expected<void, IoError> say(std::string_view line) { return put(env_.out, line); }
  // A step that did not succeed makes the run end with status 2 and is named,
  // with what to do next, once the walk is over.
  void note_status(const StepOutcome& s, int step) {
    if (s.status == 0) return;
    // Always 2, whatever the step's own status was.
    status_ = 2;
    // Steps 6 and 8 can be noted twice, once for the probe and once for the change; the first
    // failure is the one reported.
    for (const auto& f : failed_)
      if (f.first == step) return;
    failed_.emplace_back(step, first_message(s.value));
  }
  std::expected<void, IoError> report_failures();
  // Writes the prompt line and reads one answer, trimmed; end of input is empty.
  std::expected<std::string, IoError> ask(std::string_view prompt) {
    // Flushed before reading, so the prompt is visible while the walk waits.
    env_.out << prompt << '\n' << std::flush;
    TRY(checked(env_.out));
    std::string line;
    // End of input reads as an empty line, so each question takes its default: no for
    // ask_default_no, yes for ask_default_yes.
    if (!std::getline(env_.in, line)) {
      if (env_.in.bad()) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
      line.clear();
    }
    return std::string(common::trim_unicode_ws(line));
  }
  std::expected<bool, IoError> ask_default_no(std::string_view prompt) {
    auto a = ask(prompt);
    if (!a) return std::unexpected(a.error());
    // Anything but a lone y or Y is a no, including "yes" and an empty line.
    return *a == "y" || *a == "Y";
  }
  std::expected<bool, IoError> ask_default_yes(std::string_view prompt) {
    auto a = ask(prompt);
    if (!a) return std::unexpected(a.error());
    const std::string lower = common::ascii_lower(*a);
    // Only n or no, in any case, refuses; an empty line accepts.
    return !(lower == "n" || lower == "no");
  }

  std::expected<std::optional<int>, IoError> choose_mode();
  std::expected<void, IoError> select_and_install(const StepOutcome& step3);
  std::expected<void, IoError> vendor_credentials();
  std::expected<void, IoError> approval();
  std::expected<void, IoError> hints();
  std::expected<void, IoError> registration();
  std::expected<void, IoError> summary();

  // The arguments as given, used to tell an answer given in advance from one made during the walk.
  const SetupArgs& args_;
  WalkEnv& env_;
  bool prompts_;
  // A copy of the arguments with the chosen mode filled in. Stages that need a further change copy
  // it again, so one stage's answer does not reach the next.
  SetupArgs working_;
  std::vector<std::string> selection_;
  std::vector<std::string> skipped_;
  // The client shown in the summary, set only after a registration that gave status 0.
  std::optional<std::string> registered_;
  // Step number and message, in the order the failures occurred.
  std::vector<std::pair<int, std::string>> failed_;
  int status_ = 0;
};

// The inner optional is empty when the walk should go on and holds the exit status when the user
// leaves.
std::expected<std::optional<int>, IoError> Walk::choose_mode() {
  bool offline = args_.offline;
  // An offline option settles the question. Without prompts and without that option the mode is
  // online.
  if (!offline && prompts_) {
    TRY(say(t(Text::ModeQuestion)));
    TRY(say("  1) " + std::string(t(Text::OnlineLabel))));
    TRY(say("  2) " + std::string(t(Text::OfflineLabel))));
    TRY(say(t(Text::NoNetworkYet)));
    auto answer = ask("(" + std::string(t(Text::AbortWord)) + " to leave the wizard now)");
    if (!answer) return std::unexpected(answer.error());
    const std::string lower = common::ascii_lower(*answer);
    // Leaves with status 1 before the registry is contacted or anything is installed.
    if (lower == "q" || lower == "quit" || lower == "abort") {
      TRY(say(t(Text::AbortWord)));
      return std::optional<int>(1);
    }
    // Only the exact answers "offline" and "2" choose offline; all others, an empty line included,
    // mean online.
    offline = *answer == "offline" || *answer == "2";
  }
  // Must be set before step 3, which decides from it whether to use the network.
  working_.offline = offline;
  (void)mode_step(offline);
  TRY(say("→ " + std::string(t(offline ? Text::OfflineLabel : Text::OnlineLabel))));
  if (offline) TRY(say(t(Text::OfflineSupported)));
  return std::optional<int>();
}

std::expected<void, IoError> Walk::select_and_install(const StepOutcome& step3) {
  // Ids given on the command line are taken as they are: no question is asked and plugins already
  // installed are not filtered out.
  if (!args_.select.empty()) {
    selection_ = args_.select;
  } else {
    // Offline, the candidates are the staged artifacts step 3 found; online,
    // the registry's plugins not installed yet.
    const auto* plugins = step3.value.if_contains(working_.offline ? "artifacts_found" : "plugins");
    const auto candidates = plugins ? uninstalled_catalog_ids(*plugins) : std::vector<std::string>{};
    for (const auto& id : candidates) {
      // Without prompts this stays true, so an unattended run installs every candidate.
      bool keep = true;
      if (prompts_) {
        auto yes = ask_default_yes(std::string(t(Text::CandidateLeadIn)) + " " + id + "? [Y/n]");
        if (!yes) return std::unexpected(yes.error());
        keep = *yes;
      }
      if (keep) selection_.push_back(id);
    }
  }
  TRY(say(t(Text::InstallHeading)));
  if (!selection_.empty()) TRY(say(t(Text::Installing)));
  SetupArgs install = working_;
  // With an empty selection the step still runs, installs nothing and returns status 0.
  install.select = selection_;
  const StepOutcome step4 = install_selected_step(install, env_.config_dir);
  note_status(step4, 4);
  return show_install_results(env_.lang, step4.value, env_.out);
}

std::expected<void, IoError> Walk::vendor_credentials() {
  // Without prompts, or with nothing selected, nothing is asked and nothing is listed as skipped.
  if (!prompts_ || selection_.empty()) return {};
  // The default profile is the one whose posture step 5 lists and the one
  // `connect` registers; credentials entered here are stored for it.
  auto profile = profile::resolve_profile(std::nullopt, env_.config_dir);
  for (const auto& id : selection_) {
    bool yes = false;
    // Without a usable profile there is nowhere to store credentials, so the question is left out
    // and each plugin goes to the skipped list.
    if (profile) {
      auto answer = ask_default_no(std::string(t(Text::ConfigureNow)) + " (" + id + ", " +
                                   std::string(t(Text::ProfileWord)) + " " + profile->id + ") [y/N]");
      if (!answer) return std::unexpected(answer.error());
      yes = *answer;
    }
    if (yes) {
      // The credential dialogue runs on the process's own streams, so each
      // question is seen before it is answered. Its outcome does not change
      // the walk's exit status.
      plugins::store::store_cli::ConfigSetArgs set;
      set.id = id;
      set.profile = {profile->id};
      env_.out.flush();
      auto r = plugins::store::store_cli::run_config_set(set, env_.config_dir, env_.interactive, env_.out, env_.err);
      // Only an error value ends the walk; a nonzero status from the dialogue is passed over.
      if (!r) return std::unexpected(r.error());
      env_.out.flush();
      env_.err.flush();
      continue;
    }
    TRY(say(t(Text::ConfigureSkipped)));
    skipped_.push_back(std::string(t(Text::VendorHeading)) + " (" + id + ")");
  }
  return {};
}

std::expected<void, IoError> Walk::approval() {
  SetupArgs probe_args = working_;
  // The first call must only look, even if the option to configure was given, so that the current
  // policy is shown before it changes.
  probe_args.configure_approval = false;
  const StepOutcome probe = configure_step(env_.config_dir, probe_args);
  note_status(probe, 6);
  TRY(say(t(Text::ApprovalHeading)));
  TRY(say(t(Text::ApprovalGated)));
  TRY(say(t(Text::ApprovalRead)));
  // Points into probe.value, so probe has to stay alive until the line is printed.
  const json::object* p = obj_member(probe.value, "probe");
  const json::object none;
  TRY(say(std::string(t(Text::ApprovalActive)) + " " + str_or_q(p ? *p : none, "mode") + " / " +
          str_or_q(p ? *p : none, "provider")));
  // `--configure-approval` is the answer given in advance, at a terminal or not.
  bool yes = args_.configure_approval;
  if (!yes && prompts_) {
    auto answer = ask_default_no(std::string(t(Text::ApprovalConfigureNow)) + " [y/N]");
    if (!answer) return std::unexpected(answer.error());
    yes = *answer;
  }
  if (yes) {
    SetupArgs configure = working_;
    configure.configure_approval = true;
    const StepOutcome done = configure_step(env_.config_dir, configure);
    note_status(done, 6);
    // The message is shown right away, next to the question it belongs to; the closing report
    // names the step again.
    if (done.status != 0) {
      if (const json::object* result = obj_member(done.value, "result")) {
        if (const auto* m = result->if_contains("message"); m && m->is_string())
          TRY(put(env_.err, std::string(m->get_string())));
      }
    }
    return {};
  }
  TRY(say(t(Text::ApprovalDeclined)));
  TRY(say(t(Text::ApprovalNoSideEffect)));
  skipped_.emplace_back(t(Text::ApprovalHeading));
  return {};
}

std::expected<void, IoError> Walk::hints() {
  TRY(say(t(Text::HintsHeading)));
  TRY(say(t(Text::HintsExplain)));
  // The path shown here is the one step 7 works out for itself, so the user agrees to the file
  // that is really written.
  const fs::path target = default_hint_path(args_.hints_path);
  TRY(say(std::string(t(Text::HintsTarget)) + " " + target.string()));
  SetupArgs step7 = working_;
  if (prompts_) {
    auto yes = ask_default_no(std::string(t(Text::HintsWriteNow)) + " [y/N]");
    if (!yes) return std::unexpected(yes.error());
    // A yes is passed on as consent for exactly this path.
    if (*yes) step7.write_hint = {target.string()};
  }
  const StepOutcome done = quick_start_step(step7);
  note_status(done, 7);
  const std::string action = str_or_q(done.value, "action");
  // The action "no_hints_available" matches no branch, so nothing more is printed.
  if (action == "declined") {
    TRY(say(t(Text::HintsDeclined)));
    skipped_.emplace_back(t(Text::HintsHeading));
  } else if (action == "written") {
    TRY(say(t(Text::HintsWritten)));
  } else if (action == "failed") {
    if (const auto* m = done.value.if_contains("message"); m && m->is_string())
      TRY(put(env_.err, std::string(m->get_string())));
  }
  return {};
}

std::expected<void, IoError> Walk::registration() {
  TRY(say(t(Text::ConnectHeading)));
  // With a client in the arguments this call registers it; without one it only looks for clients.
  const StepOutcome probe = connect_step(env_.config_dir, env_.host_executable, working_);
  note_status(probe, 8);
  if (str_or_q(probe.value, "action") == "registered") {
    TRY(show_registration(env_.lang, probe.value, env_.out, env_.err));
    if (probe.status == 0) registered_ = args_.client;
    return {};
  }
  const json::value* detected = probe.value.if_contains("detected");
  const auto rows = detected ? detected_rows(*detected) : std::vector<json::object>{};
  // A given client that failed to register leaves no detected list, so the function ends here and
  // report_failures tells about it.
  if (rows.empty()) return {};
  TRY(say(t(Text::DetectedClients)));
  for (const auto& row : rows) {
    std::string label = str_or_q(row, "label");
    if (label == "?") label = str_or_q(row, "id");
    TRY(say("  - " + label + " (" + str_or_q(row, "id") + ")"));
  }
  // Without prompts nobody can agree, so the clients found are only listed.
  if (args_.client || !prompts_) return {};
  for (const auto& row : rows) {
    const auto* id = row.if_contains("id");
    if (!id || !id->is_string()) continue;
    const std::string client(id->get_string());
    auto yes = ask_default_no(std::string(t(Text::RegisterNow)) + " " + client + " [y/N]");
    if (!yes) return std::unexpected(yes.error());
    if (!*yes) continue;
    SetupArgs one = working_;
    one.client = client;
    const StepOutcome done = connect_step(env_.config_dir, env_.host_executable, one);
    note_status(done, 8);
    TRY(show_registration(env_.lang, done.value, env_.out, env_.err));
    if (done.status == 0) registered_ = client;
    // At most one client is tried in a walk: the first yes ends the questions, whether or not it
    // worked.
    break;
  }
  return {};
}

std::expected<void, IoError> Walk::summary() {
  const StepOutcome step9 = summary_step(env_.config_dir);
  note_status(step9, 9);
  TRY(say(t(Text::SummaryHeading)));
  TRY(say(t(Text::SummaryInstalled)));
  const json::array* installed = arr_member(step9.value, "installed");
  if (!installed || installed->empty()) {
    TRY(say("  -"));
  } else {
    const json::object none;
    for (const auto& e : *installed) {
      // Both sides are existing const objects, so the reference binds without a copy, and an entry
      // of another type prints as "?".
      const json::object& o = e.is_object() ? e.get_object() : none;
      TRY(say("  - " + str_or_q(o, "id") + " " + str_or_q(o, "version")));
    }
  }
  TRY(say(t(Text::SummaryRegistered)));
  TRY(say(registered_ ? "  - " + *registered_ : std::string("  -")));
  TRY(say(t(Text::SummarySkipped)));
  if (skipped_.empty()) TRY(say("  -"));
  for (const auto& s : skipped_) TRY(say("  - " + s));
  TRY(say(t(Text::DoctorPointer)));
  env_.out.flush();
  return checked(env_.out);
}

std::expected<int, IoError> Walk::run() {
  TRY(say(t(Text::Title)));
  TRY(say(""));
  auto aborted = choose_mode();
  if (!aborted) return std::unexpected(aborted.error());
  // The outer value was tested above for a stream error; this tests whether the user left, in
  // which case no later stage and no summary runs.
  if (*aborted) {
    env_.out.flush();
    TRY(checked(env_.out));
    return **aborted;
  }
  const StepOutcome step3 = catalog_step(env_.config_dir, working_);
  note_status(step3, 3);
  TRY(show_selection(env_.lang, step3.value, env_.out));
  // Fills the selection that vendor_credentials goes through, so it has to come before it.
  TRY(select_and_install(step3));
  const StepOutcome step5 = posture_step(env_.config_dir);
  note_status(step5, 5);
  TRY(show_vendor_posture(env_.lang, step5.value, env_.out));
  TRY(vendor_credentials());
  TRY(approval());
  TRY(hints());
  TRY(registration());
  TRY(summary());
  // Comes last, so the failures and the advice on them are the final lines the user sees.
  TRY(report_failures());
  return status_;
}

std::expected<void, IoError> Walk::report_failures() {
  // Gives each step the heading it had during the walk, so the report can be matched with what was
  // printed above.
  const auto heading = [](int step) {
    switch (step) {
      case 3: return Text::SelectionHeading;
      case 4: return Text::InstallHeading;
      case 5: return Text::VendorHeading;
      case 6: return Text::ApprovalHeading;
      case 7: return Text::HintsHeading;
      case 8: return Text::ConnectHeading;
      default: return Text::SummaryHeading;
    }
  };
  for (const auto& [step, message] : failed_) {
    std::string line = std::string(t(Text::StepFailed)) + " " + std::to_string(step) + " (" +
                       std::string(t(heading(step))) + ")";
    if (!message.empty()) line += ": " + message;
    TRY(put(env_.err, line));
    if (const auto next = step_next_action(step, env_.lang); !next.empty())
      TRY(put(env_.err, "  " + std::string(next)));
  }
  env_.err.flush();
  return checked(env_.err);
}

}  // namespace

std::vector<std::string> uninstalled_catalog_ids(const json::value& plugins) {
  std::vector<std::string> ids;
  if (!plugins.is_array()) return ids;
  for (const auto& e : plugins.get_array()) {
    if (!e.is_object()) continue;
    const auto& o = e.get_object();
    const auto* installed = o.if_contains("installed");
    // Absent and null both mean not installed.
    // [{"id":"a","installed":null},{"id":"b","installed":"1"}] gives only "a". Staged artifacts
    // have no such member, so all of them with an id are kept.
    if (installed && !installed->is_null()) continue;
    const auto* id = o.if_contains("id");
    if (id && id->is_string()) ids.emplace_back(id->get_string());
  }
  return ids;
}

std::vector<json::object> detected_rows(const json::value& detected) {
  std::vector<json::object> rows;
  if (!detected.is_array()) return rows;
  for (const auto& e : detected.get_array()) {
    if (e.is_object()) {
      const auto* flag = e.get_object().if_contains("detected");
      // Only an explicit false drops a row; a missing flag counts as detected.
      if (flag && flag->is_bool() && !flag->get_bool()) continue;
      rows.push_back(e.get_object());
    } else {
      // An entry that is not an object becomes an empty row, which is listed as "?" but never
      // offered for registration, as it has no id.
      rows.emplace_back();
    }
  }
  return rows;
}

std::expected<void, IoError> show_selection(Lang lang, const json::object& step3, std::ostream& out) {
  TRY(put(out, text(lang, Text::SelectionHeading)));
  const json::object none;
  // After a failed registry call there is no mode, so the online branch is taken and just the
  // heading and the closing line appear.
  if (str_or_q(step3, "mode") == "offline") {
    const json::array* found = arr_member(step3, "artifacts_found");
    if (found && !found->empty()) {
      for (const auto& e : *found) TRY(put(out, "  - " + str_or_q(e.is_object() ? e.get_object() : none, "id")));
      return {};
    }
    TRY(put(out, text(lang, Text::NoStagedArtifacts)));
    return put(out, text(lang, Text::StagedArtifactsHint));
  }
  if (const json::array* plugins = arr_member(step3, "plugins")) {
    for (const auto& e : *plugins) {
      const json::object& o = e.is_object() ? e.get_object() : none;
      const auto* installed = o.if_contains("installed");
      if (!installed || installed->is_null())
        TRY(put(out, "  - " + str_or_q(o, "id")));
      else
        TRY(put(out, "  - " + str_or_q(o, "id") + " (" + std::string(text(lang, Text::AlreadyInstalled)) + ")"));
    }
  }
  return put(out, text(lang, Text::RecalledNeverOffered));
}

std::expected<void, IoError> show_install_results(Lang lang, const json::object& step4, std::ostream& out) {
  const json::array* results = arr_member(step4, "results");
  if (!results) return {};
  bool failed = false;
  const json::object none;
  for (const auto& e : *results) {
    const json::object& o = e.is_object() ? e.get_object() : none;
    const auto* ok = o.if_contains("ok");
    // A missing or non-boolean ok counts as failed.
    const bool good = ok && ok->is_bool() && ok->get_bool();
    failed = failed || !good;
    TRY(put(out, "  " + str_or_q(o, "id") + ": " + std::string(text(lang, good ? Text::InstalledWord : Text::FailedWord))));
    std::optional<std::string> message;
    // The command's own message is preferred; the entry's message serves ids that never reached a
    // command, such as one without a staged directory.
    if (const json::object* result = obj_member(o, "result")) {
      if (const auto* m = result->if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
    }
    if (!message) {
      if (const auto* m = o.if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
    }
    if (message) TRY(put(out, "    " + *message));
  }
  // Printed once after all rows, however many failed.
  if (failed) TRY(put(out, text(lang, Text::RetryHint)));
  return {};
}

std::expected<void, IoError> show_vendor_posture(Lang lang, const json::object& step5, std::ostream& out) {
  TRY(put(out, text(lang, Text::VendorHeading)));
  // The note serves only as a sign that no profile is selected. Its posture is null in that case,
  // so the function returns before the list.
  if (step5.contains("note")) TRY(put(out, text(lang, Text::NoProfileYet)));
  const json::object* posture = obj_member(step5, "posture");
  const json::array* plugins = posture ? arr_member(*posture, "plugins") : nullptr;
  if (!plugins) return {};
  const json::object none;
  for (const auto& e : *plugins) {
    const json::object& o = e.is_object() ? e.get_object() : none;
    TRY(put(out, "  - " + str_or_q(o, "id") + ": " + str_or_q(o, "posture")));
  }
  return {};
}

std::expected<void, IoError> show_registration(Lang lang, const json::object& step8, std::ostream& out,
                                               std::ostream& err) {
  const json::object* result = obj_member(step8, "result");
  // Success is read from the command's own status text and not from the step's number; a result
  // with neither "ok" nor a message prints nothing.
  if (result && str_or_q(*result, "status") == "ok") return put(out, text(lang, Text::Registered));
  if (result) {
    if (const auto* m = result->if_contains("message"); m && m->is_string())
      return put(err, std::string(m->get_string()));
  }
  return {};
}

std::expected<int, IoError> run_wizard(const SetupArgs& args, WalkEnv& env) {
  // The walk lives only for this call, so its references to args and env stay valid throughout.
  Walk walk(args, env);
  return walk.run();
}

}  // namespace quillmere::host::setup::setup_cli
