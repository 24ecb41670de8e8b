/*
 * Finds the desktop application, starts it as a separate process and reports the outcome as text
 * or JSON. The work is split in three: the environment is read into a plain value, a decision is
 * made from that value and an existence test, and only then is a process spawned. The decision
 * carries everything the later steps need: the argument list for the spawn, the path for the
 * report and the places checked for the not-found message. The terminal variant launches nothing
 * and only prints a notice.
 */
#include "host/ui_cli.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json_pretty.hpp"

// POSIX leaves this declaration to the program. It must stay outside the namespace to name the C
// library's variable, which hands the child this process's environment.
extern char** environ;

namespace quillmere::host::ui_cli {

namespace json = boost::json;

namespace {

constexpr std::string_view kMacAppPath = "/Applications/Quillmere.app";

// An unset variable gives nothing, while one set to an empty string gives an empty string. The
// value is copied because later changes to the environment may invalidate the pointer.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// `base` joined with "Quillmere" and "Quillmere-app.exe" with Windows separators.
std::string windows_candidate(std::string base) {
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  return base + "Quillmere\\Quillmere-app.exe";
}

// Buffered output may fail only when it is flushed, so the stream is tested afterwards. EIO stands
// in when errno is zero, so that a failure never carries the code for success.
std::expected<void, common::IoError> flushed(std::ostream& s) {
  s.flush();
  if (!s) return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
  return {};
}

}  // namespace

// Fixed at compile time, but passed on as a value in LaunchEnv, so decide_launch can be run for
// any platform on any machine.
Platform build_platform() {
#if defined(__APPLE__)
  return Platform::MacOs;
#elif defined(_WIN32)
  return Platform::Windows;
#else
  return Platform::Other;
#endif
}

LaunchEnv read_launch_env() {
  return LaunchEnv{env_var("QUILLMERE_APP_BIN"), env_var("ProgramW6432"), env_var("ProgramFiles"), build_platform()};
}

// Trailing slashes are dropped first, so /Applications/X.app/ counts as a bundle. The size test
// demands a name before the suffix: a path ending in /.app does not count. Only the spelling is
// judged, not what is on disk.
bool is_app_bundle(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.size() > 4 && name.ends_with(".app");
}

// Touches neither the environment nor the disk itself; both come in through the parameters. An
// override is taken as given, without the existence test and on every platform, so a wrong path
// shows up only when the spawn fails.
LaunchDecision decide_launch(const LaunchEnv& env, const std::function<bool(const std::string&)>& exists) {
  LaunchDecision d;
  std::optional<std::string> app = env.app_override;
  if (!app) {
    switch (env.platform) {
      case Platform::MacOs:
        if (exists(std::string(kMacAppPath))) {
          app = std::string(kMacAppPath);
        } else {
          d.kind = LaunchDecision::Kind::NotFound;
          d.checked = {std::string(kMacAppPath)};
          return d;
        }
        break;
      case Platform::Windows: {
        // ProgramW6432 comes first because a 32-bit process on 64-bit Windows sees the x86
        // directory in ProgramFiles. An unset variable is skipped and does not appear among the
        // checked paths.
        for (const auto& base : {env.program_w6432, env.program_files}) {
          if (!base) continue;
          std::string candidate = windows_candidate(*base);
          d.checked.push_back(candidate);
          if (!app && exists(candidate)) app = candidate;
          if (app) break;
        }
        if (!app) {
          d.kind = LaunchDecision::Kind::NotFound;
          return d;
        }
        // The list matters only to the not-found report, so a successful decision does not carry
        // the candidates that were tried.
        d.checked.clear();
        break;
      }
      case Platform::Other:
        d.kind = LaunchDecision::Kind::UnsupportedPlatform;
        return d;
    }
  }
  // Every platform above either chose an application or returned; a platform
  // value outside the enumeration is unsupported rather than an empty path.
  if (!app) {
    d.kind = LaunchDecision::Kind::UnsupportedPlatform;
    return d;
  }
  const std::string& path = *app;
  d.kind = LaunchDecision::Kind::Start;
  d.app_path = path;
  if (is_app_bundle(path)) {
    // A bundle is a directory and cannot be executed, so the system's open command starts it. That
    // name has no path, hence the search through PATH; a plain executable is started by exactly
    // the path given.
    d.argv = {"open", "-a", path};
    d.use_path_search = true;
  } else {
    d.argv = {path};
  }
  return d;
}

std::expected<void, std::string> spawn_detached(const LaunchDecision& decision) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child reads end of file instead of sharing the terminal's input. Its standard output and
  // error are inherited unchanged.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A session of its own separates the child from this terminal, so a Ctrl-C typed here does not
  // reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The spawn call wants mutable pointers, so the strings are copied. The pointers refer into
  // args, which must not change or go away until the call returns; the closing null marks the end
  // of the list.
  std::vector<std::string> args = decision.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = decision.use_path_search ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                                          : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The spawn functions return the error number instead of setting errno. For a bundle, success
  // only means that open itself was started.
  if (rc != 0) return std::unexpected(common::IoError::from_errno(rc).text());
  // The child runs on in its own session; this process does not wait for it.
  return {};
}

// Returns 0 for a launch, 1 when no application can be chosen and 2 when the chosen one cannot be
// started. If the report cannot be written, the I/O error replaces the status, even after a
// successful launch.
std::expected<int, common::IoError> run(bool as_json, std::ostream& out, std::ostream& err) {
  const LaunchEnv env = read_launch_env();
  // Anything stat can reach counts as existing, which is needed because a macOS bundle is a
  // directory.
  const LaunchDecision d = decide_launch(env, [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  });
  auto emit = [&](std::ostream& s, const std::string& text, int status) -> std::expected<int, common::IoError> {
    s << text << '\n';
    if (auto f = flushed(s); !f) return std::unexpected(f.error());
    return status;
  };
  // Each outcome has one stream in both forms: the launch report goes to
  // standard output, the three failures to standard error.
  switch (d.kind) {
    case LaunchDecision::Kind::UnsupportedPlatform:
      if (as_json) return emit(err, R"({"error":"unsupported_platform","status":"error"})", 1);
      return emit(err,
                  "The Quillmere app is not yet packaged for this platform. Set QUILLMERE_APP_BIN to a local `npm run "
                  "tauri build` output if you're developing against it.",
                  1);
    case LaunchDecision::Kind::NotFound: {
      if (as_json) {
        json::array checked;
        for (const auto& c : d.checked) checked.emplace_back(c);
        json::object o{{"checked", std::move(checked)}, {"error", kAppNotFound}, {"status", "error"}};
        return emit(err, common::to_sorted_compact_json(o), 1);
      }
      std::string text = "The Quillmere app is not installed at any known location:\n";
      for (const auto& c : d.checked) text += "  " + c + "\n";
      text +=
          "Install it (the .pkg on macOS / the setup .exe on Windows), or set QUILLMERE_APP_BIN to point at a local "
          "build.";
      return emit(err, text, 1);
    }
    case LaunchDecision::Kind::Start: break;
  }
  if (auto spawned = spawn_detached(d); !spawned) {
    if (as_json) {
      json::object o{{"error", kSpawnFailed}, {"message", spawned.error()}, {"path", d.app_path}, {"status", "error"}};
      return emit(err, common::to_sorted_compact_json(o), 2);
    }
    return emit(err, "Found the Quillmere app at " + d.app_path + " but could not start it: " + spawned.error(), 2);
  }
  if (as_json) {
    json::object o{{"launched", d.app_path}, {"status", "ok"}};
    return emit(out, common::to_sorted_compact_json(o), 0);
  }
  return emit(out, "Launched the Quillmere app (" + d.app_path + ").", 0);
}

void define(CLI::App& cmd, cli::JsonFlag& args) { cli::JsonFlag::define(cmd, args); }

cli::Outcome run_ui(const cli::JsonFlag& args, cli::RunEnv& env) { return run(args.json, env.out, env.err); }

cli::Outcome run_tui(cli::RunEnv& env) { return cli::refuse(env, std::string(kTuiNotice) + "\n", 2); }

}  // namespace quillmere::host::ui_cli
