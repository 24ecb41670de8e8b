// The math functions the executable defines itself and forwards to the math
// library it opens on first use (host/libm_on_demand.cpp, linked into these
// tests as into the executable).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <limits>
#include <string>

namespace {

using LibmUnary = double (*)(double);
using LibmBinary = double (*)(double, double);

// Where `address` was loaded from: the executable or a shared library.
const void* libm_loaded_from(const void* address) {
  Dl_info info{};
  return ::dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// Called through pointers the compiler cannot see through, so that the calls
// reach the functions rather than being folded into constants.
TEST(LibmOnDemand, TheExecutablesOwnFunctionsAnswerWithTheLibrarysResults) {
  const void* executable = libm_loaded_from(reinterpret_cast<const void*>(&libm_loaded_from));
  ASSERT_NE(executable, nullptr);

  struct LibmUnaryCase {
    const char* name;
    LibmUnary f;
    double x;
    double expected;
  };
  // One value each that no other function of the table gives for it, so a
  // function forwarded to the wrong one of the library's shows.
  const LibmUnaryCase unary[] = {
      {"acos", &::acos, 0.5, 1.0471975511965979},   {"acosh", &::acosh, 2.0, 1.3169578969248166},
      {"asin", &::asin, 0.5, 0.52359877559829893},  {"asinh", &::asinh, 1.0, 0.88137358701954305},
      {"atan", &::atan, 1.0, 0.78539816339744828},  {"atanh", &::atanh, 0.5, 0.54930614433405489},
      {"cos", &::cos, 1.0, 0.54030230586813977},    {"cosh", &::cosh, 1.0, 1.5430806348152437},
      {"exp", &::exp, 1.0, 2.7182818284590451},     {"log", &::log, 10.0, 2.3025850929940459},
      {"sin", &::sin, 1.0, 0.8414709848078965},     {"sinh", &::sinh, 1.0, 1.1752011936438014},
      {"sqrt", &::sqrt, 2.0, 1.4142135623730951},   {"tan", &::tan, 1.0, 1.5574077246549023},
      {"tanh", &::tanh, 1.0, 0.76159415595576485},  {"trunc", &::trunc, -2.7, -2.0},
  };
  for (const auto& c : unary) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(libm_loaded_from(reinterpret_cast<const void*>(c.f)), executable);
    const volatile LibmUnary f = c.f;  // not folded into a constant
    EXPECT_DOUBLE_EQ(f(c.x), c.expected);
  }

  struct LibmBinaryCase {
    const char* name;
    LibmBinary f;
    double x, y;
    double expected;
  };
  const LibmBinaryCase binary[] = {
      {"atan2", &::atan2, 1.0, -1.0, 2.3561944901923448},
      {"fmod", &::fmod, 7.5, 2.0, 1.5},
      {"pow", &::pow, 2.0, 10.0, 1024.0},
  };
  for (const auto& c : binary) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(libm_loaded_from(reinterpret_cast<const void*>(c.f)), executable);
    const volatile LibmBinary f = c.f;
    EXPECT_DOUBLE_EQ(f(c.x, c.y), c.expected);
  }
}

// Domain and range errors come back as the library reports them: its value
// and its errno.
TEST(LibmOnDemand, ErrorsKeepTheLibrarysValueAndErrno) {
  struct Case {
    const char* what;
    double (*call)();
    double expected;  // NaN: any NaN
    int error;
  };
  // Volatile, so that the compiler neither calls the functions directly nor
  // folds the calls into constants (which would set no errno).
  static double (*volatile log_f)(double) = &::log;
  static double (*volatile sqrt_f)(double) = &::sqrt;
  static double (*volatile acos_f)(double) = &::acos;
  static double (*volatile pow_f)(double, double) = &::pow;
  static double (*volatile fmod_f)(double, double) = &::fmod;
  static volatile double zero = 0.0, one = 1.0, two = 2.0;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"log(0)", [] { return log_f(zero); }, -inf, ERANGE},
      {"pow(0, -1)", [] { return pow_f(zero, -one); }, inf, ERANGE},
      {"sqrt(-1)", [] { return sqrt_f(-one); }, nan, EDOM},
      {"acos(2)", [] { return acos_f(two); }, nan, EDOM},
      {"fmod(1, 0)", [] { return fmod_f(one, zero); }, nan, EDOM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    const double got = c.call();
    const int error = errno;
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
      EXPECT_EQ(got, c.expected);
    EXPECT_EQ(error, c.error);
  }
}

// The rounding mode the C++ library's conversions save and restore is the
// thread's own, set and read through the library.
TEST(LibmOnDemand, TheRoundingModeIsSetAndReadBack) {
  int (*get)() = &::fegetround;
  int (*set)(int) = &::fesetround;
  const int before = get();
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(set(mode), 0) << mode;
    EXPECT_EQ(get(), mode);
  }
  ASSERT_EQ(set(before), 0);
}

}  // namespace
