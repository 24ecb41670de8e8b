// spool_decider: a second process that answers approval spool requests the
// way the terminal operator and the desktop app do.
//   spool_decider <state dir> list
//   spool_decider <state dir> approve <nonce>
//   spool_decider <state dir> deny <nonce> [--reason r]
//   spool_decider <state dir> publish <nonce> <approved|denied>   (no claim)
//   spool_decider <state dir> wait-approve <nonce-prefix-free> : approves the first request that appears
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/canonical.hpp"
#include "host/approval/spool.hpp"

namespace qa = quillmere::host::approval;

namespace {

int decide(const std::string& dir, const std::string& nonce, qa::Decision d, std::optional<std::string> reason) {
  auto r = qa::decide_spool_request(dir, nonce, d, reason);
  if (!r) {
    std::cerr << r.error().text() << "\n";
    return r.error().kind == qa::SpoolError::Kind::NoPending ? 3 : 1;
  }
  std::cout << "decided " << nonce << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: spool_decider <state dir> <command> ...\n";
    return 2;
  }
  const std::string dir = argv[1], cmd = argv[2];
  if (cmd == "list") {
    auto list = qa::list_spool_pending(dir);
    if (!list) {
      std::cerr << list.error().text() << "\n";
      return 1;
    }
    for (const auto& p : *list) std::cout << p.nonce << " " << p.payload.plugin << ":" << p.payload.action << "\n";
    return 0;
  }
  if ((cmd == "approve" || cmd == "deny") && argc >= 4) {
    std::optional<std::string> reason;
    if (argc >= 6 && std::string(argv[4]) == "--reason") reason = argv[5];
    return decide(dir, argv[3], cmd == "approve" ? qa::Decision::approved : qa::Decision::denied, reason);
  }
  if (cmd == "publish" && argc >= 5) {
    const std::string nonce = argv[3];
    auto bytes = qa::read_spool_file(dir + "/pending/" + nonce + ".json");
    if (!bytes || !*bytes) {
      std::cerr << "no pending request\n";
      return 3;
    }
    qa::VerdictFrame frame{nonce, quillmere::common::canonical::sha256_hex(**bytes),
                           std::string(argv[4]) == "approved" ? qa::Decision::approved : qa::Decision::denied, {}};
    auto w = qa::write_spool_atomic(dir + "/verdicts/" + nonce + ".json", qa::verdict_frame_json(frame));
    if (!w) {
      std::cerr << w.error().text() << "\n";
      return 1;
    }
    return 0;
  }
  // Waits (up to 10 s) for the first pending request and decides it.
  if ((cmd == "wait-approve" || cmd == "wait-deny") && argc >= 3) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto list = qa::list_spool_pending(dir);
      if (list && !list->empty())
        return decide(dir, list->front().nonce, cmd == "wait-approve" ? qa::Decision::approved : qa::Decision::denied,
                      argc >= 5 && std::string(argv[3]) == "--reason" ? std::optional<std::string>(argv[4])
                                                                       : std::nullopt);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::cerr << "nothing pending\n";
    return 4;
  }
  std::cerr << "unknown command\n";
  return 2;
}
