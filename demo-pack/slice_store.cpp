/*
 * Reads a plugin's demo document and keeps its changes. A plugin id maps to a slice id, and the
 * slice's overlay file is read in preference to the embedded text. A write takes the directory
 * lock, re-reads the document, applies the change and saves the whole result, so an overlay is a
 * full document and not a list of differences. SliceStore keeps the last document in memory and
 * uses the file's stamp to decide whether to read it again.
 */
#include "demo-pack/slice_store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "host/atomic_file.hpp"
#include "host/file_lock.hpp"

namespace quillmere::demo_pack {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {


// Parses a slice document: a JSON object, or the parser's message.
std::expected<json::object, std::string> parse_document(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::unexpected(ec.message());
  // Valid JSON such as `[]` is refused too, since callers work on an object.
  if (!v.is_object()) return std::unexpected(std::string("the document is not a JSON object"));
  return std::move(v.as_object());
}

}  // namespace

// The view returned points at a literal or into kSliceIds, not at the argument, so it outlives the
// caller's string.
std::expected<std::string_view, DemoPackError> slice_for(std::string_view plugin_id) {
  if (plugin_id == "psa_lite") return std::string_view("psa");
  for (auto id : kSliceIds)
    if (id == plugin_id) return id;
  return std::unexpected(DemoPackError{DemoPackError::Kind::UnknownPluginId, std::string(plugin_id), {}});
}

// The file name is built from the slice id found, so an unknown id is refused before it can become
// part of a path. `psa` and `psa_lite` share `psa.json`, and so see each other's writes.
std::expected<fs::path, DemoPackError> overlay_path(std::string_view plugin_id, const fs::path& state_root) {
  auto slice = slice_for(plugin_id);
  if (!slice) return std::unexpected(slice.error());
  return state_dir(state_root) / (std::string(*slice) + ".json");
}

// Takes a slice id, not a plugin id: `psa_lite` is unknown here and must go through slice_for
// first.
std::expected<json::object, DemoPackError> parse_embedded(std::string_view slice_id) {
  auto text = slice_text(slice_id);
  if (!text) return std::unexpected(DemoPackError{DemoPackError::Kind::UnknownPluginId, std::string(slice_id), {}});
  auto doc = parse_document(*text);
  if (!doc) return std::unexpected(DemoPackError{DemoPackError::Kind::EmbeddedSliceInvalid, std::string(slice_id), doc.error()});
  return std::move(*doc);
}

std::expected<json::object, DemoPackError> load_slice(std::string_view plugin_id, const fs::path& state_root) {
  auto path = overlay_path(plugin_id, state_root);
  if (!path) return std::unexpected(path.error());
  auto text = common::read_whole_file(*path, {.max_bytes = 64 * 1024 * 1024});
  if (!text) {
    // Only a missing file falls back to the embedded text; another read error, or an overlay that
    // does not parse, is reported. slice_for can be dereferenced because overlay_path has already
    // succeeded with the same id.
    if (text.error().code == std::errc::no_such_file_or_directory) return parse_embedded(*slice_for(plugin_id));
    return std::unexpected(DemoPackError{DemoPackError::Kind::Read, path->string(), text.error().text()});
  }
  auto doc = parse_document(*text);
  if (!doc) return std::unexpected(DemoPackError{DemoPackError::Kind::OverlayInvalid, path->string(), doc.error()});
  return std::move(*doc);
}

std::expected<json::object, DemoPackError> write_overlay(std::string_view plugin_id, const fs::path& state_root,
                                                        const Change& change) {
  auto path = overlay_path(plugin_id, state_root);
  if (!path) return std::unexpected(path.error());
  const fs::path dir = state_dir(state_root);
  std::error_code ec;
  // Must come before the lock, whose file lies in this directory.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(DemoPackError{DemoPackError::Kind::Write, dir.string(), ec.message()});
  const fs::path lock_path = dir / kLockName;
  // Held until the function returns, so reading, changing and writing form one step for others
  // that take this lock, reset_overlays among them.
  auto lock = host::file_lock::FileLock::acquire(lock_path, 0666);
  if (!lock) return std::unexpected(DemoPackError{DemoPackError::Kind::Write, lock_path.string(), lock.error().text()});
  // Re-read under the lock: another process may have written since our last read.
  auto doc = load_slice(plugin_id, state_root);
  if (!doc) return std::unexpected(doc.error());
  // A change that returns false leaves the file alone; the caller still gets the document just
  // read, with whatever the change did to it.
  if (!change(*doc)) return doc;
  std::string bytes;
  try {
    bytes = common::canonical::to_pretty_json(*doc);
  } catch (const std::exception& e) {
    return std::unexpected(DemoPackError{DemoPackError::Kind::Serialize, {}, e.what()});
  }
  if (auto w = host::atomic_file::write_atomic(*path, bytes); !w)
    return std::unexpected(DemoPackError{DemoPackError::Kind::Write, path->string(), w.error().text()});
  return doc;
}

// A missing overlay leaves the default stamp. The inode number helps to notice a file put in the
// place of another with the same size and time.
SliceStore::Stamp SliceStore::stamp() const {
  Stamp s;
  auto path = overlay_path(plugin_id_, root_);
  struct stat st {};
  if (path && ::stat(path->c_str(), &st) == 0) {
    s.present = true;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  return s;
}

std::expected<const json::object*, DemoPackError> SliceStore::current() {
  // Taken before loading: if a write falls between the two, the stamp kept is the older one and
  // the next call reads again. The other way round, old content could be kept under a new stamp.
  const Stamp now = stamp();
  if (loaded_ && *loaded_ == now) return &doc_;
  auto doc = load_slice(plugin_id_, root_);
  // On failure doc_ and loaded_ keep their earlier values.
  if (!doc) return std::unexpected(doc.error());
  doc_ = std::move(*doc);
  loaded_ = now;
  return &doc_;
}

// The pointer returned is to the member itself, so a later update or reload changes what it shows.
std::expected<const json::object*, DemoPackError> SliceStore::update(const Change& change) {
  auto doc = write_overlay(plugin_id_, root_, change);
  if (!doc) return std::unexpected(doc.error());
  doc_ = std::move(*doc);
  // Another process may write right after us: the next read looks again.
  loaded_.reset();
  return &doc_;
}

}  // namespace quillmere::demo_pack
