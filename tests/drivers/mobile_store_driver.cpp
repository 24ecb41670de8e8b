// Races on the mobile approval store, one process per call:
//   mobile_store_driver open <config>                      prints the host instance
//   mobile_store_driver verdict <config> <request> <vid>   prints "ok" or the error text
//   mobile_store_driver history <config> <count> <tag>     appends <count> history lines
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/approval/mobile_store.hpp"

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
