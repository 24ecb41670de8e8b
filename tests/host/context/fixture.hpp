#pragma once
// A host context over a temporary configuration directory, with a broker of
// fixed answers, a fixed wall clock, and recorders that keep what they get.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/approval/broker.hpp"
#include "host/context/context.hpp"
#include "host/profile/profile.hpp"
#include "host/stats/recorder.hpp"
#include "telemetry/recorder.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {

class FixedClock final : public host::context::Clock {
 public:
  explicit FixedClock(std::int64_t t) : t_(t) {}
  std::int64_t now() const override { return t_; }

 private:
  std::int64_t t_;
};

// Answers every ceremony the same way and remembers what it was shown.
class FixedBroker final : public host::approval::ApprovalGate {
 public:
  host::approval::BrokerOutcome answer{host::approval::BrokerOutcome::Kind::Approved, {}, {}, {}};
  host::approval::BrokerOutcome decide(const host::approval::GatedCall& call,
                                       std::optional<host::approval::ProviderKind>, bool) override {
    std::lock_guard lock(mu);
    calls.push_back(call);
    return answer;
  }
  std::mutex mu;
  std::vector<host::approval::GatedCall> calls;
};

class KeepingSink final : public host::context::CallSink {
 public:
  // Kept counts as committed.
  void record(host::stats::recorder::CallRecord r) override {
    if (r.once_committed) std::exchange(r.once_committed, nullptr)();
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
  }
  std::mutex mu;
  std::vector<host::stats::recorder::CallRecord> records;
};

// The context's real telemetry recorder over a directory of its own, read
// back as the actions it counted and its unknown-action attempts.
struct CountedTelemetry {
  TempDir dir;
  std::shared_ptr<quillmere::telemetry::recorder::Recorder> recorder =
      std::make_shared<quillmere::telemetry::recorder::Recorder>(dir.path());
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& [day, d] : recorder->counted())
      for (const auto& [name, c] : d.actions)
        for (std::uint64_t k = 0; k < c.calls; ++k) out.push_back(name);
    return out;
  }
  std::uint64_t unknown() const {
    std::uint64_t n = 0;
    for (const auto& [day, d] : recorder->counted()) n += d.unknown_action_attempts;
    return n;
  }
};

struct ContextFixture {
  TempDir dir;
  std::shared_ptr<FixedBroker> broker = std::make_shared<FixedBroker>();
  std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();
  std::shared_ptr<CountedTelemetry> telemetry = std::make_shared<CountedTelemetry>();

  std::shared_ptr<host::context::HostContext> make(host::profile::Profile profile = default_profile()) {
    auto c = host::context::HostContext::make(dir.path(), std::move(profile), std::make_shared<FixedClock>(1'700'000'000),
                                             broker);
    c->stats = sink;
    c->telemetry = telemetry->recorder;
    return c;
  }

  static host::profile::Profile default_profile() {
    host::profile::Profile p;
    p.id = "ops";
    return p;
  }
};

}  // namespace quillmere::test
