// A replica-capable plugin for tests (manifest id `rmm`). Unless
// QUILLMERE_REPLICA_DISABLED is set, it keeps a store the way such plugins
// do: it takes the exclusive lifetime lock `replica/rmm.db.lock` under
// $QUILLMERE_CONFIG_DIR (directory 0700, file 0600) for its whole life and
// opens `replica/rmm.db` through SQLite in WAL mode, writing one row per call.
// It writes its pid to `$QUILLMERE_CONFIG_DIR/rmm.pid`.
//
// Tools: `hold` answers only once `$QUILLMERE_CONFIG_DIR/release` exists;
// `ping` answers at once.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/json.hpp>

namespace json = boost::json;

namespace {

void send(const json::value& v) {
  std::cout << json::serialize(v) << "\n" << std::flush;
  if (!std::cout) std::_Exit(0);
}

std::string sval(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool disabled() {
  const char* v = std::getenv("QUILLMERE_REPLICA_DISABLED");
  return v != nullptr && *v != '\0';
}

}  // namespace

int main() {
  const char* dir_env = std::getenv("QUILLMERE_CONFIG_DIR");
  if (dir_env == nullptr) return 2;
  const std::string dir = dir_env;
  std::ofstream(dir + "/rmm.pid") << ::getpid();

  sqlite3* db = nullptr;
  if (!disabled()) {
    const std::string replica = dir + "/replica";
    ::mkdir(replica.c_str(), 0700);
    ::chmod(replica.c_str(), 0700);
    const int lock = ::open((replica + "/rmm.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 3;  // held for the process's life
    if (sqlite3_open((replica + "/rmm.db").c_str(), &db) != SQLITE_OK) return 4;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS calls(tool TEXT)", nullptr, nullptr, nullptr);
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = json::parse(line);
    const auto& req = v.as_object();
    const std::string verb = sval(req, "verb");
    if (verb == "hello") {
      send(json::object{{"kind", "hello"}, {"abi_version", 1}, {"plugin_features", json::array{"progress"}}});
    } else if (verb == "describe") {
      send(json::object{{"kind", "describe"},
                        {"id", "rmm"},
                        {"version", "1.0.0"},
                        {"abi_version", 1},
                        {"tools", json::array{json::object{{"name", "hold"}, {"description", "waits for release"}},
                                              json::object{{"name", "ping"}, {"description", "answers"}}}}});
    } else if (verb == "call") {
      const std::string tool = sval(req, "tool");
      if (db != nullptr) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO calls(tool) VALUES (?)", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, tool.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
      }
      if (tool == "hold")
        while (::access((dir + "/release").c_str(), F_OK) != 0) ::usleep(20000);
      send(json::object{{"kind", "call"}, {"status", "ok"}, {"call_id", sval(req, "call_id")},
                        {"result", json::object{{"tool", tool}, {"store", db != nullptr}}}});
    }
  }
  if (db != nullptr) sqlite3_close(db);
  return 0;
}
