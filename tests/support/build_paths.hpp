#pragma once
// Where this build tree put the programs the tests start, the source tree the
// tests read fixtures from, and the development keys the tests sign with.
// The values live in one source file generated into the build tree, so that
// no other compile command carries a path or key of a particular build tree
// and a second checkout reuses the compiler cache for every test file.
// Each macro names a NUL-terminated constant (const char*).

namespace quillmere::test::build_paths {
extern const char kQuillmereBin[];
extern const char kFetchBin[];
extern const char kBiometricBin[];
extern const char kTestPlugin[];
extern const char kReplicaTestPlugin[];
extern const char kStatsDriver[];
extern const char kEffectJournalDriver[];
extern const char kSpoolDecider[];
extern const char kMobileStoreDriver[];
extern const char kMcpFixture[];
extern const char kOAuthHarness[];
extern const char kManageStub[];
extern const char kPortListener[];
extern const char kSourceDir[];
extern const char kSkillsDir[];
extern const char kDemoPluginDir[];
extern const char kDevStagingKey[];
extern const char kDevRemoteConfigSeedHex[];
extern const char kDevRemoteConfigKeyPem[];
}  // namespace quillmere::test::build_paths

#define QUILLMERE_BIN (::quillmere::test::build_paths::kQuillmereBin)
#define QUILLMERE_FETCH_BIN (::quillmere::test::build_paths::kFetchBin)
#define BIOMETRIC_HELPER_BIN (::quillmere::test::build_paths::kBiometricBin)
#define QUILLMERE_TEST_PLUGIN (::quillmere::test::build_paths::kTestPlugin)
#define QUILLMERE_REPLICA_TEST_PLUGIN (::quillmere::test::build_paths::kReplicaTestPlugin)
#define QUILLMERE_STATS_DRIVER (::quillmere::test::build_paths::kStatsDriver)
#define EFFECT_JOURNAL_DRIVER (::quillmere::test::build_paths::kEffectJournalDriver)
#define SPOOL_DECIDER_BIN (::quillmere::test::build_paths::kSpoolDecider)
#define MOBILE_STORE_DRIVER (::quillmere::test::build_paths::kMobileStoreDriver)
#define MCP_FIXTURE_BIN (::quillmere::test::build_paths::kMcpFixture)
#define QUILLMERE_OAUTH_HARNESS (::quillmere::test::build_paths::kOAuthHarness)
#define MANAGE_STUB_BIN (::quillmere::test::build_paths::kManageStub)
#define PORT_LISTENER_BIN (::quillmere::test::build_paths::kPortListener)
#define QUILLMERE_SOURCE_DIR (::quillmere::test::build_paths::kSourceDir)
#define SKILLS_SOURCE_DIR (::quillmere::test::build_paths::kSkillsDir)
#define DEMO_PLUGIN_DIR (::quillmere::test::build_paths::kDemoPluginDir)
#define QUILLMERE_DEV_STAGING_KEY (::quillmere::test::build_paths::kDevStagingKey)
#define QUILLMERE_DEV_REMOTE_CONFIG_SEED_HEX (::quillmere::test::build_paths::kDevRemoteConfigSeedHex)
#define QUILLMERE_DEV_REMOTE_CONFIG_KEY_PEM (::quillmere::test::build_paths::kDevRemoteConfigKeyPem)
