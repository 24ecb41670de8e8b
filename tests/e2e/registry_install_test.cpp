// `plugin install <id> --from-registry`, `catalog` and `profile tools` against
// a local registry, through the built quillmere and its fetch helper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <limits>

#include "host/plugins/store/registry_client.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/local_registry.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::test::LocalRegistry;
using quillmere::test::PackageSpec;
using quillmere::test::ProcessResult;
using quillmere::test::RegistryBuild;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// A build of `id`; the other members keep the package defaults unless given.
RegistryBuild build(std::string id, std::string target = "", std::string tools = "") {
  // The target is assigned even when empty, while empty tools leave the default of the spec in
  // place. A plugin without tools therefore has to be given as "[]".
  RegistryBuild b;
  b.spec.id = std::move(id);
  b.target = std::move(target);
  if (!tools.empty()) b.spec.tools = std::move(tools);
  return b;
}

// Each test gets its own configuration directory and its own registry, so neither installed
// plugins nor the log of requests carries over from one test to the next.
class RegistryInstall : public ::testing::Test {
 protected:
  ProcessResult quillmere(const std::vector<std::string>& args) { return run_quillmere(args, config.path().string()); }
  ProcessResult install(const std::string& id, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"plugin", "install", id, "--from-registry", "--registry", registry.base_url()};
    // The extra arguments go last, so a test can add --json or --version without repeating the
    // registry options.
    args.insert(args.end(), extra.begin(), extra.end());
    return quillmere(args);
  }
  // What is left under store/<id> besides state.json.
  std::vector<std::string> store_entries(const std::string& id) const {
    std::vector<std::string> names;
    // With the error code, a missing store directory gives an empty list where the plain
    // constructor would throw.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config / "store" / id, ec))
      if (e.path().filename() != "state.json") names.push_back(e.path().filename());
    return names;
  }
  TempDir config;
  LocalRegistry registry;
};

TEST_F(RegistryInstall, InstallsThroughTheFetchHelper) {
  registry.publish({});
  // This build is for another target. It is there for the catalog checks below, which list it
  // although it is not installed.
  auto other = build("other", "linux-riscv");
  other.spec.version = "2.0.0";
  registry.publish(other);
  const auto r = install("acme", {"--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole line is compared, including the alphabetical order of the keys and the single
  // newline at the end.
  EXPECT_EQ(r.out,
            "{\"action\":\"installed\",\"active\":true,\"active_version\":\"1.0.0\",\"id\":\"acme\",\"source\":"
            "\"registry\",\"status\":\"ok\",\"version\":\"1.0.0\"}\n");
  EXPECT_TRUE(fs::exists(config / "catalog.json"));
  // One entry is the installed version. A staging folder left behind would make it two.
  EXPECT_EQ(store_entries("acme").size(), 1u);
  // Installing the same version again is a success that changes nothing. Without --json the answer
  // is plain text.
  const auto again = install("acme");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Already installed: 'acme' 1.0.0 (active).\n");

  const auto catalog = quillmere({"catalog", "--registry", registry.base_url(), "--json"});
  EXPECT_EQ(catalog.status, 0) << catalog.err;
  // The installed key is left out for a plugin that is not installed, where the text form below
  // prints a dash.
  EXPECT_EQ(catalog.out, "{\"base\":\"" + registry.base_url() +
                             "\",\"channel\":null,\"plugins\":[{\"id\":\"acme\",\"installed\":\"1.0.0\",\"target\":\"\","
                             "\"version\":\"1.0.0\"},{\"id\":\"other\",\"target\":\"linux-riscv\",\"version\":\"2.0.0\"}],"
                             "\"skills\":[{\"id\":\"triage\",\"version\":\"1.0.0\"}],\"source\":\"flag\",\"status\":\"ok\"}\n");
  const auto text = quillmere({"catalog", "--registry", registry.base_url()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Registry: " + registry.base_url() +
                          " (custom)\nID                       AVAILABLE    INSTALLED\nacme                     1.0.0        "
                          "1.0.0\nother                    2.0.0        -\n");
}

// An install killed while the executable downloads ends its download with
// it (the fetch helper dies with its parent), and the next command of the
// store removes the staging folder it left.
TEST_F(RegistryInstall, KilledInstallEndsItsDownloadAndTheNextCommandSweeps) {
  RegistryBuild b;
  // The server holds back the executable, so the kill below lands in the middle of the download
  // and not before or after it.
  b.stall_artifact = true;
  registry.publish(b);
  // Both strings are made before the fork, so the child has them ready and needs nothing more from
  // the registry object.
  const std::string bin = quillmere::test::quillmere_bin();
  const std::string base = registry.base_url();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("QUILLMERE_CONFIG_DIR", config.path().c_str(), 1);
    ::setenv("HOME", config.path().c_str(), 1);
    // The child's standard streams go to /dev/null, so its output does not mix with that of the
    // test run.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    ::execl(bin.c_str(), bin.c_str(), "plugin", "install", "acme", "--from-registry", "--registry", base.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls every 10 ms, so the default of 3000 tries is about 30 seconds and the 1500 used below
  // about 15. The condition is read once more at the end, so a change during the last sleep still
  // counts.
  const auto wait_for = [](const std::function<bool()>& done, int tries = 3000) {
    for (int k = 0; k < tries && !done(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  // The result is kept and asserted after the kill and the waitpid. A failed assertion here would
  // return from the test and leave the child running.
  const bool downloading = wait_for([&] { return registry.server().was_requested(registry.artifact_path("acme")); });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(downloading);
  // The helper's connection closes once it is gone, well before the 30 s
  // deadline it would otherwise keep it open for.
  EXPECT_TRUE(wait_for([&] { return registry.server().stalled_closed() == 1; }, 1500));
  // The leftover must be seen first, or its absence after the next command would prove nothing.
  bool staging_left = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config / "store" / "acme", ec))
    staging_left = staging_left || e.path().filename().string().starts_with(".staging-");
  EXPECT_TRUE(staging_left);

  // A command that merely lists plugins is enough to trigger the sweep. No version was ever
  // completed, so the plugin's whole directory goes and not just the staging folder.
  const auto listed = quillmere({"plugin", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "No plugins installed.\n");
  EXPECT_FALSE(fs::exists(config / "store" / "acme"));
}

TEST_F(RegistryInstall, CatalogManifestMismatchStopsBeforeTheExecutable) {
  auto mismatched = build("acme");
  // Changes the version in the catalog alone. The manifest still says 1.0.0, so the two disagree
  // as soon as the manifest is read.
  mismatched.catalog_version = "1.0.1";
  registry.publish(mismatched);
  const auto r = install("acme", {"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"projection_mismatch\",\"message\":\"catalog projection mismatch: manifest acme 1.0.0 vs "
            "catalog acme 1.0.1\",\"status\":\"error\"}\n");
  // The refusal has to come from comparing the manifest with the catalog, before the larger
  // download begins.
  EXPECT_FALSE(registry.server().was_requested(registry.artifact_path("acme")));
  // A failed first install leaves nothing of the plugin behind.
  EXPECT_FALSE(fs::exists(config / "store" / "acme"));
}

TEST_F(RegistryInstall, TamperedExecutableIsNotAdmitted) {
  auto tampered = build("acme");
  // The server sends these bytes while the registry still declares the size and digest of the real
  // executable.
  tampered.served_body = "#!/bin/sh\necho tampered\n";
  registry.publish(tampered);
  const auto r = install("acme");
  EXPECT_EQ(r.status, 1);
  // Either message will do, depending on which of the two checks notices the difference first.
  EXPECT_TRUE(r.err.starts_with("fetch op 'artifact' failed: size mismatch") ||
              r.err.starts_with("fetch op 'artifact' failed: digest mismatch"))
      << r.err;
  EXPECT_FALSE(fs::exists(config / "store" / "acme"));
}

// The registry copy of the test plugin runs: its executable is stored
// runnable whatever mode the download had, and a version stored without its
// execute bit is not loadable until a re-install of the same build gives it
// back.
TEST_F(RegistryInstall, InstalledPluginStartsAndAnswersACall) {
  auto b = build("acme", "", R"([{"name":"echo","risk_class":"READ"}])");
  // The body is the real test plugin and not a placeholder, because this test starts it and reads
  // its answer.
  b.spec.body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
  registry.publish(b);
  ASSERT_EQ(install("acme").status, 0);
  write_file(config / "profiles" / "p1.toml", "");
  fs::create_directories(config / "profile-data" / "p1");
  // The same call runs three times: after the install, after the execute bit is taken away, and
  // after the second install.
  const auto call = [&] {
    return quillmere({"plugin", "action", "acme", "echo", "--profile", "p1", "--args-json", R"({"n":7})", "--json"});
  };
  const auto answered = call();
  ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
  // Compares the start of the answer, up to the arguments that were passed in, and leaves the rest
  // of the result open.
  EXPECT_TRUE(answered.out.starts_with(R"({"action":"echo","plugin":"acme","result":{"args":{"n":7})")) << answered.out;

  fs::path executable;
  // The directory test passes over state.json. One version is installed, so there is one directory
  // to find.
  for (const auto& e : fs::directory_iterator(config / "store" / "acme"))
    if (e.is_directory()) executable = e.path() / b.spec.executable;
  // Replaces the whole mode with read and write for the owner, so no execute bit is left for
  // anyone.
  fs::permissions(executable, fs::perms::owner_read | fs::perms::owner_write);
  // Not loadable, with the way out, before anything is started.
  const auto refused = call();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find(R"("error_class":"not_loadable")"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("is missing or not executable; install 1.0.0 again to restore it"), std::string::npos)
      << refused.out;
  // The message is the same as for an install that had nothing to do. That the execute bit came
  // back shows in the call that follows.
  const auto again = install("acme");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Already installed: 'acme' 1.0.0 (active).\n");
  const auto restored = call();
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
}

// The catalog is not signed: what it declares never lets a download grow past
// the package cap, and a package declared over it is refused before anything
// of it is requested.
TEST_F(RegistryInstall, PackageOverTheCapIsRefusedBeforeAnyDownload) {
  // Taken from the client's own constant, so the sizes tried and the number in the expected
  // message change together with it.
  constexpr std::uint64_t kCap = quillmere::host::plugins::store::registry_client::kMaxPackageBytes;
  // Tries the cap itself, one byte more, and the largest 64-bit value. The last would wrap if
  // another size were added to it unchecked: the maximum plus 1 is 0, which would pass a simple
  // comparison with the cap.
  for (const std::uint64_t declared : {kCap, kCap + 1, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(declared);
    // A new registry for each size starts with an empty request log, so the check on requests
    // below covers this round alone.
    LocalRegistry hostile;
    auto b = build("acme");
    b.catalog_artifact_size = declared;
    hostile.publish(b);
    const auto r = quillmere({"plugin", "install", "acme", "--from-registry", "--registry", hostile.base_url(), "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"package_too_large\",\"message\":\"The registry declares 'acme' 1.0.0 larger than "
                     "the " + std::to_string(kCap) + "-byte limit of a plugin package. Nothing was downloaded.\","
                     "\"status\":\"error\"}\n");
    // Requests for the catalog are expected, since the size is declared there. Anything else would
    // mean that part of the package was asked for.
    for (const auto& req : hostile.server().requests()) EXPECT_TRUE(req.target.starts_with("/v1/catalog")) << req.target;
    EXPECT_FALSE(fs::exists(config / "store" / "acme"));
  }
}

// A link where the plugin's store directory belongs is refused, and nothing
// is written where it leads.
TEST_F(RegistryInstall, LinkedPluginDirectoryIsRefused) {
  registry.publish({});
  // The target of the link is a real, writable directory. An install that followed the link would
  // succeed and leave files here.
  TempDir elsewhere;
  fs::create_directories(config / "store");
  fs::create_directory_symlink(elsewhere.path(), config / "store" / "acme");
  const auto r = install("acme", {"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("{\"error\":\"store_io_error\"")) << r.out;
  EXPECT_NE(r.out.find("is a symbolic link"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(RegistryInstall, RefusalsBeforeAnythingOfThePluginIsFetched) {
  registry.publish({});
  // The catalog knows this id but has no build of it for the host, which is a different case from
  // an id that it does not list.
  registry.publish(build("riscv", "linux-riscv"));
  const auto absent = install("riscv", {"--json"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_TRUE(absent.out.starts_with("{\"error\":\"not_in_catalog\",\"message\":\"The registry catalog has no build "
                                     "of 'riscv' for this host (linux-"))
      << absent.out;
  // The catalog offers 1.0.0 alone, so a request for 0.9.0 is refused and not quietly answered
  // with the version at hand.
  const auto pinned = install("acme", {"--version", "0.9.0"});
  EXPECT_EQ(pinned.status, 1);
  EXPECT_EQ(pinned.err,
            "The registry offers 'acme' only at version 1.0.0 (v1's catalog projection is latest-only); `--version "
            "0.9.0` cannot be resolved. Omit `--version` to install 1.0.0.\n");
  // The catalog it names is the one of the registry the install was given,
  // and runs as printed from a shell with nothing on PATH.
  const auto run_catalog_hint = [&](const std::string& text) {
    const auto named = text.find(" catalog --registry ");
    ASSERT_NE(named, std::string::npos) << text;
    const auto start = text.rfind('`', named);
    ASSERT_NE(start, std::string::npos) << text;
    const std::string line = text.substr(start + 1, text.find('`', start + 1) - start - 1);
    EXPECT_NE(line.find(" catalog --registry " + registry.base_url()), std::string::npos) << line;
    quillmere::test::ProcessOptions shell;
    // This directory is not created, so a bare program name would not be found. The printed
    // command has to carry the full path.
    shell.env["PATH"] = (config / "nobin").string();
    shell.env["HOME"] = config.path().string();
    const auto ran = quillmere::test::run_process({"/bin/sh", "-c", line}, shell);
    EXPECT_EQ(ran.status, 0) << line << "\n" << ran.out << ran.err;
  };
  // Repeated without --json, because the hint is read from the message on standard error.
  const auto absent_text = install("riscv");
  EXPECT_EQ(absent_text.status, 1);
  run_catalog_hint(absent_text.err);
  // Joined to the store path, this id would lead out of the store directory. It gets the same
  // answer as any id missing from the catalog, and so is not used as a path.
  const auto escape = install("../acme", {"--json"});
  EXPECT_EQ(escape.status, 1);
  EXPECT_TRUE(escape.out.starts_with("{\"error\":\"not_in_catalog\"")) << escape.out;

  // A recall state that existed and is now damaged fails closed.
  write_file(config / "recall_state.json", "{ damaged");
  const auto damaged = install("acme", {"--json"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(damaged.out.starts_with("{\"error\":\"recall_state_unverified\",\"message\":\"Recall state existed but "
                                      "is now missing or could not be verified"))
      << damaged.out;
  // Written again before the next run, so that each one starts from the same damaged file whatever
  // the run before did to it.
  write_file(config / "recall_state.json", "{ damaged");
  run_catalog_hint(install("acme").err);
  write_file(config / "recall_state.json", "{ damaged");
  // Covers every request since the start of the test, those of the hint commands included. None of
  // the refusals went further than the catalog.
  for (const auto& req : registry.server().requests()) EXPECT_TRUE(req.target.starts_with("/v1/catalog")) << req.target;
  EXPECT_FALSE(fs::exists(config / "store" / "acme"));

  // The fixture's helper takes no environment, hence the direct call. There is also no --registry
  // option, so the channel variable decides where to look.
  auto env = quillmere::test::ProcessOptions{};
  env.env["QUILLMERE_REGISTRY_ENV"] = "moon";
  const auto refused =
      run_quillmere({"plugin", "install", "acme", "--from-registry", "--json"}, config.path().string(), env);
  // A bad channel is reported with status 2, unlike the refusals above, which end with 1.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out,
            "{\"error\":\"registry_channel_refused\",\"message\":\"REFUSED: 'moon' is not a registry channel this build "
            "knows (prod, staging, dev). Nothing is resolved, on purpose: falling through to prod would hide the "
            "mistake.\",\"status\":\"error\"}\n");
}

TEST_F(RegistryInstall, ProfileToolsFollowTheInstalledManifests) {
  // Gives the cases below their material: a readable and a forbidden tool in acme, and a tool that
  // belongs to beta.
  registry.publish(
      build("acme", "", R"([{"name":"acme_read","risk_class":"READ"},{"name":"acme_nuke","risk_class":"FORBIDDEN"}])"));
  registry.publish(build("beta", "", R"([{"name":"beta_read","risk_class":"READ"}])"));
  ASSERT_EQ(install("acme").status, 0);
  ASSERT_EQ(install("beta").status, 0);
  ASSERT_EQ(quillmere({"profile", "create", "ops"}).status, 0);
  ASSERT_EQ(quillmere({"profile", "plugins", "ops", "--set", "acme,beta"}).status, 0);
  const auto tools = [&](const std::string& list) {
    return quillmere({"profile", "tools", "ops", "--plugin", "acme", "--set", list, "--json"});
  };
  // A valid list goes first and must pass, so the failures that follow come from the listed tool
  // and not from the setup.
  const auto ok = tools("acme_read");
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  struct Case {
    std::string list;
    std::string cls;
  };
  // A different reason for each: a name in no manifest, one from the manifest of beta, one that
  // acme declares as forbidden, and a built-in tool, which no plugin list may hold.
  const Case cases[] = {
      {"acme_unknown", "unknown_tool_id"},
      {"beta_read", "tool_belongs_to_other_plugin"},
      {"acme_nuke", "forbidden_tool_listed"},
      {"quillmere_calc", "builtin_not_allowlistable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const auto r = tools(c.list);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"error\":\"" + c.cls + "\""), std::string::npos) << r.out;
  }
  // A disabled plugin's tools may be listed, with a note.
  ASSERT_EQ(quillmere({"plugin", "disable", "acme"}).status, 0);
  // The same list that passed before. Disabling the plugin adds a note on standard error but does
  // not turn the edit into a failure.
  const auto noted = quillmere({"profile", "tools", "ops", "--plugin", "acme", "--set", "acme_read"});
  EXPECT_EQ(noted.status, 0);
  EXPECT_NE(noted.err.find("plugin 'acme' is installed but not served"), std::string::npos) << noted.err;
}

}  // namespace
