#include "host/context/hazard_latch.hpp"

#include <dirent.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/record.hpp"
#include "host/atomic_file.hpp"

namespace quillmere::host::context::hazard_latch {

namespace fs = std::filesystem;
using common::record::Fields;

std::string HazardKey::file_name() const {
  std::string bytes = tool;
  bytes.push_back('\0');
  bytes += effect_hash;
  return common::canonical::sha256_hex(bytes) + ".json";
}

bool has_json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

std::string entry_json(const HazardEntry& e) {
  std::string out = "{\"tool\":";
  common::canonical::append_json_string(out, e.tool);
  out += ",\"effect_hash\":";
  common::canonical::append_json_string(out, e.effect_hash);
  out += ",\"risk_class\":";
  common::canonical::append_json_string(out, e.risk_class);
  out += ",\"armed_at\":" + std::to_string(e.armed_at) + "}";
  return out;
}

std::optional<HazardEntry> parse_entry(std::string_view text) {
  auto root = common::record::parse_json(text);
  if (!root) return std::nullopt;
  auto f = Fields::open(*root, {"tool", "effect_hash", "risk_class", "armed_at"}, common::record::UnknownKeys::Skip);
  if (!f) return std::nullopt;
  auto tool = f->req_string("tool");
  auto hash = f->req_string("effect_hash");
  auto risk = f->req_string("risk_class");
  auto armed = f->req_int("armed_at", INT64_MIN, INT64_MAX, "i64");
  if (!tool || !hash || !risk || !armed) return std::nullopt;
  return HazardEntry{std::move(*tool), std::move(*hash), std::move(*risk), *armed};
}

std::expected<void, common::IoError> arm(const fs::path& dir, const HazardKey& key, std::string_view risk_class,
                                         std::int64_t armed_at) {
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(common::IoError::from_code(ec));
  const HazardEntry entry{key.tool, key.effect_hash, std::string(risk_class), armed_at};
  return atomic_file::write_atomic(dir / key.file_name(), entry_json(entry));
}

std::optional<HazardEntry> check(const fs::path& dir, const HazardKey& key) {
  auto text = common::read_whole_file(dir / key.file_name());
  if (!text) {
    const auto& code = text.error().code;
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) return std::nullopt;
    // Fail closed: a record we cannot read may be a latch we cannot see.
    return HazardEntry{key.tool, key.effect_hash, "UNKNOWN", 0};
  }
  if (auto e = parse_entry(*text)) return e;
  return HazardEntry{key.tool, key.effect_hash, "UNKNOWN", 0};
}

namespace {

// The names of the record files in `dir` (nothing when it cannot be opened).
std::vector<std::string> record_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (has_json_extension(name)) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace

std::vector<HazardEntry> list(const fs::path& dir) {
  std::vector<HazardEntry> out;
  for (const auto& name : record_names(dir)) {
    auto text = common::read_whole_file(dir / name);
    if (!text) continue;
    if (auto e = parse_entry(*text)) out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end(), [](const HazardEntry& a, const HazardEntry& b) {
    if (a.tool != b.tool) return a.tool < b.tool;
    return a.effect_hash < b.effect_hash;
  });
  return out;
}

std::size_t clear(const fs::path& dir, std::string_view tool) {
  std::size_t n = 0;
  for (const auto& name : record_names(dir)) {
    auto text = common::read_whole_file(dir / name);
    if (!text) continue;
    auto e = parse_entry(*text);
    if (!e || e->tool != tool) continue;
    if (::unlink((dir / name).c_str()) == 0) ++n;
  }
  return n;
}

std::size_t clear_all(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& name : record_names(dir))
    if (::unlink((dir / name).c_str()) == 0) ++n;
  return n;
}

}  // namespace quillmere::host::context::hazard_latch
