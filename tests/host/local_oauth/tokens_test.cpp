// The issued-token store: its file, the locked update, validation with its
// fingerprint cache, revocation, and the protected resources.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "common/file_identity.hpp"
#include "host/change_watch.hpp"
#include "host/local_oauth/tokens.hpp"
#include "tests/support/tempdir.hpp"

namespace lo = quillmere::host::local_oauth;
namespace fs = std::filesystem;
using TokensKind = lo::LocalOAuthError::Kind;

namespace {

// Without a trailing slash on purpose: validation trims blanks around an audience but not a slash,
// so tests append "/" to this value to get a resource that must be refused.
constexpr std::string_view kTokensAud = "https://gw.example/mcp";

// Writes in place, truncating first, unlike the store's own writers, which replace the file by
// rename. The parent directory is created here so that a test can plant a store file before any
// server has been opened. Binary mode keeps the bytes exactly as given.
void tokens_write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string tokens_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own directory and clock. Calling open() more than once in a test gives
// separate server objects over the same file, and that is how the tests stand in for several
// processes.
class Tokens : public ::testing::Test {
 protected:
  quillmere::test::TempDir tmp;
  // Shared with the clock function of every server opened by the fixture, so adding to it moves
  // time for all of them at once. It is atomic because mint() also reads it from a worker thread
  // in the file lock test.
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);

  lo::ServerSeams seams() const {
    lo::ServerSeams s;
    // The lambda copies the shared pointer, not the fixture's address, so the clock stays alive
    // for as long as a server holds the function.
    s.wall_clock = [n = now] { return n->load(); };
    return s;
  }
  std::shared_ptr<lo::LocalOAuthServer> open() { return lo::open_issued_token_store(tmp.path(), seams()); }

  // Records an access token for `id` valid for `ttl` seconds; its text.
  std::string mint(lo::LocalOAuthServer& server, std::string_view id, std::int64_t ttl = 3600,
                   std::string audience = std::string(kTokensAud), std::string tier = "convenience") {
    // The text is prefix, identity and random part joined by dots. Validation reads the identity
    // back out of this text and compares it with the record, so the shape matters and not just the
    // hash.
    const std::string token = "qmlo1." + std::string(id) + "." + server.random_token(32).value();
    // The update runs a callback on the store state; the key is the SHA-256 of the token, so the
    // token text itself does not go into the record. Expiry is an absolute second: at the starting
    // clock a ttl of 3600 gives 1700003600.
    EXPECT_TRUE(server.update_issued_tokens([&](lo::IssuedTokenState& s) {
      s.access[lo::sha256_hex(token)] =
          lo::AccessTokenRecord{std::string(id), audience, static_cast<std::uint64_t>(*now + ttl), "qmc_x", tier, ""};
    }));
    return token;
  }
  // Like mint(), but with a fixed life of 600 seconds and a family that ties rotated refresh
  // tokens together. An empty family is allowed, and revocation then has no family to note for the
  // token.
  std::string mint_refresh(lo::LocalOAuthServer& server, std::string_view id, std::string family) {
    const std::string token = "qmlr1." + std::string(id) + "." + server.random_token(32).value();
    EXPECT_TRUE(server.update_issued_tokens([&](lo::IssuedTokenState& s) {
      // The record is filled by position and its order differs from the access record: the expiry
      // comes fourth here, third there. Swapping the two layouts would put values in the wrong
      // fields.
      s.refresh[lo::sha256_hex(token)] = lo::RefreshTokenRecord{std::string(id), std::string(kTokensAud), "qmc_x",
                                                                static_cast<std::uint64_t>(*now + 600), family, ""};
    }));
    return token;
  }
};

}  // namespace

TEST_F(Tokens, ParsingTheStoreFile) {
  // A file of no bytes at all reads as an empty state, but one holding only white space is a store
  // error, so a blank file is not taken for a new one.
  EXPECT_EQ(lo::parse_issued_token_store("").value(), lo::IssuedTokenState{});
  EXPECT_EQ(lo::parse_issued_token_store(" \n").error().kind, TokensKind::Store);
  // Version 1 entries are dropped without an error: the access record in this text is complete,
  // yet the result equals a default state.
  EXPECT_EQ(lo::parse_issued_token_store(R"({"version":1,"access":{"h":{"identity_id":"a","audience":"b","exp_unix":9}}})")
                .value(),
            lo::IssuedTokenState{});
  // A version above 2 is still read. The unknown members "x" and "y" are skipped, and absent
  // optional fields take defaults, among them "convenience" for the login tier.
  auto v3 = lo::parse_issued_token_store(
                R"({"version":3,"x":{},"access":{"h":{"identity_id":"a","audience":"b","exp_unix":9,"y":1}},)"
                R"("refresh":{"r":{"identity_id":"a","audience":"b","exp_unix":10}},"consumed_refresh":{"c":"f"},)"
                R"("revoked_families":["f"],"generation":"g1"})")
                .value();
  EXPECT_EQ(v3.version, 3u);
  EXPECT_EQ(v3.access.at("h"), (lo::AccessTokenRecord{"a", "b", 9, "", "convenience", ""}));
  EXPECT_EQ(v3.refresh.at("r"), (lo::RefreshTokenRecord{"a", "b", "", 10, "", "convenience"}));
  EXPECT_EQ(v3.consumed_refresh.at("c"), "f");
  EXPECT_TRUE(v3.revoked_families.contains("f"));
  EXPECT_EQ(v3.generation, "g1");
  // Written back as version 2, and read again unchanged apart from that.
  auto again = lo::parse_issued_token_store(lo::render_issued_token_store(v3)).value();
  // Rendering always puts version 2, even for a state read as 3. The version is set back by hand
  // below so that one comparison covers every other field.
  EXPECT_EQ(again.version, 2u);
  again.version = 3;
  EXPECT_EQ(again, v3);

  // In order: a required field missing, a member given twice, an array where an object belongs, a
  // second document after the first, and a number where a family name belongs. Each must fail the
  // whole parse and not just lose the bad entry.
  for (std::string_view bad : {R"({"access":{"h":{"identity_id":"a","audience":"b"}}})",
                               R"({"version":2,"version":2})", R"({"access":[]})", R"({} {})",
                               R"({"consumed_refresh":{"c":1}})"}) {
    auto r = lo::parse_issued_token_store(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, TokensKind::Store);
  }
  EXPECT_NE(lo::parse_issued_token_store(R"({"access":{"h":{"identity_id":"a","audience":"b"}}})")
                .error()
                .text()
                .find("missing field `exp_unix`"),
            std::string::npos);
}

TEST_F(Tokens, OpeningPrunesAndWritesTheStore) {
  // The clock stands at 1700000000. "old" expires at that very second and is pruned, "new" has one
  // second left and stays. "rev" is far from expiry but belongs to the revoked family "f", so it
  // goes as well, while the consumed-refresh entry is kept.
  tokens_write(lo::issued_tokens_path(tmp.path()),
        R"({"version":2,"access":{"old":{"identity_id":"a","audience":"b","exp_unix":1700000000},)"
        R"("new":{"identity_id":"a","audience":"b","exp_unix":1700000001}},)"
        R"("refresh":{"rev":{"identity_id":"a","audience":"b","exp_unix":1800000000,"family_id":"f"}},)"
        R"("consumed_refresh":{"c":"f"},"revoked_families":["f"]})");
  auto server = open();
  auto live = server->live_store();
  EXPECT_EQ(live.access.size(), 1u);
  EXPECT_TRUE(live.access.contains("new"));
  EXPECT_TRUE(live.refresh.empty());
  EXPECT_EQ(live.consumed_refresh.size(), 1u);
  // Pruning is not just done in memory: opening writes the result back, so the file and the live
  // state agree before any update has been made.
  EXPECT_EQ(lo::read_issued_token_file(tmp.path()).value(), live);
  // The mask keeps only the read, write and execute bits, so special bits such as setgid inherited
  // from the parent directory cannot upset the comparison.
  EXPECT_EQ(fs::status(lo::issued_tokens_path(tmp.path())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tmp.path() / "local_oauth").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(tmp.path() / "local_oauth" / "issued_tokens.json.lock"));
}

TEST_F(Tokens, ValidationAcceptsOnlyTheLiveTokenForItsAudience) {
  auto server = open();
  // Stored with blanks around the audience and a tier in mixed case. The claims below give the
  // audience back as stored, blanks included, while the tier comes back trimmed and in lower case.
  const std::string token = mint(*server, "alice", 60, "  " + std::string(kTokensAud) + " ", " Security ");
  auto claims = lo::validate_access_token(*server, token, kTokensAud).value();
  EXPECT_EQ(claims, (lo::LocalTokenClaims{"https://quillmere.localhost/oauth", "alice",
                                          "  " + std::string(kTokensAud) + " ", "security"}));
  // Both sides are trimmed for the comparison, so blanks in the request match the differently
  // placed blanks in the record. The trailing slash on the next line is a real difference and is
  // refused.
  EXPECT_TRUE(lo::validate_access_token(*server, token, " " + std::string(kTokensAud) + "\n"));
  EXPECT_FALSE(lo::validate_access_token(*server, token, std::string(kTokensAud) + "/"));
  EXPECT_FALSE(lo::validate_access_token(*server, token + "0", kTokensAud));

  // A tier the server does not know falls back to "convenience", so an odd value in the store
  // cannot raise a login's assurance.
  const std::string high = mint(*server, "bob", 60, std::string(kTokensAud), "high");
  EXPECT_EQ(lo::validate_access_token(*server, high, kTokensAud).value().login_assurance, "convenience");

  // A record whose token text does not carry its identity, or is not an
  // access token, is refused.
  const std::string refresh = mint_refresh(*server, "alice", "fam");
  EXPECT_FALSE(lo::validate_access_token(*server, refresh, kTokensAud));
  // A refresh prefix, another identity's name, and an extra dotted part after the right name. Each
  // text is stored under its own hash with an otherwise good record, so the lookup succeeds and
  // the refusal has to come from checking the text.
  for (std::string text : {"qmlr1.alice." + std::string(64, 'a'), "qmlo1.bob." + std::string(64, 'a'),
                           "qmlo1.alice.x." + std::string(64, 'a')}) {
    ASSERT_TRUE(server->update_issued_tokens([&](lo::IssuedTokenState& s) {
      s.access[lo::sha256_hex(text)] = lo::AccessTokenRecord{"alice", std::string(kTokensAud), 1'800'000'000, "", "", ""};
    }));
    auto r = lo::validate_access_token(*server, text, kTokensAud);
    ASSERT_FALSE(r) << text;
    // The three refusals share one wording, so the caller does not learn which check failed.
    EXPECT_EQ(r.error().text(), "invalid credentials");
  }

  // Exactly at its expiry second the token is refused and leaves the file.
  *now += 60;
  EXPECT_FALSE(lo::validate_access_token(*server, token, kTokensAud));
  // Validation does the erasing itself: the file is read straight after the refusal, with no
  // update or reopening in between.
  EXPECT_FALSE(lo::read_issued_token_file(tmp.path()).value().access.contains(lo::sha256_hex(token)));
}

TEST_F(Tokens, AnotherProcessesChangeIsSeenAndAnUnchangedFileIsNotReread) {
  auto gateway = open();
  const std::string token = mint(*gateway, "alice");
  // Taken after minting, so reads made while opening and updating are already counted. The test
  // then compares differences from this number, not totals.
  const auto reads = gateway->store_reads();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lo::validate_access_token(*gateway, token, kTokensAud));
  EXPECT_EQ(gateway->store_reads(), reads);  // its own write is known

  // An identity command in another server object revokes the token.
  auto command = open();
  // The blanks around the identity are trimmed before matching, and the result is the number of
  // tokens removed, here the single access token.
  EXPECT_EQ(lo::revoke_identity_tokens(*command, " alice ").value(), 1u);
  EXPECT_FALSE(lo::validate_access_token(*gateway, token, kTokensAud));
  // One read picks up the other server's change. The second refusal below leaves the count where
  // it is, because the state just read is again known to match the file.
  EXPECT_EQ(gateway->store_reads(), reads + 1);
  EXPECT_FALSE(lo::validate_access_token(*gateway, token, kTokensAud));
  EXPECT_EQ(gateway->store_reads(), reads + 1);

  // Another writer's bytes of the same length, replaced by rename as every
  // writer does.
  const std::string second = mint(*gateway, "bob");
  const fs::path path = lo::issued_tokens_path(tmp.path());
  std::string text = tokens_slurp(path);
  const auto at = text.find("\"bob\"");
  ASSERT_NE(at, std::string::npos);
  // Three letters for three, so the file size gives nothing away. Once the file is read again the
  // record names "bod" while the token text still says "bob", and that mismatch refuses it.
  text.replace(at, 5, "\"bod\"");
  tokens_write(path.string() + ".new", text);
  fs::rename(path.string() + ".new", path);
  EXPECT_FALSE(lo::validate_access_token(*gateway, second, kTokensAud));
}

// The check the gateway makes on its I/O thread answers only from a store
// file unchanged since it was read, and leaves expiry to the full check.
TEST_F(Tokens, TheQuickCheckAnswersOnlyFromAnUnchangedStore) {
  auto gateway = open();
  const std::string token = mint(*gateway, "alice");
  const std::string brief = mint(*gateway, "bob", 60);
  // The result has two layers. An empty optional means the quick check cannot tell and the full
  // one must run; a filled one holds a final answer, either claims or a refusal.
  auto quick = lo::validate_access_token_if_current(*gateway, token, kTokensAud);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->value(), lo::validate_access_token(*gateway, token, kTokensAud).value());
  // An unknown token and a wrong resource are both settled from the current state, so these are
  // filled optionals holding a refusal, not "cannot tell".
  for (auto [text, resource] : {std::pair{token + "0", std::string(kTokensAud)}, {token, std::string(kTokensAud) + "/"}}) {
    auto refused = lo::validate_access_token_if_current(*gateway, text, resource);
    ASSERT_TRUE(refused.has_value()) << text;
    EXPECT_FALSE(*refused) << text;
  }

  // Revoked by another process: the quick check does not answer from what
  // it read before, whether it looks at the file itself or is handed the
  // identity a request took after the change; the full one reads the file
  // and refuses.
  const auto before = quillmere::host::change_watch::file_identity(gateway->store_path());
  // Here the caller passes in the file identity it already has. It matches the state the gateway
  // read, so the answer is accepted without the revocation below having happened yet.
  EXPECT_TRUE(lo::validate_access_token_if_current(*gateway, token, kTokensAud, before).value());
  auto command = open();
  EXPECT_EQ(lo::revoke_identity_tokens(*command, "alice").value(), 1u);
  EXPECT_FALSE(lo::validate_access_token_if_current(*gateway, token, kTokensAud).has_value());
  EXPECT_FALSE(lo::validate_access_token_if_current(*gateway, token, kTokensAud,
                                                    quillmere::host::change_watch::file_identity(gateway->store_path()))
                   .has_value());
  EXPECT_FALSE(lo::validate_access_token(*gateway, token, kTokensAud));
  // The full check above has read the changed file again, so the quick check can answer once more,
  // and now its answer is a refusal.
  auto after = lo::validate_access_token_if_current(*gateway, token, kTokensAud);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(*after);

  // An expired token is the full check's to refuse and erase.
  *now += 60;
  // At 1700000060 the token has just expired. Refusing it also means writing the file, so the
  // quick check gives no answer at all and leaves both to the full check below.
  EXPECT_FALSE(lo::validate_access_token_if_current(*gateway, brief, kTokensAud).has_value());
  EXPECT_FALSE(lo::validate_access_token(*gateway, brief, kTokensAud));
  EXPECT_FALSE(lo::read_issued_token_file(tmp.path()).value().access.contains(lo::sha256_hex(brief)));
}

TEST_F(Tokens, ValidationFailsClosed) {
  auto server = open();
  const std::string token = mint(*server, "alice");
  const fs::path path = lo::issued_tokens_path(tmp.path());
  const std::string good = tokens_slurp(path);

  tokens_write(path, "{ broken");
  EXPECT_FALSE(lo::validate_access_token(*server, token, kTokensAud));
  // A malformed file empties the live state. Keeping the last good one would let a token go on
  // working after its file could no longer be read.
  EXPECT_TRUE(server->live_store().access.empty());

  fs::remove(path);
  EXPECT_FALSE(lo::validate_access_token(*server, token, kTokensAud));
  // With no file there is no stamp, so there is nothing for the cached state to match and no token
  // is accepted.
  EXPECT_FALSE(server->issued_stamp());

  // The same bytes written anew are read again.
  tokens_write(path, good);
  // The earlier refusals leave no mark on the token: acceptance follows the file's present
  // content, so restoring the bytes restores the token.
  EXPECT_TRUE(lo::validate_access_token(*server, token, kTokensAud));
}

TEST_F(Tokens, UpdatesStartFromTheFileAndRewriteAMalformedOne) {
  auto a = open();
  auto b = open();
  // Both servers were opened before this token existed. If b wrote from its own memory and not
  // from the file, its update on the next line would wipe out alice's token.
  const std::string ta = mint(*a, "alice");
  const std::string tb = mint(*b, "bob");  // b's update starts from a's file
  EXPECT_TRUE(lo::validate_access_token(*a, tb, kTokensAud));
  EXPECT_TRUE(lo::validate_access_token(*b, ta, kTokensAud));

  tokens_write(lo::issued_tokens_path(tmp.path()), "not json");
  // An update that finds a malformed file starts from an empty state. That gets the store working
  // again at the cost of every earlier token, which is why only carol's record is counted below.
  const std::string tc = mint(*a, "carol");
  auto state = lo::read_issued_token_file(tmp.path()).value();
  EXPECT_EQ(state.access.size(), 1u);
  EXPECT_TRUE(lo::validate_access_token(*b, tc, kTokensAud));
  EXPECT_FALSE(lo::validate_access_token(*b, ta, kTokensAud));
}

TEST_F(Tokens, TheFileLockSerialisesWriters) {
  auto server = open();
  std::promise<void> started;
  // Declared outside the block that holds the lock. The destructor of a future from std::async
  // waits for its task, so one destroyed before the lock was released would wait forever on a
  // thread that is itself waiting for that lock.
  std::future<bool> done;
  {
    auto held = lo::lock_issued_token_file(tmp.path()).value();
    // The async policy matters: a deferred task would not start until get(), and wait_for would
    // then report deferred, not timeout.
    done = std::async(std::launch::async, [&] {
      started.set_value();
      return mint(*server, "alice").size() > 0;
    });
    started.get_future().wait();
    // The started signal came first, so the thread is already running and the update is what holds
    // it up. A slow machine only makes the thread later, which still gives a timeout.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  }
  EXPECT_TRUE(done.get());
  EXPECT_EQ(lo::read_issued_token_file(tmp.path()).value().access.size(), 1u);
}

TEST_F(Tokens, Revocation) {
  auto server = open();
  // The blank text is trimmed to nothing before it is checked, which is why the message has two
  // spaces where the identity would stand.
  EXPECT_EQ(lo::revoke_identity_tokens(*server, "  ").error().text(), "identity id  is not a valid slug");
  const std::string keep = mint(*server, "bob");
  mint(*server, "alice");
  mint_refresh(*server, "alice", "fam1");
  mint_refresh(*server, "alice", "");
  // One access token and two refresh tokens. Only "fam1" is noted as revoked below; the token with
  // an empty family is removed without adding an empty name to the set.
  EXPECT_EQ(lo::revoke_identity_tokens(*server, "alice").value(), 3u);
  auto state = lo::read_issued_token_file(tmp.path()).value();
  EXPECT_EQ(state.revoked_families, (std::unordered_set<std::string>{"fam1"}));
  EXPECT_TRUE(lo::validate_access_token(*server, keep, kTokensAud));

  mint(*server, "carol", 10);
  *now += 3600;  // everything has expired
  // The count covers live tokens only. Bob's expires at 1700003600, exactly the present second,
  // and carol's much earlier, so nothing is left to count although the file still held both.
  EXPECT_EQ(lo::revoke_all_issued_tokens(*server).value(), 0u);
  // Nothing is left but the count of revocations, which voids the codes
  // issued before them.
  lo::IssuedTokenState counted;
  // One count from alice's revocation above and one from revoking everything. The refused blank
  // identity added nothing, and the revoked family is gone too, since the state compared here has
  // none.
  counted.token_revocations = {{"alice", 1}};
  counted.all_token_revocations = 1;
  const lo::IssuedTokenState left = lo::read_issued_token_file(tmp.path()).value();
  EXPECT_FALSE(left.generation.empty());
  // The generation cannot be foretold, so it is checked for being set and then copied over. The
  // comparison below still covers every other field.
  counted.generation = left.generation;
  EXPECT_EQ(left, counted);
  EXPECT_FALSE(lo::validate_access_token(*server, keep, kTokensAud));
}

TEST(LocalOAuthResources, UserPlaneAndClassification) {
  // Blanks and trailing slashes go first, then a final "/mcp", then any slashes left before it,
  // and "/user" is added. The last case has no slash before "mcp", so that text is not a path
  // segment and stays.
  EXPECT_EQ(lo::user_plane_resource(" https://gw.example/mcp/ "), "https://gw.example/user");
  EXPECT_EQ(lo::user_plane_resource("https://gw.example//mcp//"), "https://gw.example/user");
  EXPECT_EQ(lo::user_plane_resource("https://gw.example"), "https://gw.example/user");
  EXPECT_EQ(lo::user_plane_resource("/mcp"), "/user");
  EXPECT_EQ(lo::user_plane_resource("mcp"), "mcp/user");

  using RK = lo::ResourceKind;
  // A trailing slash is ignored in classification, unlike in token validation, where the same
  // slash makes a different audience. An address that is neither of the two resources gets no
  // kind, not a default one.
  EXPECT_EQ(lo::classify_resource("https://gw.example/mcp/", kTokensAud), RK::Mcp);
  EXPECT_EQ(lo::classify_resource("https://gw.example/user/", kTokensAud), RK::UserPlane);
  EXPECT_EQ(lo::classify_resource("https://gw.example/other", kTokensAud), std::nullopt);
  EXPECT_EQ(lo::classify_resource("", kTokensAud), std::nullopt);

  // With no resource configured nothing resolves, whatever is asked for. With one configured, a
  // blank request means the MCP resource, and the result carries the configured spelling and not
  // the caller's.
  EXPECT_EQ(lo::resolve_requested_resource("anything", " "), std::nullopt);
  EXPECT_EQ(lo::resolve_requested_resource(" ", kTokensAud), (lo::ResolvedResource{RK::Mcp, std::string(kTokensAud)}));
  EXPECT_EQ(lo::resolve_requested_resource("https://gw.example/mcp/", kTokensAud),
            (lo::ResolvedResource{RK::Mcp, std::string(kTokensAud)}));
  EXPECT_EQ(lo::resolve_requested_resource("https://gw.example/user", " https://gw.example/mcp "),
            (lo::ResolvedResource{RK::UserPlane, "https://gw.example/user"}));
  EXPECT_EQ(lo::resolve_requested_resource("https://evil.example/mcp", kTokensAud), std::nullopt);
}
