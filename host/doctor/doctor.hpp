#pragma once
// `quillmere doctor`: the operator's local health report. It reads state
// files of the configuration directory and probes the local HTTP transport,
// prints one report and exits; it never spawns a plugin and never contacts a
// vendor. The report is a header (human mode only) and fourteen sections in
// a fixed order; four of them are rendered here (effect-plan integrity,
// skill-file integrity, alert suppressions, the HTTP/SSE transport), the
// others by the modules that own their state (the runtime sections among
// them, host/doctor/doctor_runtime.hpp). The command is routed by host/doctor/doctor_cli,
// which hands `--profile`/`--all-profiles` to the per-profile view
// (host/doctor/doctor_profile.hpp) instead of this report.
//
// Every section writes a text block (a blank line, its title, an underline as
// long as the title) or, under `--json`, exactly one compact JSON line whose
// members are in ascending byte order. Problems found are report content; only
// a failed write ends the report early.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "common/error.hpp"

namespace quillmere::host::doctor {

using WriteResult = std::expected<void, common::IoError>;

// The whole report: exit status 0 after the last section, or the first failed write.
std::expected<int, common::IoError> run(const std::filesystem::path& config_dir, bool json, std::ostream& out);

// "Effect-plan integrity": the unresolved pending dispatches of the effect journal.
WriteResult effect_integrity_section(const std::filesystem::path& config_dir, bool json, std::ostream& out);
WriteResult owed_releases_section(const std::filesystem::path& config_dir, bool json, std::ostream& out);
WriteResult unowned_links_section(const std::filesystem::path& config_dir, bool json, std::ostream& out);
// "Remote tunnels": written only when a profile's remote tunnel is enabled.
WriteResult remote_tunnels_section(const std::filesystem::path& config_dir, bool json, std::ostream& out);
// "Skill-file integrity": the managed skill directory against the compiled-in hash manifest.
WriteResult skill_integrity_section(const std::filesystem::path& config_dir, bool json, std::ostream& out);
// The same against the manifest document `manifest_text` (the baseline is still labelled "embedded").
WriteResult skill_integrity_section(const std::filesystem::path& config_dir, std::string_view manifest_text, bool json,
                                    std::ostream& out);
// "Alert suppressions (host ledger)": counts of `suppression_ledger.jsonl`.
WriteResult alert_suppressions_section(const std::filesystem::path& config_dir, bool json, std::ostream& out);
// "HTTP/SSE transport": `transport.toml`, a health probe of its port and the token marker.
WriteResult http_transport_section(const std::filesystem::path& config_dir, bool json, std::ostream& out);

}  // namespace quillmere::host::doctor
