// A plugin for tests: speaks the plugin protocol on stdin/stdout and behaves
// as its scenario file says. The scenario is `$QUILLMERE_CONFIG_DIR/scenario.json`:
//
//   id, version, abi            what `describe` answers (defaults acme, 1.0.0, 1)
//   tools                       the described tool names
//   hello_abi, features         the `hello` answer (defaults 1, ["progress"])
//   hello, describe             "ok" (default), "silent", "close", "wrong" (the other kind)
//   hello_delay_ms              waits before answering `hello`
//   starts                      a file that gets one line per start
//   env_dump                    a file that gets the environment as a JSON object
//   grandchild_pid              starts a sleeping grandchild and writes its pid there
//   stderr_lines                lines written on stderr at start
//   on_cancel                   "cancelled" (default), "ok", "err", "silent"
//
// A call behaves by `args.behave`, else by its tool name: echo, progress,
// sleep (args.ms), silent, oversize (args.bytes), malformed, desync, die, err
// (args.class, args.message), stderr (args.lines, args.line), other_progress.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/json.hpp>

extern char** environ;

namespace json = boost::json;

namespace {

json::object g_scenario;
std::string g_buf;  // stdin bytes not yet consumed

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
    if (n <= 0) std::_Exit(0);  // the host closed our input
    g_buf.append(buf, static_cast<std::size_t>(n));
  }
}

json::object ok(const std::string& call_id, json::value result) {
  return {{"kind", "call"}, {"status", "ok"}, {"call_id", call_id}, {"result", std::move(result)}};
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

// Waits `ms` while watching for a `$/cancel` of `call_id`; true when cancelled.
bool wait_or_cancel(const std::string& call_id, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = ms < 0 ? -1
                      : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             until - std::chrono::steady_clock::now())
                                             .count());
    if (ms >= 0 && left <= 0) return false;
    auto line = next_line(left);
    if (!line) return false;
    auto v = json::parse(*line);
    auto& o = v.as_object();
    if (sval(o, "verb", "") == "$/cancel" && sval(o, "call_id", "") == call_id) return true;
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
  json::object args;
  if (auto* a = req.if_contains("args"); a && a->is_object()) args = a->as_object();
  const std::string behave = sval(args, "behave", tool);

  if (behave == "progress") {
    json::array values{0.2, 0.1, 0.5};
    if (auto* v = args.if_contains("values"); v && v->is_array()) values = v->as_array();
    for (const auto& p : values)
      send(json::object{{"kind", "$/progress"}, {"call_id", call_id}, {"progress", p}, {"message", "working"}});
    send(ok(call_id, "done"));
  } else if (behave == "other_progress") {
    send(json::object{{"kind", "$/progress"}, {"call_id", call_id + "x"}, {"progress", 0.3}});
    send(ok(call_id, "done"));
  } else if (behave == "sleep" || behave == "silent") {
    const int ms = behave == "silent" ? -1 : static_cast<int>(ival(args, "ms", 1000));
    if (wait_or_cancel(call_id, ms)) {
      answer_cancel(call_id);
      return;
    }
    if (behave == "sleep") send(ok(call_id, "slept"));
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
  } else if (behave == "err") {
    json::object reply{{"kind", "call"},
                       {"status", "err"},
                       {"call_id", call_id},
                       {"class", sval(args, "class", "vendor_rejected")},
                       {"message", sval(args, "message", "no")}};
    if (auto* d = args.if_contains("detail")) reply["detail"] = *d;
    send(reply);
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

void handshake_reply(const std::string& mode, json::value reply, json::value wrong) {
  if (mode == "silent") {
    for (;;) ::pause();
  }
  if (mode == "close") std::_Exit(0);
  send(mode == "wrong" ? wrong : reply);
}

}  // namespace

int main() {
  const char* dir = std::getenv("QUILLMERE_CONFIG_DIR");
  if (!dir) return 2;
  {
    std::ifstream in(std::string(dir) + "/scenario.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::parse(ss.str().empty() ? "{}" : ss.str());
    g_scenario = v.as_object();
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
  if (auto f = sval(g_scenario, "grandchild_pid", ""); !f.empty()) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    std::ofstream(f) << pid;
  }
  if (auto* lines = g_scenario.if_contains("stderr_lines"); lines && lines->is_array())
    for (const auto& l : lines->as_array()) {
      std::string s = std::string(l.as_string()) + "\n";
      if (::write(2, s.data(), s.size()) < 0) break;
    }

  const std::string id = sval(g_scenario, "id", "acme");
  const std::string version = sval(g_scenario, "version", "1.0.0");
  json::array tools;
  if (auto* t = g_scenario.if_contains("tools"); t && t->is_array())
    for (const auto& name : t->as_array()) tools.push_back(json::object{{"name", name}, {"description", "a tool"}});
  json::array features{"progress"};
  if (auto* f = g_scenario.if_contains("features"); f && f->is_array()) features = f->as_array();
  const json::object hello{{"kind", "hello"}, {"abi_version", ival(g_scenario, "hello_abi", 1)}, {"plugin_features", features}};
  const json::object describe{{"kind", "describe"}, {"id", id}, {"version", version},
                              {"abi_version", ival(g_scenario, "abi", 1)}, {"tools", tools}};

  for (;;) {
    auto line = next_line(-1);
    if (!line) continue;
    auto v = json::parse(*line);
    const auto& req = v.as_object();
    const std::string verb = sval(req, "verb", "");
    if (verb == "hello") {
      if (auto ms = ival(g_scenario, "hello_delay_ms", 0); ms > 0) ::usleep(static_cast<useconds_t>(ms * 1000));
      handshake_reply(sval(g_scenario, "hello", "ok"), hello, describe);
    } else if (verb == "describe") {
      handshake_reply(sval(g_scenario, "describe", "ok"), describe, hello);
    } else if (verb == "call") {
      handle_call(req);
    } else if (verb == "validate_config") {
      send(json::object{{"kind", "validate_config"}, {"status", "ok"}, {"call_id", sval(req, "call_id", "")}});
    }
  }
}
