/*
 * Exercises the file store behind operator enrolment, from one-time codes through tokens to
 * revocation. A code is created in the pending file, completing it marks it used and adds an
 * operator record, and the token handed out then authenticates against the hash in that record.
 * Most calls take the current time as an argument, so expiry is tested to the second without
 * waiting. The last test lets several processes work on one store to show that no update gets
 * lost.
 */
#include "host/manage/operators.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "tests/support/tempdir.hpp"

namespace {

namespace m = quillmere::host::manage;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

constexpr std::int64_t kNow = 1'800'000'000;

m::OperatorStore open(const TempDir& dir) {
  auto s = m::load_operator_store(dir.path());
  EXPECT_TRUE(s.has_value());
  return *s;
}

TEST(ManageStore, OpenCreatesPrivateDirectoryAndEmptyList) {
  TempDir dir;
  auto store = open(dir);
  EXPECT_EQ(mode_of(store.dir), 0700u);
  EXPECT_EQ(mode_of(store.operators_path()), 0600u);
  EXPECT_EQ(read_file(store.operators_path()), "{\n  \"operators\": []\n}");
  // No manage directory at all reads as empty lists.
  m::OperatorStore missing{dir / "nowhere"};
  EXPECT_TRUE(m::read_operators(missing)->empty());
  EXPECT_TRUE(m::read_pending_enrolls(missing)->empty());
}

TEST(ManageStore, FileReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count;
  };
  // An empty file is an empty list, but one holding only blanks is corrupt. Unknown keys are
  // ignored, while repeated keys, wrong types, a missing label and trailing text are refused. The
  // consumed flag may be left out.
  const Case cases[] = {
      {"", true, 0},
      {"   ", false, 0},
      {R"({"codes":[{"code":"ABCDEFGH","label":"","expires_at_unix":5}]})", true, 1},
      {R"([[["ABCDEFGH","x",5,true]]])", true, 1},  // array form of root and record
      {R"({"codes":[],"extra":1})", true, 0},
      {R"({"codes":[],"codes":[]})", false, 0},
      {R"({"codes":[{"code":"A","label":"","expires_at_unix":"5"}]})", false, 0},
      {R"({"codes":[{"code":"A","expires_at_unix":5}]})", false, 0},
      {R"({"codes":[]} x)", false, 0},
      {R"({})", true, 0},
  };
  for (const auto& c : cases) {
    auto r = m::parse_pending_file(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.count) << c.text;
    } else {
      EXPECT_EQ(r.error().class_name(), "store_corrupt") << c.text;
    }
  }
}

TEST(ManageStore, RevokedAtNullIsNotRevokedAndAbsentIsNotWritten) {
  auto r = m::parse_operators_file(
      R"({"operators":[{"operator_id":"op_a","label":"l","token_hash":"h","created_at":"c","revoked_at":null,"expires_at_unix":9}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)[0].revoked_at.has_value());
  EXPECT_EQ(m::operators_file_text(*r).find("revoked_at"), std::string::npos);
  EXPECT_EQ(m::operators_file_text(*r),
            "{\n  \"operators\": [\n    {\n      \"operator_id\": \"op_a\",\n      \"label\": \"l\",\n      "
            "\"token_hash\": \"h\",\n      \"created_at\": \"c\",\n      \"expires_at_unix\": 9\n    }\n  ]\n}");
}

TEST(ManageStore, IdentifierForms) {
  std::string bytes;
  // i * 33 equals i * 32 + i, so the low five bits of each byte are i itself and the code uses the
  // first eight symbols of the alphabet.
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(i * 33);
  const std::string code = m::code_from_bytes(bytes);
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(code.find_first_not_of(m::kCodeAlphabet), std::string::npos);
  EXPECT_EQ(m::code_from_bytes(std::string("\x00\x1f\x20\xff", 4)), "A9A9");  // low 5 bits index
  const std::string id = m::operator_id_from_bytes(std::string(12, '\x24'));  // 36 % 36 = 0
  EXPECT_EQ(id, "op_000000000000");
  EXPECT_EQ(m::operator_id_from_bytes(std::string(1, '\x23')), "op_z");
  // 32 bytes are 256 bits, which at 6 bits per character take 43 characters without padding. Bytes
  // of all ones would give slashes in the standard base64 alphabet, so the next check proves that
  // the URL form is used.
  EXPECT_EQ(m::token_from_bytes(std::string(32, '\xff')).size(), 43u);
  EXPECT_EQ(m::token_from_bytes(std::string(32, '\xff')).find_first_of("+/="), std::string::npos);
  EXPECT_EQ(m::hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Times before 1970 are clamped to the epoch.
  EXPECT_EQ(m::unix_to_rfc3339(-5), "1970-01-01T00:00:00.000Z");
}

TEST(ManageStore, EnrolmentLifecycle) {
  TempDir dir;
  auto store = open(dir);
  // ttl 0 gives a code that can never be completed.
  auto dead = m::create_enroll_code(store, "x", 0, kNow);
  ASSERT_TRUE(dead.has_value());
  // The result has two levels: the outer one reports store failures, the inner one is empty when
  // the code is refused. The code expires at kNow itself, and expiry is exclusive, so it is
  // already dead.
  EXPECT_FALSE(m::complete_enroll(store, dead->code, std::nullopt, kNow)->has_value());

  auto code = m::create_enroll_code(store, "  desk  ", 900, kNow);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->label, "desk");
  EXPECT_EQ(code->expires_at_unix, kNow + 900);
  // Creating prunes the expired code.
  EXPECT_EQ(m::read_pending_enrolls(store)->size(), 1u);
  EXPECT_EQ(mode_of(store.pending_path()), 0600u);

  // Lower case with blanks around completes it; a blank label falls back.
  std::string presented = "  " + code->code + " ";
  // tolower is undefined for negative values, so the character goes through unsigned char first.
  for (char& c : presented) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto done = m::complete_enroll(store, presented, std::string_view("   "), kNow + 10);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->label, "desk");
  EXPECT_EQ((*done)->token.size(), 43u);
  // The "op_" prefix and 12 characters make 15.
  EXPECT_EQ((*done)->operator_id.size(), 15u);
  // Used once only.
  EXPECT_FALSE(m::complete_enroll(store, code->code, std::nullopt, kNow + 11)->has_value());

  auto ops = m::read_operators(store);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].token_hash, m::hash_token((*done)->token));
  // The operator's life counts from completion at kNow + 10, not from the creation of the code.
  EXPECT_EQ((*ops)[0].expires_at_unix, kNow + 10 + m::kOperatorLifeSecs);
  // The token itself is stored nowhere.
  EXPECT_EQ(read_file(store.operators_path()).find((*done)->token), std::string::npos);

  // Authentication: trailing blanks pass, expiry is exclusive.
  const auto exp = (*ops)[0].expires_at_unix;
  EXPECT_TRUE(m::verify_operator_token(store, (*done)->token + "  ", kNow)->has_value());
  EXPECT_FALSE(m::verify_operator_token(store, (*done)->token, exp)->has_value());
  EXPECT_FALSE(m::verify_operator_token(store, "nope", kNow)->has_value());
  EXPECT_EQ(*m::count_active_operators(store, kNow), 1u);
  EXPECT_EQ(*m::count_active_operators(store, exp), 0u);

  // Revocation sticks and keeps its first time.
  EXPECT_FALSE(*m::revoke_operator(store, "op_unknown", kNow));
  EXPECT_TRUE(*m::revoke_operator(store, (*done)->operator_id, kNow + 20));
  // Revoking again still reports that the operator was found, but the stored time must remain that
  // of the first call, as checked next.
  EXPECT_TRUE(*m::revoke_operator(store, (*done)->operator_id, kNow + 99));
  EXPECT_EQ(*m::read_operators(store)->at(0).revoked_at, m::unix_to_rfc3339(kNow + 20));
  EXPECT_FALSE(m::verify_operator_token(store, (*done)->token, kNow)->has_value());
}

TEST(ManageStore, ExpiryBoundaryAndFirstMatchWins) {
  TempDir dir;
  auto store = open(dir);
  // Two entries with one code: the first decides even when it is used up.
  std::vector<m::PendingEnroll> codes{{"ABCDEFGH", "a", kNow + 5, true}, {"ABCDEFGH", "b", kNow + 100, false},
                                      {"JKLMNPQR", "", kNow, false}};
  ASSERT_TRUE(m::write_pending_enrolls(store, codes));
  EXPECT_FALSE(m::complete_enroll(store, "ABCDEFGH", std::nullopt, kNow)->has_value());
  EXPECT_FALSE(m::complete_enroll(store, "JKLMNPQR", std::nullopt, kNow)->has_value());  // expires at now
  // The refused attempt one line up must leave the entry in place, because the same code is
  // completed here at a time one second before its expiry.
  auto ok = m::complete_enroll(store, "JKLMNPQR", std::nullopt, kNow - 1);
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->label, "operator");  // both labels empty
}

TEST(ManageStore, CorruptFilesAreErrors) {
  TempDir dir;
  auto store = open(dir);
  write_file(store.operators_path(), "{not json");
  // A damaged file must surface as an error and not as an unknown token, or a broken store would
  // look like a bad login.
  auto v = m::verify_operator_token(store, "t", kNow);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().class_name(), "store_corrupt");
  // The array form of the root is allowed, but its first element has to be the list of codes, and
  // 1 is not a list. Creating a code then fails instead of replacing the file.
  write_file(store.pending_path(), "[1]");
  EXPECT_FALSE(m::create_enroll_code(store, "", 60, kNow).has_value());
}

TEST(ManageStore, RacingProcessesMakeOneOperatorPerCodeAndKeepARevocation) {
  TempDir dir;
  auto store = open(dir);
  auto first = m::create_enroll_code(store, "", 3600);
  auto victim = m::complete_enroll(store, first->code, std::nullopt);
  ASSERT_TRUE(victim.has_value() && victim->has_value());
  std::vector<std::string> codes;
  for (int i = 0; i < 200; ++i) codes.push_back(m::create_enroll_code(store, "", 3600)->code);

  auto child = [&](auto body) {
    // The child works on a copy of this process's memory, so only the files are shared. It has to
    // leave through _exit: returning would run the rest of the test in the child, and its TempDir
    // would clean up the directory while others still use it.
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    return pid;
  };
  auto completer = [&] {
    for (const auto& c : codes) (void)m::complete_enroll(store, c, std::nullopt);
  };
  // Both children try the same 200 codes in the same order, so they compete for each one, and a
  // code completed twice would show up as an extra operator.
  const pid_t a = child(completer);
  const pid_t b = child(completer);
  const pid_t c = child([&] {
    ::usleep(20000);
    (void)m::revoke_operator(store, (*victim)->operator_id);
  });
  for (pid_t p : {a, b, c}) {
    int st = 0;
    ::waitpid(p, &st, 0);
    // A child that crashed or was killed by a signal fails here, before its missing work could be
    // mistaken for a lost update.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto ops = m::read_operators(store);
  ASSERT_TRUE(ops.has_value());
  // One operator from the victim's enrolment and one for each of the 200 codes.
  EXPECT_EQ(ops->size(), 201u);
  std::set<std::string> ids;
  for (const auto& r : *ops) ids.insert(r.operator_id);
  EXPECT_EQ(ids.size(), 201u);
  // The victim was enrolled first, so it is at index 0. Its revocation would vanish if a completer
  // wrote back a list it had read before the revocation.
  EXPECT_TRUE(ops->at(0).revoked_at.has_value());
  const auto pending = m::read_pending_enrolls(store);
  ASSERT_TRUE(pending.has_value());
  for (const auto& p : *pending) EXPECT_TRUE(p.consumed);
}

}  // namespace
