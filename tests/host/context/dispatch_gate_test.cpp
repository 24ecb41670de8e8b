// The dispatch in front of the gate and through it: raw-hatch requests judged
// by containment before anything is asked of the operator or the plugin, and
// gated calls through the real terminal broker, whose request waits in the
// approval spool for the verdict the test writes (or never writes).
#include <gtest/gtest.h>

#include <thread>

#include "host/approval/broker.hpp"
#include "host/approval/spool.hpp"
#include "tests/host/context/dispatch_fixture.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace ctx = quillmere::host::context;
namespace qa = quillmere::host::approval;
using quillmere::test::ContextFixture;
using quillmere::test::Dispatch;
using namespace std::chrono_literals;

const char* kRawTools = R"([
  {"name":"raw_api","risk_class":"INTENSE","raw_hatch":true,
   "raw_containment":{"blocklist":[{"method":"*","path":"system/**","reason":"admin surface"}],
                      "delete_id_shape":"integer",
                      "extra_method_override_keys":["verb"],
                      "curated_redirects":[{"method":"*","path":"service/tickets/*","curated_action":"ticket_get"}]}}
])";

// Every containment refusal stops the call before the gate and the plugin;
// an admitted GET goes on with its arguments unchanged.
TEST_F(Dispatch, RawRequestsAreContainedBeforeTheGate) {
  install("alpha", kRawTools);
  policy("mode = \"intense_only\"\nprovider = \"cli_confirm\"\n");
  start();
  struct Row {
    const char* name;
    std::string args;
    std::optional<std::string> cls;
  };
  const Row rows[] = {
      {"method not a string", R"({"method":["DELETE"],"path":"service/notes"})", "param_invalid"},
      {"params a string", R"({"path":"service/notes","params":"_method=DELETE"})", "param_invalid"},
      {"unknown verb", R"({"method":"FETCH","path":"service/notes"})", "param_invalid"},
      {"empty path", R"({"path":"  "})", "param_missing"},
      {"traversal", R"({"path":"service/../system"})", "param_invalid"},
      {"query in path", R"({"path":"service/notes?x=1"})", "param_invalid"},
      {"override key", R"({"path":"service/notes","body":{"verb":"DELETE"}})", "param_invalid"},
      {"over the key cap", R"({"path":"service/notes","params":)" + [] {
         std::string s = "{";
         for (int i = 0; i < 65; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
         return s + "}";
       }() + "}",
       "param_invalid"},
      {"curated redirect", R"({"path":"service/tickets/17"})", "permission_denied"},
      {"DELETE by name", R"({"method":"DELETE","path":"service/notes/abc"})", "permission_denied"},
      {"blocklist", R"({"path":"system/users"})", "permission_denied"},
      {"not GET", R"({"method":"POST","path":"service/notes","body":{"text":"x"}})", "endpoint_unknown"},
      {"admitted GET", R"({"path":"service/notes","params":{"page":2}})", std::nullopt},
  };
  for (const auto& row : rows) {
    const std::size_t gates = f.broker->calls.size();
    const std::size_t sent = frames("alpha").size();
    const json::value args = json::parse(row.args);
    auto r = call("raw_api", args);
    EXPECT_EQ(cls(r), row.cls) << row.name << ": " << text(r);
    const bool admitted = !row.cls;
    EXPECT_EQ(f.broker->calls.size() - gates, admitted ? 1u : 0u) << row.name;
    // An admitted INTENSE request is previewed, gated and sent.
    auto got = frames("alpha");
    ASSERT_EQ(got.size() - sent, admitted ? 2u : 0u) << row.name;
    if (admitted) {
      EXPECT_EQ(got.back().at("verb"), "call") << row.name;
      EXPECT_EQ(got.back().at("args"), args) << row.name;
    }
  }
}

// The terminal broker's request waits in `approvals/pending` with what the
// operator must see; the verdict the test writes decides the call, and a
// request nobody answers expires.
TEST_F(Dispatch, GatedCallsThroughTheTerminalSpool) {
  install("alpha");
  policy("mode = \"strict\"\nprovider = \"cli_confirm\"\n");
  scenario(R"({"calls":{"a_write":{"summary":"close ticket T-9","risk_hints":["emails the client",""],
                                     "plan":{"close":"T-9"}}}})");
  start();
  const fs::path spool = f.dir / "approvals";
  auto broker = qa::build_broker(spool, f.dir.path(), "ops");
  broker->request_timeout = 1500ms;
  c->approval_broker = broker;

  enum class Verdict { Approve, Deny, None };
  struct Row {
    const char* name;
    Verdict verdict;
    std::optional<std::string> cls;
    std::optional<std::string> approval;  // the recorded approval word
    bool reaches_plugin;
  };
  const Row rows[] = {
      {"approved", Verdict::Approve, std::nullopt, "approved", true},
      {"denied", Verdict::Deny, "approval_denied", "denied", false},
      {"unanswered", Verdict::None, "approval_timeout", "expired", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::size_t sent = frames("alpha").size();
    const json::object args{{"n", ++n}, {"new_password", "hunter2"}};
    // The operator: waits for the request, checks it, answers.
    std::string seen;
    std::thread operator_side([&] {
      for (int i = 0; i < 400; ++i) {
        auto pending = qa::list_spool_pending(spool);
        if (pending && !pending->empty()) {
          seen = pending->front().raw;
          if (row.verdict != Verdict::None)
            (void)qa::decide_spool_request(spool, pending->front().nonce,
                                           row.verdict == Verdict::Approve ? qa::Decision::approved : qa::Decision::denied,
                                           std::string("checked by the test"));
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    auto r = call("a_write", args);
    operator_side.join();
    EXPECT_EQ(cls(r), row.cls) << row.name << ": " << text(r);
    // What the operator was shown: the preview with its hints, never the secret.
    EXPECT_NE(seen.find("\"summary\":\"close ticket T-9 \u2014 emails the client\""), std::string::npos)
        << row.name << ": " << seen;
    EXPECT_NE(seen.find("\"effect_plan\":{\"close\":\"T-9\"}"), std::string::npos) << row.name << ": " << seen;
    EXPECT_EQ(seen.find("hunter2"), std::string::npos) << row.name;
    auto got = frames("alpha");
    std::vector<std::string> now;
    for (std::size_t i = sent; i < got.size(); ++i) now.emplace_back(got[i].at("verb").as_string());
    EXPECT_EQ(now, row.reaches_plugin ? (std::vector<std::string>{"describe_effect", "call"})
                                      : (std::vector<std::string>{"describe_effect"}))
        << row.name;
    std::lock_guard lock(f.sink->mu);
    ASSERT_FALSE(f.sink->records.empty());
    EXPECT_TRUE(f.sink->records.back().gated) << row.name;
    EXPECT_EQ(f.sink->records.back().approval, row.approval) << row.name;
    EXPECT_GT(f.sink->records.back().gate_ms, 0) << row.name;
  }
  // Nothing is left waiting in the spool.
  auto left = qa::list_spool_pending(spool);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
