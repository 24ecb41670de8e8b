// The first call of the demo pack digest in a fresh process: prints the
// nanoseconds it took (bench/demo.sh runs it repeatedly and takes the median).
#include <chrono>
#include <cstdio>

#include "demo-pack/demo_pack.hpp"

int main() {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string& digest = quillmere::demo_pack::pack_sha256();
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%lld %s\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()),
              digest.c_str());
  return 0;
}
