#pragma once
// An in-memory MCP transport for handler-free and handler tests: the test
// plays the client, pushing lines in and reading the lines written out.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "host/mcp/jsonrpc.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/mcp/mcp_session.hpp"

namespace quillmere::test {

class MemoryTransport : public host::mcp::mcp_session::Transport {
 public:
  explicit MemoryTransport(boost::asio::any_io_executor ex)
      : in_woken_(std::make_shared<host::mcp::mcp_session::Wakeup>(ex)),
        release_(std::make_shared<host::mcp::mcp_session::Wakeup>(ex)) {}

  // ---- the client's side ----
  void push(std::string line) {
    {
      std::lock_guard lock(mu_);
      in_.push_back(std::move(line));
    }
    in_woken_->notify();
  }
  void push(const char* line) { push(std::string(line)); }
  void push(const boost::json::value& v) { push(host::mcp::jsonrpc::to_compact(v)); }
  void close_input() {
    {
      std::lock_guard lock(mu_);
      eof_ = true;
    }
    in_woken_->notify();
  }
  // Output sends then fail (a gone client).
  void break_output() {
    std::lock_guard lock(mu_);
    broken_ = true;
  }
  // Sends wait until `unstall` (a client that stopped reading).
  void stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void unstall() {
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
    }
    release_->notify();
  }
  // The signal the session takes for request `id` (by its compact JSON), as
  // a transport that cancels requests whose carrier went away hands it out.
  void preset_signal(const boost::json::value& id, std::shared_ptr<host::plugins::loader::CancelSignal> signal) {
    std::lock_guard lock(mu_);
    signals_[host::mcp::jsonrpc::to_compact(id)] = std::move(signal);
  }
  // The ids (compact JSON) of the requests that ended without an answer.
  std::vector<std::string> unanswered() const {
    std::lock_guard lock(mu_);
    return unanswered_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::vector<boost::json::value> messages() const {
    std::vector<boost::json::value> out;
    for (const auto& l : lines()) out.push_back(boost::json::parse(l));
    return out;
  }
  // Waits until `pred(messages)` holds; false after `timeout`.
  template <typename Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::vector<boost::json::value> msgs;
      for (const auto& l : out_) msgs.push_back(boost::json::parse(l));
      return pred(msgs);
    });
  }
  // The first message answering request `id` (a response or error), waiting for it.
  std::optional<boost::json::value> answer(const boost::json::value& id,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::optional<boost::json::value> found;
    wait_until(
        [&](const std::vector<boost::json::value>& msgs) {
          for (const auto& m : msgs) {
            const auto& o = m.as_object();
            if (!o.contains("method") && o.contains("id") && o.at("id") == id) {
              found = m;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // ---- the session's side ----
  boost::asio::awaitable<std::optional<host::mcp::jsonrpc::Message>> receive() override {
    for (;;) {
      std::optional<std::string> line;
      {
        std::lock_guard lock(mu_);
        if (!in_.empty()) {
          line = std::move(in_.front());
          in_.pop_front();
        } else if (eof_) {
          co_return std::nullopt;
        }
      }
      if (!line) {
        co_await in_woken_->wait();
        continue;
      }
      auto read = host::mcp::jsonrpc::read_message(*line);
      if (auto* m = std::get_if<host::mcp::jsonrpc::Message>(&read)) co_return std::move(*m);
      if (auto* bad = std::get_if<host::mcp::jsonrpc::Invalid>(&read)) {
        std::string answer = host::mcp::jsonrpc::write_message(bad->answer);
        co_await send_line(std::move(answer));
      }
    }
  }
  std::shared_ptr<host::plugins::loader::CancelSignal> request_signal(const boost::json::value& id) override {
    std::lock_guard lock(mu_);
    auto it = signals_.find(host::mcp::jsonrpc::to_compact(id));
    return it == signals_.end() ? nullptr : it->second;
  }
  void request_unanswered(const boost::json::value& id) override {
    std::lock_guard lock(mu_);
    unanswered_.push_back(host::mcp::jsonrpc::to_compact(id));
    cv_.notify_all();
  }
  boost::asio::awaitable<bool> send_line(std::string line) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (broken_) co_return false;
        if (!stalled_) {
          out_.push_back(std::move(line));
          cv_.notify_all();
          co_return true;
        }
      }
      co_await release_->wait(std::chrono::milliseconds(50));
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  bool eof_ = false;
  bool broken_ = false;
  bool stalled_ = false;
  std::vector<std::string> out_;
  std::map<std::string, std::shared_ptr<host::plugins::loader::CancelSignal>> signals_;
  std::vector<std::string> unanswered_;
  std::shared_ptr<host::mcp::mcp_session::Wakeup> in_woken_;
  std::shared_ptr<host::mcp::mcp_session::Wakeup> release_;
};

}  // namespace quillmere::test
