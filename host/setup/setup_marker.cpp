// The setup completion marker `setup-complete.json` and the readiness record
// that combines it with a scan of the identity store.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <ostream>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "host/atomic_file.hpp"
#include "host/identity/identity.hpp"
#include "host/profile/profile.hpp"
#include "host/setup/setup_cli.hpp"
#include "replica/location.hpp"

namespace quillmere::host::setup::setup_cli {

namespace json = boost::json;

namespace {

// Reads, writes and reports whether setup is finished. A marker file is parsed strictly, and the
// identity store is scanned for an active human identity that is ready; setup counts as complete
// when both hold. setup_readiness joins the two into one record, which the status command prints
// and turns into an exit status. record_setup_complete takes that record first, writes a marker
// from it, then computes it again. The functions keep no state between calls, so each answer comes
// from the disk as it is at that moment.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

std::expected<void, IoError> flushed(std::ostream& s) {
  s.flush();
  // The stream itself carries no error code, so errno is used when it is set and EIO otherwise;
  // the error is never built from code 0.
  if (!s) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return {};
}

// A required string, or an optional string that may also be null.
bool take_optional(const json::value& v, std::optional<std::string>& out) {
  // Null leaves out as it was, which for a fresh marker means empty, so null and an absent key
  // read the same.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

}  // namespace

// Accepts two shapes: an object with named members, or an array of exactly three in the order
// completed_at, app_version, identity_id. For example ["d", null, "x"] gives completed_at "d", no
// app_version and identity_id "x".
std::optional<SetupMarker> parse_setup_marker(std::string_view text) {
  auto parsed = common::canonical::from_str_strict(text);  // duplicate keys refused
  if (!parsed) return std::nullopt;
  SetupMarker m;
  if (parsed->is_array()) {
    const auto& a = parsed->get_array();
    if (a.size() != 3 || !a[0].is_string()) return std::nullopt;
    m.completed_at = std::string(a[0].get_string());
    if (!take_optional(a[1], m.app_version) || !take_optional(a[2], m.identity_id)) return std::nullopt;
    return m;
  }
  if (!parsed->is_object()) return std::nullopt;
  bool have_date = false;
  for (const auto& member : parsed->get_object()) {
    const std::string_view key = member.key();
    if (key == "completed_at") {
      if (!member.value().is_string()) return std::nullopt;
      m.completed_at = std::string(member.value().get_string());
      have_date = true;
    } else if (key == "app_version") {
      if (!take_optional(member.value(), m.app_version)) return std::nullopt;
    } else if (key == "identity_id") {
      if (!take_optional(member.value(), m.identity_id)) return std::nullopt;
    } else {
      // An unknown key refuses the whole marker, so a new field in marker_text has to be added
      // here too or the written file will not read back.
      return std::nullopt;
    }
  }
  if (!have_date) return std::nullopt;
  return m;
}

std::optional<SetupMarker> read_setup_marker(const fs::path& config_dir) {
  std::ifstream in(config_dir / kMarkerFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // The last block is usually short: read then fails but gcount is still positive. A 5000 byte
  // file gives 4096, then 904, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // A file of exactly 65536 bytes is accepted; one byte more makes it count as no marker.
    if (text.size() > kMaxMarkerBytes) return std::nullopt;
  }
  // Reaching the end sets the fail bit in a normal read, so only the bad bit is taken as a read
  // error.
  if (in.bad()) return std::nullopt;
  return parse_setup_marker(text);
}

std::string marker_text(const SetupMarker& marker) {
  json::object o;
  o["completed_at"] = marker.completed_at;
  // Empty optionals are left out instead of written as null; parse_setup_marker accepts both.
  if (marker.app_version) o["app_version"] = *marker.app_version;
  if (marker.identity_id) o["identity_id"] = *marker.identity_id;
  return common::to_pretty_json(o);
}

std::expected<void, std::string> write_setup_marker(const fs::path& config_dir, const SetupMarker& marker) {
  std::error_code ec;
  if (!fs::is_directory(config_dir, ec)) {
    common::create_private_dirs(config_dir, ec);
    if (ec) return std::unexpected("could not create " + config_dir.string() + ": " + ec.message());
  }
  const fs::path path = config_dir / kMarkerFile;
  if (auto w = atomic_file::write_atomic(path, marker_text(marker)); !w)
    return std::unexpected("could not write " + path.string() + ": " + w.error().text());
  return {};
}

// Not a pure read: the scan also restricts the rights of the identities directory. A missing,
// unreadable or malformed marker all count as not marked.
SetupReadiness setup_readiness(const fs::path& config_dir) {
  SetupReadiness r;
  const auto marker = read_setup_marker(config_dir);
  const fs::path dir = config_dir / "identities";

  auto scan = [&] {
    // This test comes first so that such a directory is refused before its rights are changed or
    // the store is opened.
    if (quillmere::replica::location::synced_folder_provider(dir)) {
      r.blockers.emplace_back("identity_store_error");
      return;
    }
    profile::restrict_dir_to_owner(dir);
    auto store = identity::IdentityStore::open(config_dir);
    if (!store) {
      r.blockers.emplace_back("identity_store_error");
      return;
    }
    auto ids = store->list();
    if (!ids) {
      r.blockers.emplace_back("identity_store_error");
      return;
    }
    bool met_human = false;
    bool have_first = false;
    for (const auto& id : *ids) {
      auto loaded = store->load(id);
      // An identity that fails to load is passed over, so one damaged entry does not hide a ready
      // one after it.
      if (!loaded) continue;
      if (loaded->kind != identity::IdentityKind::human || loaded->status != identity::IdentityStatus::active) continue;
      met_human = true;
      const auto check = identity::readiness(*loaded);
      if (check.ready) {
        r.identity_ready = true;
        r.identity_id = id;
        r.identity_display_name = loaded->display_name;
        // Blockers gathered from an earlier, incomplete identity no longer matter once a ready one
        // is found.
        r.blockers.clear();
        return;
      }
      // Only the first active human that is not ready is described; later ones are still checked,
      // since one of them may be ready.
      if (have_first) continue;
      have_first = true;
      r.identity_id = id;
      r.identity_display_name = loaded->display_name;
      for (const auto& field : check.missing) r.blockers.push_back("identity_missing_" + field);
    }
    // The last case covers an identity that is not ready yet names no missing field, so a failed
    // scan always leaves at least one blocker.
    if (!met_human)
      r.blockers.emplace_back("no_human_identity");
    else if (r.blockers.empty())
      r.blockers.emplace_back("identity_incomplete");
  };
  scan();

  // Added after the scan, because the scan clears the list when it finds a ready identity.
  if (!marker) r.blockers.emplace_back("wizard_not_marked");
  r.wizard_marked = marker.has_value();
  if (marker) r.completed_at = marker->completed_at;
  r.complete = r.wizard_marked && r.identity_ready;
  return r;
}

std::expected<SetupReadiness, std::string> record_setup_complete(const fs::path& config_dir,
                                                                 const std::optional<std::string>& app_version) {
  const SetupReadiness before = setup_readiness(config_dir);
  // The id may belong to an identity that is not ready yet, as the scan fills it in for the first
  // active human as well.
  SetupMarker m{identity::utc_today(), app_version, before.identity_id};
  if (auto w = write_setup_marker(config_dir, m); !w) return std::unexpected(w.error());
  return setup_readiness(config_dir);
}

std::string readiness_json(const SetupReadiness& r) {
  // Absent values become null, so the object has the same keys in every case.
  auto opt = [](const std::optional<std::string>& v) -> json::value {
    return v ? json::value(*v) : json::value(nullptr);
  };
  json::object o;
  o["complete"] = r.complete;
  o["wizard_marked"] = r.wizard_marked;
  o["completed_at"] = opt(r.completed_at);
  o["identity_ready"] = r.identity_ready;
  o["identity_id"] = opt(r.identity_id);
  o["identity_display_name"] = opt(r.identity_display_name);
  json::array blockers;
  for (const auto& b : r.blockers) blockers.emplace_back(b);
  o["blockers"] = std::move(blockers);
  try {
    return json::serialize(o);
  } catch (...) {
    return "{}";
  }
}

std::expected<int, IoError> status(const fs::path& config_dir, bool json_out, std::ostream& out) {
  const SetupReadiness r = setup_readiness(config_dir);
  if (json_out) {
    out << readiness_json(r) << '\n';
  } else {
    auto b = [](bool v) { return v ? "true" : "false"; };
    out << "setup complete: " << b(r.complete) << " (wizard_marked=" << b(r.wizard_marked)
        << ", identity_ready=" << b(r.identity_ready) << ")\n";
    if (!r.blockers.empty()) {
      out << "blockers: ";
      for (std::size_t i = 0; i < r.blockers.size(); ++i) out << (i ? ", " : "") << r.blockers[i];
      out << '\n';
    }
    if (r.identity_id) out << "identity: " << *r.identity_id << " (" << r.identity_display_name.value_or("") << ")\n";
  }
  if (auto f = flushed(out); !f) return std::unexpected(f.error());
  // Both output forms give the same status: 0 when complete, 2 when not. A failed write is
  // returned as an error instead.
  return r.complete ? 0 : 2;
}

std::expected<int, IoError> mark_complete(const fs::path& config_dir, const std::optional<std::string>& app_version,
                                          bool json_out, std::ostream& out, std::ostream& err) {
  auto recorded = record_setup_complete(config_dir, app_version);
  if (!recorded) {
    // In JSON mode the failure goes to standard output like a result; in plain mode it goes to the
    // error stream. Both give 2.
    if (json_out) {
      json::object o;
      o["error"] = kSetupIncomplete;
      o["message"] = recorded.error();
      o["status"] = "error";
      out << json::serialize(o) << '\n';
      if (auto f = flushed(out); !f) return std::unexpected(f.error());
    } else {
      err << "quillmere setup: " << recorded.error() << '\n';
      if (auto f = flushed(err); !f) return std::unexpected(f.error());
    }
    return 2;
  }
  if (json_out)
    out << readiness_json(*recorded) << '\n';
  else
    out << "setup marked complete\n";
  if (auto f = flushed(out); !f) return std::unexpected(f.error());
  // Status 0 means the marker was written; whether an identity is ready is told by the JSON record
  // and not by this status.
  return 0;
}

}  // namespace quillmere::host::setup::setup_cli
