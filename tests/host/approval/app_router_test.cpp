// The app surface's router and endpoints driven in-process: the route table
// and its exact bodies, bearer authentication, the request feed, session
// grant arming, push tokens, verdict submission with reject notes, and the
// remote-proposal branch against an in-memory proposal store. Keys and
// signatures come from the Node phone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "host/approval/app_surface.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/payload.hpp"
#include "host/clock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/node_phone.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
namespace ms = quillmere::host::approval::mobile_store;
namespace app = quillmere::host::approval::app_surface;
namespace hs = quillmere::host::http_server;
namespace phone = quillmere::test::node_phone;
namespace approval = quillmere::host::approval;
using quillmere::test::TempDir;

// Reads one string member of a reply. `at` throws when the member is missing, so a reply of
// another shape ends the test as a failure instead of comparing an empty string.
std::string str(const json::object& o, std::string_view k) { return std::string(o.at(k).as_string()); }

// An in-memory request body that yields its whole text in one read, or a fixed error when one is
// given. It counts its reads, so a test can prove that a refusal came before the body was touched.
class FakeBody final : public hs::Body {
 public:
  explicit FakeBody(std::string data, std::optional<hs::BodyError> fail = {})
      : data_(std::move(data)), fail_(std::move(fail)) {}
  asio::awaitable<std::expected<std::string, hs::BodyError>> read(std::optional<std::uint64_t> limit) override {
    // Counted before either failure, so a read that ends in an error or runs over the limit still
    // shows up in `reads`.
    reads++;
    // The prepared error wins over the size check, so a test can pair it with a small body such as
    // `{}` and still reach the error path.
    if (fail_) co_return std::unexpected(*fail_);
    // Strictly greater: with a limit of 65536, a body of 65536 bytes is served and one of 65537
    // gives `too_large`. The error text carries the limit, not the size of the body.
    if (limit && data_.size() > *limit)
      co_return std::unexpected(hs::BodyError{hs::BodyError::Kind::too_large, std::to_string(*limit)});
    co_return data_;
  }
  // Reports the true size without counting as a read. A handler that refuses early can learn from
  // it that a body is still outstanding, which is how a refusal with a body closes the connection
  // while `reads` stays 0.
  std::optional<std::uint64_t> content_length() const override { return data_.size(); }
  int reads = 0;

 private:
  std::string data_;
  std::optional<hs::BodyError> fail_;
};

// Builds the exact error text the endpoints answer with. The code stands twice, as `error.code`
// and as `error_class`, and so does the message. Members are sorted and compact, so tests compare
// whole bodies as strings: `not_found` with `unknown path` begins
// `{"error":{"code":"not_found","message":"unknown path","retryable":false}`.
std::string error_body(std::string_view code, std::string_view message) {
  return quillmere::common::to_sorted_compact_json(json::object{
      {"error", json::object{{"code", code}, {"message", message}, {"retryable", false}}},
      {"error_class", code},
      {"message", message}});
}

// Signed whole seconds, so tests can add a lifetime to it directly and compare the result with the
// `expires_at` fields.
std::int64_t now() { return static_cast<std::int64_t>(quillmere::host::clock::unix_now()); }

// Counts the proposed calls it is asked to run.
struct CountingDispatch {
  // Atomic because the tests with two verdicts at once can reach the callback from two threads.
  std::atomic<int> calls{0};
  // When false, the callback answers with a false first field and counts nothing, which is how a
  // profile that can't be resolved looks to the verdict route.
  bool resolves = true;
  // When true, the call is counted and reported as made, but its result carries `isError`.
  bool fails = false;
  // The callback keeps a pointer to this object and reads the flags on each call. Tests can
  // therefore flip `resolves` and `fails` after the state is built, and this object has to outlive
  // the state that holds the callback.
  app::RemoteDispatch fn() {
    return [this](fs::path, std::string, std::string, json::value) -> asio::awaitable<app::RemoteDispatchOutcome> {
      // Returns before the counter moves, so `calls` counts calls that were run, not attempts.
      if (!resolves)
        co_return app::RemoteDispatchOutcome{false, json::object{{"content", json::array{}}, {"isError", true}}};
      calls++;
      json::object result{{"content", json::array{}}};
      // Only the result is marked. The outcome below still starts with true, and this pairing is
      // what lets a test see `executed` set while `dispatch_ok` is false.
      if (fails) result["isError"] = true;
      co_return app::RemoteDispatchOutcome{true, std::move(result), true};
    };
  }
};

// Remote proposals kept in memory.
class MemoryProposals final : public app::RemoteProposalStore {
 public:
  // Finds the proposal behind a request by walking the map, since the map is keyed by proposal id
  // and not by request id. An empty optional means the request has no proposal. That isn't an
  // error: tests that register none get the plain verdict reply without `proposal_id`.
  std::expected<std::optional<std::string>, quillmere::common::IoError> scan(const fs::path&,
                                                                             std::string_view request_id) override {
    std::lock_guard lock(mu);
    for (const auto& [id, r] : records)
      if (r.request_id == request_id) return std::optional<std::string>(id);
    return std::optional<std::string>{};
  }
  // Returns a copy taken under the lock, so changes made by the caller reach the map only through
  // `write_back`. An unknown id is an empty optional, not an error.
  std::expected<std::optional<app::RemoteProposalRecord>, quillmere::common::IoError> find(
      const fs::path&, std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = records.find(std::string(id));
    if (it == records.end()) return std::optional<app::RemoteProposalRecord>{};
    return std::optional<app::RemoteProposalRecord>(it->second);
  }
  // Inserts or replaces by proposal id. The last write wins, and tests read the stored `executed`
  // flag straight from `records`.
  std::expected<void, quillmere::common::IoError> write_back(const fs::path&,
                                                             const app::RemoteProposalRecord& r) override {
    std::lock_guard lock(mu);
    records[r.proposal_id] = r;
    return {};
  }
  // Keeps the rendered line and not the entry, so tests can check the member order and the text
  // that a history file would receive.
  std::expected<void, quillmere::common::IoError> append_history(const fs::path&,
                                                                 const app::RemoteHistoryEntry& e) override {
    std::lock_guard lock(mu);
    history.push_back(app::remote_history_line(e));
    return {};
  }
  // The three policy answers come from plain fields and ignore their arguments. A test sets them
  // between calls, while no request is running, because they are read without the lock.
  bool remote_write_allowed_for(const fs::path&, std::string_view) override { return allowed; }
  // An empty optional lets the verdict through. A value refuses it and becomes the message of the
  // error reply.
  std::optional<std::string> require_mobile_approver(const fs::path&, std::string_view) override {
    return approver_refusal;
  }
  // A value means the exposure is gone. Unlike the two checks above, this one doesn't refuse the
  // verdict: the reply is still `accepted`, and the proposal ends as refused without being run.
  std::optional<std::string> exposure_withdrawn(const fs::path&, std::string_view) override { return withdrawn; }

  // Guards `records` and `history` inside the methods. Tests touch both maps directly, so they do
  // it before a request starts or after its future has been collected.
  std::mutex mu;
  std::map<std::string, app::RemoteProposalRecord> records;
  std::vector<std::string> history;
  bool allowed = true;
  std::optional<std::string> approver_refusal;
  std::optional<std::string> withdrawn;
};

// A store with two active devices of p1 (one enrolled long ago, one just
// now), a revoked one, one of p2, and their bearer tokens.
class AppRouter : public ::testing::Test {
 protected:
  // Builds the state as a mutable object, then publishes it through the pointer to const. The
  // devices are enrolled only after `state` is set, because `enroll` reaches the store through it.
  void SetUp() override {
    // One key pair serves all devices, so `sign` works for each of them, and a refusal for a given
    // device comes from its record or token and not from an unknown key.
    key = phone::keygen();
    auto state_ = std::make_shared<app::AppSurfaceState>();
    state_->store = *ms::open(dir.path());
    state_->grant_dir = *ms::ensure_dir(dir.path());
    state_->config_dir = dir.path();
    // The same object the fixture keeps, so tests can prepare proposals and look at what the route
    // wrote back.
    state_->remote = proposals;
    state_->dispatch = dispatch.fn();
    state = state_;
    // `unix:1` is one second after the epoch, so this device is far past the activation period for
    // session grants. `dev-new` is created at the present second and is still inside it.
    token["dev-1"] = enroll("dev-1", "p1", "unix:1");
    token["dev-new"] = enroll("dev-new", "p1", "unix:" + std::to_string(now()));
    token["dev-rev"] = enroll("dev-rev", "p1", "unix:1");
    token["dev-p2"] = enroll("dev-p2", "p2", "unix:1");
    // Revoked after enrollment, and its bearer token stays in the map. Requests as `dev-rev`
    // therefore present a known token and meet 403 `device_revoked`, not the 401 of an unknown
    // one.
    ASSERT_TRUE(*ms::revoke_device(store(), "dev-rev"));
  }

  const ms::MobileStore& store() const { return state->store; }

  // Registers a device and returns its bearer token. The identity and profile files are written
  // first. Each profile gets one person, so every device of `p1` belongs to `id-p1`.
  std::string enroll(std::string id, std::string profile, std::string created_at) {
    ms::DeviceRecord d;
    d.device_id = std::move(id);
    d.profile_id = std::move(profile);
    d.label = "Phone";
    d.public_key_spki_b64 = str(key, "spki_b64");
    d.created_at = std::move(created_at);
    d.identity_id = "id-" + d.profile_id;
    // The device's person exists, is active and holds the profile: a phone
    // acts only for the person its profile binds.
    quillmere::test::write_file(dir.path() / "identities" / (*d.identity_id + ".toml"), "kind = \"human\"\n");
    const fs::path profile_file = dir.path() / "profiles" / (d.profile_id + ".toml");
    // Several devices share a profile, so the file is written for the first one and left alone for
    // the rest.
    if (!fs::exists(profile_file))
      quillmere::test::write_file(profile_file, "kind = \"instance\"\nidentity_id = \"" + *d.identity_id + "\"\n");
    // A non-fatal check, since the function has to return a value. A failed registration yields an
    // empty token, which later shows as 401 replies.
    auto issued = ms::register_device(store(), d);
    EXPECT_TRUE(issued);
    return issued ? issued->token : "";
  }

  // Sends one request through `app::handle` without a socket. Each call has its own `io_context`
  // and runs it on the calling thread until the coroutine is done, so several threads may call it
  // at once. The optional `reads` receives how often the body was read.
  hs::Reply call(std::string method, std::string target, std::optional<std::string> auth = {}, std::string body = "",
                 std::optional<hs::BodyError> body_fails = {}, int* reads = nullptr) {
    hs::Request req;
    req.method = std::move(method);
    req.target = target;
    // Splits at the first `?`. For `/v1/app/pending?x=1` the path is `/v1/app/pending` and the
    // query `x=1`. Without a `?`, `find` gives `npos`, the path is the whole target and the query
    // stays unset, which differs from an empty one.
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (auth) req.headers.emplace_back("Authorization", *auth);
    FakeBody b(std::move(body), std::move(body_fails));
    asio::io_context ioc;
    auto fut = asio::co_spawn(ioc, app::handle(req, b, state), asio::use_future);
    // Returns when no work is left, so the handler has finished before `req` and `b`, which live
    // in this frame, are destroyed.
    ioc.run();
    if (reads) *reads = b.reads;
    // `get` rethrows an exception from the handler, and `std::get` throws if the answer is another
    // kind than a plain reply. Either one fails the test.
    return std::get<hs::Reply>(fut.get());
  }
  // Sends a request with the device's own token. The device has to be one that `SetUp` enrolled:
  // looking up an existing key leaves the map unchanged, which the tests that call this from two
  // threads depend on.
  hs::Reply as(std::string device, std::string method, std::string target, std::string body = "") {
    return call(std::move(method), std::move(target), "Bearer " + token[device], std::move(body));
  }

  // Writes a pending request as an operator's phone would be shown it. The nonce is derived from
  // the request id by the same pattern `verdict` uses, so the two match without being passed
  // around.
  void add_pending(std::string id, std::string profile, std::string status, std::int64_t expires_at,
                   std::string created_at = "2026-01-31T08:05:09.000Z", std::string action = "close_ticket",
                   json::value args = json::object{{"ticket", 7}}) {
    ms::PendingEnvelope e;
    e.request_id = std::move(id);
    e.profile_id = std::move(profile);
    e.status = std::move(status);
    e.host_instance = store().host_instance;
    e.created_at = std::move(created_at);
    e.payload.nonce = "nonce-" + e.request_id;
    e.payload.plugin = "psa";
    e.payload.action = std::move(action);
    e.payload.risk_class = "WRITE";
    e.payload.summary = "s";
    e.payload.params_preview = "{}";
    // The digest of the arguments the operator sees. The default `{"ticket":7}` equals the default
    // of `propose`. A proposal with `{"ticket":8}` no longer matches this digest, and its approval
    // runs nothing.
    e.payload.params_hash = app::no_remote_proposals()->payload_digest(args);
    e.payload.expires_at = expires_at;
    // Has to come after every payload field is set, because it covers the payload. A test that
    // changes the payload later must compute it again, or leaves it stale on purpose to play an
    // edited file.
    e.payload_hash = approval::payload::payload_hash(e.payload);
    ASSERT_TRUE(ms::write_pending_request(store(), e));
  }

  // Builds an unsigned verdict of `dev-1` that fits the stored request: same nonce and same
  // payload hash. If the request doesn't exist, a well-formed hash of 64 characters fills the
  // place. Tests change members before they call `sign`, so the signature covers the change.
  json::object verdict(std::string request_id, std::string decision = "approved") {
    auto e = *ms::read_pending(store(), request_id);
    return json::object{{"schema_version", 2},
                        {"verdict_id", "ver-" + request_id},
                        {"request_id", request_id},
                        {"decision", decision},
                        {"device_id", "dev-1"},
                        {"profile_id", "p1"},
                        {"host_instance", store().host_instance},
                        {"nonce", "nonce-" + request_id},
                        {"payload_hash", e ? e->payload_hash : std::string(64, 'c')},
                        {"decided_at", "2026-01-31T08:06:00Z"}};
  }
  // Signs a whole batch in one run of the Node phone. The results keep the order of the input, so
  // tests address them by index. Each text is posted exactly as returned here.
  std::vector<std::string> sign(const json::array& verdicts) {
    auto signed_list = phone::run("sign-verdicts", json::object{{"key", key}, {"verdicts", verdicts}}).as_array();
    std::vector<std::string> out;
    for (const auto& v : signed_list) out.push_back(json::serialize(v));
    return out;
  }

  // Declared first and so destroyed last: the directory stays until the state and the store that
  // work in it are gone.
  TempDir dir;
  json::object key;
  std::shared_ptr<MemoryProposals> proposals = std::make_shared<MemoryProposals>();
  // Declared before `state`, so it outlives the callback in there that points at it.
  CountingDispatch dispatch;
  // Points to a const state, so a test that needs another setting copies the state, changes the
  // copy and swaps the pointer.
  std::shared_ptr<const app::AppSurfaceState> state;
  std::map<std::string, std::string> token;
};

// No request here carries a token. That makes the status tell whether a route exists: 401 means
// the path and method matched and authentication came next, 404 means nothing matched.
TEST_F(AppRouter, RouteTableAndFrameReplies) {
  const std::string health = R"({"ok":true,"service":"quillmere-approval-app"})";
  const std::string unknown = error_body("not_found", "unknown path");
  const std::string missing = error_body("unauthorized", "missing Bearer token");
  const std::string retired_pair = error_body(
      "login_enrollment_required",
      "QR pairing was removed (min host 0.7.5). Enroll with POST /v1/user/devices/enroll using a user-plane OAuth "
      "token and proof-of-possession of the device key.");
  const std::string retired_admin = error_body(
      "device_admin_retired",
      "Device admin routes were removed. Administer the install from the Gateway app or CLI; devices only sign the "
      "owning user's ceremonies.");
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Paths match exactly: a trailing slash, another case or `HEAD` for `GET` gives 404.
  // `/v1/app/requests/` is a match with an empty id, so it gets as far as 401. The retired admin
  // rule is a plain prefix, which is why `/v1/app/administrators` answers 410 while `/v1/app/adm`
  // is unknown. The pairing paths are retired for `POST`, and `GET` on one is 404.
  const Case cases[] = {
      {"GET", "/healthz", 200, health},
      {"GET", "/v1/app/healthz", 200, health},
      {"GET", "/healthz/", 404, unknown},
      {"HEAD", "/healthz", 404, unknown},
      {"GET", "/v1/app/pending?x=1", 401, missing},
      {"GET", "/v1/app/pending/", 404, unknown},
      {"GET", "/V1/app/pending", 404, unknown},
      {"GET", "/v1/app/requests", 404, unknown},
      {"GET", "/v1/app/requests/", 401, missing},
      {"DELETE", "/v1/app/grants", 404, unknown},
      {"DELETE", "/v1/app/grants/g1", 401, missing},
      {"PUT", "/v1/app/grants", 404, unknown},
      {"GET", "/v1/app/verdicts", 404, unknown},
      {"POST", "/v1/app/pair/complete", 410, retired_pair},
      {"POST", "/v1/app/pairing/attestation", 410, retired_pair},
      {"GET", "/v1/app/pair/complete", 404, unknown},
      {"GET", "/v1/app/admin", 410, retired_admin},
      {"POST", "/v1/app/admin/devices", 410, retired_admin},
      {"DELETE", "/v1/app/administrators", 410, retired_admin},
      {"GET", "/v1/app/adm", 404, unknown},
      {"GET", "/v1/app", 404, unknown},
  };
  for (const auto& c : cases) {
    // Captured per request, so the entry line can be required at the very start of the text.
    testing::internal::CaptureStderr();
    auto r = call(c.method, c.target);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, static_cast<unsigned>(c.status)) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(hs::find_header(r.headers, "Content-Type").value_or(""), "application/json");
    // The log lines carry the path without its query. When there is no `?`, `find` gives `npos`
    // and the whole target is kept.
    const std::string path = c.target.substr(0, c.target.find('?'));
    const std::string enter = "[approval-app] enter " + c.method + " " + path + "\n";
    EXPECT_TRUE(err.starts_with(enter)) << err;
    const std::string done = "[approval-app] " + c.method + " " + path + " -> " + std::to_string(c.status) +
                             " auth=false\n";
    // Comparing two booleans checks both directions: a request that ends in another status than
    // 200 must log its completion line, and a 200 health check must not.
    EXPECT_EQ(err.find(done) != std::string::npos, c.status != 200) << c.method << " " << c.target << "\n" << err;
  }
}

TEST_F(AppRouter, BodiesAreCappedAndDeadlined) {
  testing::internal::CaptureStderr();
  // One byte over the cap of 65536. The token is valid, so the refusal can only come from the
  // body.
  auto big = call("POST", "/v1/app/verdicts", "Bearer " + token["dev-1"], std::string(64 * 1024 + 1, 'x'));
  auto late = call("POST", "/v1/app/verdicts", "Bearer " + token["dev-1"], "{}",
                   hs::BodyError{hs::BodyError::Kind::timed_out, "timed out"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, error_body("payload_too_large", "request body exceeds 65536 bytes"));
  // The rest of an unread body would otherwise be taken for the next request on the same
  // connection, so the reply asks for it to be closed.
  EXPECT_TRUE(big.close);
  EXPECT_EQ(late.status, 408u);
  EXPECT_EQ(late.body, error_body("request_timeout", "request body did not arrive in time"));
  EXPECT_TRUE(late.close);
  // Only the entry lines: no completion line for either.
  EXPECT_EQ(err, "[approval-app] enter POST /v1/app/verdicts\n[approval-app] enter POST /v1/app/verdicts\n");
  // The client's faults are told from a failure on this side.
  struct Failure {
    // The same 500 for every read error would blame the host for a broken request. `malformed` is
    // the client's and gives 400, `read_failed` is the host's and gives 500.
    hs::BodyError::Kind kind;
    unsigned status;
  } failures[] = {{hs::BodyError::Kind::malformed, 400u}, {hs::BodyError::Kind::read_failed, 500u}};
  for (const auto& f : failures)
    EXPECT_EQ(call("POST", "/v1/app/push-token", "Bearer " + token["dev-1"], "{}", hs::BodyError{f.kind, "x"}).status,
              f.status);
  // Exactly the cap passes the frame.
  EXPECT_EQ(call("POST", "/v1/app/verdicts", "Bearer " + token["dev-1"], std::string(64 * 1024, ' ')).status, 400u);
}

// A route that needs the device's token judges it from the headers: a refused
// caller's body is never read, whatever its size, and its connection closes;
// so does a path that takes no body.
TEST_F(AppRouter, ACredentialIsJudgedBeforeTheBody) {
  const std::string missing = error_body("unauthorized", "missing Bearer token");
  const std::string invalid = error_body("unauthorized", "invalid or expired token");
  struct Case {
    std::string target;
    std::optional<std::string> auth;
    unsigned status;
    std::string body;
  };
  // A `Basic` header counts as no bearer token, so its message is `missing` and not `invalid`. The
  // last row has a good token but no such route, and its body must stay unread as well.
  const Case cases[] = {
      {"/v1/app/verdicts", std::nullopt, 401, missing},
      {"/v1/app/verdicts", "Bearer nope", 401, invalid},
      {"/v1/app/grants", "Bearer nope", 401, invalid},
      {"/v1/app/push-token", "Basic eDp5", 401, missing},
      {"/v1/app/grants", "Bearer " + token["dev-rev"], 403, error_body("device_revoked", "device revoked")},
      {"/v1/app/nothing", "Bearer " + token["dev-1"], 404, error_body("not_found", "unknown path")},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // Each case runs with an empty body and with one a byte over the cap. Had the body been read
    // first, the large one would answer 413 in place of the expected status.
    for (const std::string body : {std::string(), std::string(64 * 1024 + 1, 'x')}) {
      // Starts at -1, so a 0 afterwards proves that `call` really filled it in.
      int reads = -1;
      auto r = call("POST", c.target, c.auth, body, {}, &reads);
      EXPECT_EQ(r.status, c.status) << c.target << " " << body.size();
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_EQ(reads, 0) << c.target;
      // The connection closes when unread body bytes are outstanding. With an empty body nothing
      // is left over, and the connection may be kept.
      EXPECT_EQ(r.close, !body.empty()) << c.target;
    }
  }
  // Ends the capture and drops the text, as the log lines aren't the subject here.
  testing::internal::GetCapturedStderr();
}

TEST_F(AppRouter, BearerAuthentication) {
  // The record holds the SHA-256 of the token, while the request presents the plain text. Its
  // expiry is the present second, so the token counts as expired at the very second it names, not
  // one later.
  ms::TokenRecord expired{ms::sha256_hex("expired-token"), "dev-1", "p1", now()};
  auto tokens = *ms::load_tokens(store());
  // Added to the list already there, because replacing it would drop the tokens the fixture
  // enrolled.
  tokens.push_back(expired);
  ASSERT_TRUE(ms::save_tokens(store(), tokens));
  const std::string missing = error_body("unauthorized", "missing Bearer token");
  const std::string invalid = error_body("unauthorized", "invalid or expired token");
  struct Case {
    std::optional<std::string> auth;
    int status;
    std::string body;
    bool has_auth;
  };
  // The scheme is case-sensitive, and spaces or tabs around the token are ignored, so the last row
  // succeeds. A header with a non-ASCII byte is treated as if it weren't there: it is the one row
  // with a header whose log says `auth=false`. Otherwise `auth=true` means a header was present,
  // not that it was accepted.
  const Case cases[] = {
      {std::nullopt, 401, missing, false},
      {"bearer " + token["dev-1"], 401, missing, true},
      {"Bearer", 401, missing, true},
      {"Bearer    ", 401, missing, true},
      {"Bearer \xc3\xa9" + token["dev-1"], 401, missing, false},
      {"Bearer unknown", 401, invalid, true},
      {"Bearer expired-token", 401, invalid, true},
      {"Bearer  " + token["dev-1"] + " \t", 200, "", true},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto r = call("GET", "/v1/app/pending", c.auth);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, static_cast<unsigned>(c.status)) << c.auth.value_or("(none)");
    // The successful row leaves its body empty, because the feed contains a changing
    // `server_time`.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.auth.value_or("(none)");
    }
    EXPECT_NE(err.find("-> " + std::to_string(c.status) + " auth=" + (c.has_auth ? "true" : "false")),
              std::string::npos)
        << err;
  }
  // A corrupt token list: 500 on authenticated routes, the health check still answers.
  quillmere::test::write_file(store().root / "tokens.json", "{not json");
  auto r = as("dev-1", "GET", "/v1/app/history");
  EXPECT_EQ(r.status, 500u);
  // Only the start is compared, since the rest describes the parse error.
  EXPECT_TRUE(json::parse(r.body).as_object().at("message").as_string().starts_with("token store: ")) << r.body;
  // The health check never needs the token list, so a broken one doesn't make the host look down.
  EXPECT_EQ(call("GET", "/healthz").status, 200u);
}

TEST_F(AppRouter, ARevokedDeviceIsRefusedOnEveryDeviceRoute) {
  // The request exists and belongs to the device's own profile, so the 403 on it can't be a hidden
  // 404 or 410.
  add_pending("apr_1", "p1", "pending", now() + 600);
  const std::string revoked = error_body("device_revoked", "device revoked");
  struct Case {
    std::string method, target, body;
  };
  // The `not json` bodies would give 400 if they were parsed first. A 403 for them shows that the
  // revocation is judged earlier.
  const Case cases[] = {{"GET", "/v1/app/pending", ""},
                        {"GET", "/v1/app/history", ""},
                        {"GET", "/v1/app/requests/apr_1", ""},
                        {"GET", "/v1/app/grants", ""},
                        {"POST", "/v1/app/grants", "not json"},
                        {"DELETE", "/v1/app/grants/g1", ""},
                        {"POST", "/v1/app/push-token", "not json"}};
  for (const auto& c : cases) {
    auto r = as("dev-rev", c.method, c.target, c.body);
    EXPECT_EQ(r.status, 403u) << c.target;
    EXPECT_EQ(r.body, revoked) << c.target;
  }
  // The verdict route refuses it through verification.
  auto v = as("dev-rev", "POST", "/v1/app/verdicts", sign(json::array{verdict("apr_1")})[0]);
  EXPECT_EQ(v.status, 403u);
}

// Sets up one request for each reason to be listed or left out, then asks for the feed and for
// single ids. The two follow different rules: a decided request and one with `expires_at` 0 are
// missing from the feed but can still be fetched by id.
TEST_F(AppRouter, RequestFeed) {
  add_pending("apr_old", "p1", "pending", now() + 600, "2026-01-01T00:00:00.000Z");
  add_pending("apr_new", "p1", "pending", now() + 600, "2026-02-01T00:00:00.000Z");
  add_pending("apr_decided", "p1", "decided", now() + 600);
  // Expires at the present second, so it is already over when the request arrives. It is left out
  // of the feed and answers 410 by id.
  add_pending("apr_gone", "p1", "pending", now());
  add_pending("apr_forever", "p1", "pending", 0);
  add_pending("apr_p2", "p2", "pending", now() + 600);

  auto pending = json::parse(as("dev-1", "GET", "/v1/app/pending").body).as_object();
  std::vector<std::string> ids;
  for (const auto& item : pending.at("items").as_array()) ids.push_back(str(item.as_object(), "request_id"));
  // Oldest first. By name `apr_new` would come before `apr_old`, so this order can't come from
  // sorting the file names.
  EXPECT_EQ(ids, (std::vector<std::string>{"apr_old", "apr_new"}));
  EXPECT_TRUE(pending.at("next_cursor").is_null());
  EXPECT_TRUE(ms::parse_utc_timestamp(str(pending, "server_time")));

  struct One {
    std::string id;
    int status;
    std::string body;  // empty: 200 with the envelope
  };
  const std::string nf = error_body("not_found", "request not found");
  // An id that can't be a plain name (empty, with dots, or 129 characters long) gets the same 404
  // as one that doesn't exist. Another profile's request is told apart with 403. In the last row
  // the route prefix stands twice in the target and the request is still found.
  const One ones[] = {{"apr_decided", 200, ""},
                      {"apr_forever", 200, ""},
                      {"apr_gone", 410, error_body("expired", "request expired")},
                      {"apr_p2", 403, error_body("wrong_profile", "request belongs to another profile")},
                      {"", 404, nf},
                      {"..", 404, nf},
                      {"a.b", 404, nf},
                      {std::string(129, 'a'), 404, nf},
                      {"missing", 404, nf},
                      {"/v1/app/requests/apr_old", 200, ""}};
  for (const auto& o : ones) {
    auto r = as("dev-1", "GET", "/v1/app/requests/" + o.id);
    EXPECT_EQ(r.status, static_cast<unsigned>(o.status)) << o.id;
    if (!o.body.empty()) {
      EXPECT_EQ(r.body, o.body) << o.id;
    }
  }
  auto decided = json::parse(as("dev-1", "GET", "/v1/app/requests/apr_decided").body).as_object();
  EXPECT_EQ(str(decided, "status"), "decided");
  // A file that does not parse is 500 for its id and skipped by the feed.
  quillmere::test::write_file(store().root / "pending" / "apr_bad.json", "{");
  EXPECT_EQ(as("dev-1", "GET", "/v1/app/requests/apr_bad").status, 500u);
  EXPECT_EQ(as("dev-1", "GET", "/v1/app/pending").status, 200u);
}

TEST_F(AppRouter, HistoryLimitAndProfileFilter) {
  // Values are held between 1 and 200, so 0 becomes 1 and 500 becomes 200. Text that isn't an
  // unsigned number falls back to 50, and this covers `-5` and the value that overflows. Of
  // several `limit` members the last readable one counts: `10` then `20` gives 20, `10` then `x`
  // stays 10. The name is case-sensitive.
  const std::pair<std::optional<std::string>, std::size_t> limits[] = {
      {std::nullopt, 50}, {"limit=0", 1},         {"limit=500", 200},         {"limit=+7", 7},
      {"limit=abc", 50},  {"limit=-5", 50},       {"limit=10&limit=20", 20},  {"limit=10&limit=x", 10},
      {"LIMIT=5", 50},    {"limit=", 50},         {"limit=+", 50},            {"limit=99999999999999999999", 50},
      {"a=1&limit=3", 3}, {"limit=200", 200},     {"", 50}};
  for (const auto& [q, want] : limits) EXPECT_EQ(app::history_limit(q), want) << q.value_or("(none)");

  // Every third entry, starting at 0, goes to `p2`: 20 of the 60, which leaves 40 for `p1`.
  for (int i = 0; i < 60; ++i) {
    ms::ApprovalHistoryEntry e;
    e.request_id = std::string("h").append(std::to_string(i));
    e.profile_id = i % 3 == 0 ? "p2" : "p1";
    e.outcome = "approved";
    ASSERT_TRUE(ms::append_history(store(), e));
  }
  const auto items = [&](std::string target) {
    auto body = json::parse(as("dev-1", "GET", target).body).as_object();
    std::vector<std::string> ids;
    for (const auto& it : body.at("items").as_array()) {
      EXPECT_EQ(str(it.as_object(), "profile_id"), "p1");
      ids.push_back(str(it.as_object(), "request_id"));
    }
    return ids;
  };
  // This also shows that the profile filter runs before the default limit of 50. Cutting to the
  // newest 50 first would keep h10 to h59, and 16 of those are `p2`'s, so 34 would be left.
  EXPECT_EQ(items("/v1/app/history").size(), 40u);  // fewer than the limit: all of p1's
  auto two = items("/v1/app/history?limit=2");
  // Newest first. Neither 59 nor 58 is divisible by 3, so both belong to `p1`.
  EXPECT_EQ(two, (std::vector<std::string>{"h59", "h58"}));
}

TEST_F(AppRouter, PushTokenChecksInOrder) {
  // 200 characters is the longest accepted token. The same text with one more digit is used for
  // the refusal.
  const std::string hex200(200, 'A');
  struct Case {
    std::string device;
    std::string body;
    int status;
    std::string expected;
  };
  const auto body = [](std::string dev, std::string tok, std::string env) {
    return json::serialize(json::object{{"device_id", dev}, {"apns_token", tok}, {"apns_env", env}});
  };
  // A repeated member, a missing one or one of the wrong type makes the body invalid, while an
  // unknown extra member is ignored. An array is accepted too, read as device, token and
  // environment in that order. Hex digits may be upper or lower case, but the environment name
  // must match exactly. The revoked device sends garbage and still gets 403, so it is refused
  // before parsing.
  const Case cases[] = {
      {"dev-1", "", 400, error_body("bad_request", "invalid push-token body")},
      {"dev-1", R"({"device_id":"dev-1","device_id":"dev-1","apns_token":"ab","apns_env":"sandbox"})", 400,
       error_body("bad_request", "invalid push-token body")},
      {"dev-1", R"({"device_id":"dev-1","apns_token":5,"apns_env":"sandbox"})", 400,
       error_body("bad_request", "invalid push-token body")},
      {"dev-1", R"({"device_id":"dev-1","apns_env":"sandbox"})", 400,
       error_body("bad_request", "invalid push-token body")},
      {"dev-1", body("dev-p2", "ab", "sandbox"), 422, error_body("binding_mismatch", "device_id does not match token")},
      {"dev-1", body("dev-1", "", "sandbox"), 422, error_body("bad_request", "apns_token must be 1..=200 hex chars")},
      {"dev-1", body("dev-1", hex200 + "0", "sandbox"), 422,
       error_body("bad_request", "apns_token must be 1..=200 hex chars")},
      {"dev-1", body("dev-1", "abg", "sandbox"), 422,
       error_body("bad_request", "apns_token must be 1..=200 hex chars")},
      {"dev-1", body("dev-1", "ab", "Sandbox"), 422,
       error_body("bad_request", "apns_env must be sandbox|production")},
      {"dev-rev", "garbage", 403, error_body("device_revoked", "device revoked")},
      {"dev-1", R"(["dev-1","abcdef","production"])", 200, R"({"ok":true})"},
      {"dev-1", R"({"device_id":"dev-1","apns_token":"ABCDEF","apns_env":"production","extra":1})", 200,
       R"({"ok":true})"},
      {"dev-1", body("dev-1", hex200, "sandbox"), 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto r = as(c.device, "POST", "/v1/app/push-token", c.body);
    EXPECT_EQ(r.status, static_cast<unsigned>(c.status)) << c.body;
    EXPECT_EQ(r.body, c.expected) << c.body;
  }
  // Two layers are opened here: the result of the lookup, then the optional device.
  auto dev = **ms::find_device(store(), "dev-1");
  // Three rows succeed in turn, and each replaces the token before it, so the last one's values
  // remain.
  EXPECT_EQ(dev.push_token, hex200);
  EXPECT_EQ(dev.apns_env, "sandbox");
  ASSERT_TRUE(dev.push_registered_at);
  EXPECT_TRUE(ms::parse_utc_timestamp(*dev.push_registered_at));
  // A refusal leaves devices.json as it was.
  const std::string before = quillmere::test::read_file(store().root / "devices.json");
  as("dev-1", "POST", "/v1/app/push-token", body("dev-1", "zz", "sandbox"));
  // Compares the whole file, so a refusal that rewrote it with a new registration time would be
  // caught as well.
  EXPECT_EQ(quillmere::test::read_file(store().root / "devices.json"), before);
}

// ---- session grants ----------------------------------------------------------------------------

class GrantArming : public AppRouter {
 protected:
  // The fixture installs no plugins, so the tools and their risk are listed here by hand. Grants
  // are then armed against this index and not against what the store holds.
  void SetUp() override {
    AppRouter::SetUp();
    index["psa:read_ticket"] = {std::nullopt, approval::RiskClass::read};
    index["psa:close_ticket"] = {std::nullopt, approval::RiskClass::write};
    // An intense tool puts a grant under the tight bound: at most 15 minutes and 10 calls.
    index["edr:isolate"] = {std::nullopt, approval::RiskClass::intense};
    // The class is the same as that of `psa:close_ticket`, but the risk label moves it from the
    // convenience bound to the tight one. A grant of 901 seconds is refused for this tool and
    // would pass for the other.
    index["fin:pay"] = {std::string("finance_write"), approval::RiskClass::write};
  }

  // Builds an unsigned grant for `dev-1`. `ttl` counts from `t0`, so 0 means it expires at the
  // very time the host checks it. `created_at` is fixed at 08:00, which the risk tests use as the
  // time of signing.
  json::object grant(std::string id, std::vector<std::string> tools, std::int64_t ttl, std::int64_t max_calls) {
    json::array t;
    for (auto& s : tools) t.push_back(json::value(s));
    return json::object{{"grant_id", id},          {"tools", t},
                        {"scope", json::object{{"plugin", "psa"}, {"target_prefix", "*"}}},
                        {"max_calls", max_calls}, {"expires_at", t0 + ttl},
                        {"profile_id", "p1"},     {"device_id", "dev-1"},
                        {"host_instance", store().host_instance},
                        {"created_at", "2026-01-31T08:00:00Z"}};
  }
  // Signs the grant as the phone does (max_calls out of u32 range stays unsigned).
  std::string signed_body(json::object g, const json::object* with_key = nullptr) {
    // The phone signs a flat form: the nested `scope` of the posted body becomes `scope_plugin`
    // and `scope_target_prefix`. The values are taken from the grant after a test changed it, so a
    // grant with a wrong device or host is still signed correctly and is refused for that member,
    // not for its signature.
    json::object fields{{"grant_id", g["grant_id"]},       {"tools", g["tools"]},
                        {"scope_plugin", "psa"},           {"scope_target_prefix", "*"},
                        {"max_calls", g["max_calls"]},     {"expires_at", g["expires_at"]},
                        {"profile_id", g["profile_id"]},   {"device_id", g["device_id"]},
                        {"host_instance", g["host_instance"]}, {"created_at", g["created_at"]}};
    // Another key than the device's may be given, to get a well-formed signature that doesn't
    // verify.
    auto s = phone::run("sign-grant", json::object{{"key", with_key ? *with_key : key}, {"grant", fields}}).as_object();
    g["signature"] = s.at("signature");
    return json::serialize(g);
  }
  // Calls the endpoint function directly, without the router, so that the tool index and the clock
  // can be passed in. With `t0` as the time, a lifetime of 900 or 901 seconds lands exactly on the
  // edge, however long the signing took.
  hs::Reply arm(const std::string& device, const std::string& body) {
    auto caller = "Bearer " + token[device];
    return approval::app_surface::post_grant_at(store(), state->grant_dir, index, caller, body, t0);
  }

  approval::InstalledToolIndex index;
  // Taken once for each test. Expiry times are counted from it and `arm` hands it over as the
  // present time.
  std::int64_t t0 = now();
};

TEST_F(GrantArming, ArmingChecksInOrderAndBounds) {
  const json::object other_key = phone::keygen();
  const std::string ttl_tight = "grant TTL exceeds the host maximum for its risk class (tight grant: 15 min max)";
  const std::string ttl_conv = "grant TTL exceeds the host maximum for its risk class (convenience grant: 60 min max)";
  const std::string cap_tight = "grant max_calls exceeds the host maximum for its risk class (tight grant: 10 calls max)";
  const std::string cap_conv =
      "grant max_calls exceeds the host maximum for its risk class (convenience grant: 50 calls max)";
  // The same tool 33 times. The limit of 32 counts the names as listed, not the different ones.
  std::vector<std::string> tools33(33, "psa:read_ticket");
  struct Case {
    std::string name;
    std::string device;
    std::string body;
    int status;
    std::string code;
    std::string message;  // empty: not compared
  };
  auto g = [&](std::string id, std::vector<std::string> t, std::int64_t ttl, std::int64_t calls) {
    return grant(std::move(id), std::move(t), ttl, calls);
  };
  // Works on a copy and is applied before signing, so the changed value is covered by the
  // signature.
  auto with = [](json::object o, std::string k, json::value v) {
    o[k] = std::move(v);
    return o;
  };
  // The second `grant_id` is put right behind the opening brace after signing. A JSON object can't
  // hold a name twice, so the text has to be edited.
  std::string twice = signed_body(g("g-twice", {"psa:read_ticket"}, 60, 1));
  twice.insert(1, R"("grant_id":"x",)");
  // Rows with two faults show which check comes first: a wrong device is reported before a wrong
  // profile, and a bad signature before an empty tool list. 4294967296 is one more than a 32-bit
  // unsigned number can hold. The rows share one store and run in order, and the last one relies
  // on `g-conv` having been armed by a row above it.
  std::vector<Case> cases = {
      {"not activated", "dev-new", signed_body(g("g0", {"psa:read_ticket"}, 60, 1)), 403, "device_not_activated",
       "session grants require a short activation period after enrollment (approve single requests now; try \"don't "
       "ask again\" after a few minutes)"},
      {"grant_id twice", "dev-1", twice, 400, "bad_request", "invalid grant body"},
      {"negative max_calls", "dev-1", signed_body(g("g1", {"psa:read_ticket"}, 60, -1)), 400, "bad_request", ""},
      {"max_calls over u32", "dev-1", signed_body(g("g2", {"psa:read_ticket"}, 60, 4294967296)), 400, "bad_request",
       ""},
      {"device and profile wrong", "dev-1",
       signed_body(with(with(g("g3", {"psa:read_ticket"}, 60, 1), "device_id", "dev-x"), "profile_id", "p9")), 422,
       "binding_mismatch", "device_id does not match token"},
      {"profile wrong", "dev-1", signed_body(with(g("g4", {"psa:read_ticket"}, 60, 1), "profile_id", "p9")), 403,
       "wrong_profile", "profile_id does not match token"},
      {"host wrong", "dev-1", signed_body(with(g("g5", {"psa:read_ticket"}, 60, 1), "host_instance", "hst_X")), 422,
       "binding_mismatch", "host_instance mismatch"},
      {"alg lower case", "dev-1", signed_body(with(g("g6", {"psa:read_ticket"}, 60, 1), "signature_alg", "es256")),
       422, "signature_invalid", "only ES256 accepted"},
      {"bad signature and no tools", "dev-1", signed_body(g("g7", {}, 60, 1), &other_key), 422, "signature_invalid",
       "ES256 verification failed"},
      {"no tools", "dev-1", signed_body(g("g8", {}, 60, 1)), 422, "grant_no_tools",
       "A session grant must name at least one tool."},
      {"33 tools", "dev-1", signed_body(g("g9", tools33, 60, 1)), 422, "grant_too_many_tools",
       "A session grant may name at most 32 tools; this one names 33."},
      {"unresolved", "dev-1", signed_body(g("g10", {"psa:read_ticket", "psa:nope"}, 60, 1)), 422,
       "grant_unresolved_tool", ""},
      {"expires now", "dev-1", signed_body(g("g11", {"psa:read_ticket"}, 0, 1)), 422, "grant_expired",
       "grant expires_at must be in the future"},
      {"tight ttl 901", "dev-1", signed_body(g("g12", {"edr:isolate"}, 901, 1)), 422, "grant_ttl_too_long", ttl_tight},
      {"label ttl 901", "dev-1", signed_body(g("g13", {"fin:pay"}, 901, 1)), 422, "grant_ttl_too_long", ttl_tight},
      {"convenience ttl 3601", "dev-1", signed_body(g("g14", {"psa:close_ticket"}, 3601, 1)), 422,
       "grant_ttl_too_long", ttl_conv},
      {"no calls", "dev-1", signed_body(g("g15", {"psa:read_ticket"}, 60, 0)), 422, "grant_no_calls",
       "grant max_calls must be at least 1"},
      {"tight 11 calls", "dev-1", signed_body(g("g16", {"edr:isolate"}, 60, 11)), 422, "grant_cap_too_high",
       cap_tight},
      {"convenience 51 calls", "dev-1", signed_body(g("g17", {"psa:read_ticket"}, 60, 51)), 422,
       "grant_cap_too_high", cap_conv},
      {"tight edges", "dev-1", signed_body(g("g-tight", {"edr:isolate", "psa:read_ticket"}, 900, 10)), 201, "", ""},
      {"convenience edges", "dev-1", signed_body(g("g-conv", {"psa:read_ticket", "psa:read_ticket"}, 3600, 50)), 201,
       "", ""},
      {"one second", "dev-1", signed_body(g("g-short", {"psa:close_ticket"}, 1, 1)), 201, "", ""},
      {"32 tools", "dev-1", signed_body(g("g-32", std::vector<std::string>(32, "psa:read_ticket"), 60, 1)), 201, "",
       ""},
      {"reused id", "dev-1", signed_body(g("g-conv", {"psa:read_ticket"}, 60, 1)), 409, "conflict",
       "grant_id already armed"},
  };
  for (const auto& c : cases) {
    auto r = arm(c.device, c.body);
    EXPECT_EQ(r.status, static_cast<unsigned>(c.status)) << c.name << ": " << r.body;
    // An armed grant has no error members to compare.
    if (c.status == 201) continue;
    auto o = json::parse(r.body).as_object();
    EXPECT_EQ(str(o, "error_class"), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(str(o, "message"), c.message) << c.name;
    }
  }
  auto stored = *approval::load_grants(state->grant_dir);
  // The four rows with 201. Not one of the refused rows may have left a record behind.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].grant_id, "g-tight");
  // The remaining count starts at the `max_calls` of the grant, here the tight maximum of 10.
  EXPECT_EQ(stored[0].remaining_count, 10u);
  EXPECT_EQ(stored[0].ceremony, "os_biometric");
}

TEST_F(GrantArming, ArmingReplyListingAndRevocation) {
  // Mixes a tool under the tight bound with one under the convenience bound. The strictest tool
  // decides for the whole grant, so the reply names `tight` with 10 calls and 900 seconds,
  // although only 5 calls and 600 seconds were asked for.
  auto r = arm("dev-1", signed_body(grant("g-1", {"fin:pay", "psa:read_ticket"}, 600, 5)));
  ASSERT_EQ(r.status, 201u) << r.body;
  auto o = json::parse(r.body).as_object();
  EXPECT_EQ(str(o, "bound"), "tight");
  EXPECT_EQ(o.at("bound_max_calls").as_int64(), 10);
  EXPECT_EQ(o.at("bound_max_ttl_secs").as_int64(), 900);
  EXPECT_EQ(o.at("calls_used").as_int64(), 0);
  // One entry for each tool, in the order the grant names them. A tool without a label is listed
  // with null and not left out.
  EXPECT_EQ(quillmere::common::to_sorted_compact_json(o.at("derived_risk")),
            R"([{"risk_class":"WRITE","risk_label":"finance_write","tool":"fin:pay"},)"
            R"({"risk_class":"READ","risk_label":null,"tool":"psa:read_ticket"}])");
  EXPECT_EQ(quillmere::common::to_sorted_compact_json(o.at("scope")),
            R"({"plugin":"psa","profile_id":"p1","target_prefix":"*"})");
  // Parsing the body and writing it out sorted must give the same bytes again.
  EXPECT_EQ(r.body, quillmere::common::to_sorted_compact_json(o)) << "members sorted";

  // Another profile's grant and one since revoked.
  approval::GrantRecord other;
  // Armed through the store function, which takes a record without the endpoint's checks. That is
  // how a grant for an unknown tool and without an expiry gets in.
  other.grant_id = "g-p2";
  other.profile_id = "p2";
  other.tools = {"psa:gone"};
  other.count_cap = 3;
  other.remaining_count = 3;
  ASSERT_TRUE(approval::arm_grant(state->grant_dir, other));
  approval::GrantRecord old = other;
  old.grant_id = "g-old";
  old.profile_id = "p1";
  ASSERT_TRUE(approval::arm_grant(state->grant_dir, old));

  const auto listed = [&] {
    auto body = json::parse(as("dev-1", "GET", "/v1/app/grants").body).as_object();
    EXPECT_EQ(body.at("schema_version").as_int64(), 1);
    return body.at("grants").as_array();
  };
  auto grants = listed();
  // `g-1` and `g-old`. The grant of `p2` isn't shown to a device of `p1`.
  ASSERT_EQ(grants.size(), 2u);
  // The store has no plugins: every tool lists with null risk.
  EXPECT_EQ(quillmere::common::to_sorted_compact_json(grants[1]),
            R"({"calls_used":0,"derived_risk":[{"risk_class":null,"risk_label":null,"tool":"psa:gone"}],)"
            R"("expires_at":null,"grant_id":"g-old","max_calls":3,"scope":{"plugin":"","profile_id":"p1",)"
            R"("target_prefix":""},"tools":["psa:gone"]})");

  const std::string nf = error_body("not_found", "grant not found");
  // Another profile's grant, an empty id and an unknown id all give the same body, so the reply
  // doesn't reveal that `g-p2` exists.
  EXPECT_EQ(as("dev-1", "DELETE", "/v1/app/grants/g-p2").body, nf);
  EXPECT_EQ(as("dev-1", "DELETE", "/v1/app/grants/").body, nf);
  EXPECT_EQ(as("dev-1", "DELETE", "/v1/app/grants/nope").body, nf);
  EXPECT_EQ(as("dev-1", "DELETE", "/v1/app/grants/g-old").body, R"({"ok":true})");
  // Revoking again succeeds, so a phone that missed the first reply can simply repeat the request.
  EXPECT_EQ(as("dev-1", "DELETE", "/v1/app/grants/g-old").body, R"({"ok":true})");
  // The revoked grant leaves the list and `g-1` remains.
  EXPECT_EQ(listed().size(), 1u);
  // A revoked id stays taken.
  EXPECT_EQ(arm("dev-1", signed_body(grant("g-old", {"psa:read_ticket"}, 60, 1))).status, 409u);
}

// The phone signs a grant's tools, not their classes: each tool is approved
// as the newest request of the profile showed it (waiting or decided) when
// the grant was signed (08:00, with five minutes of clock difference), and
// one riskier now than that is refused. Each row is a tool of its own.
TEST_F(GrantArming, AToolRiskierThanThePhoneLastShowedItIsRefused) {
  struct Shown {
    std::string profile;
    std::string risk;
    std::string created_at;
    bool waiting;  // a pending request, else a history line
  };
  struct Case {
    std::string name;
    approval::RiskClass now;
    std::vector<Shown> shown;
    unsigned status;  // 201 armed (given for `now`), or 409 refused
  };
  using R = approval::RiskClass;
  // The grants are signed at 08:00:00, so requests up to 08:05:00 count as seen by then. The row
  // at 08:05:00 is taken as the newest and the tool may be armed. At 08:05:01 the request is
  // passed over, the one from 07:55 with WRITE decides, and the grant is refused. Being shown a
  // higher class than the present one is no obstacle, and neither is a tool that was never shown.
  const std::vector<Case> cases = {
      {"never shown", R::intense, {}, 201},
      {"waiting as WRITE, INTENSE now", R::intense, {{"p1", "WRITE", "2026-01-31T07:55:00.000Z", true}}, 409},
      {"decided as WRITE, INTENSE now", R::intense, {{"p1", "WRITE", "2026-01-31T07:55:00.000Z", false}}, 409},
      {"decided as READ, WRITE now", R::write, {{"p1", "READ", "2026-01-31T07:55:00.000Z", false}}, 409},
      {"the newest showed WRITE", R::intense,
       {{"p1", "INTENSE", "2026-01-31T07:50:00.000Z", false}, {"p1", "WRITE", "2026-01-31T07:55:00.000Z", true}}, 409},
      {"the newest showed INTENSE", R::intense,
       {{"p1", "WRITE", "2026-01-31T07:50:00.000Z", false}, {"p1", "INTENSE", "2026-01-31T07:55:00.000Z", true}}, 201},
      {"shown INTENSE within the clock difference", R::intense,
       {{"p1", "WRITE", "2026-01-31T07:50:00.000Z", false}, {"p1", "INTENSE", "2026-01-31T08:05:00.000Z", true}}, 201},
      {"shown INTENSE only after it was signed", R::intense,
       {{"p1", "INTENSE", "2026-01-31T08:05:01.000Z", true}, {"p1", "WRITE", "2026-01-31T07:55:00.000Z", false}}, 409},
      {"shown riskier than now", R::write, {{"p1", "INTENSE", "2026-01-31T07:55:00.000Z", true}}, 201},
      {"only another profile's phones saw it", R::intense, {{"p2", "WRITE", "2026-01-31T07:55:00.000Z", true}}, 201},
      // Signed by a phone whose clock is ten minutes slow: every request is
      // later than its signature, and the lowest class they showed counts.
      {"a slow phone clock, shown as WRITE", R::intense,
       {{"p1", "INTENSE", "2026-01-31T08:12:00.000Z", true}, {"p1", "WRITE", "2026-01-31T08:10:00.000Z", false}}, 409},
      {"a slow phone clock, shown as INTENSE", R::intense, {{"p1", "INTENSE", "2026-01-31T08:10:00.000Z", true}}, 201},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tool name for each row keeps requests left by earlier rows out of the judgement.
    const std::string tool = "t" + std::to_string(++n);
    index["psa:" + tool] = {std::nullopt, c.now};
    int m = 0;
    for (const auto& s : c.shown) {
      const std::string id = "r-" + tool + "-" + std::to_string(++m);
      if (s.waiting) {
        add_pending(id, s.profile, "pending", t0 + 600, s.created_at, tool);
        auto e = **ms::read_pending(store(), id);
        // `add_pending` writes WRITE for every request, so the class is changed afterwards. The
        // hash below is then computed again, because it covers the payload.
        e.payload.risk_class = s.risk;
        e.payload_hash = approval::payload::payload_hash(e.payload);
        ASSERT_TRUE(ms::write_pending_request(store(), e));
      } else {
        // The decided form: the request is gone from the pending ones, and the class the phone saw
        // is read from its history line.
        ms::ApprovalHistoryEntry h;
        h.request_id = id;
        h.profile_id = s.profile;
        h.host_instance = store().host_instance;
        h.plugin = "psa";
        h.action = tool;
        h.risk_class = s.risk;
        h.outcome = "approved";
        h.created_at = s.created_at;
        h.decided_at = s.created_at;
        ASSERT_TRUE(ms::append_history(store(), h));
      }
    }
    auto r = arm("dev-1", signed_body(grant("g-" + tool, {"psa:" + tool}, 600, 5)));
    ASSERT_EQ(r.status, c.status) << r.body;
    // Looked up for refused rows too, to show that a refusal leaves no grant.
    auto stored = *approval::find_grant(state->grant_dir, "g-" + tool);
    if (c.status == 409) {
      EXPECT_EQ(str(json::parse(r.body).as_object(), "error_class"), "grant_subject_changed");
      // The refused rows showed a WRITE tool INTENSE now, or a READ one WRITE now.
      const std::string shown_as = c.now == R::write ? "READ" : "WRITE";
      EXPECT_NE(r.body.find("shown to this phone as " + shown_as + " and"), std::string::npos) << r.body;
      EXPECT_FALSE(stored) << "nothing armed";
      continue;
    }
    ASSERT_TRUE(stored && stored->given_for);
    // The grant remembers the class each tool had when it was armed.
    EXPECT_EQ(stored->given_for->at("psa:" + tool).risk, c.now);
  }
}

// ---- verdicts ------------------------------------------------------------------------------------

TEST_F(AppRouter, VerdictsAreRecordedOnceAndRefusalsLeaveNotes) {
  add_pending("apr_a", "p1", "pending", now() + 600);
  add_pending("apr_d", "p1", "pending", now() + 600);
  add_pending("apr_p2", "p2", "pending", now() + 600);
  // The phone may send `deny`; the reply below gives it as `denied`.
  auto signed_list = sign(json::array{verdict("apr_a"), verdict("apr_d", "deny")});
  auto ok = as("dev-1", "POST", "/v1/app/verdicts", signed_list[0]);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"decision":"approved","request_id":"apr_a","status":"accepted"})");
  // The same signed text once more. The first one decided the request, so the repeat is a conflict
  // and adds no second history line.
  auto again = as("dev-1", "POST", "/v1/app/verdicts", signed_list[0]);
  EXPECT_EQ(again.body, error_body("conflict", "request already decided"));
  EXPECT_EQ(as("dev-1", "POST", "/v1/app/verdicts", signed_list[1]).body,
            R"({"decision":"denied","request_id":"apr_d","status":"accepted"})");
  auto history = *ms::read_history(store(), "p1", 10);
  ASSERT_EQ(history.size(), 2u);
  // The newest entry comes first, so index 1 is the approval sent first.
  EXPECT_TRUE(history[1].attestation);

  struct Case {
    std::string name, body;
    std::string message;
    std::optional<std::string> note_for;
  };
  add_pending("apr_r", "p1", "pending", now() + 600);
  // Has every member a verdict body needs, with a signature that isn't real. The cases below each
  // change one thing, so the shape checks can be told from the signature check.
  auto base = verdict("apr_r");
  base["signature"] = "x";
  base["signature_alg"] = "ES256";
  base["reason"] = nullptr;
  std::string dup = json::serialize(base);
  // Inserted as text behind the opening brace, since a JSON object keeps a name only once.
  dup.insert(1, R"("nonce":"n",)");
  auto extra = base;
  extra["extra"] = 1;
  auto badsig = base;
  // 86 characters are the length of a 64-byte ES256 signature in unpadded base64url. The text has
  // the right form and fails in the verification itself.
  badsig["signature"] = std::string(86, 'A');
  auto other = base;
  other["request_id"] = "apr_p2";
  auto slash = base;
  slash["request_id"] = "a/b";
  // A note is left only when the refused body names a pending request of the caller's own profile.
  // With no id, an id holding a slash or a request of `p2` there is no note, so a device can't
  // write one onto another profile's request.
  const Case cases[] = {
      {"empty object", "{}", "invalid verdict body (unknown or missing keys)", std::nullopt},
      {"repeated member", dup, "invalid verdict body (malformed or duplicate keys)", "apr_r"},
      {"extra member", json::serialize(extra), "invalid verdict body (unknown or missing keys)", "apr_r"},
      {"bad signature", json::serialize(badsig), "ES256 verification failed", "apr_r"},
      {"other profile", json::serialize(other), "", std::nullopt},
      {"unsafe id", json::serialize(slash), "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears what the case before may have left, so a note found below belongs to this case.
    ms::remove_reject_note(store(), "apr_r");
    ms::remove_reject_note(store(), "apr_p2");
    auto r = as("dev-1", "POST", "/v1/app/verdicts", c.body);
    EXPECT_GE(r.status, 400u) << c.name;
    auto o = json::parse(r.body).as_object();
    if (!c.message.empty()) {
      EXPECT_EQ(str(o, "message"), c.message) << c.name;
    }
    auto note_r = *ms::read_reject_note(store(), "apr_r");
    auto note_p2 = *ms::read_reject_note(store(), "apr_p2");
    EXPECT_FALSE(note_p2) << c.name;
    EXPECT_EQ(note_r.has_value(), c.note_for.has_value()) << c.name;
    if (note_r) {
      // The note repeats the code and message of the reply, so whoever waits for the request
      // learns the same reason as the phone.
      EXPECT_EQ(note_r->error_class, str(o, "error_class")) << c.name;
      EXPECT_EQ(note_r->detail, str(o, "message")) << c.name;
      EXPECT_EQ(note_r->device_id, "dev-1");
    }
  }
}

TEST_F(AppRouter, TwoVerdictsAtOnceRecordOne) {
  // Several rounds, each with a new request, give the two threads more chances to interleave
  // differently.
  for (int round = 0; round < 5; ++round) {
    const std::string id = "apr_race" + std::to_string(round);
    add_pending(id, "p1", "pending", now() + 600);
    auto a = verdict(id);
    auto b = verdict(id, "denied");
    // Another id and another decision, so the loser is a rival verdict and not a repeat of the
    // winner.
    b["verdict_id"] = "ver-other";
    auto signed_list = sign(json::array{a, b});
    // A start gate: both threads wait on the shared future, and setting the promise releases them
    // together. Without it the first could finish before the second begins.
    std::promise<void> go;
    auto start = go.get_future().share();
    auto post = [&](std::string body) {
      return std::async(std::launch::async, [&, body, start] {
        start.wait();
        return as("dev-1", "POST", "/v1/app/verdicts", body);
      });
    };
    auto f1 = post(signed_list[0]);
    auto f2 = post(signed_list[1]);
    go.set_value();
    auto r1 = f1.get();
    auto r2 = f2.get();
    // Either one may win, so the statuses are compared without regard to order.
    std::multiset<unsigned> statuses{r1.status, r2.status};
    EXPECT_EQ(statuses, (std::multiset<unsigned>{200, 409})) << r1.body << r2.body;
    const auto& loser = r1.status == 409 ? r1 : r2;
    const std::string msg = str(json::parse(loser.body).as_object(), "message");
    // Which message the loser gets depends on how far the winner had come when it looked. Both
    // mean the request is taken.
    EXPECT_TRUE(msg == "request already decided" || msg == "verdict already recorded") << msg;
    std::size_t lines = 0;
    const auto history = *ms::read_history(store(), "p1", 200);
    for (const auto& e : history) lines += e.request_id == id;
    // Exactly one history line for the request, whichever verdict won.
    EXPECT_EQ(lines, 1u);
  }
}

// ---- remote proposals -----------------------------------------------------------------------------

class RemoteBranch : public AppRouter {
 protected:
  // Stores a proposal and a pending request for it. The request always shows `close_ticket` with
  // `{"ticket":7}`, while `args` and `tool` go into the proposal alone. Passing other values
  // therefore makes the proposed call differ from what the operator approved.
  void propose(std::string proposal_id, std::string request_id, json::value args = json::object{{"ticket", 7}},
               std::string tool = "close_ticket") {
    add_pending(request_id, "p1", "pending", now() + 600);
    app::RemoteProposalRecord r;
    r.proposal_id = std::move(proposal_id);
    r.request_id = std::move(request_id);
    r.tool = std::move(tool);
    r.args = std::move(args);
    r.profile_id = "p1";
    r.subject = "sub";
    r.issuer = "iss";
    r.created_at = "2026-01-31T08:00:00.000Z";
    proposals->records[r.proposal_id] = r;
  }
  json::object reply(const std::string& body) { return json::parse(body).as_object(); }
};

TEST_F(RemoteBranch, ApprovalRunsTheCallOnceAndDenialsRunNothing) {
  propose("prop_a", "apr_a");
  propose("prop_d", "apr_d");
  propose("prop_args", "apr_args", json::object{{"ticket", 8}});  // differs from what the operator saw
  propose("prop_tool", "apr_tool", json::object{{"ticket", 7}}, "delete_ticket");
  auto signed_list = sign(json::array{verdict("apr_a", "approve"), verdict("apr_d", "deny"), verdict("apr_args"),
                                      verdict("apr_tool")});
  auto a = as("dev-1", "POST", "/v1/app/verdicts", signed_list[0]);
  EXPECT_EQ(a.body,
            R"({"decision":"approve","dispatch_ok":true,"proposal_id":"prop_a","request_id":"apr_a","status":"accepted"})");
  EXPECT_EQ(dispatch.calls, 1);
  EXPECT_TRUE(proposals->records["prop_a"].executed);
  // The request is decided, so sending the approval again must not run the call a second time.
  auto again = as("dev-1", "POST", "/v1/app/verdicts", signed_list[0]);
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(dispatch.calls, 1);

  // One denial and two approvals whose call isn't the one shown. All three are accepted as
  // verdicts and run nothing, so `status` alone doesn't tell whether a call was made.
  for (std::size_t i = 1; i < 4; ++i) {
    auto r = reply(as("dev-1", "POST", "/v1/app/verdicts", signed_list[i]).body);
    EXPECT_FALSE(r.at("dispatch_ok").as_bool()) << i;
    EXPECT_EQ(str(r, "status"), "accepted");
  }
  EXPECT_EQ(dispatch.calls, 1);
  EXPECT_FALSE(proposals->records["prop_d"].executed);
  EXPECT_FALSE(proposals->records["prop_args"].executed);
  // One line for each decided proposal. The repeated approval above added none.
  ASSERT_EQ(proposals->history.size(), 4u);
  auto first = json::parse(proposals->history[0]).as_object();
  EXPECT_EQ(str(first, "outcome"), "applied");
  // The line keeps a fixed member order and isn't sorted like the reply bodies, so its start is
  // compared as text.
  EXPECT_TRUE(proposals->history[0].starts_with(R"({"schema_version":2,"proposal_id":"prop_a","request_id":"apr_a",)"
                                                R"("tool":"close_ticket","args_sha256":")"))
      << proposals->history[0];
  EXPECT_NE(str(first, "args_preview").find("ticket"), std::string::npos) << proposals->history[0];
  EXPECT_EQ(str(first, "profile_id"), "p1");
  // The denial is recorded denied; the approvals that did not run (the call
  // not the one the operator saw) are recorded refused.
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(str(json::parse(proposals->history[i]).as_object(), "outcome"), i == 1 ? "denied" : "refused") << i;
}

TEST_F(RemoteBranch, RefusalsAndOutcomes) {
  propose("prop_1", "apr_1");
  // Signed once and sent several times. The refusals below happen before anything is recorded, so
  // the request stays open for the same verdict.
  auto v = sign(json::array{verdict("apr_1")})[0];

  proposals->allowed = false;
  auto off = as("dev-1", "POST", "/v1/app/verdicts", v);
  EXPECT_EQ(off.body, error_body("remote_write_off", "remote_write posture is off; no remote WRITE proposal is admitted"));
  // Nothing was stored, so the request can still be decided once the setting is changed.
  EXPECT_FALSE(*ms::read_verdict(store(), "apr_1"));
  proposals->allowed = true;
  proposals->approver_refusal = "no approver";
  EXPECT_EQ(as("dev-1", "POST", "/v1/app/verdicts", v).body, error_body("remote_write_no_mobile_approver", "no approver"));
  proposals->approver_refusal.reset();

  // A profile that no longer resolves runs nothing, and the proposal is
  // decided: refused, not executed, with dispatch_ok false.
  propose("prop_2", "apr_2");
  // From here on the dispatcher reports that the profile can't be resolved. The verdict is
  // accepted all the same, and that uses up the proposal.
  dispatch.resolves = false;
  auto unresolved = reply(as("dev-1", "POST", "/v1/app/verdicts", sign(json::array{verdict("apr_2")})[0]).body);
  EXPECT_FALSE(unresolved.at("dispatch_ok").as_bool());
  EXPECT_FALSE(proposals->records["prop_2"].executed);
  EXPECT_EQ(str(json::parse(proposals->history.back()).as_object(), "outcome"), "refused");
  EXPECT_EQ(as("dev-1", "POST", "/v1/app/verdicts", sign(json::array{verdict("apr_2")})[0]).status, 409u);
  // An exposure withdrawn since the proposal (its list re-signed, the tunnel
  // disabled, the plugin changed) runs nothing either.
  dispatch.resolves = true;
  proposals->withdrawn = "the exposure list was signed again";
  propose("prop_w", "apr_w");
  auto withdrawn = reply(as("dev-1", "POST", "/v1/app/verdicts", sign(json::array{verdict("apr_w")})[0]).body);
  EXPECT_FALSE(withdrawn.at("dispatch_ok").as_bool());
  EXPECT_FALSE(proposals->records["prop_w"].executed);
  EXPECT_EQ(str(json::parse(proposals->history.back()).as_object(), "outcome"), "refused");
  // No call has been run up to this point, neither by the refusals nor by the two proposals
  // decided as refused.
  EXPECT_EQ(dispatch.calls, 0);
  proposals->withdrawn.reset();
  // A failing call is still applied.
  dispatch.resolves = true;
  dispatch.fails = true;
  propose("prop_3", "apr_3");
  auto failed = reply(as("dev-1", "POST", "/v1/app/verdicts", sign(json::array{verdict("apr_3")})[0]).body);
  EXPECT_FALSE(failed.at("dispatch_ok").as_bool());
  // The call was made, even though the tool reported an error. Leaving it unexecuted would invite
  // a second run of something that may have had an effect.
  EXPECT_TRUE(proposals->records["prop_3"].executed);
  EXPECT_EQ(str(json::parse(proposals->history.back()).as_object(), "outcome"), "applied");
  EXPECT_EQ(dispatch.calls, 1);

  // Two approvals at once: one call.
  dispatch.fails = false;
  propose("prop_4", "apr_4");
  // The same verdict signed twice, so this is a phone sending its approval twice at once.
  auto pair = sign(json::array{verdict("apr_4"), verdict("apr_4")});
  auto f1 = std::async(std::launch::async, [&] { return as("dev-1", "POST", "/v1/app/verdicts", pair[0]); });
  auto f2 = std::async(std::launch::async, [&] { return as("dev-1", "POST", "/v1/app/verdicts", pair[1]); });
  std::multiset<unsigned> statuses{f1.get().status, f2.get().status};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{200, 409}));
  // One call from `prop_3` and one from `prop_4`.
  EXPECT_EQ(dispatch.calls, 2);

  // An edited payload file runs nothing.
  propose("prop_5", "apr_5");
  // Signed before the file is changed, so the verdict still carries the hash of what the operator
  // saw.
  auto signed5 = sign(json::array{verdict("apr_5")})[0];
  auto e = **ms::read_pending(store(), "apr_5");
  // The stored `payload_hash` is left as it was on purpose. It still equals the one in the
  // verdict, so the change shows only when the payload itself is hashed again.
  e.payload.summary = "edited";
  ASSERT_TRUE(ms::write_pending_request(store(), e));
  auto edited = reply(as("dev-1", "POST", "/v1/app/verdicts", signed5).body);
  EXPECT_FALSE(edited.at("dispatch_ok").as_bool());
  EXPECT_EQ(dispatch.calls, 2);
}

// The remote branch over the real dispatcher: a host context built for the
// profile, the signed test plugin `acme` whose frame log counts its calls.
class RemoteBranchOverHostContext : public RemoteBranch {
 protected:
  void SetUp() override {
    RemoteBranch::SetUp();
    // A helper program that lies beside the test plugin. It fills the fixture's directory with
    // what a host context needs, so it runs after the base `SetUp` has created the store there.
    const auto fixture = fs::path(QUILLMERE_TEST_PLUGIN).parent_path() / "mcp_fixture";
    const auto laid_out = quillmere::test::run_process({fixture.string(), dir.path().string(), "--remote"});
    ASSERT_EQ(laid_out.status, 0) << laid_out.err;
    // The fixture's p1 belongs to op: its phones are op's, as enrollment
    // binds them (a phone of another person decides nothing for p1).
    auto devices = ms::load_devices(store()).value();
    for (auto& d : devices)
      if (d.profile_id == "p1") d.identity_id = "op";
    ASSERT_TRUE(ms::save_devices(store(), devices));
    // The state is const, so it is copied, given the real dispatcher and swapped in. Store and
    // proposals stay the same objects. `CountingDispatch` is no longer called, and `calls` below
    // takes over the counting.
    auto real = std::make_shared<app::AppSurfaceState>(*state);
    real->dispatch = app::host_context_dispatch();
    state = real;
  }
  // Counts how often the plugin was really asked to run a tool, from the frames it logged. If it
  // never started there is no file, the stream yields no lines and the count is 0.
  std::size_t calls(std::string_view tool) const {
    std::ifstream in(dir / "profile-data" / "p1" / "frames-acme.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      auto frame = json::parse(line).as_object();
      const auto* verb = frame.if_contains("verb");
      const auto* name = frame.if_contains("tool");
      // Frames without a verb or a tool are skipped. The null checks come first, because
      // `if_contains` returns null for a missing member.
      n += verb && name && *verb == "call" && name->is_string() && name->as_string() == tool;
    }
    return n;
  }
  // A proposal whose pending request shows exactly the proposed call.
  void propose_call(const std::string& proposal_id, const std::string& request_id, json::object args,
                    const std::string& tool) {
    // Tool and arguments go into both the request and the proposal, unlike in `propose`, so an
    // approval passes the comparison and reaches the dispatcher.
    add_pending(request_id, "p1", "pending", now() + 600, "2026-01-31T08:05:09.000Z", tool, args);
    propose_record(proposal_id, request_id, std::move(args), tool);
  }
  void propose_record(const std::string& proposal_id, const std::string& request_id, json::object args,
                      const std::string& tool) {
    app::RemoteProposalRecord r;
    r.proposal_id = proposal_id;
    r.request_id = request_id;
    r.tool = tool;
    r.args = std::move(args);
    r.profile_id = "p1";
    r.subject = "sub";
    r.issuer = "iss";
    r.created_at = "2026-01-31T08:00:00.000Z";
    proposals->records[r.proposal_id] = r;
  }
  // Signs a verdict for the request as it stands now, posts it and returns the parsed reply.
  // `verdict` reads the stored payload hash at this moment, so the request has to exist already.
  json::object decide(const std::string& request_id, const std::string& decision = "approved") {
    return reply(as("dev-1", "POST", "/v1/app/verdicts", sign(json::array{verdict(request_id, decision)})[0]).body);
  }
};

TEST_F(RemoteBranchOverHostContext, ApprovedCallsRunThroughThePipelineOnce) {
  propose_call("prop_ok", "apr_ok", json::object{{"note", "remote"}}, "echo");
  auto ok = decide("apr_ok");
  EXPECT_TRUE(ok.at("dispatch_ok").as_bool()) << json::serialize(ok);
  EXPECT_EQ(calls("echo"), 1u);
  EXPECT_TRUE(proposals->records["prop_ok"].executed);

  // Two approvals at once: the call runs once.
  propose_call("prop_race", "apr_race", json::object{{"note", "race"}}, "echo");
  auto pair = sign(json::array{verdict("apr_race"), verdict("apr_race")});
  auto f1 = std::async(std::launch::async, [&] { return as("dev-1", "POST", "/v1/app/verdicts", pair[0]); });
  auto f2 = std::async(std::launch::async, [&] { return as("dev-1", "POST", "/v1/app/verdicts", pair[1]); });
  std::multiset<unsigned> statuses{f1.get().status, f2.get().status};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{200, 409}));
  // One frame from `apr_ok` and one from the pair.
  EXPECT_EQ(calls("echo"), 2u);

  // A call that fails in the plugin was still applied.
  propose_call("prop_crash", "apr_crash", json::object{}, "crash");
  auto crashed = decide("apr_crash");
  EXPECT_FALSE(crashed.at("dispatch_ok").as_bool());
  // The plugin received the call before it failed, so the proposal counts as executed and its
  // outcome is `applied`.
  EXPECT_TRUE(proposals->records["prop_crash"].executed);
  EXPECT_EQ(str(json::parse(proposals->history.back()).as_object(), "outcome"), "applied");
}

TEST_F(RemoteBranchOverHostContext, DenialsAndRefusedApprovalsRunNothing) {
  // A denial leaves the proposal unexecuted; an approval whose profile no
  // longer resolves, or that the gate refuses (an INTENSE tool the terminal
  // provider never approves), is decided all the same: refused, unexecuted.
  struct Case {
    const char* name;
    std::string decision;
    bool drop_profile;
    const char* tool;
    const char* outcome;
  };
  for (const auto& c : {Case{"denied", "denied", false, "echo", "denied"},
                        Case{"unresolvable", "approved", true, "echo", "refused"},
                        Case{"gate", "approved", false, "rem_intense", "refused"}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("apr_") + c.name;
    propose_call(std::string("prop_") + c.name, id, json::object{{"note", c.name}}, c.tool);
    // A person's phone decides nothing on a profile that is gone; the
    // operator's phone (of no person) decides for it.
    const auto devices = ms::load_devices(store()).value();
    if (c.drop_profile) {
      // A changed copy. The untouched `devices` is needed to put the list back afterwards.
      auto operators = devices;
      for (auto& d : operators) d.identity_id.reset();
      ASSERT_TRUE(ms::save_devices(store(), operators));
      // Moved aside and not deleted, so the next case can have the same profile again.
      fs::rename(dir / "profiles" / "p1.toml", dir / "profiles-p1.toml.away");
    }
    auto r = decide(id, c.decision);
    if (c.drop_profile) {
      // Restored right after the decision and before the checks, so the `gate` case runs with the
      // profile and the person's phones in place and can be refused only by the gate.
      fs::rename(dir / "profiles-p1.toml.away", dir / "profiles" / "p1.toml");
      ASSERT_TRUE(ms::save_devices(store(), devices));
    }
    EXPECT_FALSE(r.at("dispatch_ok").as_bool());
    EXPECT_EQ(str(r, "status"), "accepted");
    EXPECT_FALSE(proposals->records[std::string("prop_") + c.name].executed);
    EXPECT_EQ(str(json::parse(proposals->history.back()).as_object(), "outcome"), c.outcome);
  }
  // Neither the denial nor the approval for the missing profile reached the plugin.
  EXPECT_EQ(calls("echo"), 0u);
  // The log may be missing or may hold other frames, for the plugin can be started without being
  // called. What must not appear is a `call` frame.
  EXPECT_FALSE(fs::exists(dir / "profile-data" / "p1" / "frames-rem.log") &&
               quillmere::test::read_file(dir / "profile-data" / "p1" / "frames-rem.log").find("\"call\"") !=
                   std::string::npos);
}

}  // namespace
