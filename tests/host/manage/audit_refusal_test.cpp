// A privileged action whose audit row cannot be written does not run. A
// file-size limit on this process stands for a full disk: a write that would
// grow the log past it fails (SIGXFSZ ignored), one that crosses it is short.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/base64.hpp"
#include "host/manage/exec_run.hpp"
#include "host/manage/files.hpp"
#include "tests/host/manage/plane_fixture.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace json = boost::json;
namespace s = quillmere::host::manage::server;
using quillmere::test::body_of;
using quillmere::test::PlaneFixture;
using quillmere::test::read_file;
using quillmere::test::str;
using quillmere::test::write_file;

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

TEST(ManageAuditRefusal, AnActionWithoutItsRowIsRefusedAndDoesNotRun) {
  using Call = std::function<s::Reply(PlaneFixture&)>;
  struct Endpoint {
    std::string name;
    Call call;
    // What running it would have left behind.
    std::function<bool(const PlaneFixture&)> ran;
  };
  const auto stub_ran = [](const PlaneFixture& p) { return std::filesystem::exists(p.dir / "stub-pids"); };
  const Endpoint endpoints[] = {
      {"exec",
       [](PlaneFixture& p) {
         return PlaneFixture::run(s::handle_exec(p.state, p.peer, p.bearer(), R"({"args":["settings","get","x"]})",
                                                 false))[0];
       },
       stub_ran},
      {"config-import",
       [](PlaneFixture& p) {
         return PlaneFixture::run(
             s::config_import(p.state, p.peer, p.bearer(), R"({"profile":"default","content":"A=1\n"})"))[0];
       },
       stub_ran},
      {"process start",
       [](PlaneFixture& p) {
         return PlaneFixture::run(s::process_start(p.state, p.peer, p.bearer(), R"({"kind":"transport_http_serve"})"))[0];
       },
       stub_ran},
      {"plugin-stage",
       [](PlaneFixture& p) {
         const std::string body = R"({"files":[{"relative_path":"plugin.toml","content_b64":")" +
                                  quillmere::common::base64_encode("id = \"x\"\n") + R"("}]})";
         return PlaneFixture::run(s::plugin_stage(p.state, p.peer, p.bearer(), body))[0];
       },
       [](const PlaneFixture& p) {
         const auto staging = p.dir / "manage" / "staging";
         return std::filesystem::exists(staging) && !std::filesystem::is_empty(staging);
       }},
  };
  // How far the log may still grow: not at all, or by a part of a row.
  const rlim_t room[] = {0, 10};

  for (const auto& e : endpoints) {
    for (rlim_t extra : room) {
      SCOPED_TRACE(e.name + " room=" + std::to_string(extra));
      PlaneFixture p(MANAGE_STUB_BIN);
      // Earlier rows make the log the largest file the request touches, so the
      // limit bites on the log only.
      std::string earlier;
      while (earlier.size() < 8192)
        earlier += R"({"ts":"2026-01-01T00:00:00.000Z","operator_id":"op","args":[],"decision":"allow",)"
                   R"("confirm_source":"manage_operator","confirm_tier":"none","stdin_present":false})"
                   "\n";
      std::filesystem::create_directories(p.dir / "manage");
      write_file(p.state->audit_path, earlier);

      s::Reply r;
      {
        FileSizeLimit limit(earlier.size() + extra);
        ASSERT_TRUE(limit.ok());
        r = e.call(p);
      }
      EXPECT_EQ(r.status, 503u) << r.body;
      EXPECT_EQ(str(body_of(r).at("error")), "audit_unavailable");
      EXPECT_NE(str(body_of(r).at("message")).find("the action was not run"), std::string::npos) << r.body;
      EXPECT_FALSE(e.ran(p));
      // A short write was taken back: the log holds whole lines only.
      EXPECT_EQ(read_file(p.state->audit_path), earlier);

      // With room again, the same request runs and leaves its rows.
      r = e.call(p);
      EXPECT_EQ(r.status, 200u) << r.body;
      // A started service writes its pid once it runs, after the reply.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!e.ran(p) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(e.ran(p));
      const auto rows = p.rows();
      ASSERT_GE(rows.size(), 2u);
      EXPECT_EQ(str(rows[rows.size() - 2].at("decision")), "begin");
      EXPECT_EQ(str(rows.back().at("decision")), "allow");
      EXPECT_EQ(rows[rows.size() - 2].at("args"), rows.back().at("args"));
      PlaneFixture::run(s::process_stop(p.state, p.peer, p.bearer(), R"({"kind":"transport_http_serve"})"));
    }
  }
}

}  // namespace
