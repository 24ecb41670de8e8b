#pragma once
// A `quillmere serve` process over pipes, for end-to-end tests that talk to
// it while it runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "common/json_exact.hpp"
#include "tests/support/process.hpp"

namespace quillmere::test {

// `serve --profile p1` with its standard input held open: the test writes
// requests, reads answers, and ends the process as it likes. Killed and
// reaped when dropped.
class LiveServe {
 public:
  explicit LiveServe(const std::filesystem::path& config,
                     std::vector<std::string> command = {"serve", "--profile", "p1"},
                     const std::map<std::string, std::string>& more_env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{quillmere::test::quillmere_bin()};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> env{"QUILLMERE_CONFIG_DIR=" + config.string(), "HOME=" + config.string(),
                                 std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    for (const auto& [name, value] : more_env) env.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string err_log = (config / "serve-stderr.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(err_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~LiveServe() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  LiveServe(const LiveServe&) = delete;
  LiveServe& operator=(const LiveServe&) = delete;

  int pid() const { return pid_; }
  // Closes the reading end of its standard output (the client stops reading).
  void close_output() {
    if (out_ >= 0) ::close(std::exchange(out_, -1));
  }
  void close_input() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }
  // The protocol's opening: initialize (id 1) and the initialized notice.
  void initialize() {
    send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  void send(std::string line) {
    line += '\n';
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The answer to request `id`, other lines skipped; nothing after 60 s or at the end of output.
  std::optional<boost::json::value> answer(int id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        auto v = quillmere::common::json_exact::read(std::string_view(buf_).substr(0, nl));
        buf_.erase(0, nl + 1);
        if (v && v->is_object() && v->as_object().contains("id") && v->at("id") == id) return *v;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The exit status (128 + signal for a signal), or nothing after `bound`.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() >= until) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return status_;
  }

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::optional<int> status_;
};


}  // namespace quillmere::test
