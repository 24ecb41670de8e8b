#pragma once
// The offline demo dataset "demo-pack/v1": ten JSON documents (slices), one per
// vendor plugin, compiled into the program byte for byte. The host uses the
// pack digest and lists or discards the overlay files in which plugins keep
// demo writes; the plugin side (slice_store.hpp) reads slices and writes
// overlays.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::demo_pack {

inline constexpr std::string_view kPackName = "demo-pack/v1";

// Slice ids in table order, which is also the digest order.
inline constexpr std::array<std::string_view, 10> kSliceIds = {
    "automate", "auvik", "cpq", "mail", "psa", "rmm", "screenconnect", "sentinelone", "unifi", "x360"};

// Every plugin id the pack serves, as named in messages (`psa_lite` reads `psa`).
inline constexpr std::string_view kKnownPluginIds =
    "automate, auvik, cpq, mail, psa, psa_lite, rmm, screenconnect, sentinelone, unifi, x360";

inline constexpr std::string_view kStateDirName = "demo-state";
inline constexpr std::string_view kLockName = ".demo-state.lock";

struct Slice {
  std::string_view id;
  std::string_view text;  // the complete JSON document
};

// The ten embedded slices in table order.
std::span<const Slice> slices();
// The embedded text of slice `id`, or nothing for an id outside the table.
std::optional<std::string_view> slice_text(std::string_view id);

// Lower-case hex SHA-256 over (id, LF, text, LF) of every slice in table
// order; computed on the first call, shared afterwards.
const std::string& pack_sha256();
// The same digest over any table (the computation behind pack_sha256).
std::string digest_of(std::span<const Slice> table);

struct DemoPackError {
  enum class Kind { UnknownPluginId, EmbeddedSliceInvalid, OverlayInvalid, Read, Write, Serialize };
  Kind kind = Kind::Read;
  std::string subject;  // plugin id, slice id or path
  std::string detail;   // the I/O or JSON error's message
  std::string text() const;
  // unknown_plugin_id, embedded_slice_invalid, overlay_invalid, read_error, write_error, serialize_error
  std::string_view class_name() const;
};

// `<root>/demo-state`.
std::filesystem::path state_dir(const std::filesystem::path& root);

// The ids of the slices with an overlay `<id>.json` in the root's demo-state
// directory, sorted; empty when that directory is missing. Takes no lock.
std::expected<std::vector<std::string>, DemoPackError> list_overlays(const std::filesystem::path& root);
// Deletes those overlay files under the directory's exclusive lock and gives
// the ids whose file it deleted, ascending.
std::expected<std::vector<std::string>, DemoPackError> reset_overlays(const std::filesystem::path& root);

}  // namespace quillmere::demo_pack
