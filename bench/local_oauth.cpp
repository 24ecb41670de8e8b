// The local OAuth server's costs, in process, on the temporary directory,
// with an issued-token store of 1,000 access and 200 refresh records:
//   - validate_access_token on an unchanged store (the cache hit), after the
//     file was replaced by the same bytes (read and hash, no parse), and
//     after another writer changed it (read, hash and reload);
//   - one code exchange (a locked update, rewrite and fsync): median and p99;
//   - verify_totp, redirect_uri_matches_allowlist, the enrolment page with
//     its QR image, and verify_password at 210,000 iterations.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/clients.hpp"
#include "host/local_oauth/grants.hpp"
#include "host/local_oauth/page.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/local_oauth/totp.hpp"

namespace {

namespace fs = std::filesystem;
namespace lo = quillmere::host::local_oauth;

constexpr std::string_view kAudience = "https://gw.example/mcp";
constexpr std::string_view kRedirect = "http://localhost:7777/callback";
constexpr std::string_view kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Builds prefix.identity.tail, where the tail is the number as 64 zero-padded hex digits; the
// buffer's 65th byte holds the terminator. For i = 10 the tail is 63 zeros and "a". The same
// arguments give the same text, which lets the fixture rebuild a token it has seeded.
std::string token_text(std::string_view prefix, std::string_view identity, int i) {
  char tail[65];
  std::snprintf(tail, sizeof tail, "%064x", i);
  return std::string(prefix) + "." + std::string(identity) + "." + tail;
}

// Owns the temporary directory and the seeded store shared by the validation benchmarks and the
// code exchange figures. Changes made by one remain visible to those that run later.
struct Fixture {
  fs::path dir;
  std::shared_ptr<lo::LocalOAuthServer> server;
  std::string token;  // a live access token for kAudience

  Fixture() {
    dir = fs::temp_directory_path() / ("quillmere-bench-local-oauth-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same pid may have left, so seeding starts from an
    // empty directory.
    fs::remove_all(dir);
    fs::create_directories(dir / "identities");
    fs::create_directories(dir / "local_oauth" / "users");
    // This is the identity that code_exchange_figures issues its codes for.
    std::ofstream(dir / "identities" / "bench.toml") << "kind = \"human\"\nstatus = \"active\"\n";
    // A plain (older-format) secret reads without the keychain.
    std::ofstream(lo::local_user_path(dir, "bench"))
        << R"({"identity_id":"bench","password_hash":"x","totp_secret":")" << kSecret << R"("})";
    server = lo::open_issued_token_store(dir);
    // One day ahead, so that the seeded records do not expire during a run.
    const std::uint64_t exp = server->now_unix() + 86400;
    (void)server->update_issued_tokens([&](lo::IssuedTokenState& s) {
      // The modulo spreads the records over 50 identities: 20 access records each here, and 4
      // refresh records each in the next loop. Records are keyed by the token's SHA-256 hash, not
      // by its text.
      for (int i = 0; i < 1000; ++i) {
        std::string id("u");
        id += std::to_string(i % 50);
        s.access[lo::sha256_hex(token_text("qmlo1", id, i))] =
            lo::AccessTokenRecord{id, std::string(kAudience), exp, "qmc_bench", "convenience", ""};
      }
      for (int i = 0; i < 200; ++i) {
        std::string id("u");
        id += std::to_string(i % 50);
        // Each refresh record gets a family of its own, fam0 to fam199.
        s.refresh[lo::sha256_hex(token_text("qmlr1", id, i))] = lo::RefreshTokenRecord{
            id, std::string(kAudience), "qmc_bench", exp, "fam" + std::to_string(i), "convenience"};
      }
    });
    // Repeats the arguments of the first access record (i = 0, so identity u0); its hash is
    // therefore a key in the store.
    token = token_text("qmlo1", "u0", 0);
  }
  ~Fixture() { fs::remove_all(dir); }

  // The same bytes under a new inode: the fingerprint check must read and hash.
  void replace_with_same_bytes() const {
    const fs::path file = lo::issued_tokens_path(dir);
    // The copy sits beside the original, so the rename stays on one filesystem and replaces the
    // file in a single step; a reader never meets a half-written store.
    const fs::path tmp = file.string() + ".bench";
    fs::copy_file(file, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, file);
  }
};

// Built on the first call and kept until the process exits. Callers fetch it before their timing
// loop, which keeps the seeding out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ValidateCacheHit(benchmark::State& state) {
  auto& f = fixture();
  // Checks once, untimed, that the token is accepted; otherwise the loop could report the cost of
  // a refusal. After SkipWithError the loop body does not run.
  if (!lo::validate_access_token(*f.server, f.token, kAudience)) state.SkipWithError("token refused");
  for (auto _ : state) benchmark::DoNotOptimize(lo::validate_access_token(*f.server, f.token, kAudience));
}
BENCHMARK(BM_ValidateCacheHit);

void BM_ValidateReadAndHash(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The copy and rename are preparation, so the clock is stopped for them and only the
    // validation that follows is measured.
    state.PauseTiming();
    f.replace_with_same_bytes();
    state.ResumeTiming();
    benchmark::DoNotOptimize(lo::validate_access_token(*f.server, f.token, kAudience));
  }
}
BENCHMARK(BM_ValidateReadAndHash);

void BM_ValidateReloadAfterChange(benchmark::State& state) {
  auto& f = fixture();
  // A second store object on the same directory makes the changes, so the measured server is not
  // the one that writes them.
  auto other = lo::open_issued_token_store(f.dir);  // another writer
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The key alternates between extra0 and extra1. Both are erased before one is added, so the
    // content changes on each pass of the loop while the number of records does not grow with the
    // iterations.
    const std::string key = lo::sha256_hex("extra" + std::to_string(n++ % 2));
    (void)other->update_issued_tokens([&](lo::IssuedTokenState& s) {
      s.access.erase(lo::sha256_hex("extra0"));
      s.access.erase(lo::sha256_hex("extra1"));
      s.access[key] = lo::AccessTokenRecord{"u1", std::string(kAudience), f.server->now_unix() + 3600, "", "", ""};
    });
    state.ResumeTiming();
    benchmark::DoNotOptimize(lo::validate_access_token(*f.server, f.token, kAudience));
  }
}
BENCHMARK(BM_ValidateReloadAfterChange);

void BM_VerifyTotp(benchmark::State& state) {
  // A wrong code: all three steps are computed.
  for (auto _ : state) benchmark::DoNotOptimize(lo::verify_totp(kSecret, "000000"));
}
BENCHMARK(BM_VerifyTotp);

void BM_RedirectAllowlist(benchmark::State& state) {
  const std::vector<std::string> extra{"mcp.partner.example", "tools.example.org"};
  // Argument 0 measures a hosted https address, argument 1 a loopback address with a port. Neither
  // host is in the extra list.
  const std::string uri = state.range(0) == 0 ? "https://claude.ai/api/mcp/auth_callback"
                                              : "http://127.0.0.1:33418/oauth/callback";
  for (auto _ : state) benchmark::DoNotOptimize(lo::redirect_uri_matches_allowlist(uri, extra));
}
BENCHMARK(BM_RedirectAllowlist)->Arg(0)->Arg(1);

void BM_RenderEnrolmentPage(benchmark::State& state) {
  const lo::PageParams params{{"client_id", "qmc_0123456789abcdef01234567"},
                              {"redirect_uri", "https://claude.ai/api/mcp/auth_callback"},
                              {"state", "c3RhdGUtdmFsdWUtZm9yLWJlbmNo"},
                              {"code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
                              {"resource", std::string(kAudience)}};
  // Parameters and page are built once before the loop, so only rendering is timed.
  const lo::AuthorizePage page =
      lo::EnrollSecondFactorStep{std::nullopt, std::string(48, 'a'), std::string(kSecret), "ann.lee@example.com"};
  for (auto _ : state) benchmark::DoNotOptimize(lo::render_authorize_page(params, page, true));
}
BENCHMARK(BM_RenderEnrolmentPage);

void BM_VerifyPassword210k(benchmark::State& state) {
  // Hashing happens once, outside the loop; each iteration then verifies a matching password.
  const std::string stored = lo::password::hash_password("correct horse battery").value();
  for (auto _ : state) benchmark::DoNotOptimize(lo::password::verify_password("correct horse battery", stored));
}
// The count is fixed at ten because a single verification is slow; the library would otherwise
// choose the number itself.
BENCHMARK(BM_VerifyPassword210k)->Unit(benchmark::kMillisecond)->Iterations(10);

// One code exchange: median and p99 over 300 exchanges (issuing the code is
// not timed).
void code_exchange_figures() {
  auto& f = fixture();
  // Derived from the verifier that the exchange presents later; under PKCE S256 the two must
  // correspond or the code is refused.
  const std::string challenge = lo::pkce_s256(kVerifier);
  std::vector<double> micros;
  for (int i = 0; i < 300; ++i) {
    // Each round issues a new code, before the clock starts, since an authorization code is meant
    // for one use. The redirect address and client id given here are repeated in the exchange.
    auto code = lo::issue_authorization_code(*f.server, "bench", kRedirect, challenge, "S256", "qmc_bench", kAudience,
                                             "convenience");
    if (!code) {
      std::fprintf(stderr, "code exchange: cannot issue a code: %s\n", code.error().text().c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto tokens = lo::exchange_authorization_code(*f.server, *code, kRedirect, kVerifier, "qmc_bench");
    const auto end = std::chrono::steady_clock::now();
    if (!tokens) {
      std::fprintf(stderr, "code exchange failed: %s\n", tokens.error().text().c_str());
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Nearest lower index, without interpolation. For 300 samples q = 0.5 gives 149.5, so index 149,
  // and q = 0.99 gives 296.01, so index 296. A failed round returns earlier, so the list is full
  // here.
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  // The sizes are read after the exchanges, so they show the store as it then stands and can
  // differ from the seeded 1,000 and 200.
  std::printf("code exchange (store of %zu access, %zu refresh records): median %.0f us, p99 %.0f us\n",
              f.server->live_store().access.size(), f.server->live_store().refresh.size(), at(0.5), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so it must run before the check for
  // unrecognized arguments.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs outside the benchmark library, so a benchmark filter on the command line does not leave
  // it out.
  code_exchange_figures();
  return 0;
}
