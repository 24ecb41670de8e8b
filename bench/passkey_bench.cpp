// Passkey verification costs, in-process, each with its target:
//   - an ES256 assertion: client data and authenticator data checks and the
//     signature (target: median <= 150 us);
//   - an RS256-2048 assertion (target: median <= 100 us);
//   - a registration with attestation "none" (target: median <= 200 us);
// and, for the record, `passkey_login_finish` end to end: taking the
// ceremony, verification and the counter written to the account file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/passkeys.hpp"
#include "host/local_oauth/sessions.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/local_oauth/webauthn.hpp"
#include "tests/support/soft_authenticator.hpp"

namespace {

namespace json = boost::json;
namespace lo = quillmere::host::local_oauth;
namespace wa = lo::webauthn;
namespace fs = std::filesystem;
using quillmere::test::AssertionInput;
using quillmere::test::RegistrationInput;
using quillmere::test::SoftAuthenticator;

// One origin serves both sides: it goes into the relying party, into the client data the soft
// authenticator builds and into both login calls, so the two sides change together.
constexpr std::string_view kOrigin = "http://localhost:8123";

wa::RelyingParty rp() { return *wa::make_relying_party("localhost", kOrigin); }

std::string handle() {
  const auto h = wa::user_handle("alice");
  // Built from pointer and length, so a zero byte in the handle does not cut the string short.
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

struct Registration {
  wa::RegistrationResponse response;
  wa::RegistrationState state;
};

// Plays one ceremony through without verifying it. The authenticator gets the challenge out of the
// parsed state, so the response answers the very state returned beside it; callers must pass the
// two on as a pair.
Registration registration(const SoftAuthenticator& auth) {
  auto started = wa::start_registration(rp(), handle(), "Alice", "Alice");
  auto state = *wa::parse_registration_state(started->state);
  auto response =
      *wa::parse_registration_response(auth.registration({"localhost", std::string(kOrigin), state.challenge}));
  return {response, state};
}

// Everything up to the loop is untimed setup: register, verify once to get the credential record,
// then sign one assertion. The loop verifies that same response against the same state and drops
// the result, so no round depends on the one before.
void assertion(benchmark::State& s, std::int64_t alg) {
  SoftAuthenticator auth(alg);
  const auto reg = registration(auth);
  const auto record = wa::verify_registration(rp(), reg.response, reg.state)->record;
  auto started = wa::start_authentication(rp(), {record}, handle());
  const auto state = *wa::parse_authentication_state(started->state);
  AssertionInput in{"localhost", std::string(kOrigin), state.challenge};
  const auto response = *wa::parse_assertion_response(auth.assertion(in));
  const auto party = rp();
  for (auto _ : s) {
    auto r = wa::verify_authentication(party, response, state);
    // A failed check ends the run with its error, so a quick refusal is not counted as a fast
    // verification.
    if (!r) {
      s.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

// The numbers are COSE algorithm identifiers: -7 is ES256, -257 is RS256.
void BM_AssertionES256(benchmark::State& s) { assertion(s, -7); }
void BM_AssertionRS256(benchmark::State& s) { assertion(s, -257); }

void BM_RegistrationNone(benchmark::State& s) {
  SoftAuthenticator auth;
  const auto reg = registration(auth);
  const auto party = rp();
  for (auto _ : s) {
    auto r = wa::verify_registration(party, reg.response, reg.state);
    if (!r) {
      s.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_LoginFinishEndToEnd(benchmark::State& s) {
  // The process id keeps the directories of simultaneous runs apart.
  const fs::path dir = fs::temp_directory_path() / ("qm-passkey-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "identities");
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // the store is opened.
  std::ofstream(dir / "identities" / "alice.toml") << "kind = \"human\"\nstatus = \"active\"\n";
  SoftAuthenticator auth;
  const auto reg = registration(auth);
  const auto verified = wa::verify_registration(rp(), reg.response, reg.state);
  lo::LocalAuthUser user = lo::new_local_user("alice");
  user.password_hash = "pbkdf2$1$00$00";
  user.passkey = lo::PasskeySlot{wa::b64url(verified->credential_id),
                                 json::serialize(json::object{{"cred", verified->record}}), 0, "platform"};
  if (!lo::save_local_user(dir, user)) {
    s.SkipWithError("cannot write the account");
    return;
  }
  auto server = lo::open_issued_token_store(dir);
  std::uint32_t counter = 0;
  for (auto _ : s) {
    // Starting the ceremony and signing stay off the clock. Each round needs its own ceremony and
    // an assertion over that ceremony's challenge, because finishing takes the ceremony.
    s.PauseTiming();
    auto started = lo::passkey_login_start(*server, "alice", kOrigin);
    AssertionInput in{"localhost", std::string(kOrigin), quillmere::test::options_challenge(started->options)};
    // Incremented before use, so the rounds sign with 1, 2, 3 and so on. WebAuthn expects the
    // counter to grow between logins; a repeated value suggests a cloned authenticator.
    in.counter = ++counter;
    const json::value credential = auth.assertion(in);
    s.ResumeTiming();
    auto r = lo::passkey_login_finish(*server, started->ceremony_id, credential, kOrigin);
    if (!r) {
      s.SkipWithError(r.error().text().c_str());
      // Leaves the loop rather than the function, so the directory is still removed below.
      break;
    }
  }
  fs::remove_all(dir);
}

}  // namespace

// Five repetitions reported as aggregates only; the median among them is the figure to hold
// against the target.
BENCHMARK(BM_AssertionES256)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AssertionRS256)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RegistrationNone)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoginFinishEndToEnd)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
