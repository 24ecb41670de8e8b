#pragma once
// A shared library that only a few features use, opened the first time one of
// them needs it instead of at every start of the executable: each library the
// dynamic loader maps at start costs every short operator command its time.
// The library is opened once per process and never closed; a missing library
// or symbol fails only the feature that asked for it.

#include <dlfcn.h>

#include <string>

namespace quillmere::host {

class OptionalLibrary {
 public:
  explicit OptionalLibrary(const char* soname) noexcept : soname_(soname) {
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) fail();
  }
  OptionalLibrary(const OptionalLibrary&) = delete;
  OptionalLibrary& operator=(const OptionalLibrary&) = delete;

  // Points `slot` at the library's function `name`; a missing symbol makes
  // the whole library unusable.
  template <class F>
  void bind(F*& slot, const char* name) noexcept {
    slot = nullptr;
    if (!handle_) return;
    if (void* address = ::dlsym(handle_, name)) {
      slot = reinterpret_cast<F*>(address);
    } else {
      fail();
    }
  }

  bool usable() const noexcept { return handle_ && error_.empty(); }
  // Why the library cannot be used, for the feature's own error.
  const std::string& error() const noexcept { return error_; }

 private:
  void fail() {
    if (!error_.empty()) return;
    const char* why = ::dlerror();
    error_ = std::string(soname_) + " cannot be loaded" + (why ? std::string(": ") + why : std::string());
  }

  const char* soname_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace quillmere::host
