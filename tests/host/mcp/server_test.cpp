// Progress for one tool call reaches the client only while it rises.
#include <gtest/gtest.h>

#include <cmath>

#include "host/mcp/server.hpp"

namespace {

TEST(ProgressReporter, ForwardsOnlyRisingValues) {
  std::vector<double> sent;
  quillmere::host::mcp::server::ProgressReporter r(
      [&](double p, std::optional<double>, std::optional<std::string>) { sent.push_back(p); });
  EXPECT_TRUE(r.report(0.05, std::nullopt, "dispatched to plugin"));
  EXPECT_FALSE(r.report(0.05, std::nullopt, std::nullopt));
  EXPECT_TRUE(r.report(0.2, 1.0, std::nullopt));
  // 0.1 is above the first value but below the 0.2 sent last, so a new value has to beat the
  // latest one sent.
  EXPECT_FALSE(r.report(0.1, std::nullopt, std::nullopt));
  // NaN is refused without becoming the mark to beat; if it did, 0.5 > NaN would be false and the
  // next report would fail.
  EXPECT_FALSE(r.report(std::nan(""), std::nullopt, std::nullopt));
  EXPECT_TRUE(r.report(0.5, std::nullopt, std::nullopt));
  EXPECT_EQ(sent, (std::vector<double>{0.05, 0.2, 0.5}));
}

}  // namespace
