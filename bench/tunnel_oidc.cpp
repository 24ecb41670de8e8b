// The bearer verifier's per-token cost with a warm key cache, a stand-in
// provider (documents from memory) and a fixed clock: median and p99 in
// microseconds of `verify_bearer` for RS256 (2048-bit), PS256 and ES256
// tokens, and of `check_header` alone. Target: <= 100 us median per token.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "host/tunnel/oidc.hpp"
#include "tests/support/jwt_mint.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace oidc = quillmere::host::tunnel::oidc;
namespace jwt = quillmere::test::jwt;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr int kRounds = 3000;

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
Figures time_it(F f) {
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds / 10; ++i) f();  // warm-up
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void report(const char* name, Figures f) { std::printf("%-28s median %8.1f us   p99 %8.1f us\n", name, f.median, f.p99); }

}  // namespace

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
  return 0;
}
