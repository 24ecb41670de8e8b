/*
 * Loads the telemetry switch and endpoint from config.toml, answers questions about them and
 * rewrites the file when the switch changes. The setting and endpoint readers go through
 * read_config, which turns a missing, unreadable or malformed file into a fault value that each
 * reader maps to its own answer. A thread-local chain of ReadOnce scopes lets those readers share
 * one parsed result, while config_fingerprint bypasses the chain and hashes the raw bytes.
 * write_config carries the old endpoint into the new text, replaces the file, and only then has
 * the consent code act on what the file now says.
 */
#include "telemetry/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/telemetry.hpp"

namespace quillmere::telemetry::config {

namespace read_detail {

enum class ReadFault { NotFound, Unreadable, Malformed };

// Holds either a parsed file or a fault, not both. Readers test the fault first and then
// dereference the file unchecked, so a new exit from read_config_file must set one of the two. The
// error text accompanies a fault only.
struct ReadOutcome {
  std::optional<ConfigFile> file;
  std::optional<ReadFault> fault;
  std::string error;
};

}  // namespace read_detail

struct ReadOnce::State {
  fs::path dir;
  // Stays empty until the first reader asks, so opening a scope costs no file access.
  std::optional<read_detail::ReadOutcome> outcome;
  State* outer = nullptr;
};

namespace {

using read_detail::ReadFault;
using read_detail::ReadOutcome;

constexpr std::string_view kTarget = "quillmere_telemetry::config";

ReadOutcome read_config_file(const fs::path& dir) {
  ReadOutcome out;
  auto text = common::read_utf8_file(config_path(dir));
  if (!text) {
    // Only a path that does not exist is "not configured": a dangling link is
    // a file that cannot be read.
    out.fault = text.error().code == std::errc::no_such_file_or_directory && !common::entry_exists(config_path(dir))
                    ? ReadFault::NotFound
                    : ReadFault::Unreadable;
    out.error = text.error().text();
    return out;
  }
  auto parsed = parse_config(*text);
  if (!parsed) {
    out.fault = ReadFault::Malformed;
    out.error = parsed.error();
    return out;
  }
  out.file = std::move(*parsed);
  return out;
}

// The innermost live `ReadOnce` of this thread.
thread_local ReadOnce::State* g_scope = nullptr;

// Walks from the innermost scope outwards, and the first one opened for the same directory
// answers, filling itself on first use. Faults are kept like successes, so a file that was missing
// at the first read stays missing for the whole scope. Directories are compared as paths without
// resolving them, so two spellings of one directory do not share a read.
ReadOutcome read_config(const fs::path& dir) {
  for (ReadOnce::State* s = g_scope; s; s = s->outer) {
    if (s->dir != dir) continue;
    if (!s->outcome) s->outcome = read_config_file(dir);
    return *s->outcome;
  }
  return read_config_file(dir);
}

// Trimming only decides whether the value counts as blank; what comes back is the original,
// surrounding whitespace included.
std::optional<std::string> non_blank(const std::optional<std::string>& e) {
  if (!e || common::trim_unicode_ws(*e).empty()) return std::nullopt;
  return e;
}

}  // namespace

fs::path config_path(const fs::path& config_dir) { return telemetry_dir(config_dir) / "config.toml"; }

// Pushes this scope on the thread's chain; the destructor pops it by restoring the outer one.
// Scopes must therefore end in reverse order of creation and on the thread that made them, which
// plain local variables guarantee.
ReadOnce::ReadOnce(const fs::path& dir) : state_(new State) {
  state_->dir = dir;
  state_->outer = g_scope;
  g_scope = state_;
}

ReadOnce::~ReadOnce() {
  g_scope = state_->outer;
  delete state_;
}

std::expected<ConfigFile, std::string> parse_config(std::string_view text) {
  // A UTF-8 byte order mark is dropped before the TOML parser sees the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = common::record::parse_toml(text);
  if (!doc) return std::unexpected(doc.error().text());
  using Kind = common::record::Node::Kind;
  ConfigFile out;
  const common::record::Node* section = doc->find("telemetry");
  // A file without the section is valid: both values stay unset, which read_requested reports as
  // On.
  if (!section) return out;
  out.has_section = true;
  const common::record::Node* enabled = nullptr;
  const common::record::Node* endpoint = nullptr;
  if (section->kind == Kind::Table) {
    enabled = section->find("enabled");
    endpoint = section->find("endpoint");
  } else if (section->kind == Kind::Array) {
    // In the array form position replaces the key: item 0 is the switch, item 1 the endpoint, and
    // further items are ignored. Both must be present here, whereas the table form may leave out
    // either.
    if (section->items.size() < 2) return std::unexpected(std::string("invalid length, expected a section of 2 values"));
    enabled = &section->items[0];
    endpoint = &section->items[1];
  } else {
    return std::unexpected("invalid type: " + section->unexpected() + ", expected a telemetry section");
  }
  if (enabled) {
    if (enabled->kind != Kind::Bool) return std::unexpected("invalid type: " + enabled->unexpected() + ", expected a boolean");
    out.enabled = enabled->b;
  }
  if (endpoint) {
    if (endpoint->kind != Kind::String)
      return std::unexpected("invalid type: " + endpoint->unexpected() + ", expected a string");
    out.endpoint = endpoint->s;
  }
  return out;
}

// Only an explicit false gives Off; a readable file that does not mention the switch gives On.
// Absent is kept apart from On because the consent code then falls back on the last observed
// setting.
RequestedSetting read_requested(const fs::path& dir) {
  auto r = read_config(dir);
  if (r.fault) return *r.fault == ReadFault::NotFound ? RequestedSetting::Absent : RequestedSetting::Unreadable;
  if (r.file->enabled && !*r.file->enabled) return RequestedSetting::Off;
  return RequestedSetting::On;
}

bool explicitly_disabled(const fs::path& dir) { return read_requested(dir) == RequestedSetting::Off; }

std::optional<std::string> configured_endpoint(const fs::path& dir) {
  auto r = read_config(dir);
  if (r.fault) return std::nullopt;
  return non_blank(r.file->endpoint);
}

// Each way of having no usable endpoint ends in nullopt. File faults other than a missing file are
// logged, but an endpoint that fails the check is not; endpoint_problem gives its code.
std::optional<endpoint::IngestEndpoint> read_endpoint(const fs::path& dir) {
  auto r = read_config(dir);
  if (r.fault) {
    if (*r.fault == ReadFault::Unreadable)
      common::log::debug(kTarget, "telemetry: consent file unreadable — failing closed", {{"error", r.error}});
    else if (*r.fault == ReadFault::Malformed)
      common::log::debug(kTarget, "telemetry: consent file malformed — failing closed", {{"error", r.error}});
    return std::nullopt;
  }
  auto e = non_blank(r.file->endpoint);
  if (!e) return std::nullopt;
  auto checked = endpoint::check_endpoint(*e);
  if (!checked) return std::nullopt;
  return *checked;
}

// No problem is also the answer when the endpoint is blank or the file cannot be read, so this
// result alone does not show that an endpoint exists.
int endpoint_problem(const fs::path& dir) {
  auto e = configured_endpoint(dir);
  if (!e) return endpoint::kNoProblem;
  auto checked = endpoint::check_endpoint(*e);
  return checked ? endpoint::kNoProblem : static_cast<int>(checked.error());
}

std::uint64_t fingerprint_bytes(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  for (char c : bytes) mix(static_cast<unsigned char>(c));
  std::uint64_t len = bytes.size();
  // The length goes in lowest byte first: 300 is 0x12C, so it is mixed as 2C, 01 and six zero
  // bytes. Empty input still mixes eight zeros and does not return the starting value.
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>((len >> (8 * i)) & 0xFF));
  return h;
}

// Hashes the bytes as stored, so editing just a comment in the file changes the result. An
// unreadable file gives nullopt, not the hash of empty input.
std::optional<std::uint64_t> config_fingerprint(const fs::path& dir) {
  auto bytes = common::read_whole_file(config_path(dir));
  if (!bytes) return std::nullopt;
  return fingerprint_bytes(*bytes);
}

std::string toml_endpoint(std::string_view e) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < e.size()) {
    const auto c = static_cast<unsigned char>(e[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      // The escape takes six characters and a terminator, seven bytes in all.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < e.size() && static_cast<unsigned char>(e[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(e[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(e[i + 1]));
      out += buf;
      // Skips the second byte of the pair, which the escape already covers.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string config_text(bool enabled, const std::optional<std::string>& endpoint) {
  std::string t =
      "# Quillmere product telemetry.\n"
      "# One switch covers all product telemetry. OFF = local-only: nothing\n"
      "# leaves this machine; counters still accumulate for `quillmere\n"
      "# telemetry status` / `doctor`. Never mutable over MCP.\n"
      "[telemetry]\n";
  t += enabled ? "enabled = true\n" : "enabled = false\n";
  if (endpoint) t += "endpoint = " + toml_endpoint(*endpoint) + "\n";
  return t;
}

// The consent step reads the setting back through read_config. Inside a ReadOnce scope for this
// directory that has already read the file, it would still see the old value and miss the change.
std::expected<void, WriteConfigError> write_config(const fs::path& dir, bool enabled, std::uint64_t now) {
  using Kind = WriteConfigError::Kind;
  // A dangling link is not replaced by a file of its own (its target is what
  // the operator meant to hold the setting): refused, as settings.toml is.
  struct stat target {};
  if (const fs::path path = config_path(dir);
      common::entry_exists(path) && ::stat(path.c_str(), &target) != 0 && errno == ENOENT)
    return std::unexpected(WriteConfigError{
        Kind::WriteError, path.string() + " is a dangling symbolic link; remove it or restore its target, then retry"});
  // The endpoint has to be fetched before write_atomic replaces the file, because the new text is
  // built from scratch and keeps nothing else.
  const std::string text = config_text(enabled, configured_endpoint(dir));
  if (auto r = prepare_dir(telemetry_dir(dir)); !r)
    return std::unexpected(WriteConfigError{Kind::WriteError, r.error().text()});
  if (auto r = write_atomic(config_path(dir), text); !r)
    return std::unexpected(WriteConfigError{Kind::WriteError, r.error().text()});
  // Times above INT64_MAX are clamped, since a plain conversion would turn them negative.
  const std::int64_t at = now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
  // Delayed, disabled and allowed all count as success; delayed is the normal result of switching
  // on.
  if (consent::advance_observation(dir, at) == consent::ConsentState::unprovable) {
    std::string reason = "the change could not be confirmed";
    if (auto owed = consent::read_owed(dir)) reason = std::string(consent::reason_detail(owed->reason));
    return std::unexpected(WriteConfigError{
        Kind::ConsentChangeIncomplete,
        "the telemetry setting was written, but the change could not be completed: " + reason +
            ". Nothing will be sent until it is. Run `quillmere telemetry status` for detail."});
  }
  return {};
}

}  // namespace quillmere::telemetry::config
