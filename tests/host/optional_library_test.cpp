#include "host/optional_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A library opened on first use (the QR encoder, the CBOR decoder): a library
// or a symbol that cannot be loaded makes it unusable and says why, instead of
// leaving a null function to call.
TEST(OptionalLibrary, AMissingLibraryOrSymbolLeavesItUnusableWithTheReason) {
  int (*slot)(const char*) = nullptr;

  quillmere::host::OptionalLibrary missing("libquillmere-no-such-library.so.0");
  missing.bind(slot, "puts");
  EXPECT_FALSE(missing.usable());
  EXPECT_EQ(slot, nullptr);
  EXPECT_NE(missing.error().find("libquillmere-no-such-library.so.0 cannot be loaded"), std::string::npos)
      << missing.error();

  quillmere::host::OptionalLibrary libc("libc.so.6");
  libc.bind(slot, "puts");
  EXPECT_NE(slot, nullptr);
  EXPECT_TRUE(libc.usable()) << libc.error();
  int (*absent)(const char*) = nullptr;
  libc.bind(absent, "quillmere_no_such_symbol");
  EXPECT_EQ(absent, nullptr);
  EXPECT_FALSE(libc.usable());
  EXPECT_NE(libc.error().find("quillmere_no_such_symbol"), std::string::npos) << libc.error();
}

}  // namespace
