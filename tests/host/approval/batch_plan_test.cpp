/*
 * Exercises the parsing of an effect plan into batch actions and the running of such a batch
 * against an effect journal on disk. The run tests share a fixture that writes a pending journal
 * entry, then pass parsed actions to run_batch with a lambda that plays the plugin. Each reply
 * carries a result and an optional executed effect, and that effect or a dispatch error decides
 * whether the run goes on. The tests then read the journal: the pending entry is gone whether the
 * run finished or stopped, and a stopped run leaves a blocked event.
 */
#include "host/approval/batch_plan.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/context/effect_journal.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

namespace bp = host::approval::batch_plan;
namespace ej = host::context::effect_journal;
namespace json = boost::json;

// An empty array is still a batch, with zero actions, while nullopt means the value is not a batch
// at all. Callers have to keep the two apart.
TEST(BatchPlanParseTest, WhatIsABatch) {
  EXPECT_EQ(bp::parse_batch_actions(json::parse(R"({"batch": []})"))->size(), 0u);
  // The unknown member "x" is tolerated and a null effect_plan is accepted.
  const auto two = bp::parse_batch_actions(json::parse(
      R"({"batch": [{"plugin":"p","action":"a","params_hash":"h","effect_plan":null,"x":1},
                    {"plugin":"q","action":"b","params_hash":"h","effect_plan":{"k":1}}]})"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].effect_plan, json::parse(R"({"k":1})"));
  // Rejected shapes are a batch that is not an array, a top level that is not an object, an object
  // without "batch", and an element that lacks params_hash and has a number as its effect_plan.
  for (const char* single : {R"({"batch": {}})", R"({"batch": "x"})", R"({"batch": null})", R"([1])",
                             R"({"batch": [{"plugin":"p","action":"a","effect_plan":1}]})",
                             R"({"targets": [1]})"})
    EXPECT_EQ(bp::parse_batch_actions(json::parse(single)), std::nullopt) << single;
}

class BatchRunTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // The dispatch id is part of the journal file names, so pending() and blocked() repeat the same
  // 32 characters. The count of 3 matches the number of actions in three().
  bp::BatchRun run() const { return {tmp_.path() / "effect-journal", std::string(32, 'e'), std::string(64, 'd'), 3}; }
  std::filesystem::path pending() const { return tmp_.path() / "effect-journal" / "pending" / (std::string(32, 'e') + ".json"); }
  std::filesystem::path blocked() const {
    return tmp_.path() / "effect-journal" / "events" / (std::string(32, 'e') + "-blocked.json");
  }
  // Without this entry the later checks that the pending file is gone would pass even if run_batch
  // never touched the journal.
  void SetUp() override { ASSERT_TRUE(ej::write_pending(run().journal_dir, run().dispatch_id, run().plan_digest, 3)); }

  std::vector<bp::BatchAction> three() const {
    return *bp::parse_batch_actions(json::parse(
        R"({"batch": [{"plugin":"p","action":"a0","params_hash":"h","effect_plan":{"i":0,"z":[1]}},
                      {"plugin":"p","action":"a1","params_hash":"h","effect_plan":{"i":1}},
                      {"plugin":"p","action":"a2","params_hash":"h","effect_plan":null}]})"));
  }
};

TEST_F(BatchRunTest, EmptyBatchCallsNothing) {
  int calls = 0;
  auto r = bp::run_batch(run(), {}, [&](auto&&...) -> std::expected<bp::SubCallReply, std::string> {
    ++calls;
    return bp::SubCallReply{};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(json::serialize(*r), R"({"batch_results":[]})");
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(pending()));
  EXPECT_FALSE(std::filesystem::exists(blocked()));
}

TEST_F(BatchRunTest, AllMatchingReturnsResultsInOrder) {
  std::vector<std::string> sent;
  auto r = bp::run_batch(run(), three(), [&](const std::string&, const std::string& tool, const json::value& args,
                                             const json::value& approved) -> std::expected<bp::SubCallReply, std::string> {
    sent.push_back(tool);
    EXPECT_EQ(args, approved);
    // The tool name serves as the result, so the order of batch_results shows the order of the
    // calls. a2 has a null plan, reports no executed effect and still counts as a match.
    bp::SubCallReply reply{json::value(tool), std::nullopt};
    if (!args.is_null()) {
      // Echo the effect with its members in another order: still a match.
      json::object echoed;
      const auto& o = args.get_object();
      // json::object keeps insertion order, so walking back from the end turns {"i":0,"z":[1]}
      // into {"z":[1],"i":0}.
      for (auto it = o.end(); it != o.begin();) {
        --it;
        echoed[it->key()] = it->value();
      }
      reply.executed_effect = json::value(echoed);
    }
    return reply;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(json::serialize(*r), R"({"batch_results":["a0","a1","a2"]})");
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(pending()));
  EXPECT_FALSE(std::filesystem::exists(blocked()));
}

TEST_F(BatchRunTest, DriftAtTheSecondSubActionStopsTheBatch) {
  std::vector<std::string> sent;
  auto r = bp::run_batch(run(), three(), [&](const std::string&, const std::string& tool, const json::value& args,
                                             const json::value&) -> std::expected<bp::SubCallReply, std::string> {
    sent.push_back(tool);
    bp::SubCallReply reply{json::value(nullptr), args};
    // a0 echoes its plan and passes. a1 reports i as 2 where 1 was approved, so the run stops
    // there and a2 is never sent. The index in the message counts from zero.
    if (tool == "a1") reply.executed_effect = json::parse(R"({"i": 2})");
    return reply;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class, "effect_drift");
  EXPECT_EQ(r.error().message,
            "batch sub-action 1 executed an effect that diverged from the one approved; the whole batch was aborted "
            "before dispatching anything further");
  EXPECT_EQ(sent, (std::vector<std::string>{"a0", "a1"}));
  EXPECT_FALSE(std::filesystem::exists(pending()));
  EXPECT_NE(read_file(blocked()).find(R"("reason_class":"effect_drift")"), std::string::npos);
}

// The echoed effect is compared by value: a plugin that reads 1.0 and echoes
// 1 did what was approved; another value or type is a divergence.
TEST_F(BatchRunTest, EchoedNumbersAreComparedByValue) {
  struct Case {
    const char* echoed;
    bool matches;
  };
  const Case cases[] = {
      {R"({"i":1,"z":[0,2]})", true},
      {R"({"i":1.0,"z":[-0,2e0]})", true},
      {R"({"i":"1","z":[0,2]})", false},
      {R"({"i":1.5,"z":[0,2]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echoed);
    // A run removes the pending entry, so each pass writes its own. On the first pass this repeats
    // the write made in SetUp, which must succeed too.
    ASSERT_TRUE(ej::write_pending(run().journal_dir, run().dispatch_id, run().plan_digest, 3));
    // The approved plan has i as 1.0 and z as [-0.0,2]. An echoed integer 1 or 0 and a 2e0 are
    // equal to it by value, but the string "1" differs in type and 1.5 in value.
    const auto actions = *bp::parse_batch_actions(
        json::parse(R"({"batch":[{"plugin":"p","action":"a","params_hash":"h","effect_plan":{"i":1.0,"z":[-0.0,2]}}]})"));
    auto r = bp::run_batch(run(), actions, [&](auto&&...) -> std::expected<bp::SubCallReply, std::string> {
      return bp::SubCallReply{json::value(nullptr), json::parse(c.echoed)};
    });
    EXPECT_EQ(r.has_value(), c.matches);
  }
}

TEST_F(BatchRunTest, DispatchFailureWithShaping) {
  std::function<std::string(const json::value&)> shape = [](const json::value& v) { return json::serialize(v); };
  auto r = bp::run_batch<std::string>(
      run(), three(),
      [&](const std::string&, const std::string& tool, const json::value& args,
          const json::value&) -> std::expected<bp::SubCallReply, std::string> {
        if (tool == "a2") return std::unexpected(std::string("plugin 'p' is busy"));
        return bp::SubCallReply{json::value(nullptr), args};
      },
      shape);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class, "batch_dispatch_failed");
  EXPECT_EQ(r.error().message, "batch sub-action 2 failed to dispatch: plugin 'p' is busy");
  EXPECT_FALSE(std::filesystem::exists(pending()));
  // The event is compared byte for byte, so member order matters. Its count is 3, the size given
  // to run(), although just a0 and a1 were answered.
  EXPECT_EQ(read_file(blocked()), R"({"count":3,"dispatch_id":")" + std::string(32, 'e') +
                                      R"(","kind":"blocked","plan_digest":")" + std::string(64, 'd') +
                                      R"(","reason_class":"batch_dispatch_failed"})");
}

}  // namespace
}  // namespace quillmere::test
