// The push nudge: the ES256 provider token and its cache, the per-device
// fetch job, the failure texts of one pass, and whole passes through the real
// fetch helper to the local push stand-in (tests/e2e/peers/apns_standin.mjs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "common/fetch_job.hpp"
#include "common/log.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/push_nudge.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/phone.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ms = quillmere::host::approval::mobile_store;
namespace pn = quillmere::host::approval::push_nudge;
namespace fj = quillmere::common::fetch_job;
using quillmere::test::Phone;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using quillmere::test::ProcessOptions;
using quillmere::test::run_process;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The PKCS#8 DER form of a PEM private key.
std::string pkcs8_der(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  i2d_PKCS8PrivateKey_bio(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string der(data, static_cast<std::size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(key);
  return der;
}

std::string p384_pem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

fj::OpResult accepted(std::uint64_t index) {
  fj::OpResult r;
  r.op_index = index;
  r.ok = true;
  return r;
}

pn::ApnsConfig config_for(const fs::path& key, std::string key_id = "KID1") {
  return {key.string(), std::move(key_id), "TEAM42", "com.example.approve"};
}

// Checks `token` as a provider token of `phone`'s key: exact header and
// claims, and an r||s signature that verifies.
void expect_token(const std::string& token, const Phone& phone, std::string_view kid, std::int64_t iat) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  ASSERT_NE(second, std::string::npos) << token;
  EXPECT_EQ(*ms::base64_decode_strict(token.substr(0, first), true, false),
            R"({"alg":"ES256","kid":")" + std::string(kid) + R"("})");
  EXPECT_EQ(*ms::base64_decode_strict(token.substr(first + 1, second - first - 1), true, false),
            R"({"iat":)" + std::to_string(iat) + R"(,"iss":"TEAM42"})");
  EXPECT_EQ(token.size() - second - 1, 86u);  // 64 bytes, base64url without padding
  EXPECT_TRUE(ms::verify_es256(phone.spki_b64(), token.substr(0, second), token.substr(second + 1)));
}

TEST(ProviderToken, KeyFileFormsAndRefusals) {
  TempDir dir;
  const Phone phone;
  const std::string pem = phone.private_key_pem();
  ASSERT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  struct Usable {
    const char* name;
    std::string bytes;
  };
  for (const auto& c : {Usable{"pem-lf", pem}, Usable{"pem-crlf", replace_all(pem, "\n", "\r\n")},
                        Usable{"pem-no-final-newline", pem.substr(0, pem.size() - 1)},
                        Usable{"der", pkcs8_der(pem)}}) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.bytes);
    auto token = pn::make_provider_token(config_for(dir / c.name), 1'700'000'000);
    ASSERT_TRUE(token) << token.error();
    expect_token(*token, phone, "KID1", 1'700'000'000);
  }

  const std::string body_start = "-----BEGIN PRIVATE KEY-----\n";
  struct Refused {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
    std::string error_prefix;
  };
  const std::vector<Refused> refused = {
      {"missing", std::nullopt, "cannot read APNs key " + (dir / "missing").string() + ": No such file or directory"},
      {"bad-base64", body_start + "MIG$\n-----END PRIVATE KEY-----\n", "invalid .p8 PEM body: "},
      {"truncated-body", pem.substr(0, pem.find("\n-----END") - 1) + pem.substr(pem.find("\n-----END")),
       "invalid .p8 PEM body: "},
      {"not-pkcs8", std::string("\x30\x03\x02\x01\x00", 5), "APNs .p8 key is not a usable ES256 PKCS#8 key: "},
      {"p384", p384_pem(), "APNs .p8 key is not a usable ES256 PKCS#8 key: not an ECDSA P-256 private key"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    if (c.bytes) write_file(dir / c.name, *c.bytes);
    auto token = pn::make_provider_token(config_for(dir / c.name), 1);
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().starts_with(c.error_prefix)) << token.error();
  }
}

TEST(ProviderToken, CacheReusesPerKeyIdForItsWindow) {
  TempDir dir;
  const Phone phone;
  write_file(dir / "k.p8", phone.private_key_pem());
  pn::clear_provider_token_cache();
  const std::int64_t t0 = 1'800'000'000;
  auto first = pn::provider_token(config_for(dir / "k.p8"), t0);
  ASSERT_TRUE(first) << first.error();
  // The key file is not read again while the entry serves.
  fs::remove(dir / "k.p8");
  for (const std::int64_t now : {t0, t0 + 2399, t0 - 600}) {
    auto again = pn::provider_token(config_for(dir / "k.p8"), now);
    ASSERT_TRUE(again) << now;
    EXPECT_EQ(*again, *first) << now;
  }
  auto stale = pn::provider_token(config_for(dir / "k.p8"), t0 + 2400);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().starts_with("cannot read APNs key ")) << stale.error();

  write_file(dir / "k.p8", phone.private_key_pem());
  auto other_kid = pn::provider_token(config_for(dir / "k.p8", "KID2"), t0);
  ASSERT_TRUE(other_kid);
  expect_token(*other_kid, phone, "KID2", t0);
  auto back = pn::provider_token(config_for(dir / "k.p8"), t0 + 1);
  ASSERT_TRUE(back);
  EXPECT_NE(*back, *first);  // the cache holds one entry: KID2 replaced KID1
  expect_token(*back, phone, "KID1", t0 + 1);
  pn::clear_provider_token_cache();
}

TEST(NudgeJob, DocumentPerDevice) {
  pn::NudgeArgs args{"/cfg", "p1", "apr_1", "H1", 1'700'000'000};
  const pn::ApnsConfig config{"/k.p8", "KID1", "TEAM42", "com.example.approve"};
  ms::DeviceRecord device;
  device.device_id = "dev-1";
  device.push_token = "ABCdef01";
  const std::string notification = pn::build_notification("apr_1", "H1", args.expires_at);
  struct Case {
    std::optional<std::string> env;
    std::int64_t expires_at;
    std::string base;
    std::string expiration;
  };
  for (const auto& c : {Case{"sandbox", 1'700'000'000, "https://api.sandbox.push.apple.com", "1700000000"},
                        Case{"production", 5, "https://api.push.apple.com", "5"},
                        Case{"Sandbox", 5, "https://api.push.apple.com", "5"},
                        Case{std::nullopt, -3, "https://api.push.apple.com", "0"}}) {
    SCOPED_TRACE(c.env.value_or("(none)"));
    device.apns_env = c.env;
    args.expires_at = c.expires_at;
    const auto text = fj::serialize_job(pn::build_nudge_job(args, config, device, "T.O.K", notification));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"schema":"fetch-job-v1","base_url":")" + c.base +
                         R"(","bearer":"T.O.K","staging_root":"/cfg","connect_timeout_secs":10,"op_timeout_secs":30,)"
                         R"("ops":[{"op":"post_apns","device_token":"ABCdef01","payload_json":)" +
                         notification +
                         R"(,"apns_topic":"com.example.approve","apns_push_type":"alert","apns_priority":"10",)"
                         R"("apns_expiration":")" + c.expiration + R"(","apns_collapse_id":"apr_1"}]})");
  }
}

// A configuration directory with devices of profile p1 (and one of p2).
class NudgePass : public ::testing::Test {
 protected:
  void SetUp() override {
    pn::clear_provider_token_cache();
    ASSERT_TRUE(ms::open(dir_.path()));
    write_file(dir_ / "key.p8", phone_.private_key_pem());
  }
  void TearDown() override { pn::clear_provider_token_cache(); }

  void configure(const fs::path& key) {
    write_file(dir_ / "approval.toml", "[mobile_app.apns]\nkey_path = \"" + key.string() +
                                           "\"\nkey_id = \"KID1\"\nteam_id = \"TEAM42\"\ntopic = \"com.example\"\n");
  }
  ms::DeviceRecord device(std::string id, std::optional<std::string> token, std::optional<std::string> env,
                          std::string profile = "p1") const {
    auto rec = Phone(std::move(id), std::move(profile)).record();
    rec.push_token = std::move(token);
    rec.apns_env = std::move(env);
    return rec;
  }
  pn::NudgeArgs args() const { return {dir_.path(), "p1", "apr_7", "H1", 1'900'000'000}; }

  TempDir dir_;
  Phone phone_;
};

TEST_F(NudgePass, FailureTextsAndSilentEnds) {
  std::mutex mu;
  std::vector<std::string> ran;
  std::map<std::string, std::expected<std::vector<fj::OpResult>, std::string>> answers;
  const pn::JobRunner runner = [&](const fs::path&, const fj::FetchJob& job) {
    std::lock_guard lock(mu);
    const auto& token = std::get<fj::PostApns>(job.ops.at(0)).device_token;
    ran.push_back(token);
    auto it = answers.find(token);
    return it == answers.end() ? std::vector<fj::OpResult>{accepted(0)} : it->second;
  };
  const auto pass = [&] {
    ran.clear();
    return pn::run_nudge(args(), "/helper", runner);
  };

  // Not configured: nothing runs, nothing is reported.
  Phone::write_devices(dir_.path(), {device("d1", "aa01", "sandbox")});
  auto outcome = pass();
  EXPECT_EQ(outcome.helper_runs, 0u);
  EXPECT_FALSE(outcome.failure);
  write_file(dir_ / "approval.toml", "[mobile_app.apns]\nkey_path = \"k\"\nkey_id = \"K\"\nteam_id = \" \"\ntopic = \"t\"\n");
  outcome = pass();
  EXPECT_EQ(outcome.helper_runs, 0u);
  EXPECT_FALSE(outcome.failure);

  // No target: the key is not read, so a missing key goes unnoticed.
  configure(dir_ / "absent.p8");
  auto revoked = device("d2", "aa02", "sandbox");
  revoked.revoked_at = "2026-01-01T00:00:00.000Z";
  Phone::write_devices(dir_.path(), {revoked, device("d3", std::nullopt, "sandbox"), device("d4", "", std::nullopt),
                                     device("d5", "aa05", "sandbox", "p2")});
  outcome = pass();
  EXPECT_EQ(outcome.helper_runs, 0u);
  EXPECT_FALSE(outcome.failure);

  // With a target, the missing key is the one failure and no device is tried.
  Phone::write_devices(dir_.path(), {device("d1", "aa01", "sandbox"), device("d2", "aa02", std::nullopt),
                                     device("d3", "aa03", "production")});
  outcome = pass();
  EXPECT_EQ(outcome.helper_runs, 0u);
  EXPECT_EQ(outcome.failure, "cannot read APNs key " + (dir_ / "absent.p8").string() + ": No such file or directory");

  // Every device is tried; failures are joined in device order.
  configure(dir_ / "key.p8");
  fj::OpResult refused;
  refused.http_status = 410;
  refused.error = "APNs refused the notification with HTTP 410";
  refused.wire_error = "Unre\"gis\\tered\n";
  fj::OpResult bare;
  answers["aa01"] = std::vector<fj::OpResult>{refused};
  answers["aa02"] = std::unexpected(std::string("fetch helper failed: helper exited with code 4"));
  answers["aa03"] = std::vector<fj::OpResult>{bare, accepted(1)};
  outcome = pass();
  EXPECT_EQ(outcome.helper_runs, 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"aa01", "aa02", "aa03"}));
  EXPECT_EQ(outcome.failure,
            "device d1: APNs refused the notification with HTTP 410 (http Some(410), wire "
            "Some(\"Unre\\\"gis\\\\tered\\n\")); device d2: helper: fetch helper failed: helper exited with code 4; "
            "device d3: unknown (http None, wire None)");

  // All pushes accepted (or no result line at all): nothing to report.
  answers.clear();
  answers["aa02"] = std::vector<fj::OpResult>{};
  outcome = pass();
  EXPECT_EQ(outcome.helper_runs, 3u);
  EXPECT_FALSE(outcome.failure);

  // The registry itself unreadable: the store cannot be opened.
  fs::remove_all(dir_ / "mobile_app");
  write_file(dir_ / "mobile_app", "not a directory");
  outcome = pass();
  EXPECT_EQ(outcome.helper_runs, 0u);
  ASSERT_TRUE(outcome.failure);
  EXPECT_TRUE(outcome.failure->starts_with("mobile store: ")) << *outcome.failure;
}

TEST_F(NudgePass, OneWarnEventOnStandardError) {
  configure(dir_ / "absent.p8");
  Phone::write_devices(dir_.path(), {device("d1", "aa01", "sandbox")});
  quillmere::common::log::install(std::nullopt);
  testing::internal::CaptureStderr();
  pn::send_nudge(args());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARN"), std::string::npos) << err;
  EXPECT_NE(err.find("quillmere_host::approval_push"), std::string::npos) << err;
  EXPECT_NE(err.find("APNs nudge failed (best effort; the pending long-poll is unaffected)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("apr_7"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot read APNs key"), std::string::npos) << err;
}

// The push stand-in as a child process, with its start line read. It loads
// `jose` from the end-to-end tests' Node packages, installed here first: on a
// fresh checkout this test may run before any of the Node suites.
class StandIn {
 public:
  explicit StandIn(const fs::path& work) {
    ProcessOptions install;
    if (const char* home = std::getenv("HOME")) install.env["HOME"] = home;
    const auto installed = run_process({"/bin/bash", std::string(QUILLMERE_SOURCE_DIR) + "/tests/e2e/mcp/install.sh"}, install);
    if (installed.status != 0) {
      ADD_FAILURE() << "installing the Node peers failed (status " << installed.status << "): " << installed.err;
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const std::string script = std::string(QUILLMERE_SOURCE_DIR) + "/tests/e2e/peers/apns_standin.mjs";
      ::execlp("node", "node", script.c_str(), work.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (line.find('\n') != std::string::npos) start_ = json::parse(line).as_object();
  }
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return start_.contains("proxy"); }
  std::string at(std::string_view key) const { return std::string(start_.at(key).as_string()); }
  std::string key(std::string_view kid) const { return std::string(start_.at("keys").at(kid).as_string()); }
  std::vector<json::object> events() const {
    std::vector<json::object> out;
    std::ifstream in(at("events"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }

 private:
  pid_t pid_ = -1;
  json::object start_;
};

// The helper reads the proxy and the trust anchor from its environment,
// which it inherits from this process.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::string> vars_;
};

TEST_F(NudgePass, ThroughTheHelperToTheStandIn) {
  TempDir work;
  StandIn standin(work.path());
  ASSERT_TRUE(standin.ready());
  const ScopedEnv env({{"HTTPS_PROXY", standin.at("proxy")}, {"SSL_CERT_FILE", standin.at("ca_file")}});
  write_file(dir_ / "approval.toml", "[mobile_app.apns]\nkey_path = \"" + standin.key("KEYCRLF001") +
                                         "\"\nkey_id = \"KEYCRLF001\"\nteam_id = \"TEAM42\"\ntopic = \"com.example\"\n");
  Phone::write_devices(dir_.path(), {device("d1", "aa01", "sandbox"), device("d2", "BB02", std::nullopt),
                                     device("d3", "badd03", "sandbox"), device("d4", "dead04", "production"),
                                     device("d5", "aa/../../x", "sandbox")});
  const auto outcome = pn::run_nudge(args(), QUILLMERE_FETCH_BIN);
  EXPECT_EQ(outcome.helper_runs, 5u);
  EXPECT_EQ(outcome.failure,
            "device d3: APNs refused the notification with HTTP 400 (http Some(400), wire Some(\"BadDeviceToken\")); "
            "device d4: APNs refused the notification with HTTP 410 (http Some(410), wire Some(\"Unregistered\")); "
            "device d5: device_token must be 1 to 200 hexadecimal digits (http None, wire None)");

  const auto events = standin.events();
  std::vector<std::string> connects;
  std::vector<json::object> pushes;
  for (const auto& e : events)
    if (e.at("type") == "connect") connects.push_back(std::string(e.at("host").as_string()));
    else pushes.push_back(e);
  EXPECT_EQ(connects, (std::vector<std::string>{"api.sandbox.push.apple.com", "api.push.apple.com",
                                                "api.sandbox.push.apple.com", "api.push.apple.com"}));
  ASSERT_EQ(pushes.size(), 4u);
  const std::string notification = pn::build_notification("apr_7", "H1", 1'900'000'000);
  for (const auto& p : pushes) {
    SCOPED_TRACE(json::serialize(p));
    EXPECT_TRUE(p.at("jwt_error").is_null());
    EXPECT_EQ(p.at("jwt_header"), json::parse(R"({"alg":"ES256","kid":"KEYCRLF001"})"));
    EXPECT_EQ(p.at("jwt_claims").at("iss"), "TEAM42");
    EXPECT_EQ(p.at("token"), pushes[0].at("token"));  // one provider token for the whole nudge
    EXPECT_EQ(p.at("headers"), json::parse(R"({"content-type":"application/json","apns-topic":"com.example",)"
                                           R"("apns-push-type":"alert","apns-priority":"10",)"
                                           R"("apns-expiration":"1900000000","apns-collapse-id":"apr_7"})"));
    EXPECT_EQ(p.at("payload"), json::parse(notification));
    EXPECT_EQ(p.at("authority"), p.at("servername"));
  }
  EXPECT_EQ(pushes[1].at("device"), "BB02");  // stored exactly as registered
}

}  // namespace
