#pragma once
// The hazard latch: a durable block on one exact action (tool and argument
// digest) whose vendor-side outcome is unknown, until an operator clears it.
// One small JSON record per armed action under `<config>/hazard-latch/`.
//
// The latch fails closed: only a name where nothing stands (ENOENT, ENOTDIR,
// and no dangling link either) means "not latched"; a record that exists but
// cannot be read (permission, I/O, a directory or a dangling link in its
// place) latches like a corrupt one, as "UNKNOWN", and so does one that is not
// the record of its own name (a link to, or copy of, another action's record).
// Every read, list and clear judges a name through one reader.
//
// The folder itself fails closed too: nothing at its name means nothing is
// armed (the first arm makes it), but something else there (a file, a FIFO, a
// link that leads to no directory, a directory this user cannot read and
// write) is a store that can neither show nor take a record, and latches every
// action until it is repaired.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmere::host::context::hazard_latch {

struct HazardKey {
  std::string tool;
  std::string effect_hash;  // 64 lower-case hex digits of the canonical argument digest
  HazardKey(std::string tool_name, std::string hash) : tool(std::move(tool_name)), effect_hash(std::move(hash)) {}
  // SHA-256 hex of tool, one 0x00 byte and the hash, plus ".json".
  std::string file_name() const;
};

// What left the outcome unknown when the record was armed: the call's
// deadline passed, or it was cancelled without the plugin confirming.
enum class ArmedBy { unknown, timeout, cancel };

// What is wrong with the latch's folder, when it cannot hold records.
struct StoreFault {
  std::string what;  // "is a regular file, not a directory", ...
  // Something other than a directory stands at the folder's name: holding no
  // record, it may be removed (`reset_store`) and the folder made afresh.
  bool replaceable = false;
  bool operator==(const StoreFault&) const = default;
};
struct HazardEntry {
  std::string tool;
  std::string effect_hash;
  std::string risk_class;  // "WRITE", "INTENSE"; "UNKNOWN" for an unreadable record
  std::int64_t armed_at = 0;
  // Kept in the record's note, not in the record (whose four members stay
  // as they are); `check` fills it, `unknown` when the note does not say.
  ArmedBy armed_by = ArmedBy::unknown;
  // Set when the latch's folder cannot be used: what is wrong with it. Every
  // action is latched then, none by a record of its own.
  std::optional<StoreFault> store_fault = std::nullopt;
  bool operator==(const HazardEntry&) const = default;
};

// Nothing when the folder is a directory this user can list, read and write
// (not a link to one), or when nothing stands at its name yet.
std::optional<StoreFault> store_fault(const std::filesystem::path& dir);
// Removes what stands at the folder's name when it is not a directory (a link
// itself, never its target); does nothing to a directory or an absent name.
std::expected<void, common::IoError> reset_store(const std::filesystem::path& dir);

// The record's on-disk text: compact JSON in field order.
std::string entry_json(const HazardEntry& entry);
std::optional<HazardEntry> parse_entry(std::string_view text);

// `recorded_as` is the error class the call that arms the record was answered
// and recorded with, kept in the note beside what armed it, so that the note
// says what the call's record says (one class stands for an unknown outcome
// after a deadline and after a cancellation alike).
std::expected<void, common::IoError> arm(const std::filesystem::path& dir, const HazardKey& key,
                                         std::string_view risk_class, std::int64_t armed_at,
                                         ArmedBy armed_by = ArmedBy::unknown, std::string_view recorded_as = {});
// Present means latched; a readable record comes with what armed it. A folder
// that cannot be used latches every key (`store_fault` says why).
std::optional<HazardEntry> check(const std::filesystem::path& dir, const HazardKey& key);
// Readable records, sorted by tool then effect hash (bytewise).
std::vector<HazardEntry> list(const std::filesystem::path& dir);

// A record that cannot be read, and what it blocks when that is known. Each
// record has a note beside it, `<record stem>.blocks` ({"tool", "effect_hash"}
// and, when it was armed, "armed_by": "timeout" or "cancel" and "error_class",
// the class its call was recorded with), written when it is armed and again
// when a call finds the record unreadable; a note counts only when its tool
// and hash give the record's own name.
struct UnreadableRecord {
  std::string file;  // the record's file name
  std::optional<std::string> tool;
  std::optional<std::string> effect_hash;
};
// Sorted by tool (unknown last) then file name.
std::vector<UnreadableRecord> list_unreadable(const std::filesystem::path& dir);

// Removes the records of `tool` (readable ones that name it, unreadable ones
// whose note names it) with their notes; returns how many records.
std::size_t clear(const std::filesystem::path& dir, std::string_view tool);
// Removes every record file without reading it, and every note; returns how
// many records.
std::size_t clear_all(const std::filesystem::path& dir);

// True when the name's extension (after the last dot, that dot not first) is exactly "json".
bool has_json_extension(std::string_view name);

}  // namespace quillmere::host::context::hazard_latch
