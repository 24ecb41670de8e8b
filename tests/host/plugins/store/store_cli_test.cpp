/*
 * Checks how store errors are reported to an operator and how the replica database files of a
 * plugin are purged. Hand-built errors go through the plain and the JSON form of the same report
 * call, and the two streams, the exit status and the class name are compared. The purge test lays
 * out files in a temporary directory, then runs the purge while the lifetime lock is held, after
 * its release and with ids that match nothing, so its steps depend on their order.
 */
#include "host/command_hint.hpp"
#include "host/plugins/store/store_cli.hpp"

#include "host/approval/cli/approval_decide.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>

#include <sstream>

#include "replica/store.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quillmere::host::plugins::store;
namespace store_cli = quillmere::host::plugins::store::store_cli;
using quillmere::test::TempDir;
using quillmere::test::write_file;

TEST(StoreRefusals, EveryVariant) {
  // Only the kind and the path are filled in; both the refusal text and the display text checked
  // below are built from these two.
  store::ManifestLoadError m;
  m.kind = store::ManifestLoadError::Kind::NotFound;
  m.path = "/s/acme/1.0.0-00000000/manifest.json";
  struct Case {
    store::StoreError error;
    std::string cls;
    // The exit status is 1 for the refusals in the table except bad_version, which gives 2.
    int status;
    std::string text;
  };
  // This program by its path, as the operator can run it.
  const std::string list = quillmere::host::program_command("plugin list");
  // Further down, rows are picked by index: 0 is the wrapped manifest error and 4 the hash
  // mismatch. A row inserted before them shifts both checks.
  const std::vector<Case> cases = {
      {store::StoreError::verification_failed(m), "verification_failed", 1,
       "Refused: the plugin's signed manifest did not verify against a trusted artifact key (manifest not found at "
       "/s/acme/1.0.0-00000000/manifest.json). Only QLM-signed plugins can be installed. Nothing was admitted to the "
       "store."},
      {store::StoreError::abi_mismatch(2, 1), "abi_mismatch", 1,
       "Refused: this plugin targets ABI 2, but this host speaks ABI 1. Install a build of the plugin matching your "
       "host version."},
      {store::StoreError::host_too_old("0.9.0", "0.7.6"), "host_too_old", 1,
       "Refused: this plugin needs host >= 0.9.0, but this host is 0.7.6. Update Quillmere, then install the plugin."},
      {store::StoreError::bad_artifact("why"), "bad_artifact", 1,
       "Refused: the plugin artifact is invalid (why). The package is malformed."},
      {store::StoreError::hash_mismatch("aa", "bb"), "hash_mismatch", 1,
       "Refused: the executable's SHA-256 does not match its signed manifest — the package is corrupt or tampered. "
       "Nothing was admitted to the store."},
      {store::StoreError::recalled("acme", "1.0.0", "CVE-1"), "recalled", 1,
       "Refused: 'acme' version 1.0.0 has been recalled (CVE-1). Install a fixed version."},
      {store::StoreError::not_installed("acme"), "not_installed", 1,
       "No plugin 'acme' is installed. Run `" + list + "` to see what is."},
      {store::StoreError::version_not_installed("acme", "2.0.0"), "version_not_installed", 1,
       "Plugin 'acme' has no installed version 2.0.0. `" + list + "` shows the installed versions."},
      {store::StoreError::bad_version("1.0"), "bad_version", 2, "'1.0' is not a valid x.y.z version."},
      {store::StoreError::io_error(quillmere::common::IoError::from_errno(EACCES)), "store_io_error", 1,
       "Could not complete the store operation: Permission denied (os error 13)."},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    // In plain form the message goes to err and out must stay empty. The returned value is the
    // exit status, wrapped so that a failed write can be told apart from it.
    auto r = store_cli::report_store_error(c.error, false, out, err);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.status) << c.cls;
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.text + "\n");
    EXPECT_EQ(c.error.class_name(), c.cls);

    // Fresh streams keep the plain output of the first call out of the JSON comparison, where the
    // roles swap: the document goes to out and err stays empty.
    std::ostringstream jout, jerr;
    r = store_cli::report_store_error(c.error, true, jout, jerr);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.status);
    EXPECT_EQ(jerr.str(), "");
    // Only the two ends of the line are compared, which pins the key order error, message, status
    // without repeating the escaped message.
    EXPECT_TRUE(jout.str().starts_with("{\"error\":\"" + c.cls + "\",\"message\":\"")) << jout.str();
    EXPECT_TRUE(jout.str().ends_with("\",\"status\":\"error\"}\n")) << jout.str();
  }
  // The Display text of a wrapped manifest error is the manifest's own.
  EXPECT_EQ(cases[0].error.text(),
            "manifest verification failed: manifest not found at /s/acme/1.0.0-00000000/manifest.json");
  // The display text carries both digests, aa and bb, while the operator's message for the same
  // error leaves them out.
  EXPECT_EQ(cases[4].error.text(), "artifact sha256 mismatch: manifest declares aa, staged file is bb");
}

TEST(StoreRefusals, FailedWriteIsTheError) {
  std::ostringstream out, err;
  // With badbit set, each insertion into err fails, so the report cannot be delivered and the call
  // must return an empty result instead of status 1.
  err.setstate(std::ios::badbit);
  EXPECT_FALSE(store_cli::report_store_error(store::StoreError::not_installed("a"), false, out, err));
}

TEST(ReplicaPurge, DeletesThePluginsFilesOnlyAndNeverUnderARunningPlugin) {
  TempDir tmp;
  const fs::path dir = tmp / "profile-data" / "ops" / "replica";
  const char* kSet[] = {"acme.db", "acme.db-wal", "acme.db-shm", "acme.db-journal"};
  for (const char* name : kSet) write_file(dir / name, "x");
  write_file(dir / "beta.db", "x");
  // Same file name one level above the profile, so a purge that followed a parent path would have
  // something to delete.
  write_file(tmp / "profile-data" / "acme.db", "outside");
  {
    // A running plugin holds the store's lifetime lock: nothing is deleted.
    auto lock = quillmere::replica::open_store_lock(dir / "acme.db");
    ASSERT_TRUE(lock);
    // A flock belongs to the open file description, so this lock also conflicts with a descriptor
    // the purge opens itself in the same process.
    ASSERT_EQ(::flock(lock->fd(), LOCK_EX | LOCK_NB), 0);
    auto warning = store_cli::purge_replica_db_files(tmp.path(), "ops", "acme");
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("a running plugin holds it"), std::string::npos) << *warning;
    for (const char* name : kSet) EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  EXPECT_EQ(store_cli::purge_replica_db_files(tmp.path(), "ops", "acme"), std::nullopt);
  for (const char* name : kSet) EXPECT_FALSE(fs::exists(dir / name)) << name;
  // The lock file outlives the purge; only the database and its wal, shm and journal companions
  // go.
  EXPECT_TRUE(fs::exists(dir / "acme.db.lock"));
  EXPECT_TRUE(fs::exists(dir / "beta.db"));
  // Nothing to delete, or ids that would leave the replica directory: silent
  // no-ops that create nothing.
  for (auto [profile, plugin] : {std::pair{"ops", "acme"}, {"none", "acme"}, {"..", "acme"}, {"ops/../..", "acme"}})
    EXPECT_EQ(store_cli::purge_replica_db_files(tmp.path(), profile, plugin), std::nullopt);
  EXPECT_FALSE(fs::exists(tmp / "profile-data" / "none"));
  EXPECT_TRUE(fs::exists(tmp / "profile-data" / "acme.db"));
}

}  // namespace
