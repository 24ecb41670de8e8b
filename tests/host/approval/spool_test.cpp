// The approval spool: the provider's ceremony against a deciding second
// process, the claim protocol, the sweeps and the spool's own writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/canonical.hpp"
#include "host/approval/spool.hpp"
#include "host/clock.hpp"
#include "host/stats/query.hpp"
#include "host/stats/store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quillmere::host::approval;
using namespace std::chrono_literals;
using quillmere::test::run_process;
using quillmere::test::TempDir;

qa::payload::RenderPayload spool_payload(std::string nonce, std::int64_t expires_at = 0) {
  qa::payload::RenderPayload p;
  p.nonce = std::move(nonce);
  p.plugin = "psa";
  p.action = "close_ticket";
  p.risk_class = "WRITE";
  p.summary = "close T-1";
  p.params_preview = "{}";
  p.params_hash = std::string(64, '0');
  p.expires_at = expires_at ? expires_at : static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + 120;
  return p;
}

// The gated calls of the call journal beside the spool that were abandoned.
std::size_t abandoned_rows(const fs::path& config_dir) {
  namespace st = quillmere::host::stats::store;
  if (!fs::exists(st::journal_path(config_dir))) return 0;
  auto store = st::open_readonly(config_dir);
  if (!store) return 0;
  auto locked = (*store)->lock();
  if (!locked) return 0;
  auto rows = quillmere::host::stats::query::recent_gated_calls(locked->db(), 100, std::nullopt);
  if (!rows) return 0;
  return static_cast<std::size_t>(std::count_if(rows->begin(), rows->end(), [](const auto& r) {
    return r.gated && r.error_class == "approval_abandoned" && r.tool == "close_ticket" && r.plugin == "psa";
  }));
}

const std::string kNonce = "0123456789abcdef0123456789abcdef";

quillmere::test::ProcessResult decider(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{SPOOL_DECIDER_BIN, dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

void set_age(const fs::path& p, double seconds) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto then = std::chrono::duration_cast<std::chrono::nanoseconds>(now) -
                    std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = then.count() / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = then.count() % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

struct Ceremony {
  qa::ProviderResult result = std::unexpected(qa::ProviderError::failed("not run"));
  std::thread thread;
};

TEST(Spool, NonceRules) {
  EXPECT_EQ(qa::nonce_problem(std::string(15, 'a')), "length out of range");
  EXPECT_EQ(qa::nonce_problem(std::string(65, 'a')), "length out of range");
  EXPECT_FALSE(qa::nonce_problem(std::string(16, 'a')));
  EXPECT_FALSE(qa::nonce_problem(std::string(64, 'f')));
  EXPECT_EQ(qa::nonce_problem(std::string(31, 'a') + "A"), "not lowercase hex");
}

TEST(Spool, ApproveAndDenyFromAnotherProcess) {
  TempDir dir;
  const qa::SpoolProvider provider(qa::ProviderKind::cli_confirm, dir.path(), 10ms);
  for (bool deny : {false, true}) {
    const auto p = spool_payload(kNonce);
    const std::string canonical = qa::payload::render_payload_canonical(p);
    quillmere::test::ProcessResult answered;
    std::thread operator_thread([&] {
      answered = deny ? decider(dir.path(), {"wait-deny", "--reason", "not now"}) : decider(dir.path(), {"wait-approve"});
    });
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto r = provider.request_cancellable(p, canonical, std::chrono::steady_clock::now() + 10s, cancel);
    operator_thread.join();
    EXPECT_EQ(answered.status, 0) << answered.err;
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->nonce, kNonce);
    EXPECT_EQ(r->payload_hash, quillmere::common::canonical::sha256_hex(canonical));
    EXPECT_EQ(r->decision, deny ? qa::Decision::denied : qa::Decision::approved);
    EXPECT_EQ(r->reason, deny ? std::optional<std::string>("not now") : std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir / "pending"));
    EXPECT_TRUE(fs::is_empty(dir / "verdicts"));
  }
  EXPECT_EQ(quillmere::test::mode_of(dir / "pending"), 0700u);
  EXPECT_EQ(quillmere::test::mode_of(dir.path()), 0700u);
}

TEST(Spool, RacingDecidersOneWins) {
  TempDir dir;
  ASSERT_TRUE(qa::ensure_spool_dirs(dir.path()));
  ASSERT_TRUE(qa::write_spool_atomic(dir / "pending" / (kNonce + ".json"),
                                     qa::payload::render_payload_canonical(spool_payload(kNonce))));
  quillmere::test::ProcessResult a, b;
  std::thread ta([&] { a = decider(dir.path(), {"approve", kNonce}); });
  std::thread tb([&] { b = decider(dir.path(), {"deny", kNonce}); });
  ta.join();
  tb.join();
  EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.err << b.err;
  const auto& loser = a.status == 0 ? b : a;
  // The loser comes while the winner holds its claim, or after it is done.
  if (loser.status == 3)
    EXPECT_NE(loser.err.find("no pending approval with that nonce"), std::string::npos) << loser.err;
  else
    EXPECT_NE(loser.err.find("being decided by another process"), std::string::npos) << loser.err;
  EXPECT_TRUE(fs::exists(dir / "verdicts" / (kNonce + ".json")));
  EXPECT_TRUE(fs::is_empty(dir / "pending"));
}

TEST(Spool, PublishWithoutClaimIsTakenAndPendingStays) {
  TempDir dir;
  const qa::SpoolProvider provider(qa::ProviderKind::app_dialog, dir.path(), 10ms);
  const auto p = spool_payload(kNonce);
  const std::string canonical = qa::payload::render_payload_canonical(p);
  Ceremony c;
  c.thread = std::thread([&] { c.result = provider.request(p, canonical, std::chrono::steady_clock::now() + 10s); });
  while (!fs::exists(dir / "pending" / (kNonce + ".json"))) std::this_thread::sleep_for(5ms);
  auto published = decider(dir.path(), {"publish", kNonce, "approved"});
  c.thread.join();
  EXPECT_EQ(published.status, 0) << published.err;
  ASSERT_TRUE(c.result) << c.result.error().text();
  EXPECT_EQ(c.result->payload_hash, quillmere::common::canonical::sha256_hex(canonical));
  EXPECT_TRUE(fs::exists(dir / "pending" / (kNonce + ".json")));
}

TEST(Spool, ExpiryFramingAndBadNonce) {
  TempDir dir;
  const qa::SpoolProvider provider(qa::ProviderKind::cli_confirm, dir.path(), 10ms);
  const auto p = spool_payload(kNonce);
  const std::string canonical = qa::payload::render_payload_canonical(p);
  auto expired = provider.request(p, canonical, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, qa::ProviderError::Kind::Expired);
  EXPECT_TRUE(fs::is_empty(dir / "pending"));

  // A verdict already there is taken even past the deadline; an oversized one is a framing violation.
  quillmere::test::write_file(dir / "verdicts" / (kNonce + ".json"), std::string(qa::kVerdictFrameCap + 10, ' '));
  auto framing = provider.request(p, canonical, std::chrono::steady_clock::now());
  ASSERT_FALSE(framing);
  EXPECT_EQ(framing.error().kind, qa::ProviderError::Kind::FramingViolation);
  EXPECT_EQ(framing.error().frame_error.kind, qa::VerdictFrameError::Kind::Oversized);
  EXPECT_FALSE(fs::exists(dir / "verdicts" / (kNonce + ".json")));

  auto bad = provider.request(spool_payload("ABC"), canonical, std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "approval provider failed: invalid nonce: length out of range");
}

TEST(Spool, DeciderRefusesCorruptOrMismatchedRequests) {
  TempDir dir;
  ASSERT_TRUE(qa::ensure_spool_dirs(dir.path()));
  const fs::path pending = dir / "pending" / (kNonce + ".json");
  const std::string other = std::string(32, 'e');
  ASSERT_TRUE(qa::write_spool_atomic(pending, qa::payload::render_payload_canonical(spool_payload(other))));
  auto r = qa::decide_spool_request(dir.path(), kNonce, qa::Decision::approved, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pending request is corrupt: pending file nonce does not match its name");
  EXPECT_TRUE(fs::is_empty(dir / "pending"));

  quillmere::test::write_file(pending, "not json");
  r = qa::decide_spool_request(dir.path(), kNonce, qa::Decision::approved, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, qa::SpoolError::Kind::PendingCorrupt);

  r = qa::decide_spool_request(dir.path(), "XYZ", qa::Decision::approved, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid nonce: length out of range");
  r = qa::decide_spool_request(dir.path(), kNonce, qa::Decision::approved, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, qa::SpoolError::Kind::NoPending);
}

// Only a regular file in the spool is a request: a FIFO planted there (or a
// link to one, or a link to another request) is neither read nor decided, and
// neither blocks the reader nor the decider.
TEST(Spool, ANonRegularFileInTheSpoolIsNoRequestAndBlocksNobody) {
  enum class Kind { fifo, link_to_fifo, link_to_request };
  for (const Kind kind : {Kind::fifo, Kind::link_to_fifo, Kind::link_to_request}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    ASSERT_TRUE(qa::ensure_spool_dirs(dir.path()));
    const fs::path pending = dir / "pending" / (kNonce + ".json");
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string other = std::string(32, 'e');
    const fs::path other_request = dir / "pending" / (other + ".json");
    ASSERT_TRUE(qa::write_spool_atomic(other_request, qa::payload::render_payload_canonical(spool_payload(other))));
    switch (kind) {
      case Kind::fifo: fs::rename(fifo, pending); break;
      case Kind::link_to_fifo: fs::create_symlink(fifo, pending); break;
      case Kind::link_to_request: fs::create_symlink(other_request, pending); break;
    }
    auto read = qa::read_spool_file(pending);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
    auto decided = qa::decide_spool_request(dir.path(), kNonce, qa::Decision::approved, std::nullopt);
    EXPECT_FALSE(decided);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(other_request)));
    EXPECT_TRUE(fs::is_empty(dir / "verdicts"));
  }

  // An owner lock that is not a regular file (a FIFO once hung the sweep, and
  // with it the listing and every gated call's request) is no hold of
  // anyone's: nobody waits on it, its request is listed and decided as one
  // whose asker is unknown, and it is left where it is.
  enum class Lock { fifo, directory, link_to_fifo, link_to_dead_lock };
  for (const Lock lock : {Lock::fifo, Lock::directory, Lock::link_to_fifo, Lock::link_to_dead_lock}) {
    SCOPED_TRACE(static_cast<int>(lock));
    TempDir dir;
    const fs::path spool = dir / "approvals";
    ASSERT_TRUE(qa::ensure_spool_dirs(spool));
    const std::string waiting = std::string(32, 'a');
    ASSERT_TRUE(qa::write_spool_atomic(spool / "pending" / (waiting + ".json"),
                                       qa::payload::render_payload_canonical(spool_payload(waiting))));
    const fs::path fifo = dir / "fifo";
    const fs::path dead_lock = dir / "dead.lock";  // a regular lock nobody holds
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    quillmere::test::write_file(dead_lock, "");
    // One beside the waiting request, one left without a request.
    const fs::path locks[] = {spool / "pending" / (waiting + ".lock"), spool / "pending" / (std::string(32, 'b') + ".lock")};
    for (const fs::path& at : locks) {
      switch (lock) {
        case Lock::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
        case Lock::directory: fs::create_directory(at); break;
        case Lock::link_to_fifo: fs::create_symlink(fifo, at); break;
        case Lock::link_to_dead_lock: fs::create_symlink(dead_lock, at); break;
      }
    }
    qa::sweep_spool(spool, static_cast<std::int64_t>(quillmere::host::clock::unix_now()));
    auto list = qa::list_spool_pending(spool);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].nonce, waiting);
    for (const fs::path& at : locks) EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << at;
    EXPECT_TRUE(fs::exists(dead_lock)) << "a link's target is never taken over nor removed";
    EXPECT_TRUE(qa::decide_spool_request(spool, waiting, qa::Decision::approved, std::nullopt));
    EXPECT_TRUE(fs::exists(spool / "verdicts" / (waiting + ".json")));
    EXPECT_EQ(abandoned_rows(dir.path()), 0u);
  }
}

// The spool keeps its own directories: a link at the spool, at `pending/` or
// at `verdicts/`, or another user's directory there, is refused by the
// asker (unavailable, naming it), the listing and the decider, and what it
// names is neither written, emptied nor re-moded.
TEST(Spool, ALinkOrAnotherUsersDirectoryAtTheSpoolIsRefused) {
  enum class Where { spool, pending, verdicts, another_users_spool };
  for (const Where where : {Where::spool, Where::pending, Where::verdicts, Where::another_users_spool}) {
    SCOPED_TRACE(static_cast<int>(where));
    TempDir dir;
    const fs::path spool = dir / "approvals";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "pending");
    fs::create_directories(outside / "verdicts");
    for (const fs::path& d : {outside, outside / "pending", outside / "verdicts"}) ::chmod(d.c_str(), 0755);
    const std::string theirs = std::string(32, 'c');
    ASSERT_TRUE(qa::write_spool_atomic(outside / "pending" / (theirs + ".json"),
                                       qa::payload::render_payload_canonical(spool_payload(theirs, 1))));
    fs::path refused = spool;
    switch (where) {
      case Where::spool: fs::create_directory_symlink(outside, spool); break;
      case Where::pending:
        fs::create_directory(spool);
        fs::create_directory_symlink(outside / "pending", refused = spool / "pending");
        break;
      case Where::verdicts:
        fs::create_directories(spool / "pending");
        fs::create_directory_symlink(outside / "verdicts", refused = spool / "verdicts");
        break;
      case Where::another_users_spool:
        fs::create_directories(spool / "pending");
        if (::chown(spool.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "another user's directory needs root";
        ::chmod(spool.c_str(), 0755);
        break;
    }
    const qa::SpoolProvider provider(qa::ProviderKind::cli_confirm, spool, 10ms);
    const auto mine = spool_payload(kNonce);
    auto asked = provider.request(mine, qa::payload::render_payload_canonical(mine), std::chrono::steady_clock::now() + 30s);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().kind, qa::ProviderError::Kind::Unavailable);
    EXPECT_NE(asked.error().detail.find(refused.string()), std::string::npos) << asked.error().detail;
    auto listed = qa::list_spool_pending(spool);
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().text().find(refused.string()), std::string::npos) << listed.error().text();
    EXPECT_FALSE(qa::decide_spool_request(spool, theirs, qa::Decision::approved, std::nullopt));
    EXPECT_FALSE(qa::decide_spool_request(spool, kNonce, qa::Decision::approved, std::nullopt));
    qa::sweep_spool(spool, static_cast<std::int64_t>(quillmere::host::clock::unix_now()));
    // Left as it was: the expired request of theirs is not swept, nothing is added, no mode changes.
    EXPECT_TRUE(fs::exists(outside / "pending" / (theirs + ".json")));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "pending"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(outside / "verdicts"));
    for (const fs::path& d : {outside, outside / "pending", outside / "verdicts"}) {
      struct stat st {};
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
    if (where == Where::another_users_spool) {
      struct stat st {};
      ASSERT_EQ(::stat(spool.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
  }
}

TEST(Spool, SweepsAndListing) {
  TempDir dir;
  ASSERT_TRUE(qa::ensure_spool_dirs(dir.path()));
  const std::int64_t now = 1'000'000;
  const std::string n1 = std::string(32, '1'), n2 = std::string(32, '2'), n3 = std::string(32, '3');
  ASSERT_TRUE(qa::write_spool_atomic(dir / "pending" / (n1 + ".json"),
                                     qa::payload::render_payload_canonical(spool_payload(n1, now))));
  ASSERT_TRUE(qa::write_spool_atomic(dir / "pending" / (n2 + ".json"),
                                     qa::payload::render_payload_canonical(spool_payload(n2, now - 1))));
  quillmere::test::write_file(dir / "pending" / (n3 + ".json"), "{}");
  for (const char* name : {"a.claimed-1", "b.claimed-2"}) quillmere::test::write_file(dir / "pending" / name, "x");
  // Verdicts, taken verdicts and the temporary files of a decider killed mid-write.
  for (const char* name : {"a.json", "b.json", "c.taken", ".tmp-7-0", ".tmp-7-1"})
    quillmere::test::write_file(dir / "verdicts" / name, "x");
  // Those that stay are short of the hour by more than a loaded machine can
  // take to reach the sweep: the sweep measures ages by the real clock.
  set_age(dir / "verdicts" / "c.taken", 3600.5);
  set_age(dir / "verdicts" / ".tmp-7-0", 3600.5);
  set_age(dir / "pending" / "a.claimed-1", 3590);
  set_age(dir / "pending" / "b.claimed-2", 3600.5);
  set_age(dir / "verdicts" / "a.json", 3590);
  set_age(dir / "verdicts" / "b.json", 3600.5);
  qa::sweep_spool(dir.path(), now);
  EXPECT_TRUE(fs::exists(dir / "pending" / (n1 + ".json")));
  EXPECT_FALSE(fs::exists(dir / "pending" / (n2 + ".json")));
  EXPECT_FALSE(fs::exists(dir / "pending" / (n3 + ".json")));
  EXPECT_TRUE(fs::exists(dir / "pending" / "a.claimed-1"));
  EXPECT_FALSE(fs::exists(dir / "pending" / "b.claimed-2"));
  EXPECT_TRUE(fs::exists(dir / "verdicts" / "a.json"));
  EXPECT_FALSE(fs::exists(dir / "verdicts" / "b.json"));
  EXPECT_FALSE(fs::exists(dir / "verdicts" / "c.taken"));
  EXPECT_FALSE(fs::exists(dir / "verdicts" / ".tmp-7-0"));
  EXPECT_TRUE(fs::exists(dir / "verdicts" / ".tmp-7-1")) << "a write under way stays";

  // Listing orders by expiry (and sweeps with the real clock).
  const auto real_now = static_cast<std::int64_t>(quillmere::host::clock::unix_now());
  ASSERT_TRUE(qa::write_spool_atomic(dir / "pending" / (n1 + ".json"),
                                     qa::payload::render_payload_canonical(spool_payload(n1, real_now + 300))));
  ASSERT_TRUE(qa::write_spool_atomic(dir / "pending" / (n2 + ".json"),
                                     qa::payload::render_payload_canonical(spool_payload(n2, real_now + 100))));
  auto list = qa::list_spool_pending(dir.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].nonce, n2);
  EXPECT_EQ((*list)[1].nonce, n1);
  EXPECT_TRUE(qa::pending_modified_ms(dir.path(), n1));
  EXPECT_FALSE(qa::pending_modified_ms(dir.path(), "zz"));
}

// A pending request as a provider of another process leaves it: with its
// owner lock held (the process waits), or left unheld (the process died).
// While it waits it takes a verdict as the provider does, unless it is stuck
// (alive, but no longer looking).
struct Owned {
  Owned(const fs::path& dir, const std::string& nonce, bool alive, bool takes = true,
        std::int64_t expires_at = 0)
      : dir(dir), nonce(nonce) {
    EXPECT_TRUE(qa::write_spool_atomic(dir / "pending" / (nonce + ".json"),
                                       qa::payload::render_payload_canonical(spool_payload(nonce, expires_at))));
    fd = ::open((dir / "pending" / (nonce + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (alive) {
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      if (takes)
        taker = std::thread([this, dir, nonce] {
          while (!stop.load()) {
            if (auto got = qa::take_spool_verdict(dir, nonce); got && *got) {
              std::lock_guard lock(mu);
              taken = **got;
              return;
            }
            std::this_thread::sleep_for(2ms);
          }
        });
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  // The asker stops waiting: its lock is let go (the file stays, as when its
  // process ends), then what it took is forgotten.
  void let_go() {
    stop.store(true);
    if (taker.joinable()) taker.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
    qa::forget_taken_verdict(dir, nonce);
  }
  std::optional<std::string> verdict() {
    std::lock_guard lock(mu);
    return taken;
  }
  ~Owned() { let_go(); }
  fs::path dir;
  std::string nonce;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread taker;
  std::mutex mu;
  std::optional<std::string> taken;
};

TEST(Spool, ACancelledCallWithdrawsItsRequest) {
  TempDir dir;
  const qa::SpoolProvider provider(qa::ProviderKind::cli_confirm, dir.path(), 10ms);
  const auto p = spool_payload(kNonce);
  const std::string canonical = qa::payload::render_payload_canonical(p);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Ceremony c;
  c.thread = std::thread(
      [&] { c.result = provider.request_cancellable(p, canonical, std::chrono::steady_clock::now() + 60s, cancel); });
  for (int i = 0; i < 1000 && !fs::exists(dir / "pending" / (kNonce + ".json")); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fs::exists(dir / "pending" / (kNonce + ".lock"))) << "the waiting provider holds its owner lock";
  auto listed = qa::list_spool_pending(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u) << "a waited-for request is listed";

  const auto asked = std::chrono::steady_clock::now();
  cancel->store(true);
  c.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the provider stopped waiting";
  ASSERT_FALSE(c.result);
  EXPECT_EQ(c.result.error().kind, qa::ProviderError::Kind::Failed);
  EXPECT_NE(c.result.error().text().find("cancelled"), std::string::npos) << c.result.error().text();
  listed = qa::list_spool_pending(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "nothing left to prompt";
  EXPECT_FALSE(fs::exists(dir / "pending" / (kNonce + ".lock")));
  auto late = qa::decide_spool_request(dir.path(), kNonce, qa::Decision::approved, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, qa::SpoolError::Kind::Cancelled) << late.error().text();
  EXPECT_FALSE(fs::exists(dir / "verdicts" / (kNonce + ".json"))) << "no verdict for a withdrawn request";
  // The withdrawn request goes with the hour-old sweep.
  set_age(dir / "pending" / (kNonce + ".cancelled"), 3600.5);
  qa::sweep_spool(dir.path(), 0);
  EXPECT_TRUE(fs::is_empty(dir / "pending"));

  // Something planted at the withdrawal's name does not keep the request
  // listed: it goes without its word.
  {
    auto planted_cancel = std::make_shared<std::atomic<bool>>(false);
    fs::create_directory(dir / "pending" / (kNonce + ".cancelled"));
    Ceremony e;
    e.thread = std::thread([&] {
      e.result = provider.request_cancellable(p, canonical, std::chrono::steady_clock::now() + 60s, planted_cancel);
    });
    for (int i = 0; i < 1000 && !fs::exists(dir / "pending" / (kNonce + ".json")); ++i)
      std::this_thread::sleep_for(5ms);
    planted_cancel->store(true);
    e.thread.join();
    ASSERT_FALSE(e.result);
    EXPECT_FALSE(fs::exists(dir / "pending" / (kNonce + ".json")));
    auto after = qa::list_spool_pending(dir.path());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    fs::remove(dir / "pending" / (kNonce + ".cancelled"));
  }

  // Cancelled before it asked: nothing is written.
  auto early = provider.request_cancellable(p, canonical, std::chrono::steady_clock::now() + 60s, cancel);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, qa::ProviderError::Kind::Failed);
  EXPECT_TRUE(fs::is_empty(dir / "pending"));

  // Cancelled while a decider holds its claim: the decider is told that the
  // call was withdrawn, and its verdict is taken back.
  auto late_cancel = std::make_shared<std::atomic<bool>>(false);
  Ceremony d;
  d.thread = std::thread([&] {
    d.result = provider.request_cancellable(p, canonical, std::chrono::steady_clock::now() + 60s, late_cancel);
  });
  for (int i = 0; i < 1000 && !fs::exists(dir / "pending" / (kNonce + ".json")); ++i) std::this_thread::sleep_for(5ms);
  auto claim = qa::claim_spool_request(dir.path(), kNonce);
  ASSERT_TRUE(claim) << claim.error().text();
  late_cancel->store(true);
  d.thread.join();
  auto decided = qa::decide_claimed(std::move(*claim), qa::Decision::approved, std::nullopt);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().kind, qa::SpoolError::Kind::Cancelled) << decided.error().text();
  EXPECT_TRUE(fs::is_empty(dir / "verdicts"));
}

TEST(Spool, ARequestWhoseProcessDiedIsAbandoned) {
  struct Case {
    const char* name;
    bool lock_file;
    bool alive;
    bool list_first;
    bool decided;  // else abandoned
  };
  const Case cases[] = {
      {"owner waits", true, true, true, true},
      {"owner died, listing first", true, false, true, false},
      {"owner died, decided at once", true, false, false, false},
      {"no owner lock (an older writer)", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path spool = dir / "approvals";
    ASSERT_TRUE(qa::ensure_spool_dirs(spool));
    std::optional<Owned> owned;
    if (c.lock_file) {
      owned.emplace(spool, kNonce, c.alive);
    } else {
      ASSERT_TRUE(qa::write_spool_atomic(spool / "pending" / (kNonce + ".json"),
                                         qa::payload::render_payload_canonical(spool_payload(kNonce))));
    }
    if (c.list_first) {
      auto listed = qa::list_spool_pending(spool);
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->size(), c.decided ? 1u : 0u);
    }
    auto r = qa::decide_spool_request(spool, kNonce, qa::Decision::approved, std::nullopt);
    EXPECT_EQ(r.has_value(), c.decided) << (r ? "" : r.error().text());
    // A waiting owner has taken the verdict by the time the decider answers;
    // an older writer's verdict stays for it to read.
    if (owned && c.decided) {
      ASSERT_TRUE(owned->verdict());
      EXPECT_NE(owned->verdict()->find("\"approved\""), std::string::npos);
    }
    EXPECT_EQ(fs::exists(spool / "verdicts" / (kNonce + ".json")), c.decided && !c.lock_file);
    if (!c.decided) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, qa::SpoolError::Kind::Abandoned);
      EXPECT_EQ(r.error().text(), "the process that asked for this approval has ended; nothing will run");
      EXPECT_FALSE(fs::exists(spool / "pending" / (kNonce + ".lock")));
      auto again = qa::decide_spool_request(spool, kNonce, qa::Decision::denied, std::nullopt);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, qa::SpoolError::Kind::Abandoned) << "a later decider is told why too";    }
    // The operator's request history has the gated call, once, whoever noticed.
    EXPECT_EQ(abandoned_rows(dir.path()), c.decided ? 0u : 1u);
  }

  // A lock left by a dead process after its request went is swept; a held one stays.
  TempDir dir;
  const fs::path spool = dir / "approvals";
  ASSERT_TRUE(qa::ensure_spool_dirs(spool));
  const std::string other(32, 'b');
  Owned dead(spool, kNonce, false), live(spool, other, true);
  fs::remove(spool / "pending" / (kNonce + ".json"));
  fs::remove(spool / "pending" / (other + ".json"));
  qa::sweep_spool(spool, 0);
  EXPECT_FALSE(fs::exists(spool / "pending" / (kNonce + ".lock")));
  EXPECT_TRUE(fs::exists(spool / "pending" / (other + ".lock")));
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A decider killed before it finished leaves its claim behind; what a later
// listing or decider makes of it. A claim is judged by the hold its decider
// keeps on it, not by the process id in its name: a process that has since
// taken that id does not keep the request hidden. A claim whose decider was
// publishing its verdict (`decided-`) is never given back to be decided
// again: its verdict may have been taken already.
TEST(Spool, AClaimWhoseDeciderEndedIsGivenBack) {
  enum class After { decidable, abandoned, decided, expired, being_decided, withdrawn };
  enum class Decider { ended, holds_its_claim, id_taken };
  // An asker that still waits (taking verdicts, or stuck), whose process
  // ended, that withdrew its cancelled call, or that returned at its expiry.
  enum class Asker { takes, stuck, ended, withdrew, returned };
  enum class Verdict { none, written, taken };
  struct Case {
    const char* name;
    Decider decider;
    Asker asker;
    const char* claim;  // the claim's extension, without the process id
    Verdict verdict;
    bool expired;
    After after;
    bool planted = false;  // a word planted beside the request of a call that still waits
  };
  const Case cases[] = {
      {"decider ended before its verdict", Decider::ended, Asker::takes, "claimed-", Verdict::none, false,
       After::decidable},
      {"decider ended while its verdict waited, a word planted beside the waiting call", Decider::ended,
       Asker::stuck, "decided-", Verdict::written, false, After::decided, true},
      {"decider and asker both ended", Decider::ended, Asker::ended, "claimed-", Verdict::none, false,
       After::abandoned},
      {"an older decider ended after its verdict", Decider::ended, Asker::stuck, "claimed-", Verdict::written, false,
       After::decided},
      {"decider ended while its verdict waited for the asker", Decider::ended, Asker::stuck, "decided-",
       Verdict::written, false, After::decided},
      {"decider ended after its asker took the verdict", Decider::ended, Asker::takes, "decided-", Verdict::taken,
       false, After::decided},
      {"decider ended before the verdict it was writing", Decider::ended, Asker::takes, "decided-", Verdict::none,
       false, After::decidable},
      {"decider ended before its verdict, asker ended too", Decider::ended, Asker::ended, "decided-", Verdict::none,
       false, After::abandoned},
      {"decider ended after its verdict, asker ended too", Decider::ended, Asker::ended, "decided-", Verdict::written,
       false, After::abandoned},
      {"decider ended after its verdict, asker's call withdrawn", Decider::ended, Asker::withdrew, "decided-",
       Verdict::written, false, After::withdrawn},
      {"decider ended after its verdict, asker returned at its expiry", Decider::ended, Asker::returned, "decided-",
       Verdict::written, true, After::decided},
      {"decider ended, request expired", Decider::ended, Asker::takes, "claimed-", Verdict::none, true, After::expired},
      {"decider still deciding", Decider::holds_its_claim, Asker::takes, "claimed-", Verdict::none, false,
       After::being_decided},
      {"decider still waiting for its asker", Decider::holds_its_claim, Asker::stuck, "decided-", Verdict::written,
       false, After::being_decided},
      {"decider ended, its id taken by another process", Decider::id_taken, Asker::takes, "claimed-", Verdict::none,
       false, After::decidable},
      {"decider's id taken, asker ended too", Decider::id_taken, Asker::ended, "claimed-", Verdict::none, false,
       After::abandoned},
      // The call withdrew while the claim held its request: not decided again.
      {"decider ended before its verdict, asker's call withdrawn", Decider::ended, Asker::withdrew, "claimed-",
       Verdict::none, false, After::withdrawn},
      {"decider's id taken, asker's call withdrawn", Decider::id_taken, Asker::withdrew, "claimed-", Verdict::none,
       false, After::withdrawn},
  };
  for (const auto& c : cases) {
    for (bool list_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (list_first ? ", listed first" : ", decided at once"));
      TempDir dir;
      const fs::path spool = dir / "approvals";
      ASSERT_TRUE(qa::ensure_spool_dirs(spool));
      const std::int64_t expires = c.expired ? 1 : 0;
      const bool waits = c.asker == Asker::takes || c.asker == Asker::stuck;
      Owned asker(spool, kNonce, waits, c.asker == Asker::takes, expires);
      if (c.asker == Asker::withdrew || c.asker == Asker::returned) fs::remove(spool / "pending" / (kNonce + ".lock"));
      if (c.asker == Asker::withdrew || c.planted)
        quillmere::test::write_file(spool / "pending" / (kNonce + ".cancelled"), "x");
      const fs::path pending = spool / "pending" / (kNonce + ".json");
      // A live process's id (this one's) for a decider that still decides or
      // whose id was taken; the id of a reaped process otherwise.
      const pid_t pid = c.decider == Decider::ended ? ended_pid() : ::getpid();
      const fs::path claim = spool / "pending" / (kNonce + "." + c.claim + std::to_string(pid));
      ASSERT_EQ(::rename(pending.c_str(), claim.c_str()), 0);
      int hold = -1;
      if (c.decider == Decider::holds_its_claim) {
        hold = ::open(claim.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(hold, LOCK_EX | LOCK_NB), 0);
      }
      const fs::path verdict = spool / "verdicts" / (kNonce + ".json");
      if (c.verdict == Verdict::written) quillmere::test::write_file(verdict, "earlier verdict");
      if (c.verdict == Verdict::taken) quillmere::test::write_file(spool / "verdicts" / (kNonce + ".taken"), "taken");

      if (list_first) {
        auto listed = qa::list_spool_pending(spool);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), c.after == After::decidable ? 1u : 0u);
        EXPECT_EQ(fs::exists(claim), c.after == After::being_decided);
      }
      auto r = qa::decide_spool_request(spool, kNonce, qa::Decision::denied, std::nullopt);
      EXPECT_EQ(r.has_value(), c.after == After::decidable) << (r ? "" : r.error().text());
      if (r) {
        // Only the decider that took the request back can say whose claim it was.
        EXPECT_EQ(r->interrupted_decider, list_first ? std::nullopt : std::optional<long>(pid));
        ASSERT_TRUE(asker.verdict()) << "answered only once the asker took the verdict";
        EXPECT_NE(asker.verdict()->find("\"denied\""), std::string::npos);
      } else {
        const auto want = c.after == After::abandoned       ? qa::SpoolError::Kind::Abandoned
                          : c.after == After::being_decided ? qa::SpoolError::Kind::BeingDecided
                          : c.after == After::withdrawn     ? qa::SpoolError::Kind::Cancelled
                                                            : qa::SpoolError::Kind::NoPending;
        EXPECT_EQ(r.error().kind, want) << r.error().text();
        if (want == qa::SpoolError::Kind::BeingDecided) {
          EXPECT_EQ(r.error().detail, std::to_string(pid));
          EXPECT_NE(r.error().text().find("being decided by another process (pid " + std::to_string(pid) + ")"),
                    std::string::npos);
        }
      }
      // A verdict stays for an asker that may still take it, and goes with
      // an asker that has ended.
      if (c.verdict == Verdict::written) {
        if (c.asker == Asker::stuck)
          EXPECT_EQ(quillmere::test::read_file(verdict), "earlier verdict");
        else
          EXPECT_FALSE(fs::exists(verdict));
      }
      EXPECT_EQ(fs::exists(claim), c.after == After::being_decided);
      EXPECT_FALSE(fs::exists(pending)) << "decided, or nothing left to decide";
      if (hold >= 0) ::close(hold);
      EXPECT_EQ(abandoned_rows(dir.path()), c.after == After::abandoned ? 1u : 0u);
    }
  }
}

// A decider answers once its asker has taken the verdict. An asker that
// stops waiting after the claim (its process ends, or its request expires or
// is withdrawn), or does not take the verdict by the request's expiry, never
// reads it: the decider takes it back and is told that nothing will run.
TEST(Spool, AVerdictWhoseAskerStoppedWaitingIsTakenBack) {
  enum class Asker {
    takes,
    ended,
    returned,
    cancelled,
    could_not_take,
    could_not_say_why,
    stuck_until_expiry,
    no_owner_lock
  };
  struct Case {
    const char* name;
    Asker asker;
    bool decided;
    qa::SpoolError::Kind refusal = qa::SpoolError::Kind::StoppedWaiting;
    const char* left = nullptr;  // the tombstone the request leaves, if any
    std::size_t abandoned = 0;   // rows journaled as abandoned
  };
  const Case cases[] = {
      {"asker still waits and takes the verdict", Asker::takes, true},
      {"asker's process ended after the claim", Asker::ended, false, qa::SpoolError::Kind::StoppedWaiting,
       "abandoned", 1},
      {"asker returned (expired) after the claim", Asker::returned, false},
      {"asker's call was cancelled after the claim", Asker::cancelled, false, qa::SpoolError::Kind::Cancelled,
       "cancelled"},
      {"asker could not take the verdict", Asker::could_not_take, false, qa::SpoolError::Kind::NotTaken, "failed"},
      // A directory where the asker would say why: the spool failed, and is
      // not taken for an asker that merely stopped waiting.
      {"asker could not take the verdict nor say why", Asker::could_not_say_why, false, qa::SpoolError::Kind::Io,
       "failed"},
      {"asker holds its lock but never takes the verdict", Asker::stuck_until_expiry, false},
      {"an older asker with no owner lock", Asker::no_owner_lock, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path spool = dir / "approvals";
    ASSERT_TRUE(qa::ensure_spool_dirs(spool));
    const fs::path lock = spool / "pending" / (kNonce + ".lock");
    const fs::path tombstone = spool / "pending" / (kNonce + "." + (c.left ? c.left : "none"));
    std::optional<Owned> asker;
    if (c.asker == Asker::no_owner_lock)
      ASSERT_TRUE(qa::write_spool_atomic(spool / "pending" / (kNonce + ".json"),
                                         qa::payload::render_payload_canonical(spool_payload(kNonce))));
    else if (c.asker == Asker::stuck_until_expiry)
      asker.emplace(spool, kNonce, true, false, static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + 1);
    else
      asker.emplace(spool, kNonce, true, c.asker == Asker::takes);
    auto claim = qa::claim_spool_request(spool, kNonce);
    ASSERT_TRUE(claim) << claim.error().text();
    if (c.asker != Asker::takes && c.asker != Asker::stuck_until_expiry && c.asker != Asker::no_owner_lock) {
      asker->let_go();
      if (c.asker != Asker::ended) fs::remove(lock);
      if (c.asker == Asker::cancelled) quillmere::test::write_file(tombstone, "withdrawn");
      if (c.asker == Asker::could_not_take) quillmere::test::write_file(tombstone, "taking the verdict: Is a directory");
      if (c.asker == Asker::could_not_say_why) fs::create_directory(tombstone);
    }
    auto r = qa::decide_claimed(std::move(*claim), qa::Decision::approved, std::nullopt);
    EXPECT_EQ(r.has_value(), c.decided) << (r ? "" : r.error().text());
    if (!r) {
      EXPECT_EQ(r.error().kind, c.refusal);
      EXPECT_TRUE(r.error().text().find("nothing will run") != std::string::npos ||
                  r.error().text().ends_with("(taking the verdict: Is a directory); nothing ran") ||
                  r.error().text() == "spool I/O error: " + tombstone.string() + ": not a regular file")
          << r.error().text();
    }
    // The asker that ended is journaled once, by the decider that found it
    // gone; a later decider is told why the request is gone.
    EXPECT_EQ(abandoned_rows(dir.path()), c.abandoned);
    if (c.left) {
      auto later = qa::decide_spool_request(spool, kNonce, qa::Decision::denied, std::nullopt);
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().kind, c.refusal == qa::SpoolError::Kind::StoppedWaiting ? qa::SpoolError::Kind::Abandoned
                                                                                      : c.refusal);
    }
    if (c.asker == Asker::takes) {
      ASSERT_TRUE(asker->verdict()) << "taken before the decider answered";
    }
    EXPECT_EQ(fs::exists(spool / "verdicts" / (kNonce + ".json")), c.asker == Asker::no_owner_lock)
        << "no verdict left for nobody";
    EXPECT_EQ(fs::exists(lock), c.asker == Asker::takes || c.asker == Asker::stuck_until_expiry);
    for (const auto& entry : fs::directory_iterator(spool / "pending"))
      EXPECT_TRUE(entry.path() == lock || entry.path() == tombstone) << entry.path() << " is left behind";
    if (asker) asker->let_go();
    EXPECT_TRUE(fs::is_empty(spool / "verdicts") || c.asker == Asker::no_owner_lock);
  }

  // A claim given up undecided goes back to pending, to be decided later.
  TempDir dir;
  const fs::path spool = dir / "approvals";
  ASSERT_TRUE(qa::ensure_spool_dirs(spool));
  Owned asker(spool, kNonce, true);
  {
    auto claim = qa::claim_spool_request(spool, kNonce);
    ASSERT_TRUE(claim) << claim.error().text();
    auto listed = qa::list_spool_pending(spool);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << "a held claim is neither listed nor given back";
  }
  auto listed = qa::list_spool_pending(spool);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// A call withdrawn after it took its verdict (its client cancelled it, or its
// server was told to stop or lost its client, before it ran) ran nothing: a
// decider that has not answered by then says so, as for a call withdrawn
// while it waited, and so is a later decider. A verdict taken by a call that
// went on to run is decided, whatever else lies at the withdrawal's name (not
// the frame the call took: left there by hand, or of another kind).
TEST(Spool, ACallWithdrawnAfterItTookItsVerdictIsNotReportedDecided) {
  enum class After { runs, withdrawn, other_frame, directory };
  struct Case {
    const char* name;
    After after;
  };
  const Case cases[] = {
      {"run", After::runs},
      {"withdrawn after the take", After::withdrawn},
      {"run, another frame at the withdrawal's name", After::other_frame},
      {"run, a directory at the withdrawal's name", After::directory},
  };
  for (const auto decision : {qa::Decision::approved, qa::Decision::denied}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(decision == qa::Decision::approved ? "approved, " : "denied, ") + c.name);
      const bool withdrawn = c.after == After::withdrawn;
      TempDir dir;
      const fs::path spool = dir / "approvals";
      ASSERT_TRUE(qa::ensure_spool_dirs(spool));
      const qa::SpoolProvider provider(qa::ProviderKind::cli_confirm, spool, 10ms);
      Owned asker(spool, kNonce, true, false);
      const fs::path verdict = spool / "verdicts" / (kNonce + ".json");
      const fs::path marker = spool / "pending" / (kNonce + ".cancelled");
      auto claim = qa::claim_spool_request(spool, kNonce);
      ASSERT_TRUE(claim) << claim.error().text();
      // The asker takes the verdict once it is there, and its call is then
      // withdrawn (or runs) before the decider looks again.
      bool took = false;
      auto r = qa::decide_claimed(std::move(*claim), decision, std::nullopt, {}, [&] {
        if (took || !fs::exists(verdict)) return false;
        took = true;
        auto bytes = qa::take_spool_verdict(spool, kNonce);
        EXPECT_TRUE(bytes && *bytes);
        if (!bytes || !*bytes) return false;
        auto frame = qa::verdict_frame_from_file(**bytes);
        EXPECT_TRUE(frame);
        if (!frame) return false;
        if (withdrawn) provider.verdict_withdrawn(*frame);
        if (c.after == After::other_frame) {
          auto other = *frame;
          other.decision = other.decision == qa::Decision::approved ? qa::Decision::denied : qa::Decision::approved;
          quillmere::test::write_file(marker, qa::verdict_frame_json(other));
        }
        if (c.after == After::directory) fs::create_directory(marker);
        return false;
      });
      ASSERT_TRUE(took);
      EXPECT_EQ(r.has_value(), !withdrawn) << (r ? "" : r.error().text());
      if (!r) {
        EXPECT_EQ(r.error().kind, qa::SpoolError::Kind::Cancelled) << r.error().text();
      }
      if (c.after != After::runs && !withdrawn) continue;
      asker.let_go();
      fs::remove(spool / "pending" / (kNonce + ".lock"));
      auto later = qa::decide_spool_request(spool, kNonce, qa::Decision::approved, std::nullopt);
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().kind, withdrawn ? qa::SpoolError::Kind::Cancelled : qa::SpoolError::Kind::NoPending);
      EXPECT_TRUE(fs::is_empty(spool / "verdicts"));
    }
  }
}

// A decider told to stop while it waits for its asker takes back a verdict
// the asker has not taken (the request is pending again, for another decider)
// and leaves one already taken standing; told before its verdict is written,
// it gives the request back undecided.
TEST(Spool, ADeciderToldToStopTakesBackAVerdictNotYetTaken) {
  enum class When { before_the_verdict, while_waiting, as_the_asker_takes };
  struct Case {
    const char* name;
    When when;
    bool stands;
    bool withdrawn = false;  // the call is withdrawn just before the stop
    bool let_go = false;     // the call stops waiting without a word (its deadline passed)
  };
  const Case cases[] = {
      {"stopped before the verdict is written", When::before_the_verdict, false},
      {"stopped while the asker has not taken it", When::while_waiting, false},
      {"stopped just after the asker took it", When::as_the_asker_takes, true},
      // Not given back: the request is retired and every decider says so.
      {"stopped before the verdict, the call withdrawn", When::before_the_verdict, false, true},
      {"stopped while waiting, the call withdrawn", When::while_waiting, false, true},
      {"stopped before the verdict, the call gone past its deadline", When::before_the_verdict, false, false, true},
      {"stopped while waiting, the call gone past its deadline", When::while_waiting, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path spool = dir / "approvals";
    ASSERT_TRUE(qa::ensure_spool_dirs(spool));
    const fs::path verdict = spool / "verdicts" / (kNonce + ".json");
    Owned asker(spool, kNonce, true, false);
    std::optional<std::string> taken;
    // What the call does when it is withdrawn while a decider holds its
    // request: it leaves its word and lets go of its lock.
    const auto withdraw = [&] {
      if (!c.let_go) quillmere::test::write_file(spool / "pending" / (kNonce + ".cancelled"), "withdrawn");
      asker.let_go();
      fs::remove(spool / "pending" / (kNonce + ".lock"));
    };
    qa::DeciderStop stop = [&] {
      if (c.when == When::before_the_verdict) {
        if (c.withdrawn || c.let_go) withdraw();
        return true;
      }
      if (!fs::exists(verdict)) return false;
      if (c.withdrawn || c.let_go) withdraw();
      if (c.when == When::as_the_asker_takes)
        if (auto got = qa::take_spool_verdict(spool, kNonce); got && *got) taken = **got;
      return true;
    };
    auto r = qa::decide_spool_request(spool, kNonce, qa::Decision::approved, std::nullopt, {}, stop);
    if (c.stands) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(r->stopped_after_take);
      EXPECT_TRUE(taken);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(verdict)) << "nothing left for the asker to take";
    if (c.withdrawn || c.let_go) {
      const auto want = c.withdrawn ? qa::SpoolError::Kind::Cancelled : qa::SpoolError::Kind::StoppedWaiting;
      EXPECT_EQ(r.error().kind, want) << r.error().text();
      auto listed = qa::list_spool_pending(spool);
      ASSERT_TRUE(listed);
      EXPECT_TRUE(listed->empty()) << "not pending again";
      auto later = qa::decide_spool_request(spool, kNonce, qa::Decision::approved, std::nullopt);
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().kind, c.withdrawn ? qa::SpoolError::Kind::Cancelled : qa::SpoolError::Kind::NoPending)
          << later.error().text();
      EXPECT_FALSE(fs::exists(verdict));
      continue;
    }
    EXPECT_EQ(r.error().kind, qa::SpoolError::Kind::Interrupted);
    auto listed = qa::list_spool_pending(spool);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u) << "pending again";
    // Another decider decides it, and the asker takes that verdict.
    std::atomic<bool> got{false};
    std::thread taking([&] {
      while (!got.load())
        if (auto v = qa::take_spool_verdict(spool, kNonce); v && *v) got.store(true);
    });
    auto again = qa::decide_spool_request(spool, kNonce, qa::Decision::denied, std::nullopt);
    got.store(true);
    taking.join();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(abandoned_rows(dir.path()), 0u);
  }
}

// A call's word (`.cancelled`, `.failed`) counts once the call has let go of
// its lock: the same file beside a request whose call still waits is not
// its call's, and the request stays listed and decidable. A verdict that no
// decider waits on, for a call that withdrew, goes at the next sweep.
TEST(Spool, ACallsWordCountsOnlyOnceItLetGo) {
  for (const std::string word : {"cancelled", "failed"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    const fs::path spool = dir / "approvals";
    ASSERT_TRUE(qa::ensure_spool_dirs(spool));
    Owned asker(spool, kNonce, true);
    quillmere::test::write_file(spool / "pending" / (kNonce + "." + word), "planted");
    auto listed = qa::list_spool_pending(spool);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u) << "its call still waits";
    auto r = qa::decide_spool_request(spool, kNonce, qa::Decision::approved, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(asker.verdict());
  }
  TempDir dir;
  const fs::path spool = dir / "approvals";
  ASSERT_TRUE(qa::ensure_spool_dirs(spool));
  const fs::path verdict = spool / "verdicts" / (kNonce + ".json");
  quillmere::test::write_file(verdict, "a verdict its decider left");
  {
    Owned asker(spool, kNonce, true, false);
    quillmere::test::write_file(spool / "pending" / (kNonce + ".cancelled"), "withdrawn");
    fs::remove(spool / "pending" / (kNonce + ".json"));
    qa::sweep_spool(spool, 0);
    EXPECT_TRUE(fs::exists(verdict)) << "kept while its call waits";
  }
  fs::remove(spool / "pending" / (kNonce + ".lock"));
  qa::sweep_spool(spool, 0);
  EXPECT_FALSE(fs::exists(verdict));
}

TEST(Spool, FailedWriteLeavesNoTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "target.json");  // a directory: the rename over it fails
  EXPECT_FALSE(qa::write_spool_atomic(dir / "target.json", "x"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  auto parentless = qa::write_spool_atomic("", "x");
  ASSERT_FALSE(parentless);
  EXPECT_EQ(parentless.error().text(), "path has no parent");
}

}  // namespace
