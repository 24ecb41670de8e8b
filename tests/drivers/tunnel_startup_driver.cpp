// tunnel_startup_driver: the tunnel's serve mode as a process, with a stand-in
// serve loop, for the start-up and watch tests while the request side is
// tested on its own.
//   tunnel_startup_driver <profile>
// The configuration directory is QUILLMERE_CONFIG_DIR's, logging goes to
// standard error (QUILLMERE_LOG), and the exit status is the serve mode's.
// The stand-in binds 127.0.0.1 on the profile's [remote] port, accepts and
// closes each connection, and ends when told to shut down.
#include <iostream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "host/install_secrets.hpp"
#include "host/main.hpp"
#include "host/runtime.hpp"
#include "host/tunnel/startup.hpp"

namespace asio = boost::asio;
namespace qh = quillmere::host;
using asio::ip::tcp;

namespace {

class StandInLoop final : public qh::tunnel::ServeLoop, public std::enable_shared_from_this<StandInLoop> {
 public:
  explicit StandInLoop(asio::any_io_executor ex) : acceptor_(ex) {}
  tcp::acceptor acceptor_;

  void start() {
    asio::co_spawn(
        acceptor_.get_executor(),
        [self = shared_from_this()]() -> asio::awaitable<void> {
          for (;;) {
            boost::system::error_code ec;
            tcp::socket s = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
          }
          self->end();
        },
        asio::detached);
  }
  void shutdown() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
  }
  void on_end(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        fns_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  void end() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      fns.swap(fns_);
    }
    for (auto& fn : fns) fn();
  }
  std::mutex mu_;
  bool ended_ = false;
  std::vector<std::function<void()>> fns_;
};

std::expected<std::shared_ptr<qh::tunnel::ServeLoop>, std::string> spawn_stand_in(qh::Runtime& runtime,
                                                                                  qh::tunnel::ServeLoopSettings s) {
  auto loop = std::make_shared<StandInLoop>(runtime.workers().get_executor());
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), s.port);
  loop->acceptor_.open(at.protocol(), ec);
  if (!ec) loop->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) loop->acceptor_.bind(at, ec);
  if (!ec) loop->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  loop->start();
  return loop;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tunnel_startup_driver <profile>\n";
    return 2;
  }
  qh::main::init_logging();
  qh::Runtime runtime(2);
  // Named arguments for the coroutine call (no temporaries cross it).
  std::string profile = argv[1];
  std::filesystem::path config_dir = qh::install_secrets::config_dir();
  qh::tunnel::SpawnServeLoop spawn = spawn_stand_in;
  auto status = asio::co_spawn(runtime.main_context(),
                               qh::tunnel::serve_tunnel(std::move(profile), std::move(config_dir), runtime,
                                                        std::move(spawn)),
                               asio::use_future);
  runtime.main_context().run();
  return status.get();
}
