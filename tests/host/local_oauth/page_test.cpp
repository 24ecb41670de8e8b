// The sign-in page: parameters and their defaults, escaping, the consent
// box, the first-party form and the two first-login steps.
#include <gtest/gtest.h>

#include "host/local_oauth/page.hpp"
#include "host/local_oauth/totp.hpp"

namespace lo = quillmere::host::local_oauth;

namespace {

// Plain substring search: a match proves the text occurs somewhere in the page, not where or how
// often. The tests therefore pass whole attribute pairs or closing tags, so that a value can't
// match in some other element.
bool page_has(const std::string& html, std::string_view part) { return html.find(part) != std::string::npos; }

// Renders the first step with no message. `checked` stays false unless a test asks for it, so most
// pages here are those of a request whose redirect URI has not been verified.
std::string sign_in(const lo::PageParams& params, bool checked = false) {
  return lo::render_authorize_page(params, lo::SignInStep{}, checked);
}

}  // namespace

TEST(SignInPage, DefaultsWithoutParameters) {
  const std::string html = sign_in({});
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_TRUE(page_has(html, "<title>Sign in to Quillmere · Quillmere</title>"));
  EXPECT_TRUE(page_has(html, "Authorize MCP access <span class=\"client\">MCP client</span>"));
  // These hidden fields are written even when the request lacks them: empty for most, but "openid"
  // for the scope and "login" for the phase.
  for (std::string_view field : {R"(name="client_id" value="")", R"(name="redirect_uri" value="")",
                                 R"(name="state" value="")", R"(name="scope" value="openid")",
                                 R"(name="code_challenge" value="")", R"(name="phase" value="login")"})
    EXPECT_TRUE(page_has(html, field)) << field;
  // The response type and PKCE method are never filled in: a request without
  // them is refused as it came.
  EXPECT_FALSE(page_has(html, "name=\"response_type\""));
  EXPECT_FALSE(page_has(html, "name=\"code_challenge_method\""));
  // The same two fields do appear once the request carries them, so their absence above comes from
  // the missing parameters and not from a page that lacks the fields altogether.
  const std::string given = sign_in({{"response_type", "code"}, {"code_challenge_method", "S256"}});
  EXPECT_TRUE(page_has(given, R"(name="response_type" value="code")"));
  EXPECT_TRUE(page_has(given, R"(name="code_challenge_method" value="S256")"));
  // Resource and audience are also left out when absent, unlike state or client_id, which are
  // written with an empty value.
  EXPECT_FALSE(page_has(html, "name=\"resource\""));
  EXPECT_FALSE(page_has(html, "name=\"audience\""));
  EXPECT_TRUE(page_has(html, "(missing redirect_uri)"));
  EXPECT_FALSE(page_has(html, "MCP resource"));
  EXPECT_TRUE(page_has(html, "src=\"data:image/png;base64,iVBORw0KGgo"));
  // Without a checked redirect URI, Cancel never navigates to the hidden one.
  EXPECT_TRUE(page_has(html, "const QM_REDIRECT_CHECKED=false;"));
  EXPECT_TRUE(page_has(sign_in({{"redirect_uri", "http://localhost/cb"}}, true), "const QM_REDIRECT_CHECKED=true;"));
}

TEST(SignInPage, FirstPartyClientsSkipTheConsentBox) {
  // The padding around the id is ignored when deciding whether the client is first-party, but the
  // hidden field must hand back the value exactly as it came.
  const std::string html = sign_in({{"client_id", "  quillmere-desktop\t"}});
  EXPECT_FALSE(page_has(html, "Check before you sign in"));
  EXPECT_TRUE(page_has(html, "Enter your work email <span class=\"client\"></span>"));
  // The raw string holds a real tab after the id. An editor that turns tabs into spaces would
  // break this match.
  EXPECT_TRUE(page_has(html, R"(name="client_id" value="  quillmere-desktop	")"));
  EXPECT_TRUE(page_has(sign_in({{"client_id", "qmc_ab"}}), "Check before you sign in"));
}

TEST(SignInPage, RequestTextIsOnlyEverWrittenEscaped) {
  // The leading quote and bracket would close a value attribute and its tag, and the rest would
  // then run as script if any of the four parameters were written raw.
  const std::string evil = "\"><script>alert('x')</script>&";
  const std::string html = sign_in({{"state", evil}, {"client_id", evil}, {"username", evil}, {"resource", evil}});
  // The search includes "alert" because the page has script of its own; looking for a bare script
  // tag would prove nothing.
  EXPECT_FALSE(page_has(html, "<script>alert"));
  EXPECT_TRUE(page_has(html, R"(name="state" value="&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;")"));
  EXPECT_TRUE(page_has(html, R"(value="&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;"/>)"));
  // Five characters are replaced and the two UTF-8 bytes of the accented letter pass unchanged.
  // The ampersands produced by the escapes must not be escaped again: "<" gives "&lt;", not
  // "&amp;lt;".
  EXPECT_EQ(lo::html_escape("a&<>\"'b\xc3\xa9"), "a&amp;&lt;&gt;&quot;&#39;b\xc3\xa9");
  EXPECT_EQ(lo::html_escape_char('\''), "&#39;");
  // A message is escaped too.
  EXPECT_TRUE(page_has(lo::render_authorize_page({}, lo::SignInStep{"<b>no</b>"}),
                  "<div class=\"err\" role=\"alert\">&lt;b&gt;no&lt;/b&gt;</div>"));
}

TEST(SignInPage, ResourceAndAudience) {
  struct Case {
    lo::PageParams params;
    std::vector<std::string> present, absent;
  };
  // Each case lists text the page must hold and text it must not. In the second one the hidden
  // audience field is trimmed, while the consent row shows the value with its spaces as sent.
  for (const Case& c : std::vector<Case>{
           // Spaces only: no hidden field, but the consent row shows them and hides audience.
           {{{"resource", "   "}, {"audience", "https://aud.example/mcp"}},
            {"<span class=\"consent-v\">   </span>", R"(name="audience" value="https://aud.example/mcp")"},
            {"name=\"resource\"", "consent-v\">https://aud.example/mcp"}},
           {{{"audience", " https://aud.example/mcp "}},
            {R"(name="audience" value="https://aud.example/mcp")", "consent-v\"> https://aud.example/mcp </span>"},
            {"name=\"resource\""}},
           // Empty counts as absent for these two.
           {{{"resource", ""}, {"audience", "https://a.example/mcp"}},
            {"consent-v\">https://a.example/mcp</span>"},
            {"name=\"resource\""}},
       }) {
    const std::string html = sign_in(c.params);
    for (const auto& p : c.present) EXPECT_TRUE(page_has(html, p)) << p;
    for (const auto& a : c.absent) EXPECT_FALSE(page_has(html, a)) << a;
  }
}

TEST(SignInPage, ReturnsToShowsTheHostPart) {
  for (const auto& [uri, shown] : std::vector<std::pair<std::string, std::string>>{
           {"https://claude.ai:8443/api/callback?x=1", "claude.ai:8443"},
           {"localhost:3000/cb", "localhost:3000"},
           {"https:///cb", "(missing redirect_uri)"},
           {"", "(missing redirect_uri)"},
       }) {
    EXPECT_TRUE(page_has(sign_in({{"redirect_uri", uri}}),
                    "Returns to</span><span class=\"consent-v\">" + lo::html_escape(shown) + "</span>"))
        << uri;
  }
}

TEST(SignInPage, PasswordStepCarriesTheAuthorizationFields) {
  const lo::PageParams params{{"client_id", "qmc_1"}, {"state", "s t"}, {"redirect_uri", "http://127.0.0.1/cb"},
                              {"code_challenge", "abc"}, {"resource", "https://r.example/mcp"}};
  // The step carries its message first and the setup token second; the token has to come back with
  // the form, as the hidden setup_token field checked below.
  const std::string html = lo::render_authorize_page(params, lo::ChangePasswordStep{"passwords do not match", "tok"});
  EXPECT_TRUE(page_has(html, "<title>Choose your password · Quillmere</title>"));
  EXPECT_TRUE(page_has(html, "Required on first use · <span class=\"client\">qmc_1</span>"));
  EXPECT_TRUE(page_has(html, "Step 1 of 2 · Change password"));
  EXPECT_TRUE(page_has(html, "passwords do not match"));
  // The request's own fields travel through this step as hidden inputs. Without them the
  // authorization could not go on once the password is set.
  for (std::string_view field :
       {R"(name="phase" value="change_password")", R"(name="setup_token" value="tok")", R"(name="state" value="s t")",
        R"(name="redirect_uri" value="http://127.0.0.1/cb")", R"(name="code_challenge" value="abc")",
        R"(name="resource" value="https://r.example/mcp")", R"(name="new_password_confirm")"})
    EXPECT_TRUE(page_has(html, field)) << field;
}

TEST(SignInPage, EnrolmentStepShowsQrAndSecret) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  // The backslash and the newline in the token are there for the script literal checked further
  // down.
  const std::string html =
      lo::render_authorize_page({}, lo::EnrollSecondFactorStep{std::nullopt, "tok\\en\n", secret, "ann@example.com"});
  EXPECT_TRUE(page_has(html, "<title>Enroll authenticator · Quillmere</title>"));
  EXPECT_TRUE(page_has(html, "Set up 2FA · Required"));
  // The expected image is built from the same account and secret instead of being pasted in. It is
  // cut at the svg tag because the page embeds the element without the XML declaration before it.
  const std::string svg = lo::totp_qr_svg(lo::totp_uri("ann@example.com", secret)).value();
  EXPECT_TRUE(page_has(html, "data-testid=\"totp-qr\">" + svg.substr(svg.find("<svg"))));
  EXPECT_FALSE(page_has(html, "<?xml"));
  EXPECT_TRUE(page_has(html, "<div class=\"secret\" id=\"totp-secret\">" + secret + "</div>"));
  EXPECT_TRUE(page_has(html, R"(name="phase" value="enroll_totp")"));
  // The token reaches the script as a string literal that nothing can end early.
  EXPECT_TRUE(page_has(html, "const QM_SETUP_TOKEN=\"tok\\\\en\\u000a\";"));
  EXPECT_TRUE(page_has(html, "data-open=\"true\""));
  // An account name too long for any QR code leaves out the image, not the secret.
  const std::string long_html =
      lo::render_authorize_page({}, lo::EnrollSecondFactorStep{std::nullopt, "t", secret, std::string(3000, 'n')});
  // The largest QR code holds 2953 bytes at its lowest error correction, so 3000 letters can't fit
  // at any setting. The secret must remain so that it can still be typed in by hand.
  EXPECT_FALSE(page_has(long_html, "data-testid=\"totp-qr\""));
  EXPECT_TRUE(page_has(long_html, secret));
}
