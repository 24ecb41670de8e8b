#pragma once
// Live list-change subscriptions: the open `subscriptions/listen` requests
// of one MCP server instance and the broadcast of list changes to them.
//
// Each sink is keyed by its session id (absent on standard input/output) and
// the id of its listen request, so the end of one listen removes exactly its
// own sink, however many listens share a session or a request id.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace quillmere::host::mcp::mcp_session {
class Session;
}

namespace quillmere::host::mcp::subscriptions {

inline constexpr std::size_t kLiveSubscriptionCap = 8;
inline constexpr std::chrono::seconds kSinkSendTimeout{5};

struct ListenSink {
  std::shared_ptr<mcp::mcp_session::Session> peer;
  std::optional<std::string> session_id;
  boost::json::value request_id;
};

// Which lists changed, sent in this order.
struct ListChangedEvent {
  bool tools = false;
  bool resources = false;
  bool prompts = false;
};

class SubscriptionRegistry : public std::enable_shared_from_this<SubscriptionRegistry> {
 public:
  // `executor` runs the broadcasts; `send_timeout` bounds every send.
  explicit SubscriptionRegistry(boost::asio::any_io_executor executor, std::size_t cap = kLiveSubscriptionCap,
                                std::chrono::steady_clock::duration send_timeout = kSinkSendTimeout);

  // Admits the sink unless `cap` sinks are live; false means refused.
  bool try_listen(ListenSink sink);
  // Removes the one sink of this listen request.
  void remove_listen(const std::optional<std::string>& session_id, const boost::json::value& request_id);
  // Removes every sink of a session (two absent ids are equal).
  void remove_session(const std::optional<std::string>& session_id);
  // Starts a broadcast of the event to the current sinks and returns at once.
  void notify_list_changed(ListChangedEvent event);
  // Delivers one event to a copy of the sinks, one sink after the other; the
  // sessions of sinks whose send failed or timed out are removed afterwards.
  boost::asio::awaitable<void> broadcast(std::vector<ListenSink> copy, ListChangedEvent event);

  std::size_t size() const;
  std::size_t cap() const { return cap_; }

 private:
  boost::asio::any_io_executor executor_;
  std::size_t cap_;
  std::chrono::steady_clock::duration send_timeout_;
  mutable std::mutex mu_;
  std::vector<ListenSink> sinks_;
};

// One bounded send of a parameterless notification: true when delivered.
boost::asio::awaitable<bool> send_with_timeout(const ListenSink& sink, std::string method,
                                               std::chrono::steady_clock::duration timeout = kSinkSendTimeout);

}  // namespace quillmere::host::mcp::subscriptions
