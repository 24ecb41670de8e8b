/*
 * Lets the operator work the approval spool from a terminal: it prints the requests that are
 * waiting, or gives one of them an approve or deny verdict. run_approvals_family derives the spool
 * directory from the config directory, and run_approvals_decide picks list or decide by the
 * command's kind. Both write to Sinks and end in finish, which takes the exit status. While a
 * verdict is being given, a StopSignals object turns stop signals into a flag, and
 * decide_spool_request gets a callback that reads the flag.
 */
#include "host/approval/cli/approval_decide.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <ostream>

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/approval/prompt_text.hpp"
#include "host/approval/spool.hpp"
#include "host/command_hint.hpp"
#include "host/main.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A spool that cannot be read gives status 1 with the error on the error stream. An empty spool is
// a normal result with status 0, and in JSON it is an empty `pending` array.
RunResult list(const ApprovalsArgs& args, const fs::path& dir, Sinks& sinks) {
  auto pending = approval::list_spool_pending(dir);
  if (!pending) {
    if (args.json)
      sinks.err << json_line(json::object{{"error", "spool_unreadable"}, {"message", pending.error().text()}});
    else
      sinks.err << "Could not read the approval spool: " << pending.error().text() << "\n";
    return finish(sinks, 1);
  }
  if (args.json) {
    json::array rows;
    for (const auto& p : *pending) {
      const auto& payload = p.payload;
      // risk_label stays in the row as null when the payload has none, so a reader finds the same
      // keys in each row. The preview is the same rendered text that the plain listing prints.
      rows.push_back(json::object{
          {"action", payload.action},
          {"expires_at", payload.expires_at},
          {"nonce", p.nonce},
          {"params_hash", payload.params_hash},
          {"plugin", payload.plugin},
          {"preview", approval::render_prompt_text(payload)},
          {"risk_class", payload.risk_class},
          {"risk_label", payload.risk_label ? json::value(json::string(*payload.risk_label)) : json::value(nullptr)},
          {"summary", payload.summary}});
    }
    sinks.out << json_line(json::object{{"pending", std::move(rows)}});
    return finish(sinks, 0);
  }
  if (pending->empty()) {
    sinks.out << "No pending approvals.\n";
    return finish(sinks, 0);
  }
  sinks.out << pending->size() << " pending approval" << (pending->size() == 1 ? "" : "s") << ":\n";
  for (const auto& p : *pending) {
    sinks.out << "\n[" << p.nonce << "]\n";
    std::string prompt = approval::render_prompt_text(p.payload);
    // The newline is added only when missing, so that the `Decide with` line starts on its own
    // line. The empty test must come first, because back() on an empty string is undefined.
    if (!prompt.empty() && prompt.back() != '\n') prompt += '\n';
    sinks.out << prompt;
    // The hint needs the config directory, which is the parent of the spool: for `/c/approvals` it
    // is `/c`. This holds because run_approvals_family builds the path that way, and another
    // layout would give hints for the wrong directory.
    sinks.out << "Decide with: `" << quillmere::host::command_in(dir.parent_path(), "approve " + p.nonce) << "`   |   `"
              << quillmere::host::command_in(dir.parent_path(), "deny " + p.nonce) << "`\n";
  }
  return finish(sinks, 0);
}

// The signal that told a decider to stop (0 while none did).
std::atomic<int> g_stop_signal{0};

// Does one atomic store and nothing else, since a handler can interrupt the program anywhere, even
// inside an allocation or a stream write. A second signal overwrites the first, so the last one
// sets the exit status.
extern "C" void note_stop_signal(int sig) { g_stop_signal.store(sig); }

// While a decider decides, Ctrl-C, SIGTERM and SIGHUP tell it to stop rather
// than end it where it stands: a verdict its call has not taken is taken
// back, so nothing runs on a decision its operator abandoned. Signals a
// caller already handles keep their handlers.
class StopSignals {
 public:
  // Must be built before the verdict is given. The flag is cleared before a handler goes in, so a
  // signal caught during an earlier decision in the same process does not stop this one.
  StopSignals() {
    g_stop_signal.store(0);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      // A call with a null new action only reads the current one. SA_SIGINFO is tested before
      // sa_handler because such a handler sits in sa_sigaction, which may share its storage. An
      // ignored signal, as under nohup, is not SIG_DFL either, so it stays ignored.
      struct sigaction now {};
      if (::sigaction(kSignals[i], nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
          now.sa_handler != SIG_DFL)
        continue;
      struct sigaction sa {};
      // sa_flags stays zero. Without SA_RESTART, a blocking system call can be broken off with
      // EINTR when the signal comes, so a wait need not run to its end before the flag is looked
      // at.
      sa.sa_handler = note_stop_signal;
      sigemptyset(&sa.sa_mask);
      replaced_[i] = ::sigaction(kSignals[i], &sa, &previous_[i]) == 0;
    }
  }
  // A copy would put the old handlers back twice, the first time while the decision may still be
  // running.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    // Only the entries that the constructor filled are put back. For a skipped signal previous_
    // holds no saved action, and writing it would wipe out the caller's handler.
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      if (replaced_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  static int signal() { return g_stop_signal.load(); }

 private:
  // previous_ and replaced_ run parallel to this list: index i means the same signal in all three.
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(kSignals)] {};
  bool replaced_[std::size(kSignals)] = {};
};

// Why `reason` cannot travel on a verdict the waiting call would accept:
// the call refuses a frame that is not UTF-8 or is over the frame cap, and
// nothing would run whatever this command said. Nothing when it can.
std::optional<std::string> unrecordable_reason(const std::optional<std::string>& reason, const std::string& id,
                                               approval::Decision decision) {
  // Having no reason is always acceptable, so the size of the frame is not measured then.
  if (!reason) return std::nullopt;
  if (!common::is_valid_utf8(*reason)) return std::string("it is not valid UTF-8 text");
  // The check runs before the request is claimed, so 64 characters fill the second field while the
  // size is measured. The whole JSON text counts, escapes included: a quote in the reason takes
  // two bytes. A frame of exactly the cap passes.
  const approval::VerdictFrame widest{id, std::string(64, '0'), decision, reason};
  if (const std::size_t size = approval::verdict_frame_json(widest).size(); size > approval::kVerdictFrameCap)
    return "it makes the verdict " + std::to_string(size) + " bytes, over the " +
           std::to_string(approval::kVerdictFrameCap) + "-byte cap of a verdict";
  return std::nullopt;
}

// Refuses a reason that cannot be recorded, hands the request to decide_spool_request, then
// reports the outcome. The status is 0 when the verdict was taken, 2 for a bad id or reason, 128
// plus the signal for an interrupted decision and 1 for the other failures.
RunResult decide(const DecideArgs& args, bool deny, const fs::path& dir, Sinks& sinks) {
  const std::string_view done = deny ? "denied" : "approved";
  // Refused before the request is claimed (after the id's own check): it
  // stays pending, to be decided with a reason that can be recorded.
  if (auto why = approval::nonce_problem(args.id) ? std::nullopt : unrecordable_reason(args.reason, args.id, deny ? approval::Decision::denied : approval::Decision::approved)) {
    const std::string message = "That reason cannot be recorded on a verdict (" + *why +
                                "). Nothing was " + std::string(done) + "; the request is still pending.";
    if (args.json)
      sinks.out << json_line(json::object{
          {"error", "invalid_reason"}, {"message", message}, {"nonce", args.id}, {"status", "error"}});
    else
      sinks.err << message << "\n";
    return finish(sinks, 2);
  }
  StopSignals stop_signals;
  // The verdict counts once the waiting call takes it; a call that does not
  // take it at once (its process stopped, or busy) is waited for, and said so.
  auto decided = approval::decide_spool_request(
      dir, args.id, deny ? approval::Decision::denied : approval::Decision::approved, args.reason,
      [&] {
        // Goes to the error stream so that stdout holds just the result, and is flushed so that
        // the operator sees it before the wait goes on.
        sinks.err << "Waiting for the call that asked for " << args.id
                  << " to take the verdict; if it stopped waiting, the verdict is taken back when the request "
                     "expires.\n"
                  << std::flush;
      },
      [] { return StopSignals::signal() != 0; });
  // A signal can also land after the callback was last read, so the flag is looked at again here.
  // This is only a notice: the status stays 0 because the decision stands.
  if (decided && (decided->stopped_after_take || StopSignals::signal() != 0))
    sinks.err << "Interrupted, but the call that asked for " << args.id
              << " had already taken the verdict: it stands.\n"
              << std::flush;
  if (decided) {
    const auto& interrupted = decided->interrupted_decider;
    if (args.json) {
      json::object o{{"decision", done},
                     {"nonce", args.id},
                     {"reason", args.reason ? json::value(json::string(*args.reason)) : json::value(nullptr)},
                     {"status", "ok"}};
      // The key is present only when an earlier decider was interrupted, so a reader must not
      // expect it in each row.
      if (interrupted) o["interrupted_decider_pid"] = *interrupted;
      sinks.out << json_line(o);
    } else {
      if (interrupted)
        sinks.out << "An earlier decision on " << args.id << " (process " << *interrupted
                  << ") ended before it gave a verdict; the request went back to pending and is decided now.\n";
      sinks.out << (deny ? "Denied " : "Approved ") << args.id << ".\n";
    }
    return finish(sinks, 0);
  }
  const auto& e = decided.error();
  std::string_view cls;
  std::string message;
  // Holds for the cases below that set no status of their own. The switch has no default, so a new
  // Kind needs a case here, or the operator gets an empty message with status 1.
  int status = 1;
  switch (e.kind) {
    case approval::SpoolError::Kind::InvalidNonce:
      cls = "invalid_id";
      message = "That is not a valid approval id (" + e.detail +
                "). Ids are lowercase hex, 16–64 chars, exactly as shown by `" +
                quillmere::host::command_in(dir.parent_path(), "approvals") + "`. Nothing was " + std::string(done) +
                ".";
      status = 2;
      break;
    // A request another decider holds is no longer pending for this one:
    // of two deciders racing on one request, one decides and the other is
    // told it is not pending (it may have been decided).
    case approval::SpoolError::Kind::NoPending:
    case approval::SpoolError::Kind::BeingDecided:
      cls = "not_pending";
      message =
          "No pending approval with that id in " + dir.string() +
          ". It may have expired, been withdrawn when the request timed out, or already been decided — decisions are "
          "single-use. A request made by a server with another configuration directory waits in that directory: run "
          "this with that server's QUILLMERE_CONFIG_DIR. Run `" +
          quillmere::host::command_in(dir.parent_path(), "approvals") + "` to see what is still pending here.";
      break;
    case approval::SpoolError::Kind::PendingCorrupt:
      cls = "corrupt_request";
      message = "That pending request is corrupt and cannot be " + std::string(done) +
                "; it has been consumed and refused (fail-closed). Ask the caller to re-issue the action. Detail: " +
                e.detail;
      break;
    case approval::SpoolError::Kind::Io:
      cls = "spool_io_error";
      message = "Could not access the approval spool: " + e.detail + ". Nothing was " + std::string(done) + ".";
      break;
    case approval::SpoolError::Kind::Cancelled:
      cls = "request_cancelled";
      message = "That request was withdrawn: its client cancelled the call, or its server cut the call off when it "
                "shut down, so nothing would run. Nothing was " +
                std::string(done) + ".";
      break;
    case approval::SpoolError::Kind::Abandoned:
      cls = "request_abandoned";
      message = "That request was abandoned: the process that asked for it has ended, so nothing would run. "
                "Nothing was " +
                std::string(done) + ".";
      break;
    // Shares its class with the Io case, so a script cannot tell the two apart by `error`; only
    // the message differs.
    case approval::SpoolError::Kind::NotTaken:
      cls = "spool_io_error";
      message = "The call that asked for that request could not take the verdict, so nothing ran (" + e.detail +
                "). Nothing was " + std::string(done) + ": check the approval spool in " + dir.string() +
                " and ask the caller to re-issue the action.";
      break;
    case approval::SpoolError::Kind::Interrupted:
      cls = "decision_interrupted";
      message = "Interrupted before the call that asked for " + args.id +
                " took the verdict: the verdict was taken back and nothing was " + std::string(done) +
                ". The request is pending again; decide it with `" +
                quillmere::host::command_in(dir.parent_path(), (deny ? "deny " : "approve ") + args.id) + "`.";
      // Follows the shell convention for an end by signal: SIGINT (2) gives 130 and SIGTERM (15)
      // gives 143. SIGINT is used if the flag is empty, since 128 + 0 would name no signal.
      status = 128 + (StopSignals::signal() != 0 ? StopSignals::signal() : SIGINT);
      break;
    case approval::SpoolError::Kind::StoppedWaiting:
      cls = "request_abandoned";
      message = "That request was abandoned while it was being decided: the call that asked for it stopped waiting "
                "(its process ended, or its request expired or was withdrawn) before this decision reached it, so "
                "nothing will run. Nothing was " +
                std::string(done) + ".";
      break;
  }
  // With --json a failure goes to stdout, as the success row does, so a script reads one stream
  // and tells them apart by `status`.
  if (args.json)
    sinks.out << json_line(
        json::object{{"error", cls}, {"message", message}, {"nonce", args.id}, {"status", "error"}});
  else
    sinks.err << message << "\n";
  return finish(sinks, status);
}

}  // namespace

RunResult run_approvals_decide(const DecideCommand& command, const fs::path& approvals_dir, std::ostream& out,
                               std::ostream& err) {
  Sinks sinks{out, err};
  switch (command.kind) {
    case DecideCommand::Kind::approvals: return list(command.list, approvals_dir, sinks);
    case DecideCommand::Kind::approve: return decide(command.decide, false, approvals_dir, sinks);
    case DecideCommand::Kind::deny: return decide(command.decide, true, approvals_dir, sinks);
  }
  // Reached only when kind holds none of the three values, since each case above returns.
  sinks.err << "internal error: config-dir subcommands must be routed via their runner\n";
  return finish(sinks, 2);
}

host::cli::Outcome run_approvals_family(const DecideCommand& args, host::cli::RunEnv& env) {
  return run_approvals_decide(args, env.config_dir() / "approvals", env.out, env.err);
}

}  // namespace quillmere::host::cli
