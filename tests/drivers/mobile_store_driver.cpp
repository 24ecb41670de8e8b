// Races on the mobile approval store, one process per call:
//   mobile_store_driver open <config>                      prints the host instance
//   mobile_store_driver verdict <config> <request> <vid>   prints "ok" or the error text
//   mobile_store_driver history <config> <count> <tag>     appends <count> history lines
//   mobile_store_driver enroll <config> <identity>         enrolls the phone whose enroll body is
//                                                          on stdin; prints the enrollment reply
//   mobile_store_driver pending <config> <profile> <count> writes <count> pending WRITE requests
//                                                          (expiring in an hour) for the profile
//   mobile_store_driver nudge <config> <profile> <helper>  one push nudge pass for the profile with
//                                                          the given fetch helper; prints its
//                                                          milliseconds, helper runs and failure
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include <boost/json.hpp>

#include "host/approval/mobile_provider.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/push_nudge.hpp"
#include "host/clock.hpp"

namespace ms = quillmere::host::approval::mobile_store;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  auto store = ms::open(argv[2]);
  if (!store) {
    std::printf("open: %s\n", store.error().text().c_str());
    return 1;
  }
  if (cmd == "open") {
    std::printf("%s\n", store->host_instance.c_str());
    return 0;
  }
  if (cmd == "verdict" && argc == 5) {
    quillmere::host::approval::VerdictFrame frame;
    frame.nonce = "n";
    frame.payload_hash = "h";
    frame.decision = quillmere::host::approval::Decision::approved;
    auto w = ms::write_verdict_frame(*store, argv[3], frame, argv[4], "dev-race", std::nullopt);
    std::printf("%s\n", w ? "ok" : w.error().text().c_str());
    return w ? 0 : 1;
  }
  if (cmd == "enroll" && argc == 4) {
    const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
    auto body = ms::parse_enroll_body(text);
    if (!body) {
      std::printf("body: %s\n", body.error().text().c_str());
      return 1;
    }
    auto outcome = ms::enroll_device(argv[2], argv[3], *body, "convenience");
    if (!outcome) {
      std::printf("enroll: %s\n", outcome.error().text().c_str());
      return 1;
    }
    std::printf("%s\n", boost::json::serialize(ms::enroll_response(*outcome)).c_str());
    return 0;
  }
  if (cmd == "pending" && argc == 5) {
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      auto id = quillmere::host::approval::make_request_id();
      if (!id) return 1;
      ms::PendingEnvelope e;
      e.request_id = *id;
      e.profile_id = argv[3];
      e.host_instance = store->host_instance;
      e.created_at = quillmere::host::clock::now_rfc3339();
      e.payload.nonce = "nonce-" + *id;
      e.payload.plugin = "acme";
      e.payload.action = "wipe";
      e.payload.risk_class = "WRITE";
      e.payload.summary = "wipe target " + std::to_string(i);
      e.payload.params_preview = "{\"target\":\"srv-" + std::to_string(i) + "\"}";
      e.payload.params_hash = std::string(64, '0');
      e.payload.expires_at = static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + 3600;
      e.payload.profile_id = argv[3];
      e.payload_hash = quillmere::host::approval::payload::payload_hash(e.payload);
      if (auto w = ms::write_pending_request(*store, e); !w) {
        std::printf("pending: %s\n", w.error().text().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (cmd == "nudge" && argc == 5) {
    namespace pn = quillmere::host::approval::push_nudge;
    const auto t0 = std::chrono::steady_clock::now();
    const auto outcome = pn::run_nudge(
        pn::NudgeArgs{argv[2], argv[3], "apr_BENCH000000000000000", store->host_instance,
                      static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + 120},
        argv[4]);
    const auto ms_taken = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.1f %zu %s\n", ms_taken, outcome.helper_runs, outcome.failure.value_or("-").c_str());
    return outcome.failure ? 1 : 0;
  }
  if (cmd == "history" && argc == 5) {
    const int count = std::atoi(argv[3]);
    ms::ApprovalHistoryEntry e;
    e.profile_id = "race";
    e.host_instance = store->host_instance;
    e.plugin = "psa";
    e.action = "close_ticket";
    e.risk_class = "WRITE";
    // Lines longer than a stdio buffer: a writer that flushed a line in
    // pieces would let lines of other processes land inside it.
    e.summary = std::string(5000, 's');
    e.outcome = "approved";
    for (int i = 0; i < count; ++i) {
      e.request_id = std::string(argv[4]) + "-" + std::to_string(i);
      if (auto a = ms::append_history(*store, e); !a) {
        std::printf("append: %s\n", a.error().text().c_str());
        return 1;
      }
    }
    return 0;
  }
  return 2;
}
