/*
 * Checks the client side of the plugin registry from choosing a base URL to placing files in
 * staging. The early tests cover pure functions: resolving the registry, writing the job document,
 * and reading result lines and catalogs. The runner tests replace the fetch helper with small
 * shell scripts to see how its arguments, exit codes, output and deadline are treated, and the
 * last group runs the real helper against a local HTTP server. A job goes to the helper as JSON on
 * stdin, and one result line per operation comes back on stdout, so a failed operation is an
 * ordinary result while a broken helper is an error.
 */
#include "host/plugins/store/registry_client.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/canonical.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/env.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace rc = quillmere::host::plugins::store::registry_client;
using quillmere::test::EnvVar;
using quillmere::test::HttpServer;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// ---- resolution ----------------------------------------------------------------

TEST(RegistryResolution, FollowsFlagEnvironmentSettingsThenProduction) {
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    // These are C strings so that a null pointer can stand apart from a blank value, which has its
    // own rows.
    const char* env_base;
    const char* env_channel;
    std::optional<std::string> settings;  // settings.toml content
    std::optional<std::string> base;
    // Empty when the base belongs to none of the known channels, as with a custom URL, and when
    // the choice was refused.
    std::optional<std::string> channel;
    rc::Source source;
    // The offending channel name, trimmed; the row with spaces around nope expects it without
    // them.
    std::optional<std::string> refused;
    // The default lets rows leave this out; the row with broken TOML is the one that sets it.
    bool settings_error = false;
  };
  // prod_slash is a named string because one row keeps a pointer to its characters, which must
  // stay valid for the whole loop.
  const std::string prod(rc::kChannels[0].endpoint), staging(rc::kChannels[1].endpoint),
      dev(rc::kChannels[2].endpoint), prod_slash = prod + "/";
  const Case cases[] = {
      {"fresh", {}, nullptr, nullptr, {}, prod, "prod", rc::Source::build_default, {}},
      {"flag wins, slashes go", " http://127.0.0.1:9/// ", "https://other", "dev", {}, "http://127.0.0.1:9", {},
       rc::Source::flag, {}},
      {"blank flag ignored", "  ", "https://x.example/", nullptr, {}, "https://x.example", {}, rc::Source::env_base, {}},
      {"env base equal to prod", {}, prod_slash.c_str(), nullptr, {}, prod, "prod", rc::Source::env_base, {}},
      {"env base not http ignored", {}, "ftp://x", "staging", {}, staging, "staging", rc::Source::env_channel, {}},
      {"env channel alias", {}, nullptr, " LOCAL ", {}, dev, "dev", rc::Source::env_channel, {}},
      {"env channel unknown", {}, nullptr, " nope ", {}, {}, {}, rc::Source::refused, "nope"},
      {"setting", {}, nullptr, nullptr, "registry_env = \"staging\"\n", staging, "staging", rc::Source::setting, {}},
      {"blank env channel falls to setting", {}, nullptr, "  ", "registry_env = \"dev\"\n", dev, "dev",
       rc::Source::setting, {}},
      {"unknown setting refused", {}, nullptr, nullptr, "registry_env = \"moon\"\n", {}, {}, rc::Source::refused,
       "moon"},
      {"unreadable settings", {}, nullptr, nullptr, "registry_env = [", prod, "prod", rc::Source::build_default, {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per row keeps one row's settings.toml from reaching the next.
    TempDir dir;
    if (c.settings) write_file(dir / "settings.toml", *c.settings);
    EnvVar base("QUILLMERE_REGISTRY_BASE", c.env_base);
    EnvVar channel("QUILLMERE_REGISTRY_ENV", c.env_channel);
    const auto r = rc::resolve_registry(dir.path(), c.flag);
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.channel, c.channel);
    // Compared by name so that a failure prints a readable word instead of an enum value.
    EXPECT_EQ(rc::source_name(r.source), rc::source_name(c.source));
    EXPECT_EQ(r.refused_value, c.refused);
    // A settings file that cannot be read is reported here, but it does not stop the resolution:
    // the base is still the production default.
    EXPECT_EQ(r.settings_error.has_value(), c.settings_error);
  }
}

TEST(RegistryResolution, RefusalSentenceNamesTheChannels) {
  EXPECT_EQ(rc::refused_channel_message("nope"),
            "REFUSED: 'nope' is not a registry channel this build knows (prod, staging, dev). Nothing is resolved, "
            "on purpose: falling through to prod would hide the mistake.");
}

// ---- job document and result lines ----------------------------------------------------------

TEST(FetchJobDocument, MembersInTheirFixedOrder) {
  // The job holds each kind of operation, with the object download both with and without an
  // expected size, so that the optional keys are seen present and absent.
  rc::FetchJob job;
  job.base_url = "https://r.example";
  job.bearer = "tok";
  job.staging_root = "/s";
  job.ops.push_back(rc::GetJson{"/v1/catalog?os=linux", 8, "/s/c.json"});
  job.ops.push_back(rc::GetObject{"sha256:ab", 5, 5, "m.json"});
  // An unset expected_size leaves its key out of the document; it is not written as null.
  job.ops.push_back(rc::GetObject{"sha256:cd", std::nullopt, 9, "a"});
  // The body is parsed and written again, so its extra spaces are gone in the expected document.
  job.ops.push_back(rc::PostJson{"/v1/t", "{ \"b\" : [1, 2] }", 10, "ack.json"});
  job.ops.push_back(rc::PostApns{"dev", "{\"aps\":{}}", "topic", "alert", "10", "0", std::nullopt});
  auto doc = rc::serialize_job(job);
  ASSERT_TRUE(doc) << doc.error();
  // The job sets no timeouts, so the 10 and 30 seconds here are the defaults of FetchJob. The
  // comparison is exact, and a change in member order fails it.
  EXPECT_EQ(*doc,
            R"({"schema":"fetch-job-v1","base_url":"https://r.example","bearer":"tok","staging_root":"/s",)"
            R"("connect_timeout_secs":10,"op_timeout_secs":30,"ops":[)"
            R"({"op":"get_json","path":"/v1/catalog?os=linux","max_bytes":8,"dest":"/s/c.json"},)"
            R"({"op":"get_object","digest":"sha256:ab","expected_size":5,"max_bytes":5,"dest":"m.json"},)"
            R"({"op":"get_object","digest":"sha256:cd","max_bytes":9,"dest":"a"},)"
            R"({"op":"post_json","path":"/v1/t","body":{"b":[1,2]},"max_bytes":10,"dest":"ack.json"},)"
            R"({"op":"post_apns","device_token":"dev","payload_json":{"aps":{}},"apns_topic":"topic",)"
            R"("apns_push_type":"alert","apns_priority":"10","apns_expiration":"0"}]})");
  // The helper reads back what the host wrote.
  auto back = quillmere::common::fetch_job::parse_job(*doc);
  // Reading the document back with the helper's own parser shows that both sides agree on the
  // format, beyond the text looking right.
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->ops.size(), 5u);
  EXPECT_EQ(back->bearer, "tok");
  EXPECT_EQ(std::get<rc::PostJson>(back->ops[3]).body_json, R"({"b":[1,2]})");

  // A body that is not valid JSON makes the whole serialization fail, so it cannot end up inside
  // the document as broken text.
  job.ops = {rc::PostJson{"/v1/t", "{nope", 1, "x"}};
  EXPECT_FALSE(rc::serialize_job(job));
}

TEST(OpResultLine, ReadsBothFormsAndRefusesBadValues) {
  struct Case {
    std::string_view line;
    std::string_view error;  // empty: reads
  };
  // A status may be a plain string or an object with the variant as its key, and a record may be
  // an object or a nine-element array. Unknown keys are skipped, but a repeated known key is an
  // error. Columns point to the end of the offending token: 70000 does not fit in 16 bits and ends
  // at column 47.
  const Case cases[] = {
      {R"({"op_index":0,"status":"ok","http_status":200,"bytes":3,"sha256":"ab","error":null,"wire_error":null,)"
       R"("wire_message":null,"apns_id":null})",
       ""},
      {R"({"status":{"fail":null},"op_index":2,"extra":[1]})", ""},
      {R"([1,"ok",null,null,null,null,null,null,null])", ""},
      {R"([1,"ok",null])", "invalid length 3, expected struct OpResult with 9 elements at line 1 column 13"},
      {R"({"op_index":0,"status":"OK"})", "unknown variant `OK`, expected `ok` or `fail` at line 1 column 27"},
      {R"({"op_index":0,"status":{"nope":null}})", "unknown variant `nope`, expected `ok` or `fail` at line 1 column 30"},
      {R"({"op_index":0,"status":5})", "expected value at line 1 column 24"},
      {R"({"status":"ok"})", "missing field `op_index` at line 1 column 15"},
      {R"({"op_index":-1,"status":"ok"})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"op_index":0,"status":"ok","http_status":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 47"},
      {R"({"op_index":0,"status":"ok","op_index":1})", "duplicate field `op_index` at line 1 column 38"},
      {R"({"op_index":0,"status":"ok"} x)", "trailing characters at line 1 column 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    auto r = rc::parse_op_result(c.line);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
  }
  // Writing is stricter than reading: all nine members appear, with null for the unset ones, and
  // quotes in the error text are escaped so that the line reads back the same.
  rc::OpResult r;
  r.op_index = 4;
  r.ok = true;
  r.http_status = 204;
  r.error = "a \"quoted\" text";
  const std::string line = rc::op_result_json(r);
  EXPECT_EQ(line, R"({"op_index":4,"status":"ok","http_status":204,"bytes":null,"sha256":null,)"
                  R"("error":"a \"quoted\" text","wire_error":null,"wire_message":null,"apns_id":null})");
  auto back = rc::parse_op_result(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error, r.error);
  EXPECT_EQ(back->http_status, 204);
}

// ---- catalog ---------------------------------------------------------------------------

std::string obj(std::string_view digest, int size) {
  return "{\"digest\":\"" + std::string(digest) + "\",\"size\":" + std::to_string(size) + "}";
}
// The digests and sizes differ for the three objects, so a parser that mixed them up would not
// give cc and 3 for the artifact.
std::string objects() {
  return "{\"manifest\":" + obj("sha256:aa", 1) + ",\"manifest_sig\":" + obj("sha256:bb", 2) +
         ",\"artifact\":" + obj("sha256:cc", 3) + "}";
}

TEST(CatalogRecords, EntriesAndTheirFaults) {
  struct Case {
    std::string name;
    std::string entry;
    std::string error;
  };
  // The target may be missing from the object form and then reads as an empty string, but the
  // array form needs all four elements. Sizes must be written as integers: 1e3 is refused as a
  // floating point number although its value is whole.
  const Case cases[] = {
      {"no target", R"({"id":"acme","version":"1.0.0","objects":)" + objects() + "}", ""},
      {"extra key", R"({"id":"acme","version":"1.0.0","description":"x","objects":)" + objects() + "}", ""},
      {"array form", R"(["acme","1.0.0","linux-x86_64",)" + objects() + "]", ""},
      {"objects missing", R"({"id":"acme","version":"1.0.0"})", "missing field `objects`"},
      {"short array", R"(["acme","1.0.0","linux-x86_64"])",
       "invalid length 3, expected struct PluginEntry with 4 elements"},
      {"negative size",
       R"({"id":"acme","version":"1.0.0","objects":{"manifest":{"digest":"d","size":-1},"manifest_sig":["d",1],"artifact":["d",1]}})",
       "invalid value: integer `-1`, expected u64"},
      {"exponent size",
       R"({"id":"acme","version":"1.0.0","objects":{"manifest":{"digest":"d","size":1e3},"manifest_sig":["d",1],"artifact":["d",1]}})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"short objref", R"({"id":"acme","version":"1.0.0","objects":[["d",1],["d",1],["d"]]})",
       "invalid length 1, expected struct ObjRef with 2 elements"},
      {"null id", R"({"id":null,"version":"1.0.0","objects":)" + objects() + "}", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cat = rc::parse_catalog(R"({"schema":"catalog-v1","plugins":[)" + c.entry + "]}");
    // Errors are compared by their beginning because the position that follows depends on the text
    // wrapped around each entry.
    if (c.error.empty()) {
      ASSERT_TRUE(cat) << cat.error().text();
      ASSERT_EQ(cat->plugins.size(), 1u);
      EXPECT_EQ(cat->plugins[0].id, "acme");
      EXPECT_EQ(cat->plugins[0].target, c.name == "array form" ? "linux-x86_64" : "");
      EXPECT_EQ(cat->plugins[0].objects.artifact.digest, "sha256:cc");
      EXPECT_EQ(cat->plugins[0].objects.artifact.size, 3u);
    } else {
      ASSERT_FALSE(cat);
      EXPECT_TRUE(cat.error().text().starts_with(c.error)) << cat.error().text();
    }
  }
}

TEST(CatalogRecords, KeepsTheAdvisoryExactlyAsServed) {
  // The odd spacing, the line break and the key order are the point of this test. A signature
  // covers exact bytes, so an advisory that was parsed and written again would no longer verify.
  const std::string advisory = "{ \"sequence\" : 3,\n  \"schema\":\"recall-advisory-v1\" }";
  // The spaces around the value lie outside it and must not be kept, while those inside it must.
  auto cat = rc::parse_catalog("{\"plugins\":[],\"recall_advisory\":  " + advisory +
                               " ,\"recall_advisory_sig\":\"c2ln\",\"recall_advisory_kid\":null,\"skills\":[{\"b\":1}]}");
  ASSERT_TRUE(cat) << cat.error().text();
  EXPECT_EQ(cat->recall_advisory, advisory);
  EXPECT_EQ(cat->recall_advisory_sig, "c2ln");
  EXPECT_EQ(cat->recall_advisory_kid, std::nullopt);
  EXPECT_EQ(cat->skills, "[{\"b\":1}]");

  // An explicit null means the same as an absent advisory.
  auto none = rc::parse_catalog(R"({"plugins":[],"recall_advisory":null})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->recall_advisory, std::nullopt);

  // A schema that is present must match, but it may be left out, as the catalogs above do.
  EXPECT_FALSE(rc::parse_catalog(R"({"schema":"catalog-v2","plugins":[]})"));
  auto missing = rc::parse_catalog(R"({"schema":"catalog-v1"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `plugins` at line 1 column 23");
  // The byte 0xff cannot occur in UTF-8, so the parser has to refuse it even inside a string that
  // would be kept as raw text.
  auto bad = rc::parse_catalog("{\"plugins\":[],\"recall_advisory\":\"\xff\"}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid unicode code point")) << bad.error().text();
}

TEST(RegistryErrors, TextsAndClasses) {
  using K = rc::RegistryError::Kind;
  const std::tuple<K, std::string, std::string> cases[] = {
      {K::HelperUnavailable, "fetch helper unavailable: d", "helper_unavailable"},
      {K::HelperFailed, "fetch helper failed: d", "helper_failed"},
      {K::HelperOutputInvalid, "fetch helper output invalid: d", "helper_output_invalid"},
      {K::OpFailed, "fetch op 'manifest' failed: d", "fetch_failed"},
      {K::Io, "local I/O error: d", "io_error"},
      {K::ManifestUntrusted, "manifest signature not trusted: d", "manifest_untrusted"},
      {K::ProjectionMismatch, "catalog projection mismatch: d", "projection_mismatch"},
      {K::Store, "install refused: d", "install_refused"},
  };
  for (const auto& [kind, text, cls] : cases) {
    // The operation name is passed for each kind, but it shows up in the OpFailed text alone, so
    // the other rows also prove that it is ignored there.
    rc::RegistryError e{kind, "d", "manifest"};
    EXPECT_EQ(e.text(), text);
    EXPECT_EQ(e.class_name(), cls);
  }
}

// ---- the runner against stand-in helpers ----------------------------------------------------

// A helper script with `body` as its shell code.
std::filesystem::path script(const TempDir& dir, std::string_view body) {
  // The path is the same for each call with one directory, so a new script replaces the previous
  // one and just one helper per directory can be in use.
  const auto path = dir / "helper.sh";
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

// No script contacts the base URL. Zero timeouts reduce the runner's deadline to its fixed part of
// 5 seconds, which keeps the deadline test short.
rc::FetchJob one_op_job(const TempDir& dir, std::size_t ops = 1) {
  rc::FetchJob job;
  job.base_url = "http://127.0.0.1:9";
  job.staging_root = (dir / "staging").string();
  job.connect_timeout_secs = 0;
  job.op_timeout_secs = 0;
  for (std::size_t k = 0; k < ops; ++k) job.ops.push_back(rc::GetJson{"/x", 10, "x"});
  return job;
}

// Flattens the outcome into one string for the tables. The text ok means that the runner accepted
// the helper's output, not that each operation succeeded.
std::string run_error(const std::filesystem::path& helper, const rc::FetchJob& job) {
  auto r = rc::run_fetch_job(helper, job);
  return r ? std::string("ok") : std::string(r.error().class_name()) + ": " + r.error().text();
}

TEST(FetchRunner, RefusesHelpersItCannotTrust) {
  TempDir dir;
  const auto job = one_op_job(dir);
  EXPECT_EQ(run_error("quillmere-fetch", job),
            "helper_unavailable: fetch helper unavailable: 'quillmere-fetch' is not an absolute path");
  EXPECT_EQ(run_error(dir / "absent", job),
            "helper_unavailable: fetch helper unavailable: '" + (dir / "absent").string() + "' does not exist");
  // A directory is reported as not existing, since a helper has to be a file.
  EXPECT_EQ(run_error(dir.path(), job),
            "helper_unavailable: fetch helper unavailable: '" + dir.path().string() + "' does not exist");
  // The helper is checked before staging is prepared, so a refusal leaves the file system as it
  // was.
  EXPECT_FALSE(std::filesystem::exists(dir / "staging"));
}

TEST(FetchRunner, ReadsResultLinesAndChecksThem) {
  TempDir dir;
  const std::string ok0 = R"({"op_index":0,"status":"ok"})";
  const std::string ok1 = R"({"op_index":1,"status":"fail","error":"boom"})";
  struct Case {
    std::string name;
    std::string body;
    std::size_t ops;
    std::string outcome;
  };
  // Each script first drains stdin, so the job is read in full before it answers. The exit status
  // matters less than the output: code 1 or a kill by signal is accepted when the expected lines
  // are there, while code 3 is an error. Lines must come in operation order, one per operation, so
  // ok1 in first place is a mismatch, and a stray log line spoils the output although blank lines
  // are skipped. The octal 377 is the byte 0xff, which is not valid UTF-8.
  const Case cases[] = {
      {"two results with blank lines", "cat >/dev/null; printf '\\n%s\\n\\n%s\\n' '" + ok0 + "' '" + ok1 + "'; exit 1",
       2, "ok"},
      {"exit code 3", "cat >/dev/null; exit 3", 1, "helper_failed: fetch helper failed: helper exited with code 3"},
      {"killed by a signal still counts its lines", "cat >/dev/null; echo '" + ok0 + "'; kill -9 $$", 1, "ok"},
      {"index out of place", "cat >/dev/null; echo '" + ok1 + "'", 1,
       "helper_output_invalid: fetch helper output invalid: helper result op_index mismatch: expected 0, got 1"},
      {"too few lines", "cat >/dev/null; echo '" + ok0 + "'", 2,
       "helper_output_invalid: fetch helper output invalid: result line: expected 2 result lines, got 1"},
      {"a log line", "cat >/dev/null; echo starting; echo '" + ok0 + "'", 1,
       "helper_output_invalid: fetch helper output invalid: result line: expected value at line 1 column 1"},
      {"not utf-8", "cat >/dev/null; printf '\\377\\n'", 1,
       "helper_output_invalid: fetch helper output invalid: stdout is not utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_error(script(dir, c.body), one_op_job(dir, c.ops)), c.outcome);
  }
}

TEST(FetchRunner, HandsTheJobOnStdinAndPreparesStaging) {
  TempDir dir;
  // Staging is created beforehand with wider permissions, to show that an existing directory is
  // tightened to 0700 and not just a new one.
  std::filesystem::create_directories(dir / "staging");
  ::chmod((dir / "staging").c_str(), 0755);
  // The script exits with 9 unless its first two arguments are --job and a dash, then saves stdin
  // to job.json for the comparison below.
  const auto helper = script(dir, "[ \"$1 $2\" = '--job -' ] || exit 9\ncat > \"" + (dir / "job.json").string() +
                                      "\"\necho '{\"op_index\":0,\"status\":\"ok\",\"bytes\":7}'");
  auto job = one_op_job(dir);
  // The token is part of the JSON document, so it reaches the helper on stdin.
  job.bearer = "secret";
  auto r = rc::run_fetch_job(helper, job);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].ok);
  EXPECT_EQ((*r)[0].bytes, 7u);
  EXPECT_EQ(read_file(dir / "job.json"), *rc::serialize_job(job));
  EXPECT_EQ(quillmere::test::mode_of(dir / "staging"), 0700u);
}

// The script uses exec so that sleep takes over the shell's process. Killing the helper then ends
// sleep itself, and no child is left holding the output open.
TEST(FetchRunner, KillsAHelperPastItsDeadline) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  // Deadline: 0 + 0 * 1 + 5 seconds.
  EXPECT_EQ(run_error(script(dir, "cat >/dev/null; exec sleep 60"), one_op_job(dir)),
            "helper_failed: fetch helper failed: helper exceeded its deadline");
  // The bound lies well above the 5-second deadline to allow for a slow machine, and well below
  // the 60 seconds a helper that was not killed would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// ---- the real helper against a local server -------------------------------------------------

class FetchHelper : public ::testing::Test {
 protected:
  std::filesystem::path helper() const { return QUILLMERE_FETCH_BIN; }
  // Supplies a job without operations; each test adds its own. The timeouts are real ones here,
  // because the helper does open connections.
  rc::FetchJob job() const {
    rc::FetchJob j;
    j.base_url = server.base_url();
    j.staging_root = (dir / "staging").string();
    j.connect_timeout_secs = 5;
    j.op_timeout_secs = 10;
    return j;
  }
  TempDir dir;
  HttpServer server;
};

TEST_F(FetchHelper, DownloadsJsonAndObjectsIntoStaging) {
  const std::string body = R"({"plugins":[]})";
  const std::string exe = "#!/bin/sh\necho hi\n";
  const std::string digest = "sha256:" + quillmere::common::canonical::sha256_hex(exe);
  // The route is given without a query, while the request below carries one and is still answered
  // by it.
  server.route("/v1/catalog", {200, body, "application/json", {}});
  server.route("/v1/objects/" + digest, {200, exe, "application/octet-stream", {}});
  auto j = job();
  j.bearer = "tok-1";
  // One destination is an absolute path inside staging and the other a bare name; both forms have
  // to end up in the same directory.
  j.ops = {rc::GetJson{"/v1/catalog?os=linux&arch=x86_64", 100, (dir / "staging" / "catalog.json").string()},
           rc::GetObject{digest, exe.size(), exe.size(), "plugin"}};
  auto r = rc::run_fetch_job(helper(), j);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].ok) << (*r)[0].error.value_or("");
  EXPECT_EQ((*r)[0].http_status, 200);
  EXPECT_EQ((*r)[0].bytes, body.size());
  EXPECT_TRUE((*r)[1].ok) << (*r)[1].error.value_or("");
  // The result carries the bare hex digest, so the prefix is added before comparing.
  EXPECT_EQ("sha256:" + (*r)[1].sha256.value_or(""), digest);
  EXPECT_EQ(read_file(dir / "staging" / "catalog.json"), body);
  EXPECT_EQ(read_file(dir / "staging" / "plugin"), exe);
  // A downloaded plugin is stored without execute permission, although its content is a script.
  EXPECT_EQ(quillmere::test::mode_of(dir / "staging" / "plugin"), 0600u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/catalog?os=linux&arch=x86_64");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-1");
}

TEST_F(FetchHelper, RefusesWhatTheJobDoesNotAllow) {
  const std::string exe = "binary";
  const std::string digest = "sha256:" + quillmere::common::canonical::sha256_hex(exe);
  // The server answers this digest's path with the content of another object, as a damaged store
  // would.
  const std::string wrong = "sha256:" + quillmere::common::canonical::sha256_hex("other");
  server.route("/v1/objects/" + digest, {200, exe, "application/octet-stream", {}});
  server.route("/v1/objects/" + wrong, {200, exe, "application/octet-stream", {}});
  server.route("/big", {200, std::string(1000, 'x'), "application/json", {}});
  std::filesystem::create_directories(dir / "staging");
  // The link points to a file that does not exist, so any write that followed it would create
  // victim and be noticed below.
  std::filesystem::create_symlink(dir / "victim", dir / "staging" / "link");
  struct Case {
    std::string name;
    rc::FetchOp op;
    // Empty where the operation is refused without an HTTP answer, as for bad destinations and
    // digests.
    std::optional<std::uint16_t> http;
    std::string error;  // empty: http failure without error text
  };
  // The served object is 6 bytes long. Expecting 7 gives a size mismatch after the download, while
  // expecting 3 stops it at 3 bytes even though max_bytes is 100, so the smaller of the two is the
  // limit. The big response is 1000 bytes, one more than its cap of 999.
  const Case cases[] = {
      {"over the cap", rc::GetJson{"/big", 999, "big"}, 200, "response exceeds the 999-byte limit"},
      {"not found", rc::GetJson{"/nothing", 100, "n"}, 404, ""},
      {"tampered object", rc::GetObject{wrong, exe.size(), 100, "t"}, 200,
       "digest mismatch: expected " + wrong + ", got " + digest},
      {"size differs", rc::GetObject{digest, exe.size() + 1, 100, "s"}, 200,
       "size mismatch: expected 7 bytes, got 6"},
      {"object over the expected size", rc::GetObject{digest, 3, 100, "s"}, 200, "response exceeds the 3-byte limit"},
      {"dest outside staging", rc::GetJson{"/big", 5000, (dir / "escape").string()}, std::nullopt,
       "dest '" + (dir / "escape").string() + "' is not a file directly inside the staging root"},
      {"dest climbing out", rc::GetJson{"/big", 5000, "../escape"}, std::nullopt,
       "dest '../escape' is not a file directly inside the staging root"},
      {"digest with a path", rc::GetObject{"../../etc", std::nullopt, 100, "p"}, std::nullopt,
       "digest has characters outside its alphabet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = job();
    j.ops = {c.op};
    auto r = rc::run_fetch_job(helper(), j);
    // The run itself succeeds in each row; the refusal is found in the operation's own result.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE((*r)[0].ok);
    EXPECT_EQ((*r)[0].http_status, c.http);
    EXPECT_EQ((*r)[0].error.value_or(""), c.error);
  }
  // A symbolic link at the destination is replaced, never written through.
  auto j = job();
  j.ops = {rc::GetObject{digest, std::nullopt, 100, "link"}};
  auto r = rc::run_fetch_job(helper(), j);
  ASSERT_TRUE(r && (*r)[0].ok);
  EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "staging" / "link"));
  // Nothing but the placed files stays behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "staging")) names.push_back(e.path().filename());
  // The failed rows shared this directory, so a partial or temporary file left by one of them
  // would show up in the list.
  EXPECT_EQ(names, std::vector<std::string>{"link"});
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

// A base that is not http stops the whole job: the helper exits with code 3, and the caller gets a
// runner error in place of an operation result.
TEST_F(FetchHelper, RefusesNonHttpBases) {
  auto j = job();
  j.base_url = "file:///etc";
  j.ops = {rc::GetJson{"/passwd", 100, "p"}};
  EXPECT_EQ(run_error(helper(), j), "helper_failed: fetch helper failed: helper exited with code 3");
}

}  // namespace
