#pragma once
// The plugin side of the demo pack: a plugin serving demo data reads its slice
// through the overlay `<state root>/demo-state/<slice>.json` when one exists
// (the overlay masks the seed until `demo reset`), and keeps every write in
// that overlay. An overlay write is a whole-document read-change-write under
// the exclusive flock on `demo-state/.demo-state.lock`, so two processes
// serving one profile lose no write and a reset never interleaves with one.
#include <sys/types.h>

#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "demo-pack/demo_pack.hpp"

namespace quillmere::demo_pack {

// The slice that `plugin_id` serves: its own, or `psa` for `psa_lite`.
std::expected<std::string_view, DemoPackError> slice_for(std::string_view plugin_id);
// `<state root>/demo-state/<slice>.json` for `plugin_id`.
std::expected<std::filesystem::path, DemoPackError> overlay_path(std::string_view plugin_id,
                                                                 const std::filesystem::path& state_root);
// The embedded seed of a slice, parsed.
std::expected<boost::json::object, DemoPackError> parse_embedded(std::string_view slice_id);

// The document `plugin_id` serves now: its overlay when there is one, else the seed.
std::expected<boost::json::object, DemoPackError> load_slice(std::string_view plugin_id,
                                                            const std::filesystem::path& state_root);

// Changes the document in place; false leaves the overlay as it is.
using Change = std::function<bool(boost::json::object& doc)>;
// Under the directory lock: re-reads the current document, applies `change`
// and, when it reports a change, writes the whole overlay (temporary file and
// rename). Gives the document as it stands afterwards.
std::expected<boost::json::object, DemoPackError> write_overlay(std::string_view plugin_id,
                                                               const std::filesystem::path& state_root,
                                                               const Change& change);

// A plugin's view of its slice across calls: the document is reloaded only
// when the overlay file changed (inode, size, modification time) or appeared
// or vanished.
class SliceStore {
 public:
  SliceStore(std::string plugin_id, std::filesystem::path state_root)
      : plugin_id_(std::move(plugin_id)), root_(std::move(state_root)) {}

  std::expected<const boost::json::object*, DemoPackError> current();
  std::expected<const boost::json::object*, DemoPackError> update(const Change& change);

 private:
  struct Stamp {
    bool present = false;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
      return present == o.present && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  Stamp stamp() const;

  std::string plugin_id_;
  std::filesystem::path root_;
  std::optional<Stamp> loaded_;
  boost::json::object doc_;
};

}  // namespace quillmere::demo_pack
