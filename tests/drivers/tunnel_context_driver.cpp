// tunnel_context_driver: the tunnel's host context as a process, for the end-
// to-end tests of remote calls and write proposals.
//   tunnel_context_driver <config dir> <profile>
// It loads the profile as the tunnel's serve mode does (the signed [remote]
// block against the build's verify anchor, the enable marker, a host context
// bound to the verified policy), reconciles the profile's plugins and prints
// "ready". Then each line `<tool> <JSON arguments>` on standard input is one
// remote call: first the outer check, then the recorded dispatch; the answer
// is one line of compact JSON: the tool result, with `outer` holding the
// refusal's log class when the outer check refused it. A start refusal is
// printed on standard error, exit status 2.
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "host/context/context.hpp"
#include "host/main.hpp"
#include "host/runtime.hpp"
#include "host/tunnel/startup.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace qh = quillmere::host;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tunnel_context_driver <config dir> <profile>\n";
    return 2;
  }
  qh::main::init_logging();
  qh::Runtime runtime(2);
  auto loaded = qh::tunnel::load_remote_profile(argv[1], argv[2], qh::tunnel::remote_config_verify_key());
  if (!loaded) {
    std::cerr << qh::tunnel::start_error_text(loaded.error()) << "\n";
    return 2;
  }
  auto ctx = loaded->context;
  asio::co_spawn(runtime.workers(), ctx->reconcile_plugins(), asio::use_future).get();
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string tool = line.substr(0, space);
    json::value args = space == std::string::npos ? json::value(nullptr) : json::parse(line.substr(space + 1));
    if (auto refused = qh::tunnel::outer_check(*ctx, tool, args)) {
      auto result = qh::tunnel::outer_refusal_result(*refused);
      result["outer"] = refused->log_class();
      std::cout << json::serialize(result) << std::endl;
      continue;
    }
    auto result =
        asio::co_spawn(runtime.workers(), qh::context::dispatch_and_record(ctx, tool, std::move(args), {}),
                       asio::use_future)
            .get();
    std::cout << json::serialize(result) << std::endl;
  }
  return 0;
}
