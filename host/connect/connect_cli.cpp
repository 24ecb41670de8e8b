/*
 * Carries out the connect and disconnect commands: each plans a change to an MCP client's config
 * file, shows it, asks for confirmation unless `--yes` is given, then takes the client's file lock
 * and writes. `run_connect` and `run_disconnect` turn parsed arguments into calls of `connect`,
 * `disconnect`, `list` or `print_snippet`. Results come back as an exit status, and an IoError
 * means a read or write on the command's own streams failed. The plan, lock and write steps depend
 * on their order, which differs between confirmed and `--yes` runs because a confirmed plan must
 * not be silently recomputed.
 */
#include "host/connect/connect_cli.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <iostream>

#include "common/json_pretty.hpp"
#include "host/command_hint.hpp"
#include "host/main.hpp"

namespace quillmere::host::connect::connect_cli {

namespace json = boost::json;
using connect::client_json::Value;

namespace {

// Flushes before testing the stream, so a closed pipe or full disk is noticed here and not after
// the command has already reported its status.
std::expected<void, IoError> emit(std::ostream& to, std::string_view text) {
  to << text;
  to.flush();
  // A stream failure need not set errno, so zero falls back to EIO and the error never carries a
  // success code.
  if (!to) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return {};
}

// The status counts only once its text is out: a failed write replaces it with the IoError.
std::expected<int, IoError> emit_status(std::ostream& to, std::string_view text, int status) {
  if (auto r = emit(to, text); !r) return std::unexpected(r.error());
  return status;
}

// One compact object and a newline, so each JSON result takes exactly one line of output.
std::string line_of(const connect::client_json::Object& o) { return connect::client_json::compact(Value(o)) + "\n"; }

constexpr std::string_view kConfirmationRequired =
    "Refusing to write without confirmation in a non-interactive shell (no TTY). Re-run interactively, or pass --yes "
    "if you are scripting this deliberately.";

// The JSON form goes to `out`, where a script reads its results, while the plain form goes to
// `err`. Both end with status 2, which keeps a refusal distinct from a user's No, status 3.
std::expected<int, IoError> confirmation_required(bool as_json, std::ostream& out, std::ostream& err) {
  if (as_json)
    return emit_status(out,
                       line_of({{"error", "confirmation_required"},
                                {"message", std::string(kConfirmationRequired)},
                                {"status", "error"}}),
                       2);
  return emit_status(err, std::string(kConfirmationRequired) + "\n", 2);
}

// Unlike the missing-terminal refusal, both forms go to `out`: declining is an ordinary result of
// the command. Status 3 still lets a script tell it from success.
std::expected<int, IoError> cancelled(std::string_view client, bool as_json, std::ostream& out) {
  if (as_json) return emit_status(out, line_of({{"client", std::string(client)}, {"status", "cancelled"}}), 3);
  return emit_status(out, "quillmere: cancelled — nothing changed.\n", 3);
}

// The confirmation step shared by both commands: nothing to print and go on,
// or the exit status that ends the command.
std::expected<std::optional<int>, IoError> ask(std::string_view question, std::string_view client, bool yes,
                                               bool as_json, bool interactive, std::istream& in, std::ostream& out,
                                               std::ostream& err) {
  // `--yes` is tested before the terminal, so a scripted run never reaches the NoTerminal refusal.
  if (yes) return std::nullopt;
  // The prompt is written to `err`, which leaves `out` with nothing but the result, even with
  // `--json`.
  auto answer = confirm(question, interactive, in, err);
  if (!answer) return std::unexpected(answer.error());
  // Three layers come back: an IoError for a broken stream, an empty optional for "carry on", and
  // a number for "stop with this status". Callers therefore unwrap twice, as in `**asked`.
  switch (*answer) {
    case Confirmation::Yes: return std::nullopt;
    case Confirmation::No: {
      auto r = cancelled(client, as_json, out);
      if (!r) return std::unexpected(r.error());
      return *r;
    }
    case Confirmation::NoTerminal: {
      auto r = confirmation_required(as_json, out, err);
      if (!r) return std::unexpected(r.error());
      return *r;
    }
  }
  return std::nullopt;
}

// A write refused for a change made meanwhile, in a run that asked for
// confirmation: the change may have come while it asked.
ConnectError after_asking(ConnectError e) {
  // The second value is the wording of when the change happened. The size test guards the index,
  // so an error built with another number of values passes through unchanged.
  if (e.kind == ConnectError::Kind::ConcurrentModification && e.values.size() == 2)
    e.values[1] = std::string(kWhileAskingOrWriting);
  return e;
}

// Puts the separator before every name but the first: {"a", "b"} gives "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// An absent value becomes JSON null, so the key stays in the object and readers need not test for
// it.
json::value opt_text(const std::optional<std::string>& v) { return v ? json::value(json::string(*v)) : json::value(); }

}  // namespace

std::expected<Confirmation, IoError> confirm(std::string_view question, bool interactive, std::istream& in,
                                             std::ostream& err) {
  // Returns before anything is printed or read, so a run without a terminal cannot block on input.
  if (!interactive) return Confirmation::NoTerminal;
  if (auto r = emit(err, std::string(question) + " [y/N] "); !r) return std::unexpected(r.error());
  std::string line;
  // End of input with nothing typed counts as No, so closing the input never approves a write.
  // Only a stream marked bad is an error. A last line without a newline is still read and judged
  // as usual.
  if (!std::getline(in, line)) {
    if (in.bad()) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
    return Confirmation::No;
  }
  // Trims both ends, which also drops the carriage return of a CRLF line. For " Yes\r", `first` is
  // 1 and `last` is 3, so three characters from index 1 give "Yes".
  const auto first = line.find_first_not_of(" \t\r\n\v\f");
  const auto last = line.find_last_not_of(" \t\r\n\v\f");
  // A blank line has no first character to find. It must become an empty word here, because
  // `substr` would throw on npos.
  std::string word = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  // Lowers ASCII letters only, so the result does not depend on the locale; "YES" and "Yes" both
  // become "yes".
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Anything but the two accepted words is a No, including an empty line, as the capital N in the
  // prompt promises.
  return word == "y" || word == "yes" ? Confirmation::Yes : Confirmation::No;
}

// A run with --yes plans from the file only once it holds the client
// folder's lock (after a first, unlocked planning that refuses what would be
// refused anyway without creating the folder): runs of this host, from any
// configuration directory, exclude each other and one that waited builds on
// the other's change. A run that asked for confirmation carries out the plan
// that was confirmed: anything that changed the file while it asked (the
// client, or another run) makes it refuse with concurrent_modification. A
// client's own write after the read under the lock is met by the write's
// exchange-and-compare either way.
std::expected<int, IoError> connect(const std::optional<std::string>& client, bool yes, bool as_json,
                                    const fs::path& config_dir, const fs::path& host_executable,
                                    const ClientEnv& env, bool interactive, std::istream& in, std::ostream& out,
                                    std::ostream& err, const std::optional<std::string>& profile,
                                    const std::optional<std::string>& name, bool force) {
  const std::string id = client.value_or("claude-desktop");
  // Kept as a callable because a `--yes` run plans twice with the same inputs, once before the
  // lock and once under it.
  const auto make_plan = [&] { return plan_register(id, host_executable, env, config_dir, profile, name, force); };
  // Being registered already is a success with status 0, which makes repeated runs harmless. It is
  // needed twice, after each planning.
  const auto already = [&](const RegisterPlan& p) {
    const std::string path = p.config_path.string();
    if (as_json)
      return emit_status(
          out, line_of({{"action", "already_registered"}, {"client", id}, {"config_path", path}, {"status", "ok"}}), 0);
    return emit_status(out, "quillmere: already registered in " + p.display_name + " (" + path + ") — no changes.\n",
                       0);
  };
  // Silent in JSON mode, where the output must stay a single object.
  const auto about = [&](const RegisterPlan& p) -> std::expected<void, IoError> {
    if (as_json) return {};
    // The command is shown only if the entry holds a string there; otherwise the line is left
    // blank and no null pointer is followed.
    const std::string command = p.entry.find("command") && p.entry.find("command")->is_string()
                                    ? *p.entry.find("command")->string()
                                    : std::string();
    std::string text = "quillmere: about to register '" + p.server_name + "' in " + p.display_name +
                       "\n  config file: " + p.config_path.string() + "\n  command:     " + command + "\n";
    if (p.replaces_config_dir)
      text += "  replaces:    the entry of that name serving configuration directory " + *p.replaces_config_dir +
              " (the client will use this one's instead)\n";
    return emit(out, text);
  };

  auto first = make_plan();
  if (!first) return report_error(first.error(), as_json, out, err);
  // Comes before the test of the executable's path, so an entry that is already in place reports
  // success even when that path would be refused for a new one.
  if (first->already_registered) return already(*first);
  // An executable whose path will not last would leave the client with a dead command, so it is
  // refused before the question is asked and before any lock is taken.
  if (auto reason = ephemeral_reason(host_executable))
    return report_error(ConnectError::make(ConnectError::Kind::EphemeralPath, {host_executable.string(), *reason}),
                        as_json, out, err);
  // No lock is held while the question waits, so a user who leaves the prompt open does not block
  // other runs.
  if (!yes) {
    if (auto r = about(*first); !r) return std::unexpected(r.error());
    auto asked = ask("Write this MCP server entry?", id, yes, as_json, interactive, in, out, err);
    if (!asked) return std::unexpected(asked.error());
    if (*asked) return **asked;
  }

  // Taken after the answer and before the final plan. The lock object lives to the end of the
  // function, so it covers the write as well.
  auto lock = lock_client_file(first->config_path);
  if (!lock) return report_error(lock.error(), as_json, out, err);
  // With `--yes` the file is read again under the lock, so a server added by a run that held it
  // before is part of the new plan. Otherwise the plan the user saw is moved over unchanged, and
  // `first` must not be used from here on.
  auto plan = yes ? make_plan() : std::move(first);
  if (!plan) return report_error(plan.error(), as_json, out, err);
  // The second planning can find what the first did not: another run may have written the same
  // entry while this one waited for the lock.
  if (plan->already_registered) return already(*plan);
  // Announced only now for `--yes`, so the text describes the plan that is really carried out. A
  // confirmed run has already shown it.
  if (yes)
    if (auto r = about(*plan); !r) return std::unexpected(r.error());
  const std::string path = plan->config_path.string();

  auto written = write_register(*plan, config_dir, *lock);
  // Only a run that asked gets the wording about the time of the question; with `--yes` there was
  // no such time.
  if (!written) return report_error(yes ? written.error() : after_asking(written.error()), as_json, out, err);
  if (as_json) {
    connect::client_json::Array others;
    for (const auto& n : written->other_servers) others.emplace_back(n);
    // Keys without a value are given as null rather than left out, so `backup_path` and
    // `replaced_config_dir` are present in each successful registration.
    return emit_status(out,
                       line_of({{"action", "registered"},
                                {"backup_path", written->backup_path ? Value(written->backup_path->string()) : Value()},
                                {"client", id},
                                {"config_path", path},
                                {"other_servers", Value(std::move(others))},
                                {"replaced_config_dir", plan->replaces_config_dir
                                                            ? Value(*plan->replaces_config_dir)
                                                            : Value()},
                                {"status", "ok"}}),
                       0);
  }
  std::string text;
  // There may be no backup, for instance when no config existed yet, and then no line about one is
  // printed.
  if (written->backup_path) text += "quillmere: backed up existing config -> " + written->backup_path->string() + "\n";
  text += "quillmere: registered '" + plan->server_name + "' in " + plan->display_name + " (" + path + ")\n";
  if (plan->replaces_config_dir)
    text += "quillmere: replaced the entry of that name that served configuration directory " +
            *plan->replaces_config_dir + "; " + plan->display_name + " now uses " + served_config_dir(env) + "\n";
  text += "quillmere: other MCP servers preserved untouched: [" + joined(written->other_servers) + "]\n";
  text += "quillmere: restart the client to pick up the change.\n";
  return emit_status(out, text, 0);
}

namespace {

// What `disconnect` would remove: the plan, or nothing with the entries
// that serve other configuration directories (named, never removed), and
// the entries left alone for a name this host never writes (named too).
struct Removal {
  // Empty when there is nothing to remove, which is a normal result and not an error.
  std::optional<RemovePlan> plan;
  // Filled only when `plan` is empty; it lets the answer point at the runs that could remove these
  // entries.
  std::vector<RegisteredEntry> elsewhere;
  // May accompany either result, so both the "removed" and the "nothing to do" answers have to
  // report it.
  std::vector<std::string> skipped;
};

// Chooses the one entry to remove in two stages: first the name that follows from the arguments,
// then, if that finds nothing and no name was given, a search of the registered entries. It only
// reads, so `disconnect` can call it again under the lock.
std::expected<Removal, ConnectError> plan_disconnect(const std::string& id, const ClientEnv& env,
                                                     const std::optional<std::string>& profile,
                                                     const std::optional<std::string>& name, bool force) {
  auto plan = plan_remove(id, env, profile, name, force);
  if (!plan) return std::unexpected(plan.error());
  // An explicit name ends the search even when no such entry exists. Searching on would offer to
  // remove an entry the user did not name.
  if (*plan || name) return Removal{std::move(*plan), {}, {}};
  // Entries are registered per profile: with no name, the one entry of this
  // host for the profile (whatever its name, as the listing shows it) or,
  // with no profile either, the one that serves this configuration
  // directory is the one meant; several are not guessed, and an entry
  // serving another directory is left to that directory's runs (it is named,
  // not removed). An entry whose name this host would not write (one written
  // by hand) is named and left alone rather than failing the run.
  std::vector<RegisteredEntry> ours;
  std::vector<RegisteredEntry> elsewhere;
  std::vector<std::string> skipped;
  const std::string this_dir = served_config_dir(env);
  // An unknown client leaves all three lists empty; the loop is simply skipped.
  if (const auto row = find_adapter(id))
    for (auto& e : registered_entries(*row, env, profile)) {
      // Entries bound to no profile are passed over, which is also what makes the later
      // `*e.profile` valid. Of the rest, a given profile puts each one in `ours` whatever
      // directory it serves; without a profile the directory decides between `ours` and
      // `elsewhere`.
      if (!e.profile) continue;
      // Tested before sorting, so an entry with such a name cannot make the choice ambiguous or be
      // picked for removal.
      if (!server_name(std::nullopt, e.server_name)) {
        skipped.push_back(e.server_name);
        continue;
      }
      (profile || serves_config_dir(e.config_dir, this_dir, env) ? ours : elsewhere).push_back(std::move(e));
    }
  // With a profile, several entries of it: the one serving this directory.
  if (profile && ours.size() > 1) {
    // Copies rather than moves, because `ours` is still needed when this narrowing fails.
    std::vector<RegisteredEntry> here;
    for (const auto& e : ours)
      if (serves_config_dir(e.config_dir, this_dir, env)) here.push_back(e);
    // Only a single match settles it. With entries "a" and "b" for one profile and only "b"
    // serving this directory, `ours` becomes {"b"}. With no match or two, both stay and the
    // ambiguity error below names them.
    if (here.size() == 1) ours = std::move(here);
  }
  if (ours.size() > 1) {
    std::vector<std::string> names;
    // The profile is added to each name so the user can see which arguments would single out one
    // entry.
    for (const auto& e : ours) names.push_back(e.server_name + " (profile " + *e.profile + ")");
    return std::unexpected(ConnectError::make(ConnectError::Kind::EntryAmbiguous, {id, joined(names)}));
  }
  if (ours.empty()) return Removal{std::nullopt, std::move(elsewhere), std::move(skipped)};
  // Planned again by the exact profile and name found, so the checks of `plan_remove`, including
  // the one `force` lifts, apply to this entry as to a named one.
  auto one = plan_remove(id, env, ours.front().profile, ours.front().server_name, force);
  if (!one) return std::unexpected(one.error());
  return Removal{std::move(*one), {}, std::move(skipped)};
}

// The lock of the client's folder, taken before the file is read for a
// removal (with the wait for a freshly emptied file): nothing when there is
// no file to remove from (no folder is made for it), or the client or its
// path is unknown (the plan says why).
std::optional<std::expected<ClientFileLock, ConnectError>> lock_before_removal(std::string_view id,
                                                                               const ClientEnv& env) {
  // The result has two layers: an empty optional means no lock was tried, while an error inside
  // means the lock was tried and failed. Callers must test them in that order.
  const auto row = find_adapter(id);
  if (!row) return std::nullopt;
  auto path = resolve_config_path(*row, env);
  if (!path) return std::nullopt;
  struct stat st {};
  // Looks at the resolved write path, the place a write would go to. Any failure of `stat`, not
  // just a missing file, means no lock here.
  if (::stat(resolved_write_path(*path).c_str(), &st) != 0) return std::nullopt;
  return lock_client_file(*path);
}

// "quillmere: left entry 'a.b' in Cursor alone: …" lines, one per entry.
std::string skipped_text(const Removal& r, std::string_view display_name) {
  // Empty when nothing was skipped, so callers can append it without a test.
  std::string text;
  for (const auto& n : r.skipped)
    text += "quillmere: left entry '" + n + "' in " + std::string(display_name) +
            " alone: its name is not one connect writes (letters, digits, '-' and '_'), so it is not removed here; "
            "remove it by hand if it is unwanted.\n";
  return text;
}

Value skipped_json(const Removal& r) {
  connect::client_json::Array names;
  for (const auto& n : r.skipped) names.emplace_back(n);
  return Value(std::move(names));
}

}  // namespace

std::expected<int, IoError> disconnect(const std::optional<std::string>& client, bool yes, bool as_json,
                                       const fs::path& config_dir, const ClientEnv& env, bool interactive,
                                       std::istream& in, std::ostream& out, std::ostream& err,
                                       const std::optional<std::string>& profile,
                                       const std::optional<std::string>& name, bool force) {
  const std::string id = client.value_or("claude-desktop");
  // The answer when no plan was made, always with status 0. It has two forms: a plain "not
  // registered", or, when entries of other directories were found, a list of them with the
  // commands that would remove each.
  const auto nothing = [&](const Removal& r) -> std::expected<int, IoError> {
    const auto row = find_adapter(id);
    if (r.elsewhere.empty()) {
      if (as_json) {
        connect::client_json::Object o{{"action", "not_registered"}, {"client", id}, {"status", "ok"}};
        // Added only when there is something to name; readers must treat a missing key as an empty
        // list.
        if (!r.skipped.empty()) o.insert_or_assign("skipped_entries", skipped_json(r));
        return emit_status(out, line_of(o), 0);
      }
      return emit_status(out,
                         skipped_text(r, row->display_name) + "quillmere: not registered in " +
                             std::string(row->display_name) + " — nothing to do.\n",
                         0);
    }
    // An entry that names no configuration directory is shown with `.quillmere` under the home
    // directory, or under the current one when no home is known.
    const auto dir_of = [&](const RegisteredEntry& e) {
      return e.config_dir.value_or((fs::path(env.home.value_or(".")) / ".quillmere").string());
    };
    if (as_json) {
      connect::client_json::Array others;
      // Reading `*e.profile` is valid because `plan_disconnect` lets no entry without a profile
      // into this list.
      for (const auto& e : r.elsewhere)
        others.emplace_back(connect::client_json::Object{
            {"config_dir", dir_of(e)}, {"profile", *e.profile}, {"server_name", e.server_name}});
      connect::client_json::Object o{{"action", "not_registered"},
                                     {"client", id},
                                     {"other_config_dirs", Value(std::move(others))},
                                     {"status", "ok"}};
      if (!r.skipped.empty()) o.insert_or_assign("skipped_entries", skipped_json(r));
      return emit_status(out, line_of(o), 0);
    }
    std::vector<std::string> names;
    std::string commands;
    for (const auto& e : r.elsewhere) {
      names.push_back(e.server_name + " (profile " + *e.profile + ", " + dir_of(e) + ")");
      // Each line runs in the directory its entry serves.
      commands += std::string(commands.empty() ? "" : " or ") + "`" +
                  command_in(dir_of(e), "disconnect " + shell_word(id) + " --profile " + shell_word(*e.profile)) + "`";
    }
    return emit_status(out,
                       skipped_text(r, row->display_name) + "quillmere: no entry in " + std::string(row->display_name) +
                           " serves this configuration directory (" + served_config_dir(env) +
                           ") — nothing removed. Entries serving other configuration directories: " + joined(names) +
                           ". To remove one, run " + commands + ".\n",
                       0);
  };
  const auto where_of = [](const RemovePlan& p) {
    return "'" + p.server_name + "' from " + p.display_name + " (" + p.config_path.string() + ")";
  };
  const auto about = [&](const RemovePlan& p) -> std::expected<void, IoError> {
    if (as_json) return {};
    return emit(out, "quillmere: about to remove " + where_of(p) + "\n");
  };

  // A run with --yes plans only once it holds the folder's lock (and a
  // freshly emptied file has had its moment to get its content), as
  // `connect` does: a file a client is rewriting in place is never taken for
  // one with nothing to remove.
  std::optional<ClientFileLock> held;
  if (yes) {
    if (auto early = lock_before_removal(id, env)) {
      // A lock that was tried and refused ends the run; going on would mean planning from a file
      // another run may be changing.
      if (!*early) return report_error(early->error(), as_json, out, err);
      held.emplace(std::move(**early));
    }
  } else if (const auto row = find_adapter(id)) {
    // A run that will ask only waits here and takes no lock, so the client's folder is free while
    // the prompt is open.
    if (auto path = resolve_config_path(*row, env)) wait_for_freshly_emptied_file(resolved_write_path(*path));
  }
  // Recorded now because `held` is filled later in the other cases too, and by then it no longer
  // tells whether the plan was made under the lock.
  const bool planned_under_lock = held.has_value();
  auto first = plan_disconnect(id, env, profile, name, force);
  if (!first) return report_error(first.error(), as_json, out, err);
  if (!first->plan) return nothing(*first);
  // Tested only when there is something to remove, so a run with nothing to do succeeds without a
  // usable directory. It also comes before the question, so the user is not asked about a removal
  // that would then be refused.
  if (auto usable = config_dir_usable(config_dir); !usable) return report_error(usable.error(), as_json, out, err);
  if (!yes) {
    if (auto r = about(*first->plan); !r) return std::unexpected(r.error());
    auto asked = ask("Remove " + where_of(*first->plan) + "?", id, yes, as_json, interactive, in, out, err);
    if (!asked) return std::unexpected(asked.error());
    if (*asked) return **asked;
  }

  // Reached after a confirmation, or with `--yes` when the first look found no file to lock but
  // the planning then found an entry.
  if (!held) {
    auto lock = lock_client_file(first->plan->config_path);
    if (!lock) return report_error(lock.error(), as_json, out, err);
    held.emplace(std::move(*lock));
  }
  const auto lock = &*held;
  // Three cases: `--yes` with the lock held before planning keeps its plan; `--yes` with the lock
  // taken only just now plans again, since the file appeared in between; a confirmed run keeps the
  // plan that was shown. `first` is spent after this.
  auto removal = yes && !planned_under_lock ? plan_disconnect(id, env, profile, name, force) : std::move(first);
  if (!removal) return report_error(removal.error(), as_json, out, err);
  // The second planning may find the entry gone, which is reported as nothing to do and not as a
  // failure.
  if (!removal->plan) return nothing(*removal);
  // A reference into `removal`, which therefore must stay alive and unmoved until the last message
  // is built.
  const RemovePlan& p = *removal->plan;
  if (yes)
    if (auto r = about(p); !r) return std::unexpected(r.error());

  auto backup = write_remove(p, config_dir, *lock);
  if (!backup) return report_error(yes ? backup.error() : after_asking(backup.error()), as_json, out, err);
  const std::string path = p.config_path.string();
  if (as_json) {
    connect::client_json::Object o{{"action", "removed"},
                                   {"backup_path", backup->string()},
                                   {"client", id},
                                   {"config_path", path},
                                   {"status", "ok"}};
    if (!removal->skipped.empty()) o.insert_or_assign("skipped_entries", skipped_json(*removal));
    return emit_status(out, line_of(o), 0);
  }
  return emit_status(out,
                     "quillmere: backed up existing config -> " + backup->string() + "\nquillmere: removed " +
                         where_of(p) + "\n" + skipped_text(*removal, p.display_name),
                     0);
}

// Removes a profile's entries from the known clients without asking. A failure is recorded and the
// loop goes on, so one broken config does not keep the others from being cleaned. Clients with
// nothing to remove add no outcome, so an empty result can mean there was no work.
std::vector<RemovalOutcome> remove_profile_entries(std::string_view profile_id, const ClientEnv& env,
                                                   const fs::path& config_dir) {
  std::vector<RemovalOutcome> out;
  // A malformed id yields an empty result before any client file is looked at.
  if (!is_profile_slug(profile_id)) return out;
  const std::string id(profile_id);
  for (const auto& row : client_table()) {
    const auto failed = [&](const std::string& server, const ConnectError& e) {
      out.push_back({std::string(row.id), server, "error", e.text()});
    };
    // Planned under the folder's lock, from the file as it is then (once a
    // freshly emptied file has had its moment to get its content).
    auto early = lock_before_removal(row.id, env);
    // No plan exists yet to give the entry's name, so the failure is reported under the default
    // name for the profile.
    if (early && !*early) {
      failed("quillmere-" + id, early->error());
      continue;
    }
    auto plan = plan_remove(row.id, env, id, std::nullopt, false);
    // Also establishes what the write below relies on: whenever a plan is left to carry out,
    // `early` holds a lock.
    if (plan && *plan && !early) {
      // The file appeared after the look: locked now, and planned again.
      early.emplace(lock_client_file((**plan).config_path));
      if (!*early) {
        failed((**plan).server_name, early->error());
        continue;
      }
      // The first plan was read without the lock and may be stale. This one may also come back
      // empty, which the test further down handles.
      plan = plan_remove(row.id, env, id, std::nullopt, false);
    }
    if (!plan) {
      failed("quillmere-" + id, plan.error());
      continue;
    }
    // Must come before `**early` is used: without an entry to remove, `early` may still be empty
    // because the client had no file.
    if (!*plan) continue;
    auto removed = write_remove(**plan, config_dir, **early);
    if (removed)
      out.push_back({std::string(row.id), (*plan)->server_name, "removed", std::nullopt});
    else
      failed((*plan)->server_name, removed.error());
  }
  return out;
}

// ---- listing and snippet ----------------------------------------------------------------------

std::vector<RegisteredEntry> registered_entries(const McpClientAdapter& adapter, const ClientEnv& env,
                                                const std::optional<std::string>& profile_filter) {
  // Reads the config on each call and keeps no cache, so a caller sees the file as it is at that
  // moment.
  auto all = inspect_client_config(adapter, env);
  if (!profile_filter) return all;
  std::vector<RegisteredEntry> out;
  // Both sides are optionals and the filter holds a value here, so an entry without a profile
  // never matches.
  for (auto& e : all)
    if (e.profile == profile_filter) out.push_back(std::move(e));
  return out;
}

// True when one entry both names exactly this executable and has the shape of a launch of the
// host. The path is compared as text, so the same binary under another spelling, or another copy
// of it, does not count.
bool json_has_entry_for(const Value& document, std::string_view servers_key, std::string_view host) {
  const Value* servers = document.find(servers_key);
  // A missing key and one that holds something other than an object are both read as "no servers".
  if (servers == nullptr || !servers->is_object()) return false;
  for (const auto& [key, entry] : *servers->object()) {
    const Value* c = entry.find("command");
    if (c && c->is_string() && *c->string() == host && entry_launches_host(entry)) return true;
  }
  return false;
}

bool toml_has_entry_for(const connect::client_toml::Document& document, std::string_view servers_key, std::string_view host) {
  for (const auto& e : toml_registered_entries(document, servers_key))
    if (e.command == host) return true;
  return false;
}

// A plain yes or no: an unresolved path, a file that cannot be read and one that gives no document
// all count as not registered. The format only decides which reader and which search are used.
bool is_registered(const McpClientAdapter& adapter, std::string_view host_executable, const ClientEnv& env) {
  auto path = resolve_config_path(adapter, env);
  if (!path) return false;
  if (adapter.format == Format::Toml) {
    auto doc = read_toml_config(*path);
    return doc && *doc && toml_has_entry_for(**doc, adapter.servers_key, host_executable);
  }
  auto doc = read_json_config(*path);
  return doc && *doc && json_has_entry_for(**doc, adapter.servers_key, host_executable);
}

// Builds one client's row, or nothing when a profile was asked for and this client has none of its
// entries. `registered` ignores that filter: it tells whether this executable is in the file under
// any profile.
std::optional<json::object> list_row_json(const McpClientAdapter& adapter, const DetectionRow& row,
                                          std::string_view host_executable, const ClientEnv& env,
                                          const std::optional<std::string>& profile_filter) {
  const auto entries = registered_entries(adapter, env, profile_filter);
  // A file left unread may hold the profile's entries: it is listed.
  const auto skipped = skipped_client_file(adapter, env);
  if (profile_filter && entries.empty() && !skipped) return std::nullopt;
  json::array list;
  for (const auto& e : entries) list.push_back(json::object{{"profile", opt_text(e.profile)}, {"server_name", e.server_name}});
  auto path = resolve_config_path(adapter, env);
  // The path is null when it cannot be resolved; the row is still listed.
  json::object o{{"config_path", path ? json::value(json::string(path->string())) : json::value()},
                 {"detected", row.detected},
                 {"entries", std::move(list)},
                 {"id", row.id},
                 {"label", row.display_name},
                 {"registered", is_registered(adapter, host_executable, env)}};
  if (skipped)
    o["skipped"] = json::object{{"limit", skipped->limit},
                                {"message", skipped_client_file_text(*skipped)},
                                {"path", skipped->path.string()},
                                {"reason", "too_large"},
                                {"size", skipped->size}};
  return o;
}

// Writes both forms of the listing from the same helpers, so an unreadable client shows up in one
// as in the other. It only reads, and its single possible error is a failed write to `out`.
std::expected<void, IoError> list(bool as_json, const fs::path& host_executable, const ClientEnv& env,
                                  const std::optional<std::string>& profile_filter, std::ostream& out) {
  const auto rows = detect_adapters(env);
  const auto table = client_table();
  const std::string host = host_executable.string();
  if (as_json) {
    json::array all;
    // Rows and table are paired by index, so `detect_adapters` has to return one row per table
    // entry in the same order.
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (auto o = list_row_json(table[k], rows[k], host, env, profile_filter)) all.push_back(std::move(*o));
    return emit(out, common::to_sorted_compact_json(all) + "\n");
  }
  std::string text = profile_filter ? "MCP client entries bound to agent profile '" + *profile_filter + "':\n"
                                    : std::string("Known MCP client adapters:\n");
  // Tells a filtered listing that matched no client from one that did, so the header is not left
  // standing alone.
  bool printed = false;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto entries = registered_entries(table[k], env, profile_filter);
    const auto skipped = skipped_client_file(table[k], env);
    if (profile_filter && entries.empty() && !skipped) continue;
    printed = true;
    std::string id = rows[k].id;
    // Pads to 16 columns but never cuts: "claude-desktop" has 14 characters and gets two spaces,
    // while a longer id keeps its full length because the larger size is taken.
    id.resize(std::max<std::size_t>(id.size(), 16), ' ');
    // Registered outranks detected, so a client has at most one tag.
    const std::string tag = is_registered(table[k], host, env) ? "  [registered]"
                            : rows[k].detected                 ? "  [detected]"
                                                               : "";
    text += "  " + id + " " + rows[k].display_name + tag + "\n";
    if (auto path = resolve_config_path(table[k], env)) text += "                   config: " + path->string() + "\n";
    if (skipped) text += "                   skipped: " + skipped_client_file_text(*skipped) + "\n";
    for (const auto& e : entries)
      text += e.profile ? "                   entry: " + e.server_name + "  (profile: " + *e.profile + ")\n"
                        : "                   entry: " + e.server_name + "  (no profile — legacy)\n";
  }
  if (profile_filter && !printed) text += "  (no registered client entries found for this profile)\n";
  text +=
      "\nDetection is best-effort (config/app presence) — absence does not mean \"not installed\"; presence does not "
      "guarantee it's the client instance you expect. \"registered\" is a real, exact check of what is on disk. Run `" +
      program_command("connect <client> --profile <profile> --yes") + "` to register.\n";
  return emit(out, text);
}

std::expected<int, IoError> print_snippet(bool as_json, const fs::path& host_executable, const ClientEnv& env,
                                          const fs::path& config_dir, const std::optional<std::string>& profile,
                                          const std::optional<std::string>& name, std::ostream& out,
                                          std::ostream& err) {
  auto doc = snippet_json(host_executable, env, config_dir, profile, name);
  if (!doc) return report_error(doc.error(), as_json, out, err);
  std::optional<std::string> warning;
  // Only a warning here, where `connect` refuses: nothing is written, and the user decides where
  // the text goes. In JSON it has its own key, so the snippet itself stays ready to paste.
  if (auto reason = ephemeral_reason(host_executable))
    warning = "the running binary's path won't persist: " + *reason +
              ". The \"command\" below will stop working once that path is gone — install quillmere to a stable "
              "location before relying on this snippet.";
  const Value snippet = connect::client_json::from_boost(*doc);
  if (as_json)
    return emit_status(
        out, line_of({{"ephemeral_warning", warning ? Value(*warning) : Value()}, {"snippet", snippet}, {"status", "ok"}}),
        0);
  // Takes the name from the snippet rather than from the arguments, so the text matches what is
  // printed. It relies on `snippet_json` giving an object under `mcpServers` with at least one
  // entry.
  const std::string entry_name = snippet.find("mcpServers")->object()->begin()->first;
  std::string text = "Generic MCP client config snippet — paste the \"" + entry_name +
                     "\" entry into your client's own MCP-servers object (the exact top-level key name varies by "
                     "client; run `" + command_in(config_dir, "connect --list") +
                     "` to see the wired ones, which use the client's own real key):\n";
  if (warning) text += "quillmere: WARNING — " + *warning + "\n";
  text += connect::client_json::pretty(snippet) + "\n";
  return emit_status(out, text, 0);
}

// ---- command-line wiring ----------------------------------------------------------------------------

void ConnectArgs::define(CLI::App& cmd, ConnectArgs& a) {
  // The options write straight into the fields of `a`, so that object must outlive the parsing of
  // the command line.
  cmd.add_option("client", a.client,
                 "The MCP client adapter id (e.g. `claude-desktop`). Defaults to the one wired adapter when omitted. "
                 "Ignored when `--list` is passed")
      ->option_text("[CLIENT]");
  cmd.add_flag("--yes", a.yes,
               "Skip the confirmation prompt (required for non-interactive/CI use — without a TTY and without this "
               "flag the command refuses to write)");
  cmd.add_flag("--json", a.json, std::string(cli::kJsonHelp));
  cmd.add_flag("--no-input", a.no_input,
               "Force non-interactive behavior even when both stdin and stdout are terminals. Use this when "
               "redirecting output on a TTY (e.g. `quillmere connect <client> --profile <id> --yes --no-input > "
               "log.txt`) so the command does not sit waiting on a prompt no one will see");
  cmd.add_flag("--list", a.list,
               "`quillmere connect --list`: print every wired MCP client adapter and a best-effort \"looks "
               "installed\" flag. Read-only; never touches a client config file. Only meaningful on `connect` "
               "(present here, not on a separate `disconnect` variant, because both verbs share this one "
               "`ConnectArgs` shape)");
  cmd.add_flag("--snippet", a.snippet,
               "`quillmere connect --snippet --profile <id>`: print the GENERIC MCP stdio server config snippet this host would "
               "register, for pasting into an MCP client that is not one of the wired adapters `--list` enumerates. "
               "Read-only; never touches a client config file. Only meaningful on `connect` (same reasoning as "
               "`--list` above)");
  cmd.add_option("--profile", a.profile,
                 "Bind the registered MCP entry to agent profile `<id>`. The client config entry's `args` become "
                 "`[\"serve\", \"--profile\", <id>]` so the spawned host process is profile-scoped. Membership is "
                 "derived from that arg — no separate connector-membership state file. Default entry name becomes "
                 "`quillmere-<id>` unless `--name` overrides.\n\n"
                 "Dual-purpose with `--list`: `connect --list --profile <id>` narrows the listing to only the "
                 "registered entries — across every wired client — whose `args` carry `serve --profile <id>`, again "
                 "derived from a scan (never a separate state file). Ignored when neither `--list` nor a write is in "
                 "effect.")
      ->option_text("<PROFILE>");
  cmd.add_option("--name", a.name,
                 "Override the MCP server entry name under the client's merge key (`mcpServers` / `servers` / "
                 "`mcp_servers`). Default: `quillmere`, or `quillmere-<profile>` when `--profile` is set")
      ->option_text("<NAME>");
  cmd.add_flag("--force", a.force,
               "Overwrite/remove the resolved MCP server entry even when it doesn't look like a Quillmere-managed "
               "entry. Without this flag, `connect`/`disconnect` refuse to touch an entry under the resolved name "
               "whose `command`/`args` shape doesn't match what this host would have written — the guard against "
               "clobbering an unrelated sibling MCP server that happens to share the same name");
}

void define(CLI::App& cmd, ConnectArgs& args) { ConnectArgs::define(cmd, args); }

// Listing is tested first, then the snippet, so `--list` wins when both are given, and neither
// path reaches the code that writes a client's config.
cli::Outcome run_connect(const ConnectArgs& a, cli::RunEnv& env) {
  const ClientEnv client_env = client_env_paths();
  const fs::path exe = main::host_executable_path();
  if (a.list) {
    auto r = list(a.json, exe, client_env, a.profile, env.out);
    // `list` has no status of its own, so its error is rewrapped in the type the other commands
    // return, and success becomes 0.
    if (!r) return std::expected<int, IoError>(std::unexpected(r.error()));
    return 0;
  }
  if (a.snippet)
    return print_snippet(a.json, exe, client_env, env.config_dir(), a.profile, a.name, env.out, env.err);
  // `--no-input` can only turn prompting off. Without `--yes`, such a run then ends in the
  // confirmation refusal instead of waiting.
  const bool interactive = !a.no_input && env.interactive();
  return connect(a.client, a.yes, a.json, env.config_dir(), exe, client_env, interactive, std::cin, env.out, env.err,
                 a.profile, a.name, a.force);
}

cli::Outcome run_disconnect(const ConnectArgs& a, cli::RunEnv& env) {
  // Both verbs share one set of arguments, so the parser accepts these flags here too. They are
  // refused rather than ignored: someone who expects a read-only command must not start a removal.
  if (a.list) return cli::refuse(env, "`--list` is only valid on `quillmere connect`, not `disconnect`.\n", 2);
  if (a.snippet) return cli::refuse(env, "`--snippet` is only valid on `quillmere connect`, not `disconnect`.\n", 2);
  const ClientEnv client_env = client_env_paths();
  const bool interactive = !a.no_input && env.interactive();
  return disconnect(a.client, a.yes, a.json, env.config_dir(), client_env, interactive, std::cin, env.out, env.err,
                    a.profile, a.name, a.force);
}

}  // namespace quillmere::host::connect::connect_cli
