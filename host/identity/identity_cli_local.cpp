// The `identity` subcommands that the runner runs itself on the configuration
// directory: the bundled local token, local sign-in administration, the access
// log and ensure-remote.
#include <unistd.h>

#include <boost/json.hpp>

#include <ostream>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/access_audit/access_log.hpp"
#include "host/command_hint.hpp"
#include "host/identity/identity_cli.hpp"
#include "host/identity/identity_remote.hpp"
#include "host/plugins/config/interactive_config.hpp"
#include "host/secrets/keychain.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::host::identity::identity_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
using cli::Report;
using common::debug_quote;
using local_oauth::LocalOAuthError;

namespace {

// Only ensure_remote_after_local_auth logs under this target; the subcommands tell the user about
// their results and failures through Report.
constexpr std::string_view kLogTarget = "quillmere_host::identity_cli";

// Each subcommand builds one Report from its own JSON flag and leaves through finish, which turns
// the exit status into the Status that can also carry a stream write failure. Failures sent
// through fail_plain name their own prefix instead of the one given here.
Report report_for(bool json, std::ostream& out, std::ostream& err) { return Report(json, out, err, kErrorPrefix); }

// Inherits from every lambda passed in and brings all their call operators into one overload set,
// so std::visit picks the lambda by the type of the held alternative. The calls below have no
// catch-all: an alternative that no lambda accepts stops the build.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

// ---- local-token -------------------------------------------------------------------------------

Status token_issue(const identity::identity_cli::IdentityLocalTokenIssueArgs& a, std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  // Issuing always ends in the Retired error. Only the JSON flag of the arguments is read and no
  // configuration directory is passed in, so this path has nothing to store a token with.
  bundled_token::LocalTokenError e;
  e.kind = bundled_token::LocalTokenError::Kind::Retired;
  return io.finish(report_token_error(io, e));
}

// The answer comes from marker_present alone; the token itself is not asked for. There is no check
// that the identity exists, so "unset" does not tell an identity without a token from an unknown
// id. Either answer is a success with status 0.
Status token_status(const fs::path& config_dir, const identity::identity_cli::IdentityIdArgs& a, std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  const bool set = bundled_token::marker_present(config_dir, a.id);
  if (io.json()) {
    io.doc(json::object{{"action", "local_token_status"},
                        {"id", a.id},
                        {"issuer", bundled_token::kBundledIssuerUrl},
                        {"status", "ok"},
                        {"token_set", set}});
  } else {
    io.line("identity " + debug_quote(a.id) + " local-token: " + (set ? "set" : "unset"));
  }
  return io.finish(0);
}

Status token_revoke(const fs::path& config_dir, const identity::identity_cli::IdentityIdConfirmArgs& a, std::ostream& out,
                    std::ostream& err) {
  Report io = report_for(a.json, out, err);
  // The refusal comes before any call that changes something, so a run without --confirm leaves
  // the token as it was.
  if (!a.confirm) {
    // Always a text line, also under --json.
    io.err_line("`identity local-token revoke` deletes the Bearer secret. Re-run with --confirm.");
    return io.finish(2);
  }
  // clear_token gets both the directory and the keychain item that belongs to this identity. Its
  // error goes through report_token_error, which picks the exit status, so the fixed "token_set":
  // false below is only printed once the clearing has succeeded.
  if (auto r = bundled_token::clear_token(config_dir, a.id, secrets::keychain::BundledUserTokenItem::for_identity(a.id)); !r)
    return io.finish(report_token_error(io, r.error()));
  if (io.json()) {
    io.doc(json::object{{"action", "local_token_revoke"}, {"id", a.id}, {"status", "ok"}, {"token_set", false}});
  } else {
    io.line("Revoked bundled local token for identity " + debug_quote(a.id) + ".");
  }
  return io.finish(0);
}

// ---- local-auth ----------------------------------------------------------------------------------

std::string prefix_of(std::string_view sub) { return "identity local-auth " + std::string(sub) + ": "; }

// Gives every local-auth failure exit status 2 and a prefix that names the subcommand: for
// "set-login" it is "identity local-auth set-login: ". It returns the status so that the caller
// can pass it straight to finish.
int auth_failure(Report& io, std::string_view sub, std::string_view text) {
  return io.fail_plain(prefix_of(sub), text, 2);
}

// The caller's message appears only in the JSON document; the text form always ends in "pass
// --confirm", as in "identity local-auth reset-2fa: pass --confirm". Callers must return at once
// with the status given here, since this function only reports the refusal.
int confirm_required(Report& io, std::string_view sub, std::string_view message) {
  if (io.json()) {
    io.doc(json::object{{"error", kConfirmRequiredClass}, {"message", message}, {"status", "error"}});
  } else {
    io.err_line(prefix_of(sub) + "pass --confirm");
  }
  return 2;
}

// Revokes every token of the identity on a server opened for this command;
// the number removed, 0 when the revocation fails.
std::uint64_t revoke_quietly(const fs::path& config_dir, std::string_view id) {
  auto server = local_oauth::open_issued_token_store(config_dir);
  auto n = local_oauth::revoke_identity_tokens(*server, id);
  // Callers get here after the credential change has been saved, so a failed revocation must not
  // make the finished change look like an error. The reported count can therefore be 0 for two
  // reasons; revoke_tokens is the command that shows the error itself.
  return n ? *n : 0;
}

// The account must belong to an identity that exists: a record for a missing
// identity serves no sign-in and is deleted as an orphan on the next lookup.
std::optional<LocalOAuthError> check_identity(const fs::path& config_dir, std::string_view id) {
  // The form of the id is tested first, so the lookup in the configuration directory only ever
  // sees a valid slug. An empty result means the identity may be used.
  if (!identity::is_valid_slug(id)) return LocalOAuthError::invalid_identity_id(std::string(id));
  if (!local_oauth::identity_exists(config_dir, id)) return LocalOAuthError::identity_not_found(std::string(id));
  return std::nullopt;
}

// The new password: the option when given; else typed on the terminal with
// echo off (the prompt goes to the terminal, never to the output streams);
// else all of standard input less one final line feed.
std::expected<std::string, std::string> read_password(const identity::identity_cli::IdentityLocalAuthSetPasswordArgs& a) {
  // An option that is present wins even when it is the empty string; whether such a password is
  // acceptable is left to local_oauth's set_password.
  if (a.password) return *a.password;
  // Descriptor 0 is standard input. A pipe or a file is not a terminal, so scripted input skips
  // the prompt and is read to its end below.
  if (::isatty(0) == 1) {
    auto line = plugins::config::interactive_config::read_hidden_line("Password for " + a.id + ": ");
    if (!line) return std::unexpected("could not read the password: " + line.error().text());
    return std::move(*line);
  }
  auto text = plugins::config::interactive_config::read_stdin_to_end();
  if (!text) return std::unexpected("could not read the password: " + text.error().text());
  // Takes off a single line feed, the one that echo or a text file adds. "abc\n" becomes "abc",
  // while "abc\n\n" keeps one line feed and "abc\r\n" keeps its carriage return as part of the
  // password.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return std::move(*text);
}

// Everything up to the store of the password can still refuse with status 2: the identity check,
// reading the password, the log reservation and the store itself. After the store the command no
// longer fails on its own account: a missing log row gives a warning, a failed ensure-remote gives
// a log record and a failed revocation counts as 0. Keep new checks that may refuse above the
// store.
Status set_password(const fs::path& config_dir, const identity::identity_cli::IdentityLocalAuthSetPasswordArgs& a, std::ostream& out,
                    std::ostream& err) {
  constexpr std::string_view sub = "set-password";
  Report io = report_for(a.json, out, err);
  // Checked before the password is read, so nobody is asked to type one for an identity that
  // cannot have it.
  if (auto bad = check_identity(config_dir, a.id)) return io.finish(auth_failure(io, sub, bad->text()));
  auto password = read_password(a);
  if (!password) return io.finish(auth_failure(io, sub, password.error()));
  // An administrator's reset (a temporary password) is never made
  // unrecorded: the access log's write is taken first, and a log that cannot
  // be written refuses the reset with nothing changed, as it refuses a
  // sign-in.
  std::optional<access_audit::Reservation> audit;
  // Only a temporary password takes a reservation. For an ordinary one `audit` stays empty, and
  // the block that writes the row after the store is skipped.
  if (a.temporary) {
    auto taken = access_audit::Reservation::take(config_dir);
    if (!taken) {
      // This return leaves before the wipe that follows the store, so the password has to be wiped
      // here as well.
      secrets::keychain::wipe(*password);
      return io.finish(auth_failure(io, sub,
                                    "the access log cannot record the reset (" + taken.error().text() +
                                        "); nothing was changed. Run `" + command_in(config_dir, "doctor") +
                                        "` for the log's state."));
    }
    audit = std::move(*taken);
  }
  auto set = local_oauth::password::set_password(config_dir, a.id, *password, a.temporary);
  // Placed between the store and the test of its result, so that success and failure both pass
  // through it. Nothing below may read the password again.
  secrets::keychain::wipe(*password);
  if (!set) return io.finish(auth_failure(io, sub, set.error().text()));
  if (audit) {
    auto row = audit->add(access_audit::AccessEventKind::PasswordResetAdmin, a.id, {},
                          std::string("console/cli temporary password"), "ok");
    // The row is committed only if adding it worked, and `row` keeps the first error of the two
    // steps. The reservation is released in either case, before the outcome is reported.
    if (row) row = audit->commit();
    audit->release();
    // The password is already stored, so this is a warning and the exit status stays 0. It is
    // written to the error stream even under --json, which leaves standard output with the one
    // JSON document.
    if (!row)
      err << "warning: the password was set, but its access-log row could not be written (" << row.error().text()
          << ").\n";
  }
  ensure_remote_after_local_auth(config_dir, a.id);
  // Revoking after the new password is stored also catches tokens that were issued under the old
  // one while this command was running.
  const std::uint64_t revoked = revoke_quietly(config_dir, a.id);
  if (io.json()) {
    io.doc(json::object{{"action", "local_auth_set_password"},
                        {"id", a.id},
                        {"must_change_password", a.temporary},
                        {"status", "ok"},
                        {"temporary", a.temporary},
                        {"tokens_revoked", revoked}});
  } else if (a.temporary) {
    io.line("local-auth temporary password set for identity " + a.id + " (change required on next login; " +
            std::to_string(revoked) + " token(s) revoked)");
  } else {
    io.line("local-auth password set for identity " + a.id + " (" + std::to_string(revoked) + " token(s) revoked)");
  }
  return io.finish(0);
}

// An empty or blank email clears the login; any other value sets it. Both are successes and differ
// in the report and in whether the remote composition is ensured.
Status set_login(const fs::path& config_dir, const identity::identity_cli::IdentityLocalAuthSetLoginArgs& a, std::ostream& out,
                 std::ostream& err) {
  constexpr std::string_view sub = "set-login";
  Report io = report_for(a.json, out, err);
  if (auto bad = check_identity(config_dir, a.id)) return io.finish(auth_failure(io, sub, bad->text()));
  if (auto r = local_oauth::set_login(config_dir, a.id, a.email); !r)
    return io.finish(auth_failure(io, sub, r.error().text()));
  const std::string login = common::ascii_lower(common::trim_unicode_ws(a.email));
  // A cleared login gives no reason to create a remote composition, so that case skips the step.
  if (!login.empty()) ensure_remote_after_local_auth(config_dir, a.id);
  // A cleared login is a null in the JSON document, not an empty string, so readers need to test
  // for only one form of absence.
  if (io.json()) {
    io.doc(json::object{{"action", "local_auth_set_login"},
                        {"id", a.id},
                        {"login", login.empty() ? json::value(nullptr) : json::value(login)},
                        {"status", "ok"}});
  } else if (login.empty()) {
    io.line("local-auth login cleared for identity " + a.id);
  } else {
    io.line("local-auth login for " + a.id + " is now " + login);
  }
  return io.finish(0);
}

// local_oauth makes the secret and hands it back, and this command prints it in two forms: bare,
// for typing in, and inside an otpauth URI, for an authenticator app. The output therefore holds a
// live credential and must not be copied to the log.
Status enroll_totp(const fs::path& config_dir, const identity::identity_cli::IdentityIdArgs& a, std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  auto secret = local_oauth::enroll_totp_secret(config_dir, a.id);
  if (!secret) return io.finish(auth_failure(io, "enroll-totp", secret.error().text()));
  const std::string uri = "otpauth://totp/Quillmere:" + a.id + "?secret=" + *secret + "&issuer=Quillmere";
  if (io.json()) {
    io.doc(json::object{{"action", "local_auth_enroll_totp"},
                        {"id", a.id},
                        {"otpauth", uri},
                        {"status", "ok"},
                        {"totp_secret", *secret}});
  } else {
    io.line("TOTP enrolled for " + a.id + ". Secret (once): " + *secret);
    io.line(uri);
  }
  secrets::keychain::wipe(*secret);
  return io.finish(0);
}

// Works in the order confirm, clear, revoke, record. A failure to clear returns before the other
// two, so tokens are not revoked and no TotpReset event is recorded for a reset that did not
// happen.
Status reset_2fa(const fs::path& config_dir, const identity::identity_cli::IdentityIdConfirmArgs& a, std::ostream& out,
                 std::ostream& err) {
  constexpr std::string_view sub = "reset-2fa";
  Report io = report_for(a.json, out, err);
  if (!a.confirm) return io.finish(confirm_required(io, sub, "pass --confirm to clear TOTP for this identity"));
  if (auto r = local_oauth::clear_totp_secret(config_dir, a.id); !r)
    return io.finish(auth_failure(io, sub, r.error().text()));
  const std::uint64_t revoked = revoke_quietly(config_dir, a.id);
  // Recorded after the change and without a reservation, unlike the temporary password in
  // set_password: here the state of the access log does not decide whether the reset goes through.
  // The number of revoked tokens appears only in the JSON document below.
  access_audit::record(config_dir, access_audit::AccessEventKind::TotpReset, a.id, {},
                       std::string("console/cli reset 2fa"), "ok");
  if (io.json()) {
    io.doc(json::object{
        {"action", "local_auth_reset_2fa"}, {"id", a.id}, {"status", "ok"}, {"tokens_revoked", revoked}});
  } else {
    io.line("local-auth 2FA cleared for " + a.id + "; user must re-enroll on next login");
  }
  return io.finish(0);
}

// load_local_user answers on two levels: an error when the record could not be loaded, and an
// empty value when there is no record. Only the first is a failure with status 2.
Status auth_status(const fs::path& config_dir, const identity::identity_cli::IdentityIdArgs& a, std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  auto user = local_oauth::load_local_user(config_dir, a.id);
  if (!user) return io.finish(auth_failure(io, "status", user.error().text()));
  // No record is a valid answer with status 0. The document has the same keys as for an enrolled
  // user, so a reader can take the fields without looking at "enrolled" first. Here
  // "setup_required" is false although no factor exists.
  if (!*user) {
    if (io.json()) {
      io.doc(json::object{{"enrolled", false},
                          {"has_passkey", false},
                          {"has_password", false},
                          {"has_totp", false},
                          {"id", a.id},
                          {"login", nullptr},
                          {"must_change_password", false},
                          {"setup_required", false},
                          {"status", "ok"}});
    } else {
      io.line("identity " + a.id + " local-auth: not enrolled");
    }
    return io.finish(0);
  }
  const auto& u = **user;
  // A record can exist without a password, for example with only a login; an empty hash stands for
  // that.
  const bool has_password = !u.password_hash.empty();
  const bool has_totp = u.totp_secret.has_value();
  const bool has_passkey = u.passkey.has_value();
  // Setup is open while a password change is due or while there is no second factor. A passkey
  // alone with no change due gives "ok", and so does TOTP alone; TOTP together with a due change
  // gives "required". A missing password does not count here.
  const bool setup = u.must_change_password || (!has_totp && !has_passkey);
  if (io.json()) {
    io.doc(json::object{{"enrolled", true},
                        {"has_passkey", has_passkey},
                        {"has_password", has_password},
                        {"has_totp", has_totp},
                        {"id", a.id},
                        {"login", u.login ? json::value(*u.login) : json::value(nullptr)},
                        {"must_change_password", u.must_change_password},
                        {"setup_required", setup},
                        {"status", "ok"}});
  } else {
    auto yn = [](bool b) { return b ? "yes" : "no"; };
    // A user without a login is shown as "(identity id only)", where the JSON document has null. A
    // full line reads "identity ann local-auth: login=(identity id only) password=yes
    // must_change=no totp=yes passkey=no setup=ok".
    io.line("identity " + a.id + " local-auth: login=" + u.login.value_or("(identity id only)") +
            " password=" + yn(has_password) + " must_change=" + yn(u.must_change_password) + " totp=" + yn(has_totp) +
            " passkey=" + yn(has_passkey) + " setup=" + (setup ? "required" : "ok"));
  }
  return io.finish(0);
}

// The revocation is the whole purpose of this command, so its error is reported with status 2
// instead of being counted as 0 as in revoke_quietly. An identity with no tokens is a success that
// reports 0.
Status revoke_tokens(const fs::path& config_dir, const identity::identity_cli::IdentityIdConfirmArgs& a, std::ostream& out,
                     std::ostream& err) {
  constexpr std::string_view sub = "revoke-tokens";
  Report io = report_for(a.json, out, err);
  if (!a.confirm) return io.finish(confirm_required(io, sub, "pass --confirm to revoke tokens for this identity"));
  auto server = local_oauth::open_issued_token_store(config_dir);
  auto n = local_oauth::revoke_identity_tokens(*server, a.id);
  if (!n) return io.finish(auth_failure(io, sub, n.error().text()));
  if (io.json()) {
    io.doc(json::object{{"identity", a.id}, {"revoked", *n}, {"status", "ok"}});
  } else {
    io.line("local-auth: revoked " + std::to_string(*n) + " token record(s) for identity " + a.id);
  }
  return io.finish(0);
}

// The same steps as revoke_tokens but without an identity: it covers the issued tokens of the
// whole install, so everyone who holds one is affected. That is why the confirmation is tested
// before the store is even opened.
Status revoke_all_tokens(const fs::path& config_dir, const identity::identity_cli::IdentityConfirmArgs& a, std::ostream& out,
                         std::ostream& err) {
  constexpr std::string_view sub = "revoke-all-tokens";
  Report io = report_for(a.json, out, err);
  if (!a.confirm) return io.finish(confirm_required(io, sub, "pass --confirm to revoke all local-OAuth tokens"));
  auto server = local_oauth::open_issued_token_store(config_dir);
  auto n = local_oauth::revoke_all_issued_tokens(*server);
  if (!n) return io.finish(auth_failure(io, sub, n.error().text()));
  if (io.json()) {
    io.doc(json::object{{"revoked", *n}, {"status", "ok"}});
  } else {
    io.line("local-auth: revoked " + std::to_string(*n) + " token record(s) install-wide");
  }
  return io.finish(0);
}

// ---- access-log ------------------------------------------------------------------------------------

json::value opt(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }
// An absent value becomes null and its key stays in the document, so every row and summary has the
// same set of keys.
json::value opt(const std::optional<std::int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Pads to a width counted in code points, not bytes: bytes of the form 10xxxxxx continue a UTF-8
// character and are skipped. "café" has five bytes but counts as 4, so a width of 6 adds two
// spaces. Longer text is returned whole, never cut.
std::string pad(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(text);
  // The test also guards the subtraction: both numbers are unsigned, and a text longer than the
  // width would wrap to a huge count.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// Addresses, user agents and details of access events are what a remote
// client sent: escaped on a terminal line.
std::string or_dash(const std::optional<std::string>& v) { return v ? common::escape_for_terminal(*v) : "-"; }
// The summary writes absent values as "n/a", while or_dash gives the event list its shorter "-".
std::string or_na(const std::optional<std::string>& v) { return v ? common::escape_for_terminal(*v) : "n/a"; }
// Numbers need no escaping. The times are printed as plain millisecond counts and not turned into
// dates.
std::string or_na(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "n/a"; }

}  // namespace

// Hands the held alternative to its function. All the lambdas must return the same type, here
// Status, because std::visit requires it.
Status run_local_token(const identity::identity_cli::IdentityLocalTokenCommand& c, const fs::path& config_dir, std::ostream& out,
                       std::ostream& err) {
  return std::visit(
      overloaded{[&](const identity::identity_cli::IdentityLocalTokenIssueArgs& a) { return token_issue(a, out, err); },
                 [&](const identity::identity_cli::IdentityLocalTokenStatusArgs& a) { return token_status(config_dir, a, out, err); },
                 [&](const identity::identity_cli::IdentityLocalTokenRevokeArgs& a) { return token_revoke(config_dir, a, out, err); }},
      c);
}

// A new local-auth subcommand needs a function above, an alternative in the command variant and a
// lambda here.
Status run_local_auth(const identity::identity_cli::IdentityLocalAuthCommand& c, const fs::path& config_dir, std::ostream& out,
                      std::ostream& err) {
  return std::visit(
      overloaded{
          [&](const identity::identity_cli::IdentityLocalAuthSetPasswordArgs& a) { return set_password(config_dir, a, out, err); },
          [&](const identity::identity_cli::IdentityLocalAuthSetLoginArgs& a) { return set_login(config_dir, a, out, err); },
          [&](const identity::identity_cli::IdentityLocalAuthEnrollTotpArgs& a) { return enroll_totp(config_dir, a, out, err); },
          [&](const identity::identity_cli::IdentityLocalAuthReset2faArgs& a) { return reset_2fa(config_dir, a, out, err); },
          [&](const identity::identity_cli::IdentityLocalAuthStatusArgs& a) { return auth_status(config_dir, a, out, err); },
          [&](const identity::identity_cli::IdentityLocalAuthRevokeTokensArgs& a) { return revoke_tokens(config_dir, a, out, err); },
          [&](const identity::identity_cli::IdentityLocalAuthRevokeAllTokensArgs& a) { return revoke_all_tokens(config_dir, a, out, err); },
      },
      c);
}

// Has two modes. With --summary it prints totals for one identity and ignores the event filter,
// limit and offset; otherwise it lists events and passes the filters on as given. Failures to open
// or read the log give status 2 in both.
Status run_access_log(const identity::identity_cli::IdentityAccessLogArgs& a, const fs::path& config_dir, std::ostream& out,
                      std::ostream& err) {
  Report io = report_for(a.json, out, err);
  constexpr std::string_view prefix = "identity access-log: ";
  if (a.summary) {
    // A blank identity counts as a missing one: "  " trims to "" and is refused before the log is
    // opened. The trimmed id is used for the lookup. In list mode the identity filter is optional
    // and is not trimmed.
    const std::string who(a.identity ? common::trim_unicode_ws(*a.identity) : std::string_view());
    if (who.empty()) {
      if (io.json()) {
        io.doc(json::object{
            {"error", kIdentityRequiredClass}, {"message", "--summary requires --identity <id>"}, {"status", "error"}});
      } else {
        io.err_line("identity access-log --summary requires --identity <id>");
      }
      return io.finish(2);
    }
    auto log = access_audit::AccessLog::open(config_dir);
    if (!log) return io.finish(io.fail_plain(prefix, log.error().text(), 2));
    auto s = (*log)->summary(who);
    // The handle is given up as soon as the result is in hand, before the error test and the
    // output, so a slow reader of the output does not keep the log open through this command.
    log->reset();
    if (!s) return io.finish(io.fail_plain(prefix, s.error().text(), 2));
    if (io.json()) {
      io.doc(json::object{{"status", "ok"},
                          {"summary", json::object{{"distinct_ips", s->distinct_ips},
                                                   {"distinct_user_agents", s->distinct_user_agents},
                                                   {"identity_id", s->identity_id},
                                                   {"last_login_ip", opt(s->last_login_ip)},
                                                   {"last_login_ms", opt(s->last_login_ms)},
                                                   {"last_login_ua", opt(s->last_login_ua)},
                                                   {"last_mcp_ip", opt(s->last_mcp_ip)},
                                                   {"last_mcp_ms", opt(s->last_mcp_ms)},
                                                   {"login_fail_total", s->login_fail_total},
                                                   {"login_ok_total", s->login_ok_total},
                                                   {"mcp_access_total", s->mcp_access_total}}}});
    } else {
      io.line("access summary for " + who);
      io.line("  login_ok:      " + std::to_string(s->login_ok_total));
      io.line("  login_fail:    " + std::to_string(s->login_fail_total));
      io.line("  mcp_access:    " + std::to_string(s->mcp_access_total));
      io.line("  last_login:    " + or_na(s->last_login_ms) + "  ip=" + or_na(s->last_login_ip) +
              "  ua=" + or_na(s->last_login_ua));
      io.line("  last_mcp:      " + or_na(s->last_mcp_ms) + "  ip=" + or_na(s->last_mcp_ip));
      io.line("  distinct_ips:  " + std::to_string(s->distinct_ips));
      io.line("  distinct_uas:  " + std::to_string(s->distinct_user_agents));
    }
    return io.finish(0);
  }

  // A fresh handle for the list mode, given up right after the query for the same reason as in the
  // summary; the loops below work on the rows already fetched.
  auto log = access_audit::AccessLog::open(config_dir);
  if (!log) return io.finish(io.fail_plain(prefix, log.error().text(), 2));
  auto events = (*log)->list_events(access_audit::AccessEventQuery{a.identity, a.event, a.limit, a.offset});
  log->reset();
  if (!events) return io.finish(io.fail_plain(prefix, events.error().text(), 2));
  if (io.json()) {
    json::array rows;
    // Rows carry the values as logged, since the JSON serializer escapes control characters
    // itself; terminal escaping belongs to the text lines. The event's own id and its outcome
    // appear only here.
    for (const auto& e : *events)
      rows.push_back(json::object{{"detail", opt(e.detail)},
                                  {"event", e.event},
                                  {"id", e.id},
                                  {"identity_id", opt(e.identity_id)},
                                  {"ip", opt(e.ip)},
                                  {"outcome", e.outcome},
                                  {"ts_ms", e.ts_ms},
                                  {"user_agent", opt(e.user_agent)}});
    io.doc(json::object{{"count", events->size()}, {"events", std::move(rows)}, {"status", "ok"}});
    return io.finish(0);
  }
  // Under --json an empty result has already left above as a count of 0 with an empty array; only
  // the text form needs a sentence for it.
  if (events->empty()) {
    io.line("No access events.");
    return io.finish(0);
  }
  // Event names are padded to 16 so that the "id=" column lines up; a longer name pushes its own
  // line to the right. A missing detail leaves the end of the line empty instead of showing a
  // dash.
  for (const auto& e : *events)
    io.line(std::to_string(e.ts_ms) + "  " + pad(e.event, 16) + "  id=" + or_dash(e.identity_id) + "  ip=" +
            or_dash(e.ip) + "  ua=" + or_dash(e.user_agent) + "  " +
            common::escape_for_terminal(e.detail.value_or("")));
  return io.finish(0);
}

// Exit status 2 means that ensure_remote itself failed. A worker that did not start is part of a
// successful report: the status stays 0 and "ok", and the worker's own entry carries the error.
// Scripts that need running workers must look at those entries.
Status run_ensure_remote(const identity::identity_cli::IdentityEnsureRemoteArgs& a, const fs::path& config_dir, std::ostream& out,
                         std::ostream& err) {
  Report io = report_for(a.json, out, err);
  // Stays empty unless --from was given, which is also how ensure_remote_after_local_auth makes
  // its call. The view points into the arguments, which outlive the call.
  std::optional<std::string_view> from;
  if (a.from) from = *a.from;
  auto r = identity::identity_remote::ensure_remote(config_dir, a.id, from);
  if (!r) return io.finish(io.fail_plain("identity ensure-remote: ", r.error().text(), 2));
  if (io.json()) {
    json::array starts;
    // The state of a worker is derived from its error alone: no error reads as "listening", any
    // error as "not_started" with the reason beside it.
    for (const auto& w : r->worker_starts)
      starts.push_back(json::object{{"error", opt(w.error)},
                                    {"port", w.port},
                                    {"profile_id", w.profile_id},
                                    {"status", w.error ? "not_started" : "listening"}});
    io.doc(json::object{{"action", "identity_ensure_remote"},
                        {"created_profile", r->created},
                        {"gateway_enabled", r->gateway_enabled},
                        {"identity_id", r->identity_id},
                        {"localhost", r->localhost},
                        {"pinned", r->pinned},
                        {"profile_id", r->profile_id},
                        {"skipped", identity::profile_resolution_json(r->gateway.skipped)},
                        {"status", "ok"},
                        {"template_used", opt(r->forked_from)},
                        {"worker_starts", std::move(starts)},
                        {"workers", gateway::server::serialize_worker_route_report(r->gateway.workers)}});
  } else {
    auto tf = [](bool b) { return b ? "true" : "false"; };
    io.line("identity " + debug_quote(r->identity_id) + " remote composition: profile=" + r->profile_id +
            " created=" + tf(r->created) + " pinned=" + tf(r->pinned) + " localhost=" + tf(r->localhost));
    if (r->forked_from) io.line("  forked from template " + *r->forked_from);
    io.line("  gateway workers: " + std::to_string(r->gateway.workers.size()));
    // Explains why routes are listed but nothing listens. With no workers at all there is nothing
    // to explain, so the line is left out.
    if (!r->gateway_enabled && !r->gateway.workers.empty())
      io.line("  workers not started: the gateway is disabled");
    // The reason a worker gave comes from its log: shown terminal-safe.
    for (const auto& w : r->worker_starts)
      io.line("  worker " + w.profile_id + " on :" + std::to_string(w.port) + ": " +
              (w.error ? "not started: " + common::escape_for_terminal(*w.error) : std::string("listening")));
  }
  return io.finish(0);
}

// Every failure ends here as a warning in the log, because the caller's credential change is
// already saved. The failure record takes the id from the argument, since without a result there
// is no identity_id to read. set_password always calls this, set_login only when a login was set.
void ensure_remote_after_local_auth(const fs::path& config_dir, std::string_view identity_id) {
  auto r = identity::identity_remote::ensure_remote(config_dir, identity_id);
  if (r) {
    common::log::info(kLogTarget, "local-auth: remote composition ensured",
                      {{"identity", r->identity_id}, {"profile", r->profile_id}, {"created", r->created}});
  } else {
    common::log::warn(kLogTarget, "local-auth: ensure-remote failed (auth credentials still saved)",
                      {{"identity", std::string(identity_id)}, {"error", r.error().text()}});
  }
}

}  // namespace quillmere::host::identity::identity_cli
