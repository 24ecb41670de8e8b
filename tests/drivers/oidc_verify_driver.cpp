// The bearer verifier as a process, for the Node tests that run it against a
// real OpenID Connect provider and a scripted key-set server. One verifier
// (the program's own HTTPS fetcher) lives as long as the process, so its key
// cache carries over from line to line.
//
//   oidc_verify_driver <issuer> <audience> [--allow-multiple-audiences]
//
// Standard input, one command a line:
//   verify <token>   -> {"ok":true,"subject":...} or {"ok":false,"error":<class>}
//   advance <secs>   -> both clock readings move on by <secs>; {"ok":true}
//   back <secs>      -> the wall reading moves back by <secs>; {"ok":true}
//   wall <epoch>     -> the wall reading stays at <epoch> seconds from now on
//                       (exact time edges); {"ok":true}
//   hold             -> the monotonic reading stops where it is; only advance
//                       moves it from now on (exact age edges); {"ok":true}
// Logging goes to standard error (QUILLMERE_LOG, default info).
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/main.hpp"
#include "host/tunnel/oidc.hpp"

namespace {

namespace oidc = quillmere::host::tunnel::oidc;

// The system clock shifted by what the script asked for.
class ShiftedClock final : public oidc::VerifierClock {
 public:
  std::atomic<std::int64_t> ahead{0};       // both readings
  std::atomic<std::int64_t> wall_back{0};   // wall only
  std::atomic<std::int64_t> frozen{0};      // a fixed wall reading when set
  std::atomic<std::int64_t> held_ns{-1};    // a fixed monotonic reading when set
  std::int64_t wall_seconds() override {
    if (const std::int64_t f = frozen.load(); f != 0) return f;
    return static_cast<std::int64_t>(quillmere::host::main::clock_since_epoch()) + ahead - wall_back;
  }
  std::chrono::nanoseconds monotonic_elapsed() override {
    const std::int64_t held = held_ns.load();
    const auto base = held >= 0 ? std::chrono::nanoseconds(held) : quillmere::host::main::clock_elapsed(start_);
    return base + std::chrono::seconds(ahead.load());
  }
  void hold() { held_ns = quillmere::host::main::clock_elapsed(start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: oidc_verify_driver <issuer> <audience> [--allow-multiple-audiences]\n";
    return 2;
  }
  const char* filter = std::getenv("QUILLMERE_LOG");
  quillmere::common::log::install(filter ? std::optional<std::string>(filter) : std::nullopt);
  auto fetcher = oidc::build_idp_client();
  if (!fetcher) {
    std::cerr << fetcher.error() << '\n';
    return 1;
  }
  const bool allow_multiple = argc > 3 && std::string(argv[3]) == "--allow-multiple-audiences";
  auto clock = std::make_shared<ShiftedClock>();
  oidc::OidcVerifier verifier(argv[1], argv[2], oidc::default_token_types(), allow_multiple, *fetcher, clock);

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    boost::json::object out;
    if (verb == "verify") {
      boost::asio::io_context io;
      std::optional<std::expected<oidc::VerifiedBearer, oidc::TokenError>> result;
      boost::asio::co_spawn(io, oidc::verify_bearer(verifier, arg), [&](std::exception_ptr e, auto r) {
        if (e) std::rethrow_exception(e);
        result = std::move(r);
      });
      io.run();
      out["ok"] = result->has_value();
      if (*result) out["subject"] = (*result)->subject;
      else out["error"] = result->error().class_name();
    } else if (verb == "advance") {
      clock->ahead += std::stoll(arg);
      out["ok"] = true;
    } else if (verb == "wall") {
      clock->frozen = std::stoll(arg);
      out["ok"] = true;
    } else if (verb == "hold") {
      clock->hold();
      out["ok"] = true;
    } else if (verb == "back") {
      clock->wall_back += std::stoll(arg);
      out["ok"] = true;
    } else {
      out["ok"] = false;
      out["error"] = "unknown command";
    }
    std::cout << boost::json::serialize(out) << std::endl;
  }
  return 0;
}
