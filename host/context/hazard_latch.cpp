#include "host/context/hazard_latch.hpp"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  return HazardEntry{std::move(*tool), std::move(*hash), std::move(*risk), *armed, ArmedBy::unknown};
}

namespace {

constexpr std::string_view kNoteExtension = ".blocks";

std::string note_name(std::string_view record_name) {
  return std::string(record_name.substr(0, record_name.size() - 5)) + std::string(kNoteExtension);
}

constexpr std::pair<ArmedBy, std::string_view> kArmedByWords[] = {{ArmedBy::timeout, "timeout"},
                                                                  {ArmedBy::cancel, "cancel"}};

// What a record's note says.
struct Note {
  std::string tool;
  std::string effect_hash;
  ArmedBy armed_by = ArmedBy::unknown;
};

// What the note beside `record_name` says the record blocks (and what armed
// it), when the note reads and its tool and hash give that very name.
std::optional<Note> read_note(const fs::path& dir, std::string_view record_name) {
  auto text = common::read_whole_file(dir / note_name(record_name));
  if (!text) return std::nullopt;
  auto root = common::record::parse_json(*text);
  if (!root) return std::nullopt;
  auto f = Fields::open(*root, {"tool", "effect_hash", "armed_by"}, common::record::UnknownKeys::Skip);
  if (!f) return std::nullopt;
  auto tool = f->req_string("tool");
  auto hash = f->req_string("effect_hash");
  if (!tool || !hash) return std::nullopt;
  if (HazardKey(*tool, *hash).file_name() != record_name) return std::nullopt;
  Note note{std::move(*tool), std::move(*hash), ArmedBy::unknown};
  // A word this host does not know says nothing of the cause.
  if (auto by = f->opt_string("armed_by"); by && *by)
    for (const auto& [value, word] : kArmedByWords)
      if (**by == word) note.armed_by = value;
  return note;
}

void write_note(const fs::path& dir, const HazardKey& key, ArmedBy armed_by = ArmedBy::unknown,
                std::string_view recorded_as = {}) {
  std::string text = "{\"tool\":";
  common::canonical::append_json_string(text, key.tool);
  text += ",\"effect_hash\":";
  common::canonical::append_json_string(text, key.effect_hash);
  for (const auto& [value, word] : kArmedByWords)
    if (armed_by == value) {
      text += ",\"armed_by\":";
      common::canonical::append_json_string(text, word);
    }
  if (!recorded_as.empty()) {
    text += ",\"error_class\":";
    common::canonical::append_json_string(text, recorded_as);
  }
  text += "}";
  // A directory standing at the note's name would keep the note from being
  // written, and the record from ever being cleared by its tool: it goes.
  const fs::path path = dir / note_name(key.file_name());
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  (void)atomic_file::write_atomic(path, text);
}

// What stands at a record's name. A record counts as read only when it parses
// and is the record of that very name (its tool and hash give the name): a
// link to, or copy of, another action's record blocks this name's action but
// says nothing true of it, so it is unreadable here, known by its note as any
// other. Only a name where nothing stands (not even a dangling link) is no
// record.
struct AtName {
  bool present = false;
  std::optional<HazardEntry> entry;  // present and read
};

AtName record_at(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / name;
  auto text = common::read_whole_file(path);
  if (!text) {
    const auto& code = text.error().code;
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
      // A dangling link holds the name all the same: unreadable, not absent.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return {};
    }
    return {true, std::nullopt};
  }
  auto e = parse_entry(*text);
  if (e && HazardKey(e->tool, e->effect_hash).file_name() != name) e.reset();
  return {true, std::move(e)};
}

// Removes a record, whatever is in its place (a directory too).
bool remove_record(const fs::path& path) {
  std::error_code ec;
  return fs::remove_all(path, ec) > 0 && !ec;
}

std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a directory";
}

}  // namespace

std::optional<StoreFault> store_fault(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;  // made by the first arm
    return StoreFault{std::string("cannot be looked up (") + std::strerror(err) + ")", false};
  }
  if (S_ISLNK(st.st_mode)) {
    // The folder is the host's own: through a link the latch would read, and
    // its clear remove, files of another directory. Removing the link leaves
    // its target be.
    if (::stat(dir.c_str(), &st) != 0) return StoreFault{"is a link that leads to nothing", true};
    if (S_ISDIR(st.st_mode)) return StoreFault{"is a link to a directory elsewhere, not a directory of its own", true};
    std::string what = "is a link to ";
    what += kind_of(st.st_mode);
    if (!what.ends_with("not a directory")) what += ", not a directory";
    return StoreFault{std::move(what), true};
  }
  if (!S_ISDIR(st.st_mode)) {
    std::string what = "is ";
    what += kind_of(st.st_mode);
    if (!what.ends_with("not a directory")) what += ", not a directory";
    return StoreFault{std::move(what), true};
  }
  if (::faccessat(AT_FDCWD, dir.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
    return StoreFault{"is a directory this user cannot list, read and write", false};
  return std::nullopt;
}

std::expected<void, common::IoError> reset_store(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(common::last_io_error());
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return std::unexpected(common::last_io_error());
  return {};
}

std::expected<void, common::IoError> arm(const fs::path& dir, const HazardKey& key, std::string_view risk_class,
                                         std::int64_t armed_at, ArmedBy armed_by, std::string_view recorded_as) {
  if (auto fault = store_fault(dir))
    return std::unexpected(common::IoError::custom(std::errc::not_a_directory,
                                                   "the hazard latch's folder " + dir.string() + " " + fault->what));
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(common::IoError::from_code(ec));
  const HazardEntry entry{key.tool, key.effect_hash, std::string(risk_class), armed_at, armed_by};
  if (auto written = atomic_file::write_atomic(dir / key.file_name(), entry_json(entry)); !written) return written;
  // What the record blocks and what armed it, kept apart from it: a record
  // that later cannot be read is still listed and cleared by its tool.
  write_note(dir, key, armed_by, recorded_as);
  return {};
}

std::optional<HazardEntry> check(const fs::path& dir, const HazardKey& key) {
  const auto faulted = [&](StoreFault fault) {
    return HazardEntry{key.tool, key.effect_hash, "UNKNOWN", 0, ArmedBy::unknown, std::move(fault)};
  };
  if (auto fault = store_fault(dir)) return faulted(std::move(*fault));
  auto at = record_at(dir, key.file_name());
  if (!at.present) {
    // The folder may have been replaced since it was judged.
    if (auto fault = store_fault(dir)) return faulted(std::move(*fault));
    return std::nullopt;
  }
  if (auto& e = at.entry) {
    if (auto note = read_note(dir, key.file_name())) e->armed_by = note->armed_by;
    return std::move(*e);
  }
  // Fail closed: a record we cannot read may be a latch we cannot see. The
  // call names what it blocks, so the operator's listing and the clear by
  // tool that the refusal offers find it.
  if (!read_note(dir, key.file_name())) write_note(dir, key);
  return HazardEntry{key.tool, key.effect_hash, "UNKNOWN", 0, ArmedBy::unknown};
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
  for (const auto& name : record_names(dir))
    if (auto at = record_at(dir, name); at.entry) out.push_back(std::move(*at.entry));
  std::sort(out.begin(), out.end(), [](const HazardEntry& a, const HazardEntry& b) {
    if (a.tool != b.tool) return a.tool < b.tool;
    return a.effect_hash < b.effect_hash;
  });
  return out;
}

std::vector<UnreadableRecord> list_unreadable(const fs::path& dir) {
  std::vector<UnreadableRecord> out;
  for (const auto& name : record_names(dir)) {
    if (auto at = record_at(dir, name); !at.present || at.entry) continue;
    UnreadableRecord r{name, std::nullopt, std::nullopt};
    if (auto note = read_note(dir, name)) {
      r.tool = std::move(note->tool);
      r.effect_hash = std::move(note->effect_hash);
    }
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const UnreadableRecord& a, const UnreadableRecord& b) {
    if (a.tool.has_value() != b.tool.has_value()) return a.tool.has_value();
    if (a.tool != b.tool) return *a.tool < *b.tool;
    return a.file < b.file;
  });
  return out;
}

std::size_t clear(const fs::path& dir, std::string_view tool) {
  std::size_t n = 0;
  for (const auto& name : record_names(dir)) {
    auto at = record_at(dir, name);
    if (auto& e = at.entry) {
      if (e->tool != tool) continue;
    } else {
      auto note = read_note(dir, name);
      if (!note || note->tool != tool) continue;
    }
    if (remove_record(dir / name)) {
      ++n;
      remove_record(dir / note_name(name));
    }
  }
  return n;
}

std::size_t clear_all(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& name : record_names(dir))
    if (remove_record(dir / name)) ++n;
  // The notes, the records' own and any left without one.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return n;
  std::vector<std::string> notes;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name.size() > kNoteExtension.size() && name.ends_with(kNoteExtension)) notes.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& note : notes) remove_record(dir / note);
  return n;
}

}  // namespace quillmere::host::context::hazard_latch
