// `identity local-auth`, `local-token revoke` and `delete` / `disable` against
// their real peers: the account records and the issued-token store shared
// with an OAuth server held by this test process, the keychain of a
// throw-away Secret Service, the access log and a pseudo-terminal.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "host/access_audit/access_log.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/grants.hpp"
#include "host/local_oauth/tokens.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace lo = quillmere::host::local_oauth;
namespace ms = quillmere::host::approval::mobile_store;
using quillmere::test::Dialogue;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::quillmere_bin;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// The tokens are minted for this audience and validated against it, so a failed validation in
// these tests comes from revocation, not from a mismatched audience.
constexpr std::string_view kAud = "http://127.0.0.1:9411/mcp";
constexpr std::string_view kPassword = "correct horse battery";

// One throw-away install per instance. The commands see the `cfg` directory below the temporary
// one, so a test can put its own files beside it without the command finding them. The helpers are
// layered: `run` returns the raw result, while `ok` and `json` add the checks for the usual
// outcomes.
struct IdentityLocalAuthInstall {
  TempDir dir;
  fs::path cfg() const { return dir / "cfg"; }
  // The keychain's session bus reaches the command when there is one.
  ProcessOptions env(std::optional<std::string> input = std::nullopt) const {
    ProcessOptions o;
    // A variable that is unset here stays out of the map, because building a string from the null
    // that getenv returns would be undefined.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) o.env[name] = v;
    o.stdin_data = std::move(input);
    return o;
  }
  // Checks nothing itself, so tests of refused commands use it and look at the status and both
  // streams on their own.
  ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    return run_quillmere(args, cfg(), env(std::move(input)));
  }
  // For commands that must succeed quietly: a warning on standard error fails the test even when
  // the status is 0. The expectations are non-fatal, so the output still reaches the caller's
  // comparison.
  std::string ok(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    auto r = run(args, std::move(input));
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // Standard error must be empty even when a failing status is expected: with `--json` the error
  // document belongs on standard output. In the body `json::` still means the namespace, since
  // lookup of a name before `::` ignores functions such as this one.
  json::object json(const std::vector<std::string>& args, int status = 0) const {
    auto r = run(args);
    EXPECT_EQ(r.status, status) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    return json::parse(r.out).as_object();
  }
  void human(const std::string& id) const { ok({"identity", "create", id, "--kind", "human"}); }
  // Tokens minted by this process's server, as the gateway would.
  lo::TokenResponse mint(lo::LocalOAuthServer& server, std::string_view id) const {
    // `qmc_test` is the client id the family is bound to; the later refresh_grant calls pass the
    // same one, so their refusal cannot be blamed on a different client.
    auto t = lo::start_token_family(server, id, kAud, "qmc_test", "convenience");
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    return *t;
  }
};

// A phone paired for alice.
ms::DeviceRecord phone(std::string id) {
  // `revoked_at` is left unset, so the phone starts out active. Both the profile and the identity
  // are alice, and only the device id differs between the phones of a test.
  ms::DeviceRecord d;
  d.device_id = std::move(id);
  d.profile_id = "alice";
  d.label = "Phone";
  d.public_key_spki_b64 = "MFkw";
  d.created_at = "unix:1";
  d.identity_id = "alice";
  return d;
}

// Asks through this process's own server object, while the changes are made by a child process.
// The answer therefore shows whether a running server notices what the command wrote to the shared
// store.
bool validates(lo::LocalOAuthServer& server, const std::string& token) {
  return lo::validate_access_token(server, token, kAud).has_value();
}

// Opens the log anew on each call and keeps just the event names. Comparing the result with a
// vector checks number and order together, so an extra event fails a test as surely as a missing
// one.
std::vector<std::string> events_of(const fs::path& cfg, const std::string& id) {
  auto log = quillmere::host::access_audit::AccessLog::open(cfg);
  EXPECT_TRUE(log);
  std::vector<std::string> out;
  auto events = (*log)->list_events({id, std::nullopt, 50, 0});
  EXPECT_TRUE(events);
  for (const auto& e : *events) out.push_back(e.event);
  return out;
}

TEST(IdentityLocalAuth, SetPasswordRevokesAndRecords) {
  IdentityLocalAuthInstall in;
  in.human("alice");
  auto server = lo::open_issued_token_store(in.cfg());
  // Two separate families for the same identity, so the test can tell revoking the whole identity
  // from ending a single session.
  const auto a = in.mint(*server, "alice");
  const auto b = in.mint(*server, "alice");
  // The baseline: without a token that works beforehand, the later failed validations would prove
  // nothing.
  ASSERT_TRUE(validates(*server, a.access_token));

  // Each mint leaves two records, an access token and a refresh token, so two mints give 2 x 2 = 4
  // revoked.
  EXPECT_EQ(in.ok({"identity", "local-auth", "set-password", "alice", "--password", std::string(kPassword)}),
            "local-auth password set for identity alice (4 token(s) revoked)\n");
  // The serving process sees the change on its next validation.
  EXPECT_FALSE(validates(*server, a.access_token));
  EXPECT_FALSE(validates(*server, b.access_token));
  // A plain password change leaves no access event; the temporary one below does, and that is what
  // makes it an administrator's reset.
  EXPECT_TRUE(events_of(in.cfg(), "alice").empty());

  // Setting the same password again is accepted. The count is 0 this time because the four records
  // were already revoked by the first call.
  auto doc = in.run({"identity", "local-auth", "set-password", "alice", "--password", std::string(kPassword),
                     "--temporary", "--json"});
  EXPECT_EQ(doc.status, 0);
  EXPECT_EQ(doc.out,
            R"({"action":"local_auth_set_password","id":"alice","must_change_password":true,"status":"ok","temporary":true,"tokens_revoked":0})"
            "\n");
  // Exactly one entry after two password changes, which ties the event to `--temporary` alone.
  EXPECT_EQ(events_of(in.cfg(), "alice"), std::vector<std::string>{"password_reset_admin"});
  // There are two layers here: `value()` throws if the record could not be loaded, and the
  // assertion below then checks that a record exists at all.
  auto user = lo::load_local_user(in.cfg(), "alice").value();
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->must_change_password);
  EXPECT_EQ(in.ok({"identity", "local-auth", "set-password", "alice", "--password", std::string(kPassword),
                   "--temporary"}),
            "local-auth temporary password set for identity alice (change required on next login; 0 token(s) "
            "revoked)\n");
  // The password also composed the identity's remote instance.
  EXPECT_TRUE(fs::exists(in.cfg() / "profiles" / "alice.toml"));
}

// An administrator's reset is recorded or not made: with the access log
// unusable (a directory, a FIFO, a dangling link where it belongs) the reset
// is refused and the account is left as it was.
TEST(IdentityLocalAuth, AResetTheAccessLogCannotRecordIsRefused) {
  IdentityLocalAuthInstall in;
  in.human("alice");
  const fs::path db = in.cfg() / "access_audit" / "access.db";
  // Each entry puts a different obstacle at the path of the log's database. The lambdas hold
  // references to `db` and `in`, which outlive the loop, and `nowhere.db` is never created, so the
  // link stays dangling.
  const std::vector<std::pair<std::string, std::function<void()>>> unusable = {
      {"directory", [&] { fs::create_directories(db); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }},
      {"dangling link", [&] { fs::create_symlink(in.dir / "nowhere.db", db); }},
  };
  for (const auto& [what, make] : unusable) {
    SCOPED_TRACE(what);
    // Clears the previous obstacle. The parent directory must then be made again, because mkfifo
    // and create_symlink do not create missing parents.
    fs::remove_all(in.cfg() / "access_audit");
    fs::create_directories(in.cfg() / "access_audit");
    make();
    // `--temporary` is essential: a password set without it is not recorded, so it would not
    // exercise the log.
    auto r = in.run({"identity", "local-auth", "set-password", "alice", "--password", std::string(kPassword),
                     "--temporary"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("password set"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the access log cannot record the reset"), std::string::npos) << r.err;
    // Alice has had no password so far, so a sign-in record at this path could only come from the
    // refused reset.
    EXPECT_FALSE(fs::exists(lo::local_user_path(in.cfg(), "alice"))) << "nothing was changed";
  }
  // The counter-check: the same command succeeds once the obstacle is gone, so the refusals came
  // from the log and not from the arguments. The whole directory is missing at this point, and the
  // command has to create it.
  fs::remove_all(in.cfg() / "access_audit");
  in.ok({"identity", "local-auth", "set-password", "alice", "--password", std::string(kPassword), "--temporary"});
  EXPECT_EQ(events_of(in.cfg(), "alice"), std::vector<std::string>{"password_reset_admin"});
}

TEST(IdentityLocalAuth, RefusedPasswordsWriteNothing) {
  IdentityLocalAuthInstall in;
  in.human("alice");
  auto server = lo::open_issued_token_store(in.cfg());
  // Minted before the refusals so that the last line can show that a rejected password change does
  // not revoke tokens on the way.
  const auto t = in.mint(*server, "alice");
  struct Case {
    std::string id;
    std::string password;
    std::string err;
  };
  // The first two rows use an existing identity with an empty and a nine-character password. The
  // other two use the good password, which leaves the id as the reason for the refusal.
  const std::vector<Case> cases = {
      {"alice", "", "identity local-auth set-password: "},
      {"alice", "123456789", "identity local-auth set-password: "},
      {"nobody", std::string(kPassword), "identity local-auth set-password: identity nobody not found\n"},
      {"No Body", std::string(kPassword), "identity local-auth set-password: identity id No Body is not a valid slug\n"},
  };
  for (const auto& k : cases) {
    auto r = in.run({"identity", "local-auth", "set-password", k.id, "--password", k.password});
    EXPECT_EQ(r.status, 2) << k.id << k.password;
    EXPECT_EQ(r.out, "");
    // `rfind` with position 0 can match just at the start, so this is a prefix test. For the
    // password rows it pins the command name but not the wording of the rule; for the id rows it
    // covers the full message.
    EXPECT_EQ(r.err.rfind(k.err, 0), 0u) << r.err;
    // The JSON form must refuse with the same status 2, but puts the error on standard output as
    // an object of two members, one of them `status`.
    auto j = in.json({"identity", "local-auth", "set-password", k.id, "--password", k.password, "--json"}, 2);
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j.at("status"), "error");
  }
  auto login = in.run({"identity", "local-auth", "set-login", "nobody", "--email", "n@example.com"});
  EXPECT_EQ(login.status, 2);
  EXPECT_EQ(login.err, "identity local-auth set-login: identity nobody not found\n");
  // Neither the known nor the unknown identity may have gained a sign-in record, even an empty
  // one.
  EXPECT_FALSE(fs::exists(lo::local_user_path(in.cfg(), "alice")));
  EXPECT_FALSE(fs::exists(lo::local_user_path(in.cfg(), "nobody")));
  EXPECT_TRUE(validates(*server, t.access_token)) << "no token revoked";
}

TEST(IdentityLocalAuth, PasswordFromAPipeOrAHiddenPrompt) {
  IdentityLocalAuthInstall in;
  in.human("alice");
  // Piped: standard input to its end, one final line feed removed.
  EXPECT_EQ(in.ok({"identity", "local-auth", "set-password", "alice"}, std::string(kPassword) + "\n"),
            "local-auth password set for identity alice (0 token(s) revoked)\n");
  auto user = lo::load_local_user(in.cfg(), "alice").value();
  ASSERT_TRUE(user);
  // Copied out because `user` is loaded again after the second change.
  const std::string first_hash = user->password_hash;

  // Typed on a terminal: the prompt is on the terminal, the typed text is not
  // echoed, and the output streams carry exactly the result.
  const fs::path out = in.dir / "out.txt";
  // Both streams go to files outside the config directory. Left on the pseudo-terminal, they would
  // mix with the prompt and could not be compared exactly.
  const fs::path err = in.dir / "err.txt";
  ProcessOptions o = in.env();
  o.pty = true;
  // This run goes through run_process with a shell, not run_quillmere, so the config directory has
  // to be passed in the environment.
  o.env["QUILLMERE_CONFIG_DIR"] = in.cfg();
  o.env["HOME"] = in.cfg();
  const std::string typed = "typed secret 0123";
  // The shell receives the binary as `$0` and the two output files as `$1` and `$2`, which avoids
  // quoting paths inside the script. `exec` replaces the shell, so the exit status is the
  // command's own.
  auto r = run_process({"/bin/sh", "-c", "exec \"$0\" identity local-auth set-password alice --json >\"$1\" 2>\"$2\"",
                        quillmere_bin(), out.string(), err.string()},
                       o, Dialogue{{"Password for alice: ", typed + "\n"}});
  EXPECT_EQ(r.status, 0) << r.out;
  // With both streams redirected, `r.out` holds what appeared on the terminal itself: the prompt
  // must be there and the typed text must not.
  EXPECT_NE(r.out.find("Password for alice: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(typed), std::string::npos) << "echoed: " << r.out;
  EXPECT_EQ(read_file(out),
            R"({"action":"local_auth_set_password","id":"alice","must_change_password":false,"status":"ok","temporary":false,"tokens_revoked":0})"
            "\n");
  EXPECT_EQ(read_file(err), "");
  user = lo::load_local_user(in.cfg(), "alice").value();
  // The changed hash shows that the terminal run really rewrote the account, beyond reporting
  // success.
  EXPECT_NE(user->password_hash, first_hash);
}

TEST(IdentityLocalAuth, LoginTotpStatusAndReset) {
  IdentityLocalAuthInstall in;
  in.human("alice");
  // Asking for the status of an identity without sign-in is not an error and exits 0, whereas
  // enrolling or resetting a second factor needs an existing record and exits 2.
  EXPECT_EQ(in.ok({"identity", "local-auth", "status", "alice"}), "identity alice local-auth: not enrolled\n");
  auto enroll = in.run({"identity", "local-auth", "enroll-totp", "alice"});
  EXPECT_EQ(enroll.status, 2);
  EXPECT_EQ(enroll.err, "identity local-auth enroll-totp: user has no local auth enrolled\n");
  auto reset = in.run({"identity", "local-auth", "reset-2fa", "alice", "--confirm"});
  EXPECT_EQ(reset.status, 2);
  EXPECT_EQ(reset.err, "identity local-auth reset-2fa: user has no local auth enrolled\n");

  EXPECT_EQ(in.ok({"identity", "local-auth", "set-login", "alice", "--email", "  Alice@Example.COM "}),
            "local-auth login for alice is now alice@example.com\n");
  in.ok({"identity", "local-auth", "set-password", "alice", "--password", std::string(kPassword)});
  // The login set before the password has survived it. Setup is still required because there is a
  // password but neither TOTP nor a passkey.
  EXPECT_EQ(in.ok({"identity", "local-auth", "status", "alice"}),
            "identity alice local-auth: login=alice@example.com password=yes must_change=no totp=no passkey=no "
            "setup=required\n");
  auto totp = in.json({"identity", "local-auth", "enroll-totp", "alice", "--json"});
  // The secret cannot be known in advance, so it is read from the reply and the otpauth address is
  // then built from it for comparison.
  const std::string secret(totp.at("totp_secret").as_string());
  EXPECT_EQ(totp.at("otpauth"), json::value("otpauth://totp/Quillmere:alice?secret=" + secret + "&issuer=Quillmere"));
  // Compared as parsed values, so key order and the line breaks in the literal do not matter. TOTP
  // alone, without a passkey, is enough to turn `setup_required` off.
  EXPECT_EQ(in.json({"identity", "local-auth", "status", "alice", "--json"}),
            json::parse(R"({"enrolled":true,"has_passkey":false,"has_password":true,"has_totp":true,"id":"alice",
                "login":"alice@example.com","must_change_password":false,"setup_required":false,"status":"ok"})"));
  const std::string status_text = in.ok({"identity", "local-auth", "status", "alice"});
  EXPECT_EQ(status_text.find(secret), std::string::npos);

  EXPECT_EQ(in.ok({"identity", "local-auth", "reset-2fa", "alice", "--confirm"}),
            "local-auth 2FA cleared for alice; user must re-enroll on next login\n");
  // One event in total: setting the login, setting a plain password and enrolling TOTP added none,
  // but removing the second factor did.
  EXPECT_EQ(events_of(in.cfg(), "alice"), std::vector<std::string>{"totp_reset"});
  EXPECT_EQ(in.ok({"identity", "local-auth", "set-login", "alice", "--email", ""}),
            "local-auth login cleared for identity alice\n");
  // The reset removed just the second factor: the password is still there, and setup is required
  // again.
  EXPECT_EQ(in.ok({"identity", "local-auth", "status", "alice"}),
            "identity alice local-auth: login=(identity id only) password=yes must_change=no totp=no passkey=no "
            "setup=required\n");
  // A blank address is trimmed to nothing and so clears the login like an empty one. Clearing a
  // login that is already gone succeeds and reports null.
  EXPECT_EQ(in.json({"identity", "local-auth", "set-login", "alice", "--email", " ", "--json"}),
            json::parse(R"({"action":"local_auth_set_login","id":"alice","login":null,"status":"ok"})"));
}

TEST(IdentityLocalAuth, RevocationsAreSeenByAServingProcessAtOnce) {
  IdentityLocalAuthInstall in;
  in.human("alice");
  in.human("bob");
  auto server = lo::open_issued_token_store(in.cfg());
  const auto a = in.mint(*server, "alice");
  const auto b = in.mint(*server, "bob");
  // One mint is two records. Bob's token, checked below, shows that the revocation stops at the
  // named identity.
  EXPECT_EQ(in.ok({"identity", "local-auth", "revoke-tokens", "alice", "--confirm"}),
            "local-auth: revoked 2 token record(s) for identity alice\n");
  EXPECT_FALSE(validates(*server, a.access_token));
  EXPECT_TRUE(validates(*server, b.access_token));
  // The refresh token must be dead too, or its holder could trade it for a new access token.
  EXPECT_FALSE(lo::refresh_grant(*server, *a.refresh_token, "qmc_test", {}));
  // An identity that does not exist is no error here: it counts 0 and reports ok, unlike
  // `set-password`, which exits 2 for an unknown id.
  EXPECT_EQ(in.ok({"identity", "local-auth", "revoke-tokens", "ghost", "--confirm", "--json"}),
            "{\"identity\":\"ghost\",\"revoked\":0,\"status\":\"ok\"}\n");
  // The 2 are bob's records; alice's were revoked above and are not counted again. A repeat of the
  // command therefore reports 0.
  EXPECT_EQ(in.ok({"identity", "local-auth", "revoke-all-tokens", "--confirm", "--json"}),
            "{\"revoked\":2,\"status\":\"ok\"}\n");
  EXPECT_FALSE(validates(*server, b.access_token));
  EXPECT_EQ(in.ok({"identity", "local-auth", "revoke-all-tokens", "--confirm"}),
            "local-auth: revoked 0 token record(s) install-wide\n");
}

// A deleted or disabled identity keeps no tokens: a later identity of the same
// id must not inherit them, and a disabled one's must stop opening anything.
TEST(IdentityLocalAuth, DeleteAndDisableRevokeTheIdentitysTokens) {
  IdentityLocalAuthInstall in;
  in.human("alice");
  in.human("bob");
  auto server = lo::open_issued_token_store(in.cfg());
  const auto a = in.mint(*server, "alice");
  const auto b = in.mint(*server, "bob");

  EXPECT_EQ(in.ok({"identity", "disable", "bob"}), "Identity \"bob\" is now disabled.\n");
  EXPECT_FALSE(validates(*server, b.access_token));
  in.ok({"identity", "enable", "bob"});
  EXPECT_FALSE(validates(*server, b.access_token)) << "enable restores nothing";
  EXPECT_FALSE(lo::refresh_grant(*server, *b.refresh_token, "qmc_test", {}));

  in.ok({"identity", "local-auth", "set-password", "alice", "--password", std::string(kPassword)});
  // Minted after `set-password`, which had already revoked `a`. Without a fresh token the delete
  // would have nothing live to revoke and the check would pass for the wrong reason.
  const auto late = in.mint(*server, "alice");
  EXPECT_EQ(in.ok({"identity", "delete", "alice", "--yes"}), "Deleted identity \"alice\".\n");
  EXPECT_FALSE(validates(*server, late.access_token));
  EXPECT_FALSE(fs::exists(lo::local_user_path(in.cfg(), "alice")));
  // Creating the id again is the critical moment: the refresh token of the deleted alice must not
  // start working for the new one.
  in.human("alice");
  EXPECT_FALSE(lo::refresh_grant(*server, *late.refresh_token, "qmc_test", {}));
  EXPECT_FALSE(validates(*server, a.access_token));
}

// An identity file removed by hand leaves the sign-in record, the tokens and
// the paired phones behind; each way of creating an identity of the same id
// (`identity create`, and `profile migrate` for a flat profile of that name)
// clears them before the new file exists, so the new person inherits neither
// the old password or passkey, a bearer nor a phone. A creation refused or
// skipped because the identity exists clears nothing.
TEST(IdentityLocalAuth, ARecreatedIdentityInheritsNoSignInOrTokens) {
  struct Case {
    const char* name;
    std::function<void(const IdentityLocalAuthInstall&)> recreate;  // the file is gone
    std::function<void(const IdentityLocalAuthInstall&)> again;      // the file is there
  };
  // A profile written before identities existed, named after the person.
  const auto flat_profile = [](const IdentityLocalAuthInstall& in) {
    // The file holds a display name and no reference to an identity. It is written before each
    // migrate so that there is an unbound profile to act on.
    write_file(in.cfg() / "profiles" / "alice.toml", "display_name = \"Alice's desk\"\n");
  };
  const std::vector<Case> cases = {
      {"identity create", [](const IdentityLocalAuthInstall& in) { in.human("alice"); },
       [](const IdentityLocalAuthInstall& in) {
         // `identity create` refuses an existing id with status 1, while `profile migrate` below
         // succeeds and binds the profile to the identity it finds.
         EXPECT_EQ(in.json({"identity", "create", "alice", "--kind", "human", "--json"}, 1).at("error"),
                   "already_exists");
       }},
      {"profile migrate",
       [&](const IdentityLocalAuthInstall& in) {
         flat_profile(in);
         EXPECT_NE(in.ok({"profile", "migrate"}).find("alice: created_identity"), std::string::npos);
         EXPECT_TRUE(fs::exists(in.cfg() / "identities" / "alice.toml"));
       },
       [&](const IdentityLocalAuthInstall& in) {
         flat_profile(in);
         EXPECT_NE(in.ok({"profile", "migrate"}).find("alice: bound_existing"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityLocalAuthInstall in;
    in.human("alice");
    auto server = lo::open_issued_token_store(in.cfg());
    // The password must come before the mint, since setting it revokes the tokens that exist by
    // then.
    in.ok({"identity", "local-auth", "set-password", "alice", "--password", std::string(kPassword)});
    const auto old = in.mint(*server, "alice");
    auto phones = ms::open(in.cfg());
    ASSERT_TRUE(phones);
    ASSERT_TRUE(ms::register_device(*phones, phone("old-phone")));
    // Removes the identity file behind the program's back, so no cleanup runs and the sign-in
    // record, tokens and phone are still in place for `recreate` to deal with.
    fs::remove(in.cfg() / "identities" / "alice.toml");
    c.recreate(in);
    EXPECT_FALSE(fs::exists(lo::local_user_path(in.cfg(), "alice")));
    EXPECT_FALSE(validates(*server, old.access_token));
    EXPECT_FALSE(lo::refresh_grant(*server, *old.refresh_token, "qmc_test", {}));
    // The old phone is not deleted from the store: its record can still be found, now carrying a
    // revocation mark.
    EXPECT_TRUE(ms::find_device(*phones, "old-phone").value()->revoked_at);

    // The second half gives the new alice a password, a token and a phone of her own, then checks
    // that an attempt to create her again takes none of them away.
    in.ok({"identity", "local-auth", "set-password", "alice", "--password", std::string(kPassword)});
    const auto kept = in.mint(*server, "alice");
    ASSERT_TRUE(ms::register_device(*phones, phone("new-phone")));
    c.again(in);
    EXPECT_TRUE(fs::exists(lo::local_user_path(in.cfg(), "alice")));
    EXPECT_TRUE(validates(*server, kept.access_token));
    EXPECT_FALSE(ms::find_device(*phones, "new-phone").value()->revoked_at);
  }
}

// ---- the keychain ------------------------------------------------------------------------------------

struct Keyring : IdentityLocalAuthInstall {
  // Held for the life of the fixture. As a member of the derived struct it is constructed after
  // the temporary directory and released before that directory is removed.
  quillmere::test::KeyringLock lock;
  // Tests just whether the variable is set, so an empty value counts as available too.
  static bool available() { return std::getenv("QUILLMERE_KEYRING_HOME") != nullptr; }
  ProcessResult secret_tool(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), "/usr/bin/secret-tool");
    ProcessOptions o = env(std::move(input));
    // `env` passes on the bus variables but not HOME, so it is added here for the tool.
    if (const char* home = std::getenv("HOME")) o.env["HOME"] = home;
    return run_process(args, o);
  }
  // The bundled token item of `id` and its marker, as an earlier host left them.
  void plant(const std::string& id) const {
    // `secret-tool store` reads the secret from standard input, so it is not among the arguments.
    // The service and account attributes must match those in `item_present`, or the lookup would
    // miss the item.
    auto r = secret_tool({"store", "--label=bundled", "service", "ca.quillmere.app.bundled-user-token.identity." + id,
                          "account", "default"},
                         "qmb1." + id + ".secret");
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(cfg() / (".bundled-user-token-set." + id), "");
  }
  bool item_present(const std::string& id) const {
    // The exit status is the answer: a lookup that fails for another reason also reads as absent.
    // Tests therefore need to see the item present once before its absence means anything.
    return secret_tool({"lookup", "service", "ca.quillmere.app.bundled-user-token.identity." + id, "account", "default"})
               .status == 0;
  }
};

TEST(IdentityKeychain, RevokeAndDeleteRemovePlantedItemsAndMarkers) {
  // Checked before the fixture is built, so a machine without the keychain neither takes the lock
  // nor touches a real one.
  if (!Keyring::available()) GTEST_SKIP() << "no throw-away Secret Service; run under scripts/with-keyring";
  Keyring k;
  // Keychain items live outside the temporary directory, so the process id in the names keeps this
  // run apart from others using the same service.
  const std::string carol = "carol-" + std::to_string(::getpid());
  const std::string dave = "dave-" + std::to_string(::getpid());
  // Only dave is created as an identity, because `identity delete` needs one. Carol has just a
  // keychain item and a marker, which shows that `local-token` status and revoke work without an
  // identity.
  k.human(dave);
  k.plant(carol);
  k.plant(dave);
  ASSERT_TRUE(k.item_present(carol));
  EXPECT_EQ(k.ok({"identity", "local-token", "status", carol}), "identity \"" + carol + "\" local-token: set\n");

  EXPECT_EQ(k.ok({"identity", "local-token", "revoke", carol, "--confirm"}),
            "Revoked bundled local token for identity \"" + carol + "\".\n");
  EXPECT_FALSE(k.item_present(carol));
  EXPECT_FALSE(fs::exists(k.cfg() / (".bundled-user-token-set." + carol)));
  EXPECT_EQ(k.ok({"identity", "local-token", "status", carol}), "identity \"" + carol + "\" local-token: unset\n");
  // Revoking again with nothing left is still a success, so the command can be repeated without
  // harm.
  EXPECT_EQ(k.ok({"identity", "local-token", "revoke", carol, "--confirm", "--json"}),
            R"({"action":"local_token_revoke","id":")" + carol + R"(","status":"ok","token_set":false})" "\n");

  // Deleting the identity must clear the keychain as well, without a separate `local-token
  // revoke`.
  k.ok({"identity", "delete", dave, "--yes"});
  EXPECT_FALSE(k.item_present(dave));
  EXPECT_FALSE(fs::exists(k.cfg() / (".bundled-user-token-set." + dave)));
}

TEST(IdentityKeychain, DeadSessionBusIsTheKeychainClass) {
  IdentityLocalAuthInstall in;
  write_file(in.cfg() / ".bundled-user-token-set.erin", "");
  // Built from scratch instead of with `env`, which would copy the real session bus. The address
  // names a socket that does not exist, so connecting to the keychain must fail.
  ProcessOptions o;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-bus";
  auto r = run_quillmere({"identity", "local-token", "revoke", "erin", "--confirm", "--json"}, in.cfg(), o);
  // Status 1 for an unreachable keychain, as opposed to the 2 given for refused input, and the
  // JSON document with its code still arrives on standard output.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json::parse(r.out).at("code"), "keychain");
  EXPECT_TRUE(fs::exists(in.cfg() / ".bundled-user-token-set.erin")) << "the marker stays while the secret may";
}

}  // namespace
