// The bearer verifier's per-token cost with a warm key cache, a stand-in
// provider (documents from memory) and a fixed clock: median and p99 in
// microseconds of `verify_bearer` for RS256 (2048-bit), PS256 and ES256
// tokens, and of `check_header` alone. Target: <= 100 us median per token.
// Also the signed remote policy: `verify_remote_policy` of a block with 50
// exposure entries and 20 subjects, reading the profile, its sidecar and the
// bound identity from disk on every round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <openssl/evp.h>

#include "host/artifact_key.hpp"
#include "host/tunnel/oidc.hpp"
#include "host/tunnel/tunnel.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/jwt_mint.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace oidc = quillmere::host::tunnel::oidc;
namespace jwt = quillmere::test::jwt;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr int kRounds = 3000;
// Each policy round parses TOML files; fewer rounds keep the run short.
constexpr int kPolicyRounds = 300;

class MemoryFetcher final : public oidc::IdpFetcher {
 public:
  std::string jwks;
  asio::awaitable<std::expected<std::string, oidc::FetchError>> fetch(std::string url) override {
    if (url.ends_with("/.well-known/openid-configuration"))
      co_return R"({"issuer":"https://idp.bench","jwks_uri":"https://idp.bench/jwks"})";
    co_return jwks;
  }
};

class FixedClock final : public oidc::VerifierClock {
 public:
  std::int64_t wall_seconds() override { return kNow; }
  std::chrono::nanoseconds monotonic_elapsed() override { return std::chrono::seconds(1); }
};

struct Figures {
  double median = 0, p99 = 0;
};

template <typename F>
Figures time_it(F f, int rounds = kRounds) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds / 10; ++i) f();  // warm-up
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void report(const char* name, Figures f) { std::printf("%-48s median %8.1f us   p99 %8.1f us\n", name, f.median, f.p99); }

}  // namespace

// A profile bound to an identity, with a signed block of 50 entries and 20
// subjects; the verify key is the test seed's public half.
std::pair<Figures, Figures> time_remote_policy() {
  namespace tn = quillmere::host::tunnel;
  namespace pr = quillmere::host::profile;
  const std::string seed_hex(64, '5');
  quillmere::test::TempDir tmp;
  const auto config = tmp.path();
  quillmere::test::write_file(config / "identities" / "alice.toml",
                              "kind = \"human\"\n\n[[oidc_subjects]]\niss = \"https://idp.bench\"\nsub = \"bound\"\n");
  pr::RemoteConfig block;
  block.port = 47000;
  block.issuer = "https://idp.bench";
  block.audience = "bench-aud";
  for (int i = 0; i < 20; ++i) block.subjects.push_back("subject-" + std::to_string(i));
  for (int i = 0; i < 50; ++i)
    block.expose.push_back({"tool_" + std::to_string(i), "sha256:" + std::string(64, 'a'),
                            "sha256:" + std::string(64, 'b'),
                            std::map<std::string, pr::ConstraintValue>{{"company_id", std::int64_t{i}}},
                            pr::ExposeMode::read});
  pr::Profile p;
  p.kind = pr::ProfileKind::instance;
  p.identity_id = "alice";
  p.remote = block;
  quillmere::test::write_file(config / "profiles" / "p.toml", *p.to_toml());
  auto key = tn::parse_signing_key(seed_hex);
  if (!key || !tn::sign_remote_config(config, "p", block, *key)) std::abort();
  const auto seed = *quillmere::host::artifact_key::decode_key_hex(seed_hex);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  tn::RemoteVerifyKey vk{"bench", {}};
  std::size_t len = vk.public_key.size();
  EVP_PKEY_get_raw_public_key(pkey, vk.public_key.data(), &len);
  EVP_PKEY_free(pkey);
  const std::vector<tn::RemoteVerifyKey> keys{vk};
  // The block in memory: the sidecar, the profile (for its identity) and the
  // identity are read on every round.
  const Figures verify = time_it([&] {
    auto policy = tn::verify_remote_policy(config, "p", block, keys);
    if (!policy || (*policy)->subjects.size() != 21 || (*policy)->exposure.size() != 50) std::abort();
  }, kPolicyRounds);
  // As status and the tunnel's start do: the block read from the profile first.
  const Figures with_load = time_it([&] {
    auto loaded = tn::load_remote_config(config, "p");
    if (!loaded) std::abort();
    auto policy = tn::verify_remote_policy(config, "p", *loaded, keys);
    if (!policy) std::abort();
  }, kPolicyRounds);
  return {verify, with_load};
}

int main() {
  const jwt::SigningKey keys[] = {jwt::make_rsa("rs", "RS256"), jwt::make_rsa("ps", "PS256"), jwt::make_p256("es")};
  auto fetcher = std::make_shared<MemoryFetcher>();
  json::array published;
  for (const auto& k : keys) published.push_back(k.public_jwk());
  fetcher->jwks = json::serialize(json::object{{"keys", published}});
  oidc::OidcVerifier verifier("https://idp.bench", "bench-aud", oidc::default_token_types(), false, fetcher,
                              std::make_shared<FixedClock>());
  const std::string claims = json::serialize(json::object{
      {"iss", "https://idp.bench"}, {"aud", "bench-aud"}, {"sub", "bench"}, {"iat", kNow}, {"exp", kNow + 600}});

  asio::io_context io;
  std::printf("tunnel OIDC bearer verification (warm cache, %d rounds)\n", kRounds);
  std::string first_token;
  for (const auto& key : keys) {
    const std::string token =
        jwt::sign(key, json::serialize(json::object{{"alg", key.alg}, {"kid", key.kid}, {"typ", "at+jwt"}}), claims);
    if (first_token.empty()) first_token = token;
    bool ok = false;
    const auto once = [&] {
      asio::co_spawn(io, oidc::verify_bearer(verifier, token), [&](std::exception_ptr, auto r) { ok = r.has_value(); });
      io.restart();
      io.run();
    };
    once();  // fills the cache
    if (!ok) {
      std::fprintf(stderr, "%s token did not verify\n", key.alg.c_str());
      return 1;
    }
    report(("verify_bearer " + key.alg + (key.alg == "ES256" ? "" : " (2048)")).c_str(), time_it(once));
  }
  report("check_header", time_it([&] {
           auto parsed = oidc::check_header(first_token);
           if (!parsed) std::abort();
         }));
  const auto [verify, with_load] = time_remote_policy();
  report("verify_remote_policy (50 entries, 20 subjects)", verify);
  report("load_remote_config + verify_remote_policy", with_load);
  return 0;
}
