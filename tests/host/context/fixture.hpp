#pragma once
// A host context over a temporary configuration directory, with a broker of
// fixed answers, a fixed wall clock, and recorders that keep what they get.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/approval/broker.hpp"
#include "host/context.hpp"
#include "host/profile.hpp"
#include "host/stats/recorder.hpp"
#include "host/telemetry/recorder.hpp"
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
  void record(host::stats::recorder::CallRecord r) override {
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
  }
  std::mutex mu;
  std::vector<host::stats::recorder::CallRecord> records;
};

class CountingTelemetry final : public telemetry::recorder::Recorder {
 public:
  void observe(const telemetry::recorder::Observation& o) override {
    std::lock_guard lock(mu);
    observations.push_back(o);
  }
  void observe_unknown_action() override {
    std::lock_guard lock(mu);
    ++unknown;
  }
  std::mutex mu;
  std::vector<telemetry::recorder::Observation> observations;
  int unknown = 0;
};

struct ContextFixture {
  TempDir dir;
  std::shared_ptr<FixedBroker> broker = std::make_shared<FixedBroker>();
  std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();
  std::shared_ptr<CountingTelemetry> telemetry = std::make_shared<CountingTelemetry>();

  std::shared_ptr<host::context::HostContext> make(host::profile::Profile profile = default_profile()) {
    auto c = host::context::HostContext::make(dir.path(), std::move(profile), std::make_shared<FixedClock>(1'700'000'000),
                                             broker);
    c->stats = sink;
    c->telemetry = telemetry;
    return c;
  }

  static host::profile::Profile default_profile() {
    host::profile::Profile p;
    p.id = "ops";
    return p;
  }
};

}  // namespace quillmere::test
