/*
 * Checks how the HTTP transport loads, saves and overrides its settings, stores a bearer token
 * with its presence marker, and probes a port for the running service. The config and token cases
 * work on real files in fresh temporary directories, so they can compare exact file contents and
 * error texts that include the path. Token storage goes through an in-memory keychain item that
 * can be told to refuse, which exposes the order of its two writes: keychain first, marker file
 * second. The probe runs against small HTTP servers started inside the test.
 */
#include "host/http_transport/http_transport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "host/secrets/keychain.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/tempdir.hpp"

namespace ht = quillmere::host::http_transport;
namespace kc = quillmere::host::secrets::keychain;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

namespace {

// A keychain item that keeps its value in memory, or refuses every store.
class MemoryItem final : public kc::KeychainItem {
 public:
  explicit MemoryItem(bool refuse = false) : refuse_(refuse) {}
  const std::string& service() const override { return service_; }
  std::expected<void, kc::KeychainItemError> store(std::string_view value) const override {
    // Refusing before the assignment leaves value_ empty, as a locked keychain would. The Keychain
    // kind is what the store test later sees as the error class "keychain".
    if (refuse_) return std::unexpected(kc::KeychainItemError{kc::KeychainItemError::Kind::Keychain, "locked"});
    value_ = std::string(value);
    return {};
  }
  std::expected<std::optional<std::string>, kc::KeychainItemError> load() const override { return value_; }
  std::expected<void, kc::KeychainItemError> remove() const override {
    value_.reset();
    return {};
  }
  // Mutable because the interface declares store and remove const, and public so a test can check
  // the stored token directly.
  mutable std::optional<std::string> value_;

 private:
  bool refuse_;
  std::string service_ = "test";
};

}  // namespace

TEST(TransportConfig, LoadsDefaultsAndTheGivenKeys) {
  struct Case {
    std::optional<std::string> file;  // nothing: no file
    // The initialisers are positional: enabled, port, playground, playground_allow_writes,
    // profile. A key absent from the file keeps its default, so "enabled = true" alone still gives
    // port 9090 with the playground on and its writes off.
    ht::TransportConfig want;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"enabled = true\n", {true, 9090, true, false, std::nullopt}},
      {"port = 0\n", {false, 0, true, false, std::nullopt}},
      {"enabled = true\nport = 8123\nplayground = false\nplayground_allow_writes = true\nprofile = \"work\"\n",
       {true, 8123, false, true, std::string("work")}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir / "transport.toml", *c.file);
    auto got = ht::load_transport_config(dir.path());
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(got.has_value()) << (c.file ? *c.file : "<none>") << got.error().text();
    EXPECT_EQ(*got, c.want) << (c.file ? *c.file : "<none>");
  }
}

TEST(TransportConfig, RefusesWhatIsNotTheFiveKeys) {
  struct Case {
    std::string file;
    std::string in_message;
  } cases[] = {
      {"port = 70000\n", "70000"},
      {"port = -1\n", "-1"},
      {"enabled = \"yes\"\n", "expected a boolean"},
      {"enabled = true\nsixth = 1\n", "unknown field `sixth`, expected one of `enabled`, `port`, `playground`, "
                                      "`playground_allow_writes`, `profile`"},
      {"port = 1\nport = 2\n", ""},
      {"not toml at all [", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "transport.toml", c.file);
    auto got = ht::load_transport_config(dir.path());
    ASSERT_FALSE(got.has_value()) << c.file;
    // Bad syntax, a repeated key, a wrong type, an unknown key and an out-of-range port all share
    // this one class; the text after the path prefix tells them apart.
    EXPECT_EQ(got.error().class_name(), "parse_error");
    const std::string text = got.error().text();
    EXPECT_TRUE(text.starts_with((dir / "transport.toml").string() + " is not valid TOML: ")) << text;
    EXPECT_NE(text.find(c.in_message), std::string::npos) << text;
  }
}

TEST(TransportConfig, UnreadableFileIsAnErrorNotTheDefaults) {
  TempDir dir;
  // A directory in the file's place cannot be read; neither can a dangling link.
  std::filesystem::create_directory(dir / "transport.toml");
  auto got = ht::load_transport_config(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().class_name(), "read_error");
  EXPECT_TRUE(got.error().text().starts_with("could not read " + (dir / "transport.toml").string() + ": "));
  TempDir dir2;
  // The link's target does not exist, yet this must not count as a missing file, which would load
  // the defaults. A second directory is needed because the name is already taken in the first.
  std::filesystem::create_symlink(dir2 / "elsewhere", dir2 / "transport.toml");
  EXPECT_FALSE(ht::load_transport_config(dir2.path()).has_value());
}

TEST(TransportConfig, SaveWritesTheFileWholeAndRoundTrips) {
  TempDir dir;
  write_file(dir / "transport.toml", "# a comment\nenabled = false\n");
  ht::TransportConfig c{true, 8123, true, false, std::nullopt};
  ASSERT_TRUE(ht::save_transport_config(dir.path(), c).has_value());
  // Saving replaces the file instead of merging into it: the old comment is gone, and an unset
  // profile writes no line at all.
  EXPECT_EQ(read_file(dir / "transport.toml"),
            "enabled = true\nport = 8123\nplayground = true\nplayground_allow_writes = false\n");
  EXPECT_EQ(*ht::load_transport_config(dir.path()), c);
  // The quote must be escaped on writing, or the TOML string would end early and the reload would
  // not match.
  c.profile = "we\"ird";
  ASSERT_TRUE(ht::save_transport_config(dir.path(), c).has_value());
  EXPECT_EQ(*ht::load_transport_config(dir.path()), c);

  // Port 0 loads but is never saved; the file stays as it was.
  const std::string before = read_file(dir / "transport.toml");
  c.port = 0;
  auto r = ht::save_transport_config(dir.path(), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid port 0: must be between 1 and 65535");
  EXPECT_EQ(r.error().class_name(), "invalid_port");
  // The port has to be checked before the file is touched; a late check could leave a truncated or
  // changed file behind.
  EXPECT_EQ(read_file(dir / "transport.toml"), before);
}

TEST(TransportConfig, ServeOverridesApplyForTheRunOnly) {
  TempDir dir;
  ht::TransportConfig file{true, 9090, true, false, std::string("home")};
  ASSERT_TRUE(ht::save_transport_config(dir.path(), file).has_value());
  auto got = ht::apply_serve_overrides(*ht::load_transport_config(dir.path()), "work", 8123);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->port, 8123);
  EXPECT_EQ(got->profile, "work");
  EXPECT_TRUE(got->enabled);
  // The overrides changed only the returned copy, so a fresh load still gives port 9090 and
  // profile "home".
  EXPECT_EQ(*ht::load_transport_config(dir.path()), file);
  // An override of 0 is refused just as in saving, although a file containing port 0 loads.
  auto zero = ht::apply_serve_overrides(file, std::nullopt, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().text(), "invalid port 0: must be between 1 and 65535");
  // An absent override keeps the value from the file.
  EXPECT_EQ(ht::apply_serve_overrides(file, std::nullopt, std::nullopt)->profile, "home");
}

TEST(TransportToken, GeneratedTokensAreHexAndDistinct) {
  auto a = ht::generate_bearer_token();
  auto b = ht::generate_bearer_token();
  ASSERT_TRUE(a && b);
  // 64 lowercase hex digits encode 32 bytes.
  EXPECT_TRUE(std::regex_match(*a, std::regex("^[0-9a-f]{64}$"))) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ht::token_item_name("work"), "ca.quillmere.app.http-transport-token.v2.profile.work");
  EXPECT_EQ(ht::token_marker_path("/c", "work"), std::filesystem::path("/c/.http-transport-token-set.work"));
}

TEST(TransportToken, StoreWritesTheMarkerOnlyAfterTheKeychain) {
  {
    TempDir dir;
    MemoryItem item;
    ASSERT_TRUE(ht::store_bearer_token(item, dir.path(), "work", "abc").has_value());
    EXPECT_EQ(item.value_, "abc");
    EXPECT_EQ(read_file(dir / ".http-transport-token-set.work"), "configured\n");
    // The marker name ends in the profile, so setting a token for "work" says nothing about other
    // profiles.
    EXPECT_FALSE(std::filesystem::exists(dir / ".http-transport-token-set.other"));
  }
  {
    TempDir dir;
    MemoryItem refusing(true);
    auto r = ht::store_bearer_token(refusing, dir.path(), "work", "abc");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().class_name(), "keychain");
    EXPECT_TRUE(r.error().text().starts_with("keychain unavailable: ")) << r.error().text();
    // A marker written before the keychain accepted the token would announce one that does not
    // exist.
    EXPECT_FALSE(std::filesystem::exists(dir / ".http-transport-token-set.work"));
    EXPECT_EQ(ht::token_presence(dir.path(), "work").state, ht::TokenState::not_set);
    EXPECT_FALSE(ht::token_is_set(dir.path(), "work"));
  }
  {
    // The marker cannot be written: the token stays stored and the error names the marker.
    TempDir dir;
    auto cfg = dir / "ro";
    std::filesystem::create_directory(cfg);
    ::chmod(cfg.c_str(), 0500);
    MemoryItem item;
    // Mode 0500 allows listing and entering the directory but not creating files in it, so the
    // keychain store succeeds and the marker write fails. The mode is put back before any
    // assertion can return early.
    auto r = ht::store_bearer_token(item, cfg, "work", "abc");
    ::chmod(cfg.c_str(), 0700);
    // Root bypasses the permission bits, so the marker write would succeed and these expectations
    // would not hold.
    if (::geteuid() != 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().class_name(), "marker");
      EXPECT_TRUE(r.error().text().starts_with("could not write the token presence marker " +
                                               (cfg / ".http-transport-token-set.work").string() + ": "));
      EXPECT_EQ(item.value_, "abc");
    }
  }
  {
    // The marker alone is no token: the keychain is asked, and holds none
    // for this profile (or cannot be read here).
    TempDir dir;
    // The process id in the profile name makes it very unlikely that a real keychain item matches.
    // token_presence takes no item argument, so MemoryItem cannot stand in here.
    write_file(dir / (".http-transport-token-set.unstored-" + std::to_string(::getpid())), "");
    const auto state = ht::token_presence(dir.path(), "unstored-" + std::to_string(::getpid())).state;
    EXPECT_TRUE(state == ht::TokenState::missing || state == ht::TokenState::unreadable);
  }
}

TEST(TransportHealthProbe, RecognisesOnlyThisService) {
  quillmere::test::HttpServer ours;
  ours.route("/healthz", {200, R"({"service":"quillmere-http-transport","status":"ok"})", "application/json", {}});
  EXPECT_TRUE(ht::probe_health(ours.port()));
  quillmere::test::HttpServer other;
  other.route("/healthz", {200, R"({"status":"ok"})", "application/json", {}});
  EXPECT_FALSE(ht::probe_health(other.port()));
  quillmere::test::HttpServer failing;
  // The body contains the service name, but the 500 status must still make the probe say no.
  failing.route("/healthz", {500, "quillmere-http-transport", "text/plain", {}});
  EXPECT_FALSE(ht::probe_health(failing.port()));
  // A closed port: false, quickly.
  std::uint16_t closed = 0;
  {
    quillmere::test::HttpServer gone;
    // The server is destroyed at the closing brace, which leaves a port number that was valid a
    // moment ago and now has no listener.
    closed = gone.port();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ht::probe_health(closed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}
