#pragma once
// The tests of one run share the throw-away keyring of scripts/with-keyring,
// and with it the install-secrets vault item of every configuration directory
// (one test also locks and restarts the keyring). A test that stores in it,
// clears it or lets the built binary use it holds this lock while it runs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quillmere::test {

class KeyringLock {
 public:
  // Waits for the lock when the run has a throw-away keyring; without one
  // there is nothing to share and nothing is taken.
  KeyringLock() {
    const char* home = std::getenv("QUILLMERE_KEYRING_HOME");
    if (home == nullptr) return;
    fd_ = ::open((std::string(home) + "/.quillmere-test-vault.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~KeyringLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyringLock(const KeyringLock&) = delete;
  KeyringLock& operator=(const KeyringLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quillmere::test
