// The stand-alone app surface listener: a failure of the listening socket
// itself ends the serving with that error (what `approval app-serve` prints
// after "app-serve failed: "), while the surface answers until then.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/approval/app_surface.hpp"
#include "host/http_server/http_server.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace asio = boost::asio;
namespace app = quillmere::host::approval::app_surface;
using namespace std::chrono_literals;

TEST(AppServe, AFailedListenerEndsTheServingWithItsError) {
  quillmere::test::TempDir cfg;
  asio::thread_pool pool(2);
  std::promise<std::shared_ptr<quillmere::host::http_server::Server>> bound;
  std::promise<std::expected<void, app::ServeError>> ended;
  asio::co_spawn(pool,
                 app::serve(pool.get_executor(), "127.0.0.1", 0, "http://127.0.0.1:0", "127.0.0.1:0", cfg.path(),
                            [&](auto server) { bound.set_value(server); }),
                 [&](std::exception_ptr, std::expected<void, app::ServeError> r) { ended.set_value(std::move(r)); });
  auto listening = bound.get_future();
  ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
  auto server = listening.get();
  auto done = ended.get_future();
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  // Every accept on a shut-down listener fails with EINVAL: no peer's fault
  // and no shortage, so the loop does not go on.
  const int fd = quillmere::test::listening_fd(server->port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Invalid argument");
  server.reset();
  pool.join();
}

}  // namespace
