// The tunnel's request admission per request, in process: `admit_request`
// on a valid `ping` with a warm key cache (RS256 2048-bit and ES256 tokens),
// a stand-in provider (documents from memory), lifted buckets and a fixed
// clock. Reports median and p99 in microseconds of the whole admission, of
// the token verification inside it, and of a no-token 401 for comparison.
// Target: <= 200 us median for admission and verification together.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "host/http_server/http_server.hpp"
#include "host/tunnel/admission.hpp"
#include "host/tunnel/capacity.hpp"
#include "host/tunnel/oidc.hpp"
#include "host/tunnel/tunnel.hpp"
#include "tests/support/jwt_mint.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace hs = quillmere::host::http_server;
namespace oidc = quillmere::host::tunnel::oidc;
namespace tunnel = quillmere::host::tunnel;
namespace jwt = quillmere::test::jwt;

// Shared by the fixed clock and the token claims. Tokens are issued at this second and expire 600
// seconds later, so none can expire however long the benchmark runs.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr int kRounds = 3000;

// Answers the discovery URL with a document that points to the key URL, and every other URL with
// `jwks`. `jwks` therefore has to be filled before the first verification asks for keys.
class MemoryFetcher final : public oidc::IdpFetcher {
 public:
  std::string jwks;
  asio::awaitable<std::expected<std::string, oidc::FetchError>> fetch(std::string url) override {
    if (url.ends_with("/.well-known/openid-configuration"))
      co_return R"({"issuer":"https://idp.bench","jwks_uri":"https://idp.bench/jwks"})";
    co_return jwks;
  }
};

// Neither reading advances, so nothing measured by this clock ages between rounds and the warm
// cache stays comparable from first to last.
class FixedClock final : public oidc::VerifierClock {
 public:
  std::int64_t wall_seconds() override { return kNow; }
  std::chrono::nanoseconds monotonic_elapsed() override { return std::chrono::seconds(1); }
};

// A body already in memory.
class MemoryBody final : public hs::Body {
 public:
  explicit MemoryBody(std::string text) : text_(std::move(text)) {}
  // Moves the text out, so one object serves one read; `admit` builds a new body for each request.
  asio::awaitable<std::expected<std::string, hs::BodyError>> read(std::optional<std::uint64_t>) override {
    co_return std::move(text_);
  }
  // Reflects the stored text, so it is meaningful only before `read` has taken it.
  std::optional<std::uint64_t> content_length() const override { return text_.size(); }

 private:
  std::string text_;
};

struct Figures {
  double median = 0, p99 = 0;
};

// Calls `f` 300 times untimed, then 3000 times timed, and sorts the samples. The median is the
// sample at index 1500 and the p99 the one at 2970, both in microseconds.
template <typename F>
Figures time_it(F f) {
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds / 10; ++i) f();
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void report(const std::string& name, Figures f) {
  std::printf("%-44s median %8.1f us   p99 %8.1f us\n", name.c_str(), f.median, f.p99);
}

}  // namespace

int main() {
  const jwt::SigningKey keys[] = {jwt::make_rsa("rs", "RS256"), jwt::make_p256("es")};
  auto fetcher = std::make_shared<MemoryFetcher>();
  json::array published;
  for (const auto& k : keys) published.push_back(k.public_jwk());
  // The verifier reads this key set through the fetcher, so it holds the public half of every key
  // that signs a token below.
  fetcher->jwks = json::serialize(json::object{{"keys", published}});

  asio::io_context io;
  auto policy = std::make_shared<tunnel::RemotePolicy>();
  // The same issuer string appears here, in the discovery document and in the `iss` claim, and the
  // audience likewise matches `aud`. Change them together, or the requests that expect 200 stop
  // the run.
  policy->issuer = "https://idp.bench";
  policy->audience = "bench-aud";
  policy->subjects = {"bench"};
  auto ctx = std::make_shared<tunnel::server::RequestContext>();
  ctx->verifier = std::make_shared<oidc::OidcVerifier>(policy->issuer, policy->audience, oidc::default_token_types(),
                                                       false, fetcher, std::make_shared<FixedClock>());
  ctx->policy = policy;
  // Lifted buckets: every round passes.
  ctx->budgets = tunnel::capacity::new_budgets(16, 4, 4'000'000'000u, 4'000'000'000u, 4'000'000'000u, 4'000'000'000u);
  // A ping is answered by the session itself: no host context is reached.
  ctx->service = tunnel::server::build_mcp_service(io.get_executor(), nullptr);
  std::shared_ptr<const tunnel::server::RequestContext> shared = ctx;

  const std::string claims = json::serialize(json::object{
      {"iss", "https://idp.bench"}, {"aud", "bench-aud"}, {"sub", "bench"}, {"iat", kNow}, {"exp", kNow + 600}});
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

  // Runs one admission to completion on the calling thread and ends the process if the status is
  // not `want`, so a refused request is never timed as a success. The coroutine refers to `body`
  // and `request`, which stay alive because `io.run()` returns only when its work is done. An
  // exception from the coroutine is rethrown out of `run()`.
  const auto admit = [&](const hs::Request& request, unsigned want) {
    MemoryBody body(ping);
    // No HTTP answer has status 0, so a completion handler that never ran also counts as a
    // mismatch.
    unsigned status = 0;
    asio::co_spawn(io, tunnel::server::admit_request(request, body, shared), [&](std::exception_ptr e, hs::Response r) {
      if (e) std::rethrow_exception(e);
      status = std::get<hs::Reply>(r).status;
    });
    // A context that ran out of work stays stopped; without the restart the next `run()` would
    // return at once and leave the coroutine unexecuted.
    io.restart();
    io.run();
    if (status != want) {
      std::fprintf(stderr, "admission answered %u, expected %u\n", status, want);
      std::exit(1);
    }
  };

  std::printf("tunnel request admission (warm key cache, %d rounds)\n", kRounds);
  for (const auto& key : keys) {
    const std::string token =
        jwt::sign(key, json::serialize(json::object{{"alg", key.alg}, {"kid", key.kid}, {"typ", "at+jwt"}}), claims);
    hs::Request request;
    request.method = "POST";
    request.target = request.path = "/mcp";
    request.headers = {{"Host", "tunnel.bench"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    admit(request, 200);  // fills the cache
    const Figures whole = time_it([&] { admit(request, 200); });
    // Times the verifier alone with the same token, verifier and context, so that it can be
    // subtracted from the whole. The keys are already cached by the admissions above.
    const Figures verify = time_it([&] {
      bool ok = false;
      asio::co_spawn(io, oidc::verify_bearer(*ctx->verifier, token), [&](std::exception_ptr, auto r) { ok = r.has_value(); });
      io.restart();
      io.run();
      if (!ok) std::exit(1);
    });
    report("admit_request ping " + key.alg + " (whole)", whole);
    report("  of which verify_bearer " + key.alg, verify);
    // Both columns subtract figures from two separate series of rounds. The second is a difference
    // of p99s, not the p99 of a measured step, and noise can even make a small difference
    // negative.
    report("  admission alone " + key.alg + " (medians' difference)", {whole.median - verify.median, whole.p99 - verify.p99});
  }
  hs::Request bare;
  bare.method = "POST";
  bare.target = bare.path = "/mcp";
  bare.headers = {{"Host", "tunnel.bench"}, {"Content-Type", "application/json"}};
  // `bare` lacks the Authorization header, and `admit` checks that each round really ends in 401.
  report("admit_request without a token (401)", time_it([&] { admit(bare, 401); }));
  return 0;
}
