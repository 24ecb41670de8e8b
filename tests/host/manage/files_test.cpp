// The file transfer endpoints against the stub program.
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "host/manage/files.hpp"
#include "tests/host/manage/plane_fixture.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace json = boost::json;
namespace f = quillmere::host::manage::files;
namespace s = quillmere::host::manage::server;
using quillmere::test::body_of;
using quillmere::test::PlaneFixture;
using quillmere::test::read_file;
using quillmere::test::str;
using quillmere::test::write_file;
using quillmere::common::base64_encode;

// Adds the file endpoints to the shared fixture, with the stub as the program. The fixture's run
// takes one or more coroutines and returns their replies as a list, so the single calls here take
// element 0, while the concurrency test passes two at once.
struct FilesPlane : PlaneFixture {
  FilesPlane() : PlaneFixture(MANAGE_STUB_BIN) {}
  s::Reply stage(const json::value& body) { return run(s::plugin_stage(state, peer, bearer(), json::serialize(body)))[0]; }
  s::Reply import(const json::value& body) { return run(s::config_import(state, peer, bearer(), json::serialize(body)))[0]; }
  s::Reply export_(std::string profile) {
    return run(s::config_export(state, peer, bearer(), json::serialize(json::object{{"profile", profile}})))[0];
  }
  // A directory that was never created counts as empty. The order matters: is_empty throws on a
  // missing path.
  bool tmp_empty() const {
    const auto tmp = dir / "manage" / "tmp";
    return !std::filesystem::exists(tmp) || std::filesystem::is_empty(tmp);
  }
};

// Encodes the bytes, so entries built here have valid base64. Tests that need broken base64 write
// the entry by hand.
json::object file(std::string path, std::string bytes) {
  return {{"relative_path", std::move(path)}, {"content_b64", base64_encode(bytes)}};
}

TEST(ManageFiles, RelativePathTable) {
  struct Case {
    std::string path;
    std::string result;  // the normalised path, or the refusal
  };
  // Empty and "." components are dropped, so "a//b/./c" becomes "a/b/c". A ".." is refused and not
  // resolved, even where it might stay inside. The path with the NUL is built with its length of
  // 5, since a plain literal would end at the NUL. 512 bytes is the longest path accepted.
  const Case cases[] = {
      {"a//b/./c", "a/b/c"},
      {"a/b/", "a/b"},
      {"../x", "relative_path must not contain '..'"},
      {"a/../../x", "relative_path must not contain '..'"},
      {"/a", "relative_path must not be absolute"},
      {"\\a", "relative_path must not be absolute"},
      {std::string("a/b\0c", 5), "invalid path component"},
      {".", "relative_path resolved empty"},
      {"./", "relative_path resolved empty"},
      {"", "relative_path empty or too long"},
      {std::string(513, 'a'), "relative_path empty or too long"},
      {std::string(512, 'a'), std::string(512, 'a')},
  };
  for (const auto& c : cases) {
    auto r = f::normalise_relative_path(c.path);
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.path.substr(0, 20);
  }
  // The space, the slash and the dot each become one underscore, which leaves a label that can be
  // part of a directory name.
  EXPECT_EQ(f::sanitize_label("My Plugin/v1.2"), "My_Plugin_v1_2");
  EXPECT_EQ(f::sanitize_label(std::string(60, 'x')), std::string(48, 'x'));
  // Replacement goes by character: the two UTF-8 bytes of "é" give one underscore, not two.
  EXPECT_EQ(f::sanitize_label("é-b"), "_-b");
}

TEST(ManageFiles, StageWritesPrivateFilesAndRefusesBadEntries) {
  FilesPlane p;
  auto r = p.stage(json::object{{"label", "acme plugin"},
                                {"files", json::array{file("a//b/./c", "one"), file("manifest.json", "{}")}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto b = body_of(r);
  const std::string dir = str(b.at("staging_path"));
  EXPECT_EQ(read_file(dir + "/a/b/c"), "one");
  EXPECT_EQ(quillmere::test::mode_of(dir + "/a/b/c"), 0600u);
  EXPECT_EQ(quillmere::test::mode_of(dir), 0700u);
  // Counts decoded bytes: 3 for "one" and 2 for "{}".
  EXPECT_EQ(b.at("byte_len").to_number<int>(), 5);
  // The hint holds arguments ready for /exec, which refuses to install from a path outside
  // staging; the next check confirms that this path counts as inside.
  EXPECT_EQ(b.at("install_hint").at("args"), (json::array{"plugin", "install", dir, "--json"}));
  EXPECT_TRUE(f::path_in_staging(p.dir.path(), dir));
  // The row records how many files came, not their names or content.
  EXPECT_EQ(p.rows().back().at("args"), (json::array{"manage-files", "plugin-stage", "files=2"}));

  json::array many;
  // One more than the 256 allowed.
  for (int i = 0; i < 257; ++i) many.push_back(file(std::to_string(i) + ".f", "x"));
  auto too_many = p.stage(json::object{{"files", many}});
  EXPECT_EQ(too_many.status, 413u);
  EXPECT_EQ(str(body_of(too_many).at("message")), "too many files (max 256)");
  // "b25l" is "one" and needs no padding; "b24" would be "on" but lacks its "=". The refusal names
  // the file at fault, y, and not the first one.
  auto unpadded = p.stage(json::object{{"files", json::array{{{"relative_path", "x"}, {"content_b64", "b25l"}},
                                                             {{"relative_path", "y"}, {"content_b64", "b24"}}}}});
  EXPECT_EQ(unpadded.status, 400u);
  EXPECT_EQ(str(body_of(unpadded).at("message")), "invalid base64 for y");
  // Whitespace around the text is accepted; inside it is refused, as the table of streamed
  // refusals shows.
  auto spaced = p.stage(json::object{{"files", json::array{{{"relative_path", "x"}, {"content_b64", " b24=\n"}}}}});
  EXPECT_EQ(spaced.status, 200u);
  EXPECT_EQ(str(p.rows().back().at("decision")), "allow");

  // The third of five files cannot be written (its parent is a file): the
  // first two stay, and the reply is 500.
  auto broken = p.stage(json::object{
      {"label", "broken"},
      {"files", json::array{file("a", "1"), file("b", "2"), file("a/c", "3"), file("d", "4"), file("e", "5")}}});
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(str(body_of(broken).at("error")), "unavailable");
  // The directory name ends in a time and a process id, so it is found by its label.
  for (const auto& e : std::filesystem::directory_iterator(p.dir / "manage" / "staging")) {
    if (!e.path().filename().string().starts_with("broken-")) continue;
    EXPECT_TRUE(std::filesystem::exists(e.path() / "a"));
    EXPECT_TRUE(std::filesystem::exists(e.path() / "b"));
    // Writing stops at the first failure, so the fourth file was not reached.
    EXPECT_FALSE(std::filesystem::exists(e.path() / "d"));
  }
  EXPECT_EQ(str(p.rows().back().at("decision")), "deny");
}

// Feeds `body` to a receiver `step` bytes at a time, as reads of a socket
// would hand it over, and finishes it.
std::expected<std::string, f::Refusal> stage_in_chunks(const std::filesystem::path& dir, std::string_view body,
                                                       std::size_t step) {
  // The fixed time makes the staging directory's name predictable.
  f::StageReceiver receiver(dir, 1'700'000'000'000);
  // A false from feed means that the rest of the body cannot change the result; finish then gives
  // the reason. The last chunk may be shorter, as substr stops at the end of the body.
  for (std::size_t i = 0; i < body.size(); i += step)
    if (!receiver.feed(body.substr(i, step))) break;
  return receiver.finish();
}

bool empty_or_absent(const std::filesystem::path& dir) {
  return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
}

std::string pseudo_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A xorshift generator: the same bytes on each run, so a failure can be repeated. The seed must
  // not be 0, because shifts and xors of 0 stay 0.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A body read in chunks of any size stages the same bytes as a body read
// whole: chunks that cut a base64 quantum, an escape, a whitespace character
// of several bytes or a key in two; members in any order; unknown members
// of any shape.
TEST(ManageFiles, StageReadInAnyChunksWritesTheSameFiles) {
  // 100,003 is 3 * 33,334 + 1, so the text ends in "==" and the padding is covered too.
  const std::string blob = pseudo_random_bytes(100'003);
  std::string b64 = base64_encode(blob);
  std::string escaped;  // "/" written as the JSON escape "\/", as some writers do
  for (char c : b64) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  // The first file gives its content before its path, so the receiver must store bytes whose name
  // it does not know yet; the second has the usual order. The label, which names the directory,
  // comes last. Spaces, U+3000 and an escaped line feed surround the base64 and must be trimmed.
  const std::string body = R"({"files":[{"content_b64":" )" + escaped + "\u3000\\n" +
                           R"(","relative_path":"lib/blob.bin","extra":{"a":[1,{"b":null}],"c":"d"}},)" +
                           R"({"relative_path":"m.json","content_b64":"e30="}],"label":"split up"} )";
  // Step 1 cuts at every position, and 3 and 5 drift against the 4-character quanta. The larger
  // steps resemble socket reads, and the last one feeds the body whole.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{4096}, std::size_t{16384},
                           body.size()}) {
    quillmere::test::TempDir dir;
    auto r = stage_in_chunks(dir.path(), body, step);
    ASSERT_TRUE(r) << step << ": " << r.error().message;
    const auto reply = json::parse(*r).as_object();
    const std::string staged = str(reply.at("staging_path"));
    EXPECT_TRUE(staged.ends_with("/split_up-1700000000000-" + std::to_string(::getpid()))) << staged;
    EXPECT_EQ(read_file(staged + "/lib/blob.bin"), blob) << step;
    EXPECT_EQ(read_file(staged + "/m.json"), "{}") << step;
    EXPECT_EQ(quillmere::test::mode_of(staged + "/lib/blob.bin"), 0600u);
    // The 2 is "{}", the decoded form of "e30=".
    EXPECT_EQ(reply.at("byte_len").to_number<std::size_t>(), blob.size() + 2);
    EXPECT_EQ(reply.at("file_count").to_number<int>(), 2);
    EXPECT_TRUE(empty_or_absent(dir / "manage" / "tmp")) << step;
  }
}

// Refusals come in the whole-body reader's order, however the body is cut,
// and leave nothing behind.
TEST(ManageFiles, StreamedStageRefusalsKeepTheirOrderAndLeaveNothing) {
  // The order under test: a broken document beats any refusal of a file, the first refused file
  // beats later ones, and within one entry a bad or repeated path beats bad base64. A refusal
  // found early therefore has to be held back until the rest of the document has been read.
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string message;
  };
  // 5,592,405 quanta of "AAAA" decode to one byte under 16 MiB.
  const std::string under_16m(16'777'216 / 3 * 4, 'A');
  // The size cases build on under_16m, which is 16,777,215 bytes. "AAA=" adds 2 and makes
  // 16,777,217, one over a file's limit. "AA==" adds 1 and reaches exactly 16,777,216, which is
  // allowed; two such files use up the stage's 33,554,432, so the single byte in c is the one too
  // many.
  const Case cases[] = {
      {"a bad path beats bad base64 before it", R"({"files":[{"content_b64":"!!!!","relative_path":"a/../../x"}]})",
       400, "relative_path must not contain '..'"},
      {"padding inside the text", R"({"files":[{"relative_path":"x","content_b64":"b24=b24="}]})", 400,
       "invalid base64 for x"},
      {"a space inside the text", R"({"files":[{"relative_path":"x","content_b64":"b2 4="}]})", 400,
       "invalid base64 for x"},
      {"the first refused file wins", R"({"files":[{"relative_path":"ok","content_b64":"b25l"},)"
                                      R"({"relative_path":"y","content_b64":"b24"},{"relative_path":"/z","content_b64":""}]})",
       400, "invalid base64 for y"},
      {"the same normalised path twice",
       R"({"files":[{"relative_path":"a/b","content_b64":"b25l"},{"relative_path":"./a//b/","content_b64":"dHdv"}]})",
       400, "duplicate relative_path ./a//b/"},
      {"a repeated path beats bad base64 in its entry",
       R"({"files":[{"relative_path":"x","content_b64":"b25l"},{"relative_path":"x","content_b64":"!"}]})", 400,
       "duplicate relative_path x"},
      {"a repeated key anywhere beats an earlier refusal",
       R"({"files":[{"relative_path":"x","content_b64":"!"}],"extra":{"k":1,"k":2}})", 400, "invalid JSON body"},
      {"a missing member", R"({"files":[{"relative_path":"x"}]})", 400, "invalid JSON body"},
      {"a label that is not text", R"({"label":5,"files":[{"relative_path":"x","content_b64":"b25l"}]})", 400,
       "invalid JSON body"},
      {"text after the document", R"({"files":[{"relative_path":"x","content_b64":"b25l"}]} x)", 400,
       "invalid JSON body"},
      {"a document cut short", R"({"files":[{"relative_path":"x","content_b64":"b25l")", 400, "invalid JSON body"},
      {"no files member", R"({"label":"x"})", 400, "invalid JSON body"},
      {"an empty list", R"({"files":[]})", 400, "files array must not be empty"},
      {"one byte over a file's limit",
       R"({"files":[{"relative_path":"big","content_b64":")" + under_16m + "AAA=\"}]}",
       413, "file big exceeds max size (16777216 bytes)"},
      {"one byte over the stage's limit",
       R"({"files":[{"relative_path":"a","content_b64":")" + under_16m + "AA==" +
           R"("},{"relative_path":"b","content_b64":")" + under_16m + "AA==" +
           R"("},{"relative_path":"c","content_b64":"AA=="}]})",
       413, "stage total exceeds max size (33554432 bytes)"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{16384}}) {
      // The size cases run to tens of millions of characters, too slow to feed one byte at a time.
      if (step == 1 && c.body.size() > 100'000) continue;
      quillmere::test::TempDir dir;
      auto r = stage_in_chunks(dir.path(), c.body, step);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().status, c.status) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name << " in chunks of " << step;
      EXPECT_TRUE(empty_or_absent(dir / "manage" / "tmp")) << c.name;
      EXPECT_TRUE(empty_or_absent(dir / "manage" / "staging")) << c.name;
    }
  }
}

// A body that stops half way (the client went away): the file it was
// writing existed, and goes with the receiver; nothing is staged.
TEST(ManageFiles, StageCutShortLeavesNoFiles) {
  quillmere::test::TempDir dir;
  const std::string body =
      R"({"files":[{"relative_path":"a","content_b64":")" + base64_encode(pseudo_random_bytes(200'000)) + "\"}]}";
  {
    // The inner scope ends without a call to finish, so cleaning up is left to the receiver's
    // destructor.
    f::StageReceiver receiver(dir.path(), 1'700'000'000'000);
    // min shortens the last chunk so that exactly half of the body is fed, which ends inside the
    // base64 text.
    for (std::size_t i = 0; i < body.size() / 2; i += 16384)
      ASSERT_TRUE(receiver.feed(std::string_view(body).substr(i, std::min<std::size_t>(16384, body.size() / 2 - i))));
    // Shows that a file really was being written; without this the checks after the scope would
    // pass even if nothing had reached the disk.
    EXPECT_FALSE(empty_or_absent(dir / "manage" / "tmp"));
  }
  EXPECT_TRUE(empty_or_absent(dir / "manage" / "tmp"));
  EXPECT_TRUE(empty_or_absent(dir / "manage" / "staging"));
}

TEST(ManageFiles, SameMillisecondRequestsNeverShareAFile) {
  FilesPlane p;
  // A frozen clock makes label, time and process id equal for both requests, so the name alone
  // cannot tell them apart and the second needs a suffix, "-2".
  p.state->wall_ms = [] { return std::int64_t{1'700'000'000'000}; };
  auto a = p.stage(json::object{{"label", "same"}, {"files", json::array{file("x", "a")}}});
  auto b = p.stage(json::object{{"label", "same"}, {"files", json::array{file("x", "b")}}});
  const std::string da = str(body_of(a).at("staging_path")), db = str(body_of(b).at("staging_path"));
  EXPECT_NE(da, db);
  EXPECT_TRUE(db.ends_with("-2")) << db;
  EXPECT_TRUE(da.ends_with("same-1700000000000-" + std::to_string(::getpid()))) << da;
  // The first stage keeps its own content after the second one with the same file name.
  EXPECT_EQ(read_file(da + "/x"), "a");

  // Two imports for one profile at once: each child reads its own content.
  write_file(p.dir / "stub-mode", "sleep 1");
  // Both imports run on one event loop, and the one-second sleep keeps both children alive
  // together, so a shared temporary file would be overwritten while in use.
  auto replies = PlaneFixture::run(
      s::config_import(p.state, p.peer, p.bearer(), R"({"profile":"work","content":"A=1\n"})"),
      s::config_import(p.state, p.peer, p.bearer(), R"({"profile":"work","content":"A=2\n","force":true})"));
  std::set<std::string> seen;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto out = str(body_of(r).at("stdout"));
    seen.insert(str(json::parse(out).at("from_file")));
  }
  // If both children had read the same file, the set would hold one entry.
  EXPECT_EQ(seen, (std::set<std::string>{"A=1\n", "A=2\n"}));
  EXPECT_TRUE(p.tmp_empty());
  const auto rows = p.rows();
  // Either import may finish first, so the order of the last two rows is open. If the earlier one
  // says --force, the last must say --no-force, and the other way round.
  EXPECT_EQ(rows.back().at("args").as_array().back(), rows[rows.size() - 2].at("args").as_array().back() == "--force"
                                                            ? json::value("--no-force")
                                                            : json::value("--force"));
}

TEST(ManageFiles, ImportRunsTheCommandOnAPrivateFile) {
  FilesPlane p;
  auto r = p.import(json::object{{"profile", "work"}, {"content", "K=v\n"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto d = json::parse(str(body_of(r).at("stdout")));
  const auto& argv = d.at("argv").as_array();
  // Index 6 is the temporary file and index 7 the closing --json; the count guards both lookups.
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[7], "--json");
  EXPECT_TRUE(str(argv[6]).starts_with((p.dir / "manage" / "tmp" / "import-work-").string()));
  EXPECT_EQ(str(d.at("from_file")), "K=v\n");
  EXPECT_TRUE(body_of(r).at("ok").as_bool());
  const auto row = p.rows().back();
  // The row describes the request and not the child's command line, so the temporary path is left
  // out. stdin_present is true although the content reached the child through a file.
  EXPECT_EQ(row.at("args"), (json::array{"manage-files", "config-import", "--profile", "work", "--no-force"}));
  EXPECT_TRUE(row.at("stdin_present").as_bool());
  EXPECT_EQ(str(row.at("confirm_tier")), "convenience");
  EXPECT_TRUE(p.tmp_empty());

  // "-x" would be read as an option on the command line, "a/b" would add a directory to the
  // temporary file's name, and an empty id names no profile.
  for (const char* bad : {"-x", "a/b", ""}) {
    auto refused = p.import(json::object{{"profile", bad}, {"content", "K=v\n"}});
    EXPECT_EQ(refused.body, R"({"error":"bad_request","message":"invalid profile id"})") << bad;
  }
  auto big = p.import(json::object{{"profile", "work"}, {"content", std::string(1'048'577, 'x')}});
  EXPECT_EQ(big.status, 413u);

  // The child outlives the deadline and is stopped; the private file with the credentials has to
  // be removed on this path too.
  write_file(p.dir / "stub-mode", "sleep 30");
  p.state->runner.deadline = std::chrono::milliseconds(300);
  auto slow = p.import(json::object{{"profile", "work"}, {"content", "K=v\n"}});
  EXPECT_EQ(slow.body, R"({"error":"exec_failed","message":"manage exec timed out"})");
  EXPECT_TRUE(p.tmp_empty());
}

TEST(ManageFiles, ExportsReturnTheFileAndLeaveNothingBehind) {
  FilesPlane p;
  // The stub writes this content to the file it is asked to export to, so each test step chooses
  // what the plane reads back.
  write_file(p.dir / "stub-out", "API_KEY=s3cret\n");
  auto r = p.export_("work");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto b = body_of(r);
  EXPECT_EQ(*quillmere::common::base64_decode(str(b.at("content_b64"))), "API_KEY=s3cret\n");
  EXPECT_EQ(str(b.at("filename")), "quillmere-credentials-work.env");
  // "API_KEY=" is 8 bytes, "s3cret" 6 and the line feed 1.
  EXPECT_EQ(b.at("byte_len").to_number<int>(), 15);
  EXPECT_TRUE(p.tmp_empty());

  auto stats = PlaneFixture::run(s::stats_export(p.state, p.peer, p.bearer()))[0];
  ASSERT_EQ(stats.status, 200u);
  EXPECT_EQ(str(body_of(stats).at("filename")), "quillmere-stats-export.json");
  const auto argv = json::parse(str(body_of(stats).at("stdout"))).at("argv").as_array();
  EXPECT_EQ(argv[0], "stats");
  EXPECT_EQ(argv[1], "export");
  EXPECT_TRUE(p.tmp_empty());

  // Exactly 1 MiB is still exported; the next step adds one byte and is refused, with a deny row
  // although the child itself ran.
  write_file(p.dir / "stub-out", std::string(1'048'576, 'e'));
  EXPECT_EQ(p.export_("work").status, 200u);
  write_file(p.dir / "stub-out", std::string(1'048'577, 'e'));
  auto over = p.export_("work");
  // The raw string needs the x delimiter because the message contains a parenthesis followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(over.body, R"x({"error":"body_too_large","message":"export exceeds max size (1048576 bytes)"})x");
  EXPECT_EQ(str(p.rows().back().at("decision")), "deny");
  EXPECT_TRUE(p.tmp_empty());

  write_file(p.dir / "stub-mode", "exit 3");
  auto failed = p.export_("work");
  // A command that fails is still a completed request: the status is 200, and the failure shows in
  // ok and in the exit code, which the row repeats.
  ASSERT_EQ(failed.status, 200u);
  EXPECT_FALSE(body_of(failed).at("ok").as_bool());
  EXPECT_EQ(body_of(failed).at("exit_code").to_number<int>(), 3);
  EXPECT_EQ(p.rows().back().at("exit_code").to_number<int>(), 3);
  EXPECT_TRUE(p.tmp_empty());

  // A child that writes its file and then hangs: the file goes with the timeout.
  write_file(p.dir / "stub-mode", "sleep 30");
  // Lowered at the end so that the exports above keep the fixture's own deadline.
  p.state->runner.deadline = std::chrono::milliseconds(300);
  auto slow = p.export_("work");
  EXPECT_EQ(slow.status, 500u);
  EXPECT_TRUE(p.tmp_empty());
}

}  // namespace
