/*
 * Checks the plugin id rule at its edges: 64 bytes pass and 65 fail, a digit may come first, but
 * an underscore or a hyphen may not.
 */
#include "host/plugins/store/store_ids.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

using quillmere::host::plugins::store::is_valid_plugin_id;

TEST(PluginIdRule, AcceptsLowerCaseDigitsUnderscoreAndHyphenUpTo64Bytes) {
  for (const std::string& id : std::initializer_list<std::string>{"psa_lite", "9lives", "a", "a-b_c", std::string(64, 'x')})
    EXPECT_TRUE(is_valid_plugin_id(id)) << id;
  // The accented letter fails because its bytes lie outside the allowed ASCII set.
  for (const std::string& id : std::initializer_list<std::string>{"", "_x", "-x", "Psa", "psa.lite", "psa lite", "é", std::string(65, 'x')})
    EXPECT_FALSE(is_valid_plugin_id(id)) << id;
}
