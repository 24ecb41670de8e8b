// The math library, opened the first time a math function is called instead of
// being loaded by the dynamic loader at every start of the executable.
//
// Only SQLite's SQL math functions and the C++ library's floating-point
// conversions (which save and restore the rounding mode) use it, so most
// runs of the executable, short operator commands above all, never call it,
// while loading one more shared library is a noticeable part of their
// start-up. The executable is linked without the math library: these
// definitions satisfy every reference to it, and each forwards to the
// library's own function (the default version, the one a link against the
// library binds), resolved once on first use. Results and errno are the
// library's.
//
// The math library ships with the C library it belongs to, so failing to open
// it is not an error a caller could handle: the process reports it and aborts,
// as it would have failed to start had the library been linked.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* math_library() {
  static void* const handle = [] {
    void* h = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "quillmere: the math library cannot be loaded: %s\n", why ? why : "unknown error");
      std::abort();
    }
    return h;
  }();
  return handle;
}

template <typename F>
F resolve(const char* name) {
  void* address = ::dlsym(math_library(), name);
  if (address == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "quillmere: the math library has no %s: %s\n", name, why ? why : "unknown error");
    std::abort();
  }
  return reinterpret_cast<F>(address);
}

}  // namespace

#define QUILLMERE_LIBM_UNARY(name)                                             \
  extern "C" double name(double x) {                                          \
    static const auto f = resolve<double (*)(double)>(#name);                 \
    return f(x);                                                              \
  }
#define QUILLMERE_LIBM_BINARY(name)                                            \
  extern "C" double name(double x, double y) {                                \
    static const auto f = resolve<double (*)(double, double)>(#name);         \
    return f(x, y);                                                           \
  }

QUILLMERE_LIBM_UNARY(acos)
QUILLMERE_LIBM_UNARY(acosh)
QUILLMERE_LIBM_UNARY(asin)
QUILLMERE_LIBM_UNARY(asinh)
QUILLMERE_LIBM_UNARY(atan)
QUILLMERE_LIBM_UNARY(atanh)
QUILLMERE_LIBM_UNARY(cos)
QUILLMERE_LIBM_UNARY(cosh)
QUILLMERE_LIBM_UNARY(exp)
QUILLMERE_LIBM_UNARY(log)
QUILLMERE_LIBM_UNARY(sin)
QUILLMERE_LIBM_UNARY(sinh)
QUILLMERE_LIBM_UNARY(sqrt)
QUILLMERE_LIBM_UNARY(tan)
QUILLMERE_LIBM_UNARY(tanh)
QUILLMERE_LIBM_UNARY(trunc)
QUILLMERE_LIBM_BINARY(atan2)
QUILLMERE_LIBM_BINARY(fmod)
QUILLMERE_LIBM_BINARY(pow)

extern "C" int fegetround() {
  static const auto f = resolve<int (*)()>("fegetround");
  return f();
}

extern "C" int fesetround(int mode) {
  static const auto f = resolve<int (*)(int)>("fesetround");
  return f(mode);
}
