// Writes one pending record into an effect journal, as a call that must
// journal its plan does before it runs; the durability test traces it.
//
//   effect_journal_driver <journal_dir> <dispatch_id> <plan_digest> <count>
#include <cstdlib>
#include <iostream>

#include "host/context/effect_journal.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: effect_journal_driver <journal_dir> <dispatch_id> <plan_digest> <count>\n";
    return 2;
  }
  const auto written =
      quillmere::host::context::effect_journal::write_pending(argv[1], argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  if (!written) {
    std::cerr << "write_pending failed\n";
    return 1;
  }
  return 0;
}
