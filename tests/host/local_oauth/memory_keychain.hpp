#pragma once
// An in-memory keychain for the account tests, installed for one test's
// length with an empty keychain cache.
#include <memory>

#include "host/secrets/keychain.hpp"
#include "host/secrets/keychain_cache.hpp"

namespace quillmere::test {

class MemoryKeychain {
 public:
  MemoryKeychain() : backend_(std::make_shared<host::secrets::keychain::MemoryBackend>()) {
    host::secrets::keychain_cache::testing::reset();
    previous_ = host::secrets::keychain::set_backend(backend_);
  }
  ~MemoryKeychain() {
    host::secrets::keychain::set_backend(previous_);
    host::secrets::keychain_cache::testing::reset();
  }
  MemoryKeychain(const MemoryKeychain&) = delete;
  MemoryKeychain& operator=(const MemoryKeychain&) = delete;
  host::secrets::keychain::MemoryBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<host::secrets::keychain::MemoryBackend> backend_;
  std::shared_ptr<host::secrets::keychain::KeychainBackend> previous_;
};

}  // namespace quillmere::test
