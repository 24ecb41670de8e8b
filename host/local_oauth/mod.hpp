#pragma once
// The local OAuth server's shared rules. For now: the login assurance tiers.
#include <string>
#include <string_view>

namespace quillmere::host::local_oauth {

// "security" when the text, trimmed and with ASCII letters lower-cased, is
// exactly "security"; "convenience" for anything else, the empty text included.
std::string normalize_login_assurance(std::string_view text);
// The tier of a sign-in that states none: "convenience".
std::string default_login_assurance();

}  // namespace quillmere::host::local_oauth
