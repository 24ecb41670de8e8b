// The one reader of user-plane bodies: strict JSON at any depth, unknown
// members skipped, the positional array form, null and types per field.
#include <gtest/gtest.h>

#include "host/user_plane/bodies.hpp"

namespace up = quillmere::host::user_plane;

namespace {

// Refused rows leave the two expected fields out; they are not read, since the loop moves on once
// parsing has failed as expected.
TEST(UserPlaneBodies, AccountBodies) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<std::string> display_name;
    std::optional<std::string> bio;
  };
  // In the array form position decides the field: display_name is first and bio fifth. Missing
  // trailing elements count as absent, but seven are too many. A repeated key is refused even deep
  // inside an unknown member, so skipped values are still checked.
  for (const Case& c : std::vector<Case>{
           {R"({"display_name":"Al","bio":"b"})", true, "Al", "b"},
           {R"(  {"bio":"b","unknown":{"deep":[{"x":1}]}}  )", true, std::nullopt, "b"},
           {R"(["Al",null,null,null,"b"])", true, "Al", "b"},
           {R"(["Al"])", true, "Al", std::nullopt},
           {R"({"display_name":null})", true, std::nullopt, std::nullopt},
           {R"({})", true, std::nullopt, std::nullopt},
           {R"([])", true, std::nullopt, std::nullopt},
           {"", false},
           {"null", false},
           {R"("text")", false},
           {R"({"bio":"a","bio":"b"})", false},
           {R"({"bio":"a","other":{"k":1,"k":2}})", false},
           {R"({"bio":"a","other":[{"k":1,"k":2}]})", false},
           {R"({"bio":5})", false},
           {R"(["a","b","c","d","e","f","g"])", false},
           {R"({"bio":"a"} {})", false},
           {R"({"bio":"a")", false},
       }) {
    auto body = up::parse_patch_me_body(c.body);
    ASSERT_EQ(body.has_value(), c.ok) << c.body;
    if (!body) continue;
    EXPECT_EQ(body->display_name, c.display_name) << c.body;
    EXPECT_EQ(body->bio, c.bio) << c.body;
  }
  // The current password comes first in the array form.
  auto pw = up::parse_change_password_body(R"(["old password", "new password"])");
  ASSERT_TRUE(pw.has_value());
  EXPECT_EQ(pw->current_password, "old password");
  EXPECT_EQ(pw->new_password, "new password");
  // Both passwords are required: leaving one out and sending null are refused alike.
  for (const char* bad : {R"({"current_password":"x"})", R"(["x"])", R"({"current_password":"x","new_password":null})"})
    EXPECT_FALSE(up::parse_change_password_body(bad).has_value()) << bad;
}

TEST(UserPlaneBodies, PostureBody) {
  // One action of each shape: an object, null, and the array form [false]. The signing time is the
  // lowest 64-bit value, which must survive exactly.
  auto body = up::parse_patch_posture_body(
      R"({"actions":{"b:x":{"gated":true}," a:y ":null,"c:z":[false]},"remote_write":"off","signed_at":-9223372036854775808,"device_id":"d"})");
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(body->actions.has_value());
  // The key " a:y " keeps its spaces; the reader does not trim.
  const std::map<std::string, std::optional<bool>> want{{" a:y ", std::nullopt}, {"b:x", true}, {"c:z", false}};
  EXPECT_EQ(*body->actions, want);
  EXPECT_EQ(body->remote_write, "off");
  EXPECT_EQ(body->signed_at, INT64_MIN);
  EXPECT_EQ(body->device_id, "d");
  EXPECT_FALSE(body->allow_desktop_for_intense.has_value());

  // null is allowed for a single action but not for actions as a whole, nor for gated.
  // 9223372036854775808 is one above the largest 64-bit integer and is refused, not wrapped or
  // rounded.
  for (const char* bad : {
           R"({"actions":null})",
           R"({"actions":[]})",
           R"({"actions":{"a:b":{}}})",
           R"({"actions":{"a:b":{"gated":null}}})",
           R"({"actions":{"a:b":true}})",
           R"({"actions":{"a:b":{"gated":true},"a:b":null}})",
           R"({"signed_at":1.5})",
           R"({"signed_at":9223372036854775808})",
           R"({"signed_at":"1"})",
           R"({"allow_desktop_for_intense":"yes"})",
       })
    EXPECT_FALSE(up::parse_patch_posture_body(bad).has_value()) << bad;
  // For these two fields null means the same as absent.
  EXPECT_TRUE(up::parse_patch_posture_body(R"({"allow_desktop_for_intense":null,"signed_at":null})").has_value());
}

TEST(UserPlaneBodies, CredentialAndRememberBodies) {
  auto creds = up::parse_put_credentials_body(R"({"merge":true,"credentials":{"b":"2","a":"1"},"x":1})");
  ASSERT_TRUE(creds.has_value());
  EXPECT_TRUE(creds->merge);
  EXPECT_EQ(creds->credentials, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // merge is left out here and becomes false.
  auto positional = up::parse_put_credentials_body(R"([{"k":"v"}])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_FALSE(positional->merge);
  // merge may be absent but not null, and a repeated credential name is refused, so neither value
  // wins silently.
  for (const char* bad : {R"({})", R"({"credentials":null})", R"({"credentials":{"k":1}})",
                          R"({"credentials":{"k":"v"},"merge":null})", R"({"credentials":{"k":"v","k":"w"}})"})
    EXPECT_FALSE(up::parse_put_credentials_body(bad).has_value()) << bad;

  // The array order is plugin, action, label, and a null label reads as none.
  auto remember = up::parse_remember_tool_body(R"(["p","a",null])");
  ASSERT_TRUE(remember.has_value());
  EXPECT_EQ(remember->plugin, "p");
  EXPECT_EQ(remember->action, "a");
  EXPECT_FALSE(remember->label.has_value());
  // plugin and action are required; label is optional, but must be text when given.
  for (const char* bad : {R"({"plugin":"p"})", R"(["p"])", R"({"plugin":"p","action":null})",
                          R"({"plugin":"p","action":"a","label":1})"})
    EXPECT_FALSE(up::parse_remember_tool_body(bad).has_value()) << bad;
}

}  // namespace
