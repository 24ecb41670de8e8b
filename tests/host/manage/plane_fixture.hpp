/*
 * Builds a plane state inside a fresh temporary directory and runs handler coroutines against it
 * with no socket in between. Construction points the operator store, audit log, limits, runner and
 * process table at that directory or the given program, then enrols one operator whose token
 * bearer() puts into later requests. Replies come back from run(); what the handlers left on disk
 * is read afterwards with rows() and stub_pids().
 */
#pragma once
// An in-process manage plane state for the handler tests: a temporary
// configuration directory, one enrolled operator and the stub program (or the
// built host executable) as the runner's program.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/manage/operators.hpp"
#include "host/manage/process.hpp"
#include "host/manage/server.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {

struct PlaneFixture {
  // Declared first and so destroyed last: the state below keeps paths into this directory.
  TempDir dir;
  std::shared_ptr<host::manage::server::ManageServerState> state =
      std::make_shared<host::manage::server::ManageServerState>();
  host::manage::server::Peer peer = *host::manage::server::parse_peer("127.0.0.1:40000");
  std::string token;

  explicit PlaneFixture(std::string program) {
    ::signal(SIGPIPE, SIG_IGN);
    state->store = *host::manage::load_operator_store(dir.path());
    state->audit_path = dir / "manage" / "audit.jsonl";
    state->config_dir = dir.path();
    state->limits = std::make_shared<host::manage::server::ManageLimits>();
    state->runner.program = program;
    state->processes = std::make_shared<host::manage::process::ProcessTable>(program);
    state->runner.deadline = std::chrono::seconds(5);
    state->runner.stdin_deadline = std::chrono::seconds(5);
    // Enrolment takes two steps: the code made here is redeemed at once by the next call, which
    // yields the token.
    auto code = host::manage::create_enroll_code(state->store, "t", 600);
    token = (*host::manage::complete_enroll(state->store, code->code, std::nullopt))->token;
  }
  std::string bearer() const { return "Bearer " + token; }

  // Runs handler coroutines to completion on a fresh io_context, concurrently.
  template <typename... Tasks>
  static std::vector<host::manage::server::Reply> run(Tasks&&... tasks) {
    boost::asio::io_context io;
    // Sized up front so that a reply lands at its task's position, whatever order the tasks finish
    // in; the fold runs left to right, so n counts 0, 1, 2.
    std::vector<host::manage::server::Reply> out(sizeof...(Tasks));
    std::size_t i = 0;
    (boost::asio::co_spawn(io, std::forward<Tasks>(tasks),
                           [&out, n = i++](std::exception_ptr, host::manage::server::Reply r) { out[n] = std::move(r); }),
     ...);
    io.run();
    return out;
  }

  std::vector<boost::json::object> rows() const {
    std::vector<boost::json::object> out;
    std::ifstream in(state->audit_path);
    // One JSON object per line; a log that does not exist yet gives an empty list.
    for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  std::vector<int> stub_pids() const {
    std::vector<int> out;
    std::istringstream in(read_file(dir / "stub-pids"));
    for (int p; in >> p;) out.push_back(p);
    return out;
  }
};

inline boost::json::object body_of(const host::manage::server::Reply& r) {
  return boost::json::parse(r.body).as_object();
}
inline std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

}  // namespace quillmere::test
