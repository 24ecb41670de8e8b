#pragma once
// A system call retried while a signal interrupts it: `call` returns what
// the call returns (-1 with errno set on failure).

#include <cerrno>

namespace quillmere::common {

template <typename F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

}  // namespace quillmere::common
