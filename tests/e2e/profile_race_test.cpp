// A confirmed delete stays done: edits of one profile racing its delete, each
// from its own process.
#include <gtest/gtest.h>

#include <future>

#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using quillmere::test::read_file;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Runs one delete against one edit at the same moment, six times for each of five kinds of edit.
// Either side may win, so the checks depend on the two exit statuses and not on a fixed order.
TEST(ProfileRace, DeleteRacingAnEditStaysDone) {
  struct Edit {
    const char* name;
    std::vector<std::string> args;
    std::string mark;  // what the edited file holds
  };
  // No mark occurs in the profile text written at the start of a round, so finding one afterwards
  // proves that the edit reached the file.
  const std::vector<Edit> edits = {
      {"rename", {"profile", "rename", "q", "--display-name", "Edited"}, "display_name = \"Edited\""},
      {"plugins", {"profile", "plugins", "q", "--set", "psa,rmm"}, "\"rmm\""},
      {"localhost", {"profile", "localhost", "q", "--on"}, "localhost = true"},
      {"tools", {"profile", "tools", "q", "--plugin", "psa", "--set", "psa_read"}, "psa_read"},
      {"resync", {"profile", "resync", "q"}, "\"fromparent\""},
  };
  TempDir tmp;
  const auto cfg = tmp / "cfg";
  const auto file = cfg / "profiles" / "q.toml";
  // A plugin declaring the tool the tools edit sets, a template for resync,
  // and a migration already done.
  quillmere::test::PackageSpec psa;
  psa.id = "psa";
  psa.executable = "psa-plugin";
  psa.tools = R"([{"name":"psa_read","risk_class":"READ","test_status":"passed"}])";
  quillmere::test::write_package(tmp / "psa-package", psa);
  const auto installed = run_quillmere({"plugin", "install", (tmp / "psa-package").string()}, cfg);
  ASSERT_EQ(installed.status, 0) << installed.err;
  write_file(cfg / "profiles" / ".identity-b4-migrated", "");
  write_file(cfg / "profiles" / "base.toml", "kind = \"template\"\nplugins = [\"fromparent\"]\n");
  for (const auto& edit : edits) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(std::string(edit.name) + " round " + std::to_string(round));
      write_file(file, "kind = \"instance\"\nidentity_id = \"al\"\nparent_id = \"base\"\nplugins = [\"psa\"]\n");
      // std::launch::async puts the run on its own thread at once. A deferred task would wait for
      // get(), and the two commands would then run one after the other with no race.
      auto deleting = std::async(std::launch::async, [&] { return run_quillmere({"profile", "delete", "q", "--yes"}, cfg); });
      auto editing = std::async(std::launch::async, [&] {
        auto args = edit.args;
        args.push_back("--json");
        return run_quillmere(args, cfg);
      });
      const auto deleted = deleting.get();
      const auto edited = editing.get();
      ASSERT_TRUE(deleted.status == 0 || deleted.status == 1) << deleted.err;
      ASSERT_TRUE(edited.status == 0 || edited.status == 1) << edited.err;
      // A delete that reported success must win whatever the order. If it failed and the edit
      // succeeded, the file must still be there with the edit in it.
      if (deleted.status == 0) {
        EXPECT_FALSE(std::filesystem::exists(file)) << "the edit brought the deleted profile back";
      } else if (edited.status == 0) {
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_NE(read_file(file).find(edit.mark), std::string::npos) << "the edit was lost";
      }
      // An edit may lose for one reason, that the profile is gone. A parse or lock error would
      // show that it met a half-finished delete.
      if (edited.status != 0) {
        EXPECT_NE(edited.out.find("\"error\":\"not_found\""), std::string::npos) << edited.out;
      }
      // The file may already be gone here; remove() then returns false and does not throw.
      std::filesystem::remove(file);
    }
  }
}

}  // namespace
