#pragma once
// The sign-in page: one self-contained HTML document (style, scripts and logo
// inline) in three steps — sign-in, the first-login password step and the
// enrolment step. The renderer is a pure function of the request's
// parameters and the step.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmere::host::local_oauth {

// Request parameters (a GET's query or a POST's form), by name.
using PageParams = std::map<std::string, std::string, std::less<>>;

struct SignInStep {
  std::optional<std::string> message;
};
struct ChangePasswordStep {
  std::optional<std::string> message;
  std::string setup_token;
};
struct EnrollSecondFactorStep {
  std::optional<std::string> message;
  std::string setup_token;
  std::string totp_secret;
  std::string account_name;
};
using AuthorizePage = std::variant<SignInStep, ChangePasswordStep, EnrollSecondFactorStep>;

// `redirect_uri_checked`: the caller found `redirect_uri` on the redirect
// allowlist. Only then does Cancel navigate there; otherwise it behaves as
// when there is no redirect URI (the hidden field is written either way).
std::string render_authorize_page(const PageParams& params, const AuthorizePage& page,
                                  bool redirect_uri_checked = false);
std::string render_page_shell(std::string_view title, std::string_view subtitle, std::string_view client_label,
                              std::string_view body_html);
std::string html_escape(std::string_view text);
std::string html_escape_char(char c);

}  // namespace quillmere::host::local_oauth
