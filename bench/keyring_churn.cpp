// Keychain churn driver for bench/keyring_churn.sh: several threads of one
// process open keychain entries and write, read and delete them through the
// process's Secret Service client, as the gateway and its workers do when
// they look up bearers and tokens under load.
//
//   keyring_churn <threads> <seconds> <tag> [abrupt]
//
// "abrupt": the process ends at once when the time is up, with its threads in
// the middle of keychain calls, as a worker stopped while busy does.
//
// Each thread owns one item ("ca.quillmere.app.bench-churn-<tag>-<n>") and
// all threads also read one shared item. Every operation opens a fresh
// entry; a read that does not give back what the thread last wrote counts as
// a wrong value. Prints one line: operations done, failures by kind, and the first
// failure's text.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/secrets/keychain.hpp"

namespace kc = quillmere::host::secrets::keychain;
using Clock = std::chrono::steady_clock;

namespace {

struct Tally {
  std::atomic<long> ops{0};
  std::atomic<long> unavailable{0};
  std::atomic<long> locked{0};
  std::atomic<long> other{0};
  std::atomic<long> wrong{0};
  std::mutex mu;
  std::string first;

  void fail(const kc::KeychainError& e) {
    switch (e.kind) {
      case kc::KeychainError::Kind::Unavailable: ++unavailable; break;
      case kc::KeychainError::Kind::Locked: ++locked; break;
      default: ++other; break;
    }
    std::lock_guard lock(mu);
    if (first.empty()) first = e.text();
  }
};

// Mostly reads, as bearer and token look-ups are: the item is written every
// 16th round and deleted every 64th; the shared item is read every round.
void churn(Tally& t, const std::string& own, const std::string& shared, Clock::time_point end) {
  auto backend = kc::backend();
  std::optional<std::string> expected;
  for (long i = 0; Clock::now() < end; ++i) {
    if (i % 16 == 0) {
      const std::string value = own + "#" + std::to_string(i);
      auto entry = backend->open(own, kc::kAccount);
      if (!entry) {
        t.fail(entry.error());
        continue;
      }
      if (auto w = (*entry)->write(value); !w) t.fail(w.error());
      else expected = value;
      ++t.ops;
    }
    // Every look-up opens an entry of its own, as callers across the process do.
    if (auto entry = backend->open(own, kc::kAccount); !entry) {
      t.fail(entry.error());
    } else if (auto r = (*entry)->read(); !r) {
      t.fail(r.error());
    } else if (*r != expected) {
      ++t.wrong;
    }
    ++t.ops;
    if (auto entry = backend->open(shared, kc::kAccount); !entry) {
      t.fail(entry.error());
    } else if (auto r = (*entry)->read(); !r) {
      t.fail(r.error());
    }
    ++t.ops;
    if (i % 64 == 63) {
      if (auto entry = backend->open(own, kc::kAccount); !entry) {
        t.fail(entry.error());
      } else if (auto d = (*entry)->remove(); !d) {
        t.fail(d.error());
      } else {
        expected.reset();
      }
      ++t.ops;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: keyring_churn <threads> <seconds> <tag> [abrupt]\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int seconds = std::atoi(argv[2]);
  const std::string tag = argv[3];
  const bool abrupt = argc == 5 && std::string(argv[4]) == "abrupt";
  const std::string shared = "ca.quillmere.app.bench-churn-shared";
  if (auto e = kc::backend()->open(shared, kc::kAccount); e) (void)(*e)->write("shared");

  Tally tally;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int n = 0; n < threads; ++n)
    pool.emplace_back([&tally, &tag, &shared, end, n] {
      churn(tally, "ca.quillmere.app.bench-churn-" + tag + "-" + std::to_string(n), shared, end);
    });
  if (abrupt) {
    std::this_thread::sleep_until(end);
    std::printf("pid=%d ops=%ld unavailable=%ld locked=%ld other=%ld wrong_value=%ld first_failure=\"%s\"\n",
                static_cast<int>(::getpid()), tally.ops.load(), tally.unavailable.load(), tally.locked.load(),
                tally.other.load(), tally.wrong.load(), tally.first.c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
  for (auto& th : pool) th.join();
  for (int n = 0; n < threads; ++n)
    if (auto e = kc::backend()->open("ca.quillmere.app.bench-churn-" + tag + "-" + std::to_string(n), kc::kAccount); e)
      (void)(*e)->remove();

  std::printf("pid=%d ops=%ld unavailable=%ld locked=%ld other=%ld wrong_value=%ld first_failure=\"%s\"\n",
              static_cast<int>(::getpid()), tally.ops.load(), tally.unavailable.load(), tally.locked.load(),
              tally.other.load(), tally.wrong.load(), tally.first.c_str());
  return 0;
}
