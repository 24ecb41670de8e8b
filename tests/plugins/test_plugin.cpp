// A plugin for tests: speaks the plugin protocol on stdin/stdout and behaves
// as its scenario file says. The scenario is `$QUILLMERE_CONFIG_DIR/scenario.json`:
//
//   id, version, abi            what `describe` answers (defaults acme, 1.0.0, 1)
//   tools                       the described tool names
//   hello_abi, features         the `hello` answer (defaults 1, ["progress"])
//   hello, describe             "ok" (default), "silent", "close", "wrong" (the other kind)
//   hello_delay_ms              waits before answering `hello`
//   starts                      a file that gets one line per start
//   start_log                   a file that gets "<id> <CLOCK_MONOTONIC ms>" per start
//   env_dump                    a file that gets the environment as a JSON object
//   grandchild_pid              starts a sleeping grandchild and writes its pid there
//   escapee_pid                 starts a sleeping grandchild that leaves the process group
//                               in a session of its own, keeping the plugin's standard
//                               descriptors, and writes its pid there
//   pid_file                    a file that gets the plugin's own pid
//   ignore_sigterm              SIGTERM ignored (by the grandchild too)
//   ignore_eof                  the end of its input does not end it
//   stderr_lines                lines written on stderr at start
//   on_cancel                   "cancelled" (default), "ok", "err", "silent"
//   crash_at_start              exits with status 3 before reading anything
//   frame_log                   a file that gets every frame received, one per line
//                               (default `$QUILLMERE_CONFIG_DIR/frames-<id>.log`; "" logs nothing)
//   calls                       tool name -> object of call arguments applied under
//                               the arguments the host sends (the host's win)
//   plugins                     plugin id -> an object of the members above, which
//                               replaces them for that plugin only
//
// Installed in a store, the plugin reads `manifest.json` beside its executable:
// its id, version and routable tools (names and descriptions) become the
// defaults of `id`, `version` and `tools`, and `features` defaults to
// ["progress", "describe_effect", "effect_plan_enforce"]. So several plugins of
// one store can share one scenario file.
//   validate                    the `validate_config` reply: status ("ok", "err", "unsupported",
//                               "silent"), class, message, detail, detail_secret (echo that
//                               secret of ctx), call_id (answer with another id)
//   requests                    a file that gets one line per `validate_config` request
//   ctx_dump                    a file that gets the `ctx` of the last `validate_config`
//
// Without QUILLMERE_CONFIG_DIR the scenario is read beside the executable.
//
// A call behaves by `args.behave`, else by its tool name: echo, progress
// (args.values, args.message),
// sleep (args.ms; requests that come meanwhile are answered first), silent
// (until a `$/cancel`, answered as `on_cancel` says), oversize (args.bytes), malformed, desync, die, err
// (args.class, args.message, args.detail), stderr (args.lines, args.line),
// other_progress, die_mid (a progress report, then exits), array (the result
// [1, 2, 3]), effect_drift (class `effect_drift`), needs_input (args.message,
// args.requested_schema), stall (reads nothing more for args.ms, default 1000,
// then answers), close_input (closes its standard input, answers and waits to
// be ended), raw (sends args.line as its reply, every `$CALL_ID` in it
// replaced by the call's id). An `ok` reply carries `executed_effect` by
// args.executed: "echoed" (the default when the request carries an approved
// effect: that effect), "missing" (none), "different" (another effect),
// "previewed" (args.plan, after refusing as drift an approved effect that is
// not args.plan).
//
// `describe_effect` behaves by args.preview: "ok" (default; args.summary,
// args.risk_hints and args.plan, the plan defaulting to {"args", "tool"}),
// "noplan" (a summary without plan), "unsupported", "err" (args.preview_class,
// args.preview_message), "slow" (waits args.preview_ms, default 60000, then ok).
// Batch plans are plans whose "batch" member lists sub-actions; they can name
// any plugin.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/json_exact.hpp"

extern char** environ;

namespace json = boost::json;

namespace {

json::object g_scenario;
std::string g_buf;  // stdin bytes not yet consumed
std::string g_frame_log;
bool g_ignore_eof = false;
std::optional<json::value> g_executed;  // the `executed_effect` of this call's ok reply

std::string sval(const json::object& o, const char* key, std::string def) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : def;
}

std::int64_t ival(const json::object& o, const char* key, std::int64_t def) {
  auto* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<std::int64_t>() : def;
}

void send(const std::string& line) {
  std::string out = line + "\n";
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) std::_Exit(0);
    done += static_cast<std::size_t>(n);
  }
}

void send(const json::value& v) { send(json::serialize(v)); }

// The next request line, waiting at most `ms` (negative: for ever); nothing on timeout.
std::optional<std::string> next_line(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    auto nl = g_buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = g_buf.substr(0, nl);
      g_buf.erase(0, nl + 1);
      if (!g_frame_log.empty()) std::ofstream(g_frame_log, std::ios::app) << line << "\n";
      return line;
    }
    int wait = -1;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      wait = static_cast<int>(left);
    }
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r == 0) return std::nullopt;
    if (r < 0) continue;
    char buf[65536];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0 && g_ignore_eof) {
      for (;;) ::pause();
    }
    if (n <= 0) std::_Exit(0);  // the host closed our input
    g_buf.append(buf, static_cast<std::size_t>(n));
  }
}

json::object ok(const std::string& call_id, json::value result) {
  json::object reply{{"kind", "call"}, {"status", "ok"}, {"call_id", call_id}, {"result", std::move(result)}};
  if (g_executed) reply["executed_effect"] = *g_executed;
  return reply;
}

// The call's arguments over the scenario's `calls.<tool>` defaults.
json::object call_args(const json::object& req, const std::string& tool) {
  json::object args;
  if (auto* calls = g_scenario.if_contains("calls"); calls && calls->is_object())
    if (auto* d = calls->as_object().if_contains(tool); d && d->is_object()) args = d->as_object();
  if (auto* a = req.if_contains("args"); a && a->is_object())
    for (const auto& m : a->as_object()) args[m.key()] = m.value();
  return args;
}

void answer_cancel(const std::string& call_id) {
  std::string how = sval(g_scenario, "on_cancel", "cancelled");
  if (how == "silent") return;
  if (how == "ok") {
    send(ok(call_id, "finished anyway"));
  } else {
    send(json::object{{"kind", "call"},
                      {"status", "err"},
                      {"call_id", call_id},
                      {"class", how == "err" ? "vendor_unavailable" : "cancelled"},
                      {"message", "stopped"}});
  }
}

// Calls that sleep (or stay silent) until their time comes or a `$/cancel`
// names them. Requests that come meanwhile are served at once, so replies
// leave in the order the calls finish, not the order they came.
struct Sleeping {
  std::string call_id;
  std::optional<std::chrono::steady_clock::time_point> due;  // none: silent
  std::optional<json::value> executed;                       // its ok reply's `executed_effect`
};
std::vector<Sleeping> g_sleeping;

// Milliseconds until the next sleeping call is due; -1 when none is.
int next_due_ms() {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& s : g_sleeping)
    if (s.due && (!first || *s.due < *first)) first = s.due;
  if (!first) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*first - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void wake_due() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = g_sleeping.begin(); it != g_sleeping.end();) {
    if (it->due && *it->due <= now) {
      g_executed = it->executed;
      send(ok(it->call_id, "slept"));
      it = g_sleeping.erase(it);
    } else {
      ++it;
    }
  }
}

void handle_cancel(const json::object& req) {
  const std::string call_id = sval(req, "call_id", "");
  for (auto it = g_sleeping.begin(); it != g_sleeping.end(); ++it) {
    if (it->call_id != call_id) continue;
    g_executed = it->executed;
    g_sleeping.erase(it);
    answer_cancel(call_id);
    return;
  }
}

std::string secrets_joined(const json::object& req) {
  std::string out;
  if (auto* ctx = req.if_contains("ctx"); ctx && ctx->is_object())
    if (auto* s = ctx->as_object().if_contains("secrets"); s && s->is_object())
      for (const auto& m : s->as_object()) out += std::string(m.value().as_string()) + " ";
  return out;
}

void handle_call(const json::object& req) {
  const std::string call_id = sval(req, "call_id", "");
  const std::string tool = sval(req, "tool", "");
  json::object args = call_args(req, tool);
  const std::string behave = sval(args, "behave", tool);
  g_executed.reset();
  const std::string executed = sval(args, "executed", "echoed");
  if (auto* e = req.if_contains("approved_effect")) {
    if (executed == "echoed") g_executed = *e;
    if (executed == "different") g_executed = json::object{{"drifted", *e}};
  } else if (executed == "different") {
    g_executed = json::object{{"drifted", true}};
  }
  if (executed == "previewed") {
    // As a plugin that derives its effect again: its own plan, and drift
    // when the approved one is another.
    const json::value own = args.contains("plan") ? args.at("plan") : json::value(nullptr);
    const auto* approved = req.if_contains("approved_effect");
    if (approved == nullptr || *approved != own) {
      send(json::object{{"kind", "call"},
                        {"status", "err"},
                        {"call_id", call_id},
                        {"class", "effect_drift"},
                        {"message", "effect drift: the approved plan is not the one this plugin previews"}});
      return;
    }
    g_executed = own;
  }

  if (behave == "progress") {
    json::array values{0.2, 0.1, 0.5};
    if (auto* v = args.if_contains("values"); v && v->is_array()) values = v->as_array();
    for (const auto& p : values)
      send(json::object{{"kind", "$/progress"}, {"call_id", call_id}, {"progress", p},
                        {"message", sval(args, "message", "working")}});
    send(ok(call_id, "done"));
  } else if (behave == "other_progress") {
    send(json::object{{"kind", "$/progress"}, {"call_id", call_id + "x"}, {"progress", 0.3}});
    send(ok(call_id, "done"));
  } else if (behave == "sleep" || behave == "silent") {
    Sleeping s{call_id, std::nullopt, g_executed};
    if (behave == "sleep") s.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ival(args, "ms", 1000));
    g_sleeping.push_back(std::move(s));
  } else if (behave == "oversize") {
    const auto bytes = static_cast<std::size_t>(ival(args, "bytes", 4194304));
    std::string line = "{\"kind\":\"call\",\"status\":\"ok\",\"call_id\":\"" + call_id + "\",\"result\":\"";
    line.append(bytes > line.size() + 2 ? bytes - line.size() - 2 : 0, 'x');
    line += "\"}";
    send(line);
  } else if (behave == "malformed") {
    send(std::string("this is not json"));
  } else if (behave == "desync") {
    send(json::object{{"kind", "call"},
                      {"status", "ok"},
                      {"call_id", call_id + "-other"},
                      {"result", "echo " + secrets_joined(req)}});
  } else if (behave == "die") {
    std::_Exit(3);
  } else if (behave == "die_mid") {
    send(json::object{{"kind", "$/progress"}, {"call_id", call_id}, {"progress", 0.3}, {"message", "half way"}});
    std::_Exit(3);
  } else if (behave == "array") {
    send(ok(call_id, json::array{1, 2, 3}));
  } else if (behave == "effect_drift") {
    send(json::object{{"kind", "call"},
                      {"status", "err"},
                      {"call_id", call_id},
                      {"class", "effect_drift"},
                      {"message", "effect drift: the record changed after the preview"}});
  } else if (behave == "needs_input") {
    json::value schema = json::object{
        {"type", "object"},
        {"properties", json::object{{"company_id", json::object{{"type", "integer"}, {"description", "the company"}}}}},
        {"required", json::array{"company_id"}}};
    if (auto* r = args.if_contains("requested_schema")) schema = *r;
    const std::string question = sval(args, "message", "Which company did you mean?");
    send(json::object{{"kind", "call"},
                      {"status", "err"},
                      {"call_id", call_id},
                      {"class", "needs_input"},
                      {"message", question},
                      {"detail", json::object{{"message", question}, {"requested_schema", schema}}}});
  } else if (behave == "err") {
    json::object reply{{"kind", "call"},
                       {"status", "err"},
                       {"call_id", call_id},
                       {"class", sval(args, "class", "vendor_rejected")},
                       {"message", sval(args, "message", "no")}};
    if (auto* d = args.if_contains("detail")) reply["detail"] = *d;
    send(reply);
  } else if (behave == "stall") {
    ::usleep(static_cast<useconds_t>(ival(args, "ms", 1000) * 1000));
    send(ok(call_id, "stalled"));
  } else if (behave == "close_input") {
    ::close(0);
    send(ok(call_id, "closed"));
    for (;;) ::pause();
  } else if (behave == "raw") {
    std::string line = sval(args, "line", "");
    for (auto at = line.find("$CALL_ID"); at != std::string::npos; at = line.find("$CALL_ID", at + call_id.size()))
      line.replace(at, 8, call_id);
    send(line);
  } else if (behave == "stderr") {
    const std::string line = sval(args, "line", "diagnostic line") + "\n";
    for (std::int64_t k = 0; k < ival(args, "lines", 1); ++k)
      if (::write(2, line.data(), line.size()) < 0) break;
    send(ok(call_id, "written"));
  } else {
    json::object result{{"tool", tool}, {"args", args}};
    if (auto* ctx = req.if_contains("ctx")) result["ctx"] = *ctx;
    if (auto* d = req.if_contains("deadline")) result["deadline"] = *d;
    if (auto* e = req.if_contains("approved_effect")) result["approved_effect"] = *e;
    send(ok(call_id, result));
  }
}

void handle_describe_effect(const json::object& req) {
  const std::string call_id = sval(req, "call_id", "");
  const std::string tool = sval(req, "tool", "");
  json::object args = call_args(req, tool);
  const std::string mode = sval(args, "preview", "ok");
  if (mode == "unsupported") {
    send(json::object{{"kind", "describe_effect"}, {"status", "unsupported"}, {"call_id", call_id}});
    return;
  }
  if (mode == "err") {
    send(json::object{{"kind", "describe_effect"},
                      {"status", "err"},
                      {"call_id", call_id},
                      {"class", sval(args, "preview_class", "vendor_unavailable")},
                      {"message", sval(args, "preview_message", "the preview failed")}});
    return;
  }
  if (mode == "slow") ::usleep(static_cast<useconds_t>(ival(args, "preview_ms", 60000) * 1000));
  json::object effect{{"summary", sval(args, "summary", tool + " changes one record")}};
  json::array hints;
  if (auto* h = args.if_contains("risk_hints"); h && h->is_array()) hints = h->as_array();
  effect["risk_hints"] = hints;
  if (mode != "noplan") {
    json::value plan = json::object{{"tool", tool}, {"args", req.contains("args") ? req.at("args") : json::value()}};
    if (auto* p = args.if_contains("plan")) plan = *p;
    effect["effect_plan"] = plan;
  }
  send(json::object{{"kind", "describe_effect"}, {"status", "ok"}, {"call_id", call_id}, {"effect", effect}});
}

void handshake_reply(const std::string& mode, json::value reply, json::value wrong) {
  if (mode == "silent") {
    for (;;) ::pause();
  }
  if (mode == "close") std::_Exit(0);
  send(mode == "wrong" ? wrong : reply);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The manifest beside the executable, when the plugin runs from a store.
std::optional<json::object> own_manifest(const char* argv0) {
  std::string exe = argv0 ? argv0 : "";
  if (exe.find('/') == std::string::npos) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    exe.assign(buf, static_cast<std::size_t>(n));
  }
  std::string text = read_text(exe.substr(0, exe.rfind('/')) + "/manifest.json");
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

}  // namespace

// The reply to `validate_config` as the scenario's `validate` member says.
void validate_reply(const json::object& req) {
  const std::string call_id = sval(req, "call_id", "");
  if (auto f = sval(g_scenario, "requests", ""); !f.empty()) std::ofstream(f, std::ios::app) << "validate_config\n";
  json::object how;
  if (auto* v = g_scenario.if_contains("validate"); v && v->is_object()) how = v->as_object();
  const std::string status = sval(how, "status", "ok");
  if (status == "silent") return;
  json::object reply{{"kind", "validate_config"}, {"status", status}, {"call_id", call_id}};
  if (auto* id = how.if_contains("call_id")) reply["call_id"] = *id;
  if (status == "err") {
    reply["class"] = sval(how, "class", "vendor_rejected");
    reply["message"] = sval(how, "message", "no");
  }
  if (auto* d = how.if_contains("detail")) reply["detail"] = *d;
  // `detail_secret`: the detail echoes the named secret of the request's ctx.
  if (auto key = sval(how, "detail_secret", ""); !key.empty()) {
    std::string value;
    if (auto* ctx = req.if_contains("ctx"); ctx && ctx->is_object())
      if (auto* secrets = ctx->as_object().if_contains("secrets"); secrets && secrets->is_object())
        value = sval(secrets->as_object(), key.c_str(), "");
    reply["detail"] = json::object{{"account", "token " + value + " accepted"}};
  }
  if (auto f = sval(g_scenario, "ctx_dump", ""); !f.empty())
    std::ofstream(f) << (req.contains("ctx") ? json::serialize(req.at("ctx")) : std::string("none"));
  send(json::serialize(reply));
}

int main(int, char** argv) {
  // The scenario sits in the plugin's data directory, or, for a start
  // without one (the connection test), beside the executable.
  const char* dir = std::getenv("QUILLMERE_CONFIG_DIR");
  std::string scenario_dir;
  if (dir) {
    scenario_dir = dir;
  } else {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 2;
    scenario_dir = std::string(exe, static_cast<std::size_t>(n));
    scenario_dir = scenario_dir.substr(0, scenario_dir.rfind('/'));
  }
  {
    const std::string text = read_text(scenario_dir + "/scenario.json");
    auto v = json::parse(text.empty() ? "{}" : text);
    g_scenario = v.as_object();
  }
  const auto manifest = own_manifest(argv[0]);
  json::array manifest_tools;
  if (manifest) {
    std::string mid = sval(*manifest, "id", "acme");
    if (auto* per = g_scenario.if_contains("plugins"); per && per->is_object())
      if (auto* mine = per->as_object().if_contains(mid); mine && mine->is_object())
        for (const auto& m : mine->as_object()) g_scenario[m.key()] = m.value();
    if (!g_scenario.contains("id")) g_scenario["id"] = mid;
    if (!g_scenario.contains("version")) g_scenario["version"] = sval(*manifest, "version", "1.0.0");
    if (auto* t = manifest->if_contains("tools"); t && t->is_array())
      for (const auto& tool : t->as_array())
        if (tool.is_object() && sval(tool.as_object(), "risk_class", "READ") != "FORBIDDEN")
          manifest_tools.push_back(json::object{{"name", sval(tool.as_object(), "name", "")},
                                                {"description", sval(tool.as_object(), "description", "")}});
    if (!g_scenario.contains("features"))
      g_scenario["features"] = json::array{"progress", "describe_effect", "effect_plan_enforce"};
  }
  g_frame_log = sval(g_scenario, "frame_log",
                     scenario_dir + "/frames-" + sval(g_scenario, "id", "acme") + ".log");
  if (auto f = sval(g_scenario, "start_log", ""); !f.empty()) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    std::ofstream(f, std::ios::app) << sval(g_scenario, "id", "acme") << " "
                                    << (static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) << "\n";
  }
  if (g_scenario.contains("crash_at_start") && g_scenario.at("crash_at_start") == true) {
    if (auto f = sval(g_scenario, "starts", ""); !f.empty()) std::ofstream(f, std::ios::app) << "start\n";
    std::_Exit(3);
  }
  if (auto f = sval(g_scenario, "starts", ""); !f.empty()) std::ofstream(f, std::ios::app) << "start\n";
  if (auto f = sval(g_scenario, "env_dump", ""); !f.empty()) {
    json::object env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    std::ofstream(f) << json::serialize(env);
  }
  if (g_scenario.contains("ignore_sigterm") && g_scenario.at("ignore_sigterm") == true) ::signal(SIGTERM, SIG_IGN);
  g_ignore_eof = g_scenario.contains("ignore_eof") && g_scenario.at("ignore_eof") == true;
  if (auto f = sval(g_scenario, "pid_file", ""); !f.empty()) std::ofstream(f) << ::getpid();
  if (auto f = sval(g_scenario, "grandchild_pid", ""); !f.empty()) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    std::ofstream(f) << pid;
  }
  if (auto f = sval(g_scenario, "escapee_pid", ""); !f.empty()) {
    // The pid is written once the grandchild has left the group.
    int left[2];
    if (::pipe(left) != 0) std::_Exit(4);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::close(left[0]);
      ::close(left[1]);
      for (;;) ::pause();
    }
    ::close(left[1]);
    char byte;
    while (::read(left[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(left[0]);
    std::ofstream(f) << pid;
  }
  if (auto* lines = g_scenario.if_contains("stderr_lines"); lines && lines->is_array())
    for (const auto& l : lines->as_array()) {
      std::string s = std::string(l.as_string()) + "\n";
      if (::write(2, s.data(), s.size()) < 0) break;
    }

  const std::string id = sval(g_scenario, "id", "acme");
  const std::string version = sval(g_scenario, "version", "1.0.0");
  json::array tools = manifest_tools;
  if (auto* t = g_scenario.if_contains("tools"); t && t->is_array()) {
    tools.clear();
    for (const auto& name : t->as_array()) tools.push_back(json::object{{"name", name}, {"description", "a tool"}});
  }
  json::array features{"progress"};
  if (auto* f = g_scenario.if_contains("features"); f && f->is_array()) features = f->as_array();
  const json::object hello{{"kind", "hello"}, {"abi_version", ival(g_scenario, "hello_abi", 1)}, {"plugin_features", features}};
  const json::object describe{{"kind", "describe"}, {"id", id}, {"version", version},
                              {"abi_version", ival(g_scenario, "abi", 1)}, {"tools", tools}};

  for (;;) {
    auto line = next_line(next_due_ms());
    wake_due();
    if (!line) continue;
    // Numbers read exactly, so an echo gives back what the host sent.
    auto read = quillmere::common::json_exact::read(*line);
    json::value v = read ? std::move(*read) : json::parse(*line);
    const auto& req = v.as_object();
    const std::string verb = sval(req, "verb", "");
    if (verb == "hello") {
      if (auto ms = ival(g_scenario, "hello_delay_ms", 0); ms > 0) ::usleep(static_cast<useconds_t>(ms * 1000));
      handshake_reply(sval(g_scenario, "hello", "ok"), hello, describe);
    } else if (verb == "describe") {
      handshake_reply(sval(g_scenario, "describe", "ok"), describe, hello);
    } else if (verb == "call") {
      handle_call(req);
    } else if (verb == "describe_effect") {
      handle_describe_effect(req);
    } else if (verb == "validate_config") {
      validate_reply(req);
    } else if (verb == "$/cancel") {
      handle_cancel(req);
    }
  }
}
