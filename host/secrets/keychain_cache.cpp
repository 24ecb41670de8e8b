#include "host/secrets/keychain_cache.hpp"

#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/secrets/keychain.hpp"
#include "host/secrets/secrets_broker.hpp"

namespace quillmere::host::secrets::keychain_cache {

namespace {

constexpr std::string_view kTarget = "quillmere_host::keychain_cache";

using Clock = std::chrono::steady_clock;
using Key = std::pair<std::string, std::string>;

struct Entry {
  std::string value;
  Clock::time_point inserted;
  std::chrono::nanoseconds lifetime;
};

// The process keychain cache. The guard set records the services that this
// process has read (or is reading) from the OS keychain.
struct Cache {
  std::mutex mu;
  std::map<Key, Entry> entries;
  const std::chrono::nanoseconds lifetime = kEntryLifetime;
  std::mutex guard_mu;
  std::set<std::string> os_read_done;
  // Services whose one read is under way, and the wake of those that wait
  // for its answer.
  std::set<std::string> os_reading;
  std::condition_variable os_read_cv;
};

Cache& cache() {
  // Never destroyed: threads may still use it while the process exits.
  static Cache* c = new Cache;
  return *c;
}

bool fresh(const Entry& e, Clock::time_point now) {
  const auto elapsed = now >= e.inserted ? now - e.inserted : Clock::duration::zero();
  return elapsed < e.lifetime;
}

std::optional<std::string> cached_value(std::string_view service, std::string_view account) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(Key(service, account));
  if (it == c.entries.end() || !fresh(it->second, Clock::now())) return std::nullopt;
  return it->second.value;
}

void cache_remove(std::string_view service, std::string_view account) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(Key(service, account));
  if (it == c.entries.end()) return;
  secrets::keychain::wipe(it->second.value);
  c.entries.erase(it);
}

KeychainCacheError err(std::string text) { return KeychainCacheError{std::move(text)}; }

}  // namespace

std::optional<std::string> broker_socket_from_env() {
  const char* v = std::getenv("QUILLMERE_SECRETS_SOCK");
  if (v == nullptr || *v == '\0' || !common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void cache_put(std::string_view service, std::string_view account, std::string_view value) {
  Key key{std::string(service), std::string(account)};
  std::string copy(value);
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  auto [it, inserted] = c.entries.try_emplace(std::move(key));
  if (!inserted) secrets::keychain::wipe(it->second.value);
  it->second.value = std::move(copy);
  it->second.inserted = Clock::now();
  it->second.lifetime = c.lifetime;
}

Result<std::optional<std::string>> os_read(std::string_view service, std::string_view account) {
  auto entry = secrets::keychain::backend()->open(service, account);
  if (!entry) return std::unexpected(err(entry.error().text()));
  auto value = (*entry)->read();
  if (!value) return std::unexpected(err(value.error().text()));
  if (*value) cache_put(service, account, **value);
  return std::move(*value);
}

namespace {

// The guarded read; `from_os` tells whether the OS keychain was asked.
Result<std::optional<std::string>> guarded_read(std::string_view service, std::string_view account, bool& from_os) {
  Cache& c = cache();
  const std::string key(service);
  {
    std::unique_lock lock(c.guard_mu);
    // A thread that comes while the read is under way waits for its answer:
    // before it arrives, nothing cached does not mean absent.
    c.os_read_cv.wait(lock, [&] { return !c.os_reading.contains(key); });
    from_os = c.os_read_done.insert(key).second;
    if (from_os) c.os_reading.insert(key);
  }
  if (!from_os) return cached_value(service, account);
  // The read ends the wait of those that came meanwhile however it ends: a
  // read that fails, or throws, lets a later call try again. Were they left
  // waiting, every later sign-in would park on this service for good.
  struct ReadDone {
    Cache& c;
    const std::string& key;
    bool ok = false;
    ~ReadDone() {
      {
        std::lock_guard lock(c.guard_mu);
        c.os_reading.erase(key);
        if (!ok) c.os_read_done.erase(key);
      }
      c.os_read_cv.notify_all();
    }
  } done{c, key};
  auto r = os_read(service, account);
  done.ok = r.has_value();
  return r;
}

}  // namespace

Result<std::optional<std::string>> os_read_guarded(std::string_view service, std::string_view account) {
  bool from_os = false;
  return guarded_read(service, account, from_os);
}

Result<std::optional<std::string>> get(std::string_view service, std::string_view account) {
  if (auto v = cached_value(service, account)) return v;

  if (auto sock = broker_socket_from_env()) {
    auto r = secrets::secrets_broker::get(*sock, service, account);
    if (r && *r) {
      cache_put(service, account, **r);
      return std::move(*r);
    }
    if (r) {
      // The broker holds the install-secrets item only: its "ABSENT" is final
      // for that item, while any other item is looked up in the OS keychain.
      if (service == secrets::keychain::kInstallSecretsService) {
        cache_remove(service, account);
        return std::nullopt;
      }
    } else {
      common::log::debug(kTarget, "secrets broker get failed; falling back to OS keychain",
                         {{"error", r.error().text()}});
    }
  }

  bool from_os = false;
  auto r = guarded_read(service, account, from_os);
  if (!r) return r;
  if (*r) {
    cache_put(service, account, **r);
  } else if (from_os) {
    // Only an answer of the keychain itself removes a cached value: a thread
    // that found the read already taken must not drop what the reader put.
    cache_remove(service, account);
  }
  return r;
}

Result<void> set(std::string_view service, std::string_view account, std::string_view value) {
  // Every item is written to the OS keychain, so that other processes see it.
  auto entry = secrets::keychain::backend()->open(service, account);
  if (!entry) return std::unexpected(err(entry.error().text()));
  if (auto w = (*entry)->write(value); !w) return std::unexpected(err(w.error().text()));
  cache_put(service, account, value);
  return {};
}

Result<void> remove(std::string_view service, std::string_view account) {
  auto entry = secrets::keychain::backend()->open(service, account);
  if (!entry) return std::unexpected(err(entry.error().text()));
  if (auto d = (*entry)->remove(); !d) return std::unexpected(err(d.error().text()));
  cache_remove(service, account);
  return {};
}

namespace testing {

void reset() {
  Cache& c = cache();
  {
    std::lock_guard lock(c.mu);
    for (auto& [key, entry] : c.entries) secrets::keychain::wipe(entry.value);
    c.entries.clear();
  }
  std::lock_guard lock(c.guard_mu);
  c.os_read_done.clear();
}

void age_entry(std::string_view service, std::string_view account, std::chrono::nanoseconds by) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(Key(service, account));
  if (it != c.entries.end()) it->second.inserted -= std::chrono::duration_cast<Clock::duration>(by);
}

}  // namespace testing

}  // namespace quillmere::host::secrets::keychain_cache
