#pragma once
// The keychain access layer between keychain items and the OS keychain. It
// keeps a process-wide cache of every value it read or wrote, asks the secrets
// broker first when the process was given its socket (QUILLMERE_SECRETS_SOCK),
// and reads each item from the OS keychain at most once per process: a later
// lookup is answered from the cache (or as absent). Writes and deletions reach
// the OS keychain.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::host::secrets::keychain_cache {

// An error text from the OS keychain client or the broker client.
struct KeychainCacheError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "keychain_unavailable"; }
};

template <class T>
using Result = std::expected<T, KeychainCacheError>;

// Lifetime of a cache entry: 30 days.
inline constexpr std::chrono::seconds kEntryLifetime{2'592'000};

// Cache, then broker, then the guarded OS read.
Result<std::optional<std::string>> get(std::string_view service, std::string_view account);
// Writes the OS keychain entry, then caches the value. A failed write leaves
// the cache as it was.
Result<void> set(std::string_view service, std::string_view account, std::string_view value);
// Deletes the OS keychain entry (a missing one is fine), then the cached value.
Result<void> remove(std::string_view service, std::string_view account);
// Inserts or replaces a cache entry; the replaced value is wiped.
void cache_put(std::string_view service, std::string_view account, std::string_view value);
// Reads the OS keychain past the guard and caches a value found.
Result<std::optional<std::string>> os_read(std::string_view service, std::string_view account);
// The first call for a service in this process reads the OS keychain; later
// calls answer from the cache only. A failed read lets the next call retry.
Result<std::optional<std::string>> os_read_guarded(std::string_view service, std::string_view account);

// The socket path in QUILLMERE_SECRETS_SOCK when it is set, non-empty UTF-8.
std::optional<std::string> broker_socket_from_env();

namespace testing {
// Forgets every cached value and every guard: the state of a new process.
void reset();
// Moves an entry's insertion time `by` into the past.
void age_entry(std::string_view service, std::string_view account, std::chrono::nanoseconds by);
}  // namespace testing

}  // namespace quillmere::host::secrets::keychain_cache
