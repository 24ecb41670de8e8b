#pragma once
// An in-memory keychain for the account tests, installed for one test's
// length with an empty keychain cache.
#include <memory>

#include "host/keychain.hpp"
#include "host/keychain_cache.hpp"

namespace quillmere::test {

class MemoryKeychain {
 public:
  MemoryKeychain() : backend_(std::make_shared<host::keychain::MemoryBackend>()) {
    host::keychain_cache::testing::reset();
    previous_ = host::keychain::set_backend(backend_);
  }
  ~MemoryKeychain() {
    host::keychain::set_backend(previous_);
    host::keychain_cache::testing::reset();
  }
  MemoryKeychain(const MemoryKeychain&) = delete;
  MemoryKeychain& operator=(const MemoryKeychain&) = delete;
  host::keychain::MemoryBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<host::keychain::MemoryBackend> backend_;
  std::shared_ptr<host::keychain::KeychainBackend> previous_;
};

}  // namespace quillmere::test
