/*
 * Builds the command-line tree for managing a profile's remote tunnel and carries out the chosen
 * verb. Parsing fills a TunnelArgs; run_tunnel_command then collects the keys and run_cli
 * dispatches to one function per verb. The editing verbs share a path: confirm, require a signing
 * key, load the profile under the store lock, change a copy of its remote block, then have
 * signed_write validate, save, sign and verify it. Enable and publish end by writing a marker
 * file, which tunnel_state looks for before it checks the signature, and disable removes both.
 * Exit status is 0 for success, 1 for failure and 2 for a command refused as given.
 */
#include "host/tunnel/tunnel_cli.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/artifact_key.hpp"
#include "host/command_hint.hpp"
#include "host/profile/profile.hpp"
#include "host/tunnel/propose.hpp"
#include "host/tunnel/tunnel.hpp"

namespace quillmere::host::tunnel {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using profile::ExposeEntry;
using profile::ExposeMode;
using profile::RemoteConfig;

namespace {

// The promise that nothing was changed holds because each signing verb tests for a null key before
// load_for_edit. Keep that order when adding a verb.
constexpr std::string_view kNoSigner =
    "canonical-config signing is not active on this build (no enrolled host-Ed25519 signing key). Nothing was "
    "changed. (R5b: provision the signing key + anchor.)";
constexpr std::string_view kNotVerified =
    "error: the config was signed, but the signature does not verify against a trusted anchor — the signing key is "
    "not an enrolled verify anchor on this build. Nothing was enabled.";
// The profile name passes through shell_word because the message offers a command to paste into a
// shell.
std::string no_usable_block_text(std::string_view profile) {
  return "profile has no usable [remote] issuer/audience/port — set them (or run `" +
         program_command("transport tunnel enable --profile " + shell_word(profile) + " --confirm") +
         "` first) before publish";
}

// ---- the argument tree ----

CLI::App* sub(CLI::App& parent, const char* name, const char* help) {
  auto* s = parent.add_subcommand(name, help);
  s->set_help_flag("-h,--help", "Print help");
  return s;
}

// An empty help string means that no description is set. The option writes straight into `out`, so
// that string has to outlive the parse.
CLI::Option* text_option(CLI::App& cmd, const char* name, std::string& out, const char* value, const char* help,
                         bool required) {
  auto* o = cmd.add_option(name, out)->option_text(value);
  if (required) o->required();
  if (help[0] != '\0') o->description(help);
  return o;
}

// Leaves `out` empty when the option is not given. The verbs depend on that: run_enable keeps the
// stored value for an absent option, and run_expose_edit reports a missing digest by name.
template <typename T>
CLI::Option* optional_option(CLI::App& cmd, const char* name, std::optional<T>& out, const char* value,
                             const char* help) {
  auto* o = cmd.add_option(name, out)->option_text(value);
  if (help[0] != '\0') o->description(help);
  return o;
}

void flag(CLI::App& cmd, const char* name, bool& out, const char* help = "") {
  auto* f = cmd.add_flag(name, out);
  if (help[0] != '\0') f->description(help);
}

// Serves both `expose add` and `expose remove`. The parser can't demand the digests or the company
// id, since remove works without them; run_expose_edit checks for them when adding.
void define_expose_edit(CLI::App& cmd, ExposeEditArgs& a) {
  text_option(cmd, "--profile", a.profile, "<PROFILE>", "", true);
  text_option(cmd, "--tool", a.tool, "<TOOL>", "", true);
  optional_option(cmd, "--artifact-digest", a.artifact_digest, "<ARTIFACT_DIGEST>",
                  "The plugin artifact digest to pin (required for `add`)");
  optional_option(cmd, "--schema-digest", a.schema_digest, "<SCHEMA_DIGEST>",
                  "The tool schema digest to pin (required for `add`)");
  optional_option(cmd, "--company-id", a.company_id, "<COMPANY_ID>",
                  "The required canonical tenant selector for `add` (an exposure with no constraint is refused). The "
                  "common company-scoped READ case");
  // default_str records a string for the option and does not assign a.mode, so the value used when
  // --mode is omitted is the one the args struct starts with.
  text_option(cmd, "--mode", a.mode, "<MODE>",
              "Exposure mode for `add`: `read` (default) or `propose` (WRITE/INTENSE propose-only; requires "
              "mobile_app + enrolled iPhone)",
              false)
      ->default_str("read");
  flag(cmd, "--confirm", a.confirm,
       "Confirm this network-exposure-widening change (operator-presence gate, SEPARATE from the signature)");
  flag(cmd, "--json", a.json);
}

void define_subject_edit(CLI::App& cmd, SubjectEditArgs& a) {
  text_option(cmd, "--profile", a.profile, "<PROFILE>", "", true);
  text_option(cmd, "--subject", a.subject, "<SUBJECT>", "", true);
  flag(cmd, "--confirm", a.confirm, "Confirm this policy change (operator-presence gate, SEPARATE from the signature)");
  flag(cmd, "--json", a.json);
}

// ---- output ----

Result finish(std::ostream& out, std::ostream& err, int status) {
  // Flushing before the test brings out write errors that were still hidden in the buffers. A
  // failed stream replaces the intended status with an I/O error, so a status of 0 also means that
  // the output was handed over.
  out.flush();
  err.flush();
  if (!out || !err) return std::unexpected(common::last_io_error());
  return status;
}

Result print_json(std::ostream& out, std::ostream& err, const json::object& o, int status) {
  out << common::to_sorted_compact_json(o) << "\n";
  return finish(out, err, status);
}

// "error: {}" on standard error, whatever `--json` says; status 1.
Result error_line(std::ostream& out, std::ostream& err, std::string_view text) {
  // The text can carry profile, tool or path names taken from the command line, so it is escaped
  // before it reaches the terminal.
  err << "error: " << common::escape_for_terminal(text) << "\n";
  return finish(out, err, 1);
}

// Status 2 sets a missing --confirm apart from a failure, which gives 1. The verbs call this
// before they load or write a profile.
Result refuse_unconfirmed(std::ostream& out, std::ostream& err, std::string_view sentence) {
  err << sentence << " Re-run with --confirm.\n";
  return finish(out, err, 2);
}

Result refuse_no_signer(std::ostream& out, std::ostream& err) {
  err << kNoSigner << "\n";
  return finish(out, err, 1);
}

json::array string_array(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// Supplies the varying part of a generated audience name. It reports no error to the caller: if
// getrandom fails for a reason other than an interruption, the fixed word is returned instead.
std::string hex_entropy_or_nonce() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // resumes at the first unfilled byte. If 5 of the 8 bytes have arrived, the next call asks for
    // 3 at offset 5.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "nonce";
    }
    got += static_cast<std::size_t>(n);
  }
  return artifact_key::encode_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The marker holds the one byte `1`; only its presence counts.
std::expected<void, IoError> write_marker(const fs::path& path) {
  // O_TRUNC lets an existing marker be written again, so enabling twice works. The 0600 mode takes
  // effect when the file is created; an existing file keeps its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  const ssize_t n = ::write(fd, "1", 1);
  // errno is saved here because close may overwrite it before the result is judged.
  const int write_errno = errno;
  ::close(fd);
  // A write that returns 0 sets no errno, so it is reported as EIO rather than with a stale code.
  if (n != 1) return std::unexpected(IoError::from_errno(n < 0 ? write_errno : EIO));
  return {};
}

// A marker that can't be written is reported here and gives status 1. Callers pass a nonzero
// result straight up and must not print a second message.
Result marker_or_error(const fs::path& config_dir, std::string_view id, std::ostream& out, std::ostream& err) {
  const fs::path marker = remote_enabled_path(config_dir, id);
  if (auto w = write_marker(marker); !w)
    return error_line(out, err, "could not write the enable marker " + marker.string() + ": " + w.error().text());
  return 0;
}

// inconclusive covers a socket that couldn't be opened and a bind that failed for a reason other
// than the address being in use, so that neither is reported as a running listener.
enum class PortProbe { free, bound, inconclusive };

// Binds 127.0.0.1:port and lets go at once. SO_REUSEADDR keeps connections
// in TIME_WAIT from reading as a listener.
PortProbe probe_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return PortProbe::inconclusive;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Zero-initialised so that the padding fields are defined; the port and address are then stored
  // in network byte order, as bind expects.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Kept from before the close, which could change errno and turn a bound port into an
  // inconclusive one.
  const int bind_errno = errno;
  ::close(fd);
  if (rc == 0) return PortProbe::free;
  return bind_errno == EADDRINUSE ? PortProbe::bound : PortProbe::inconclusive;
}

// A profile loaded for an edit, with the store lock held until it is saved.
struct Loaded {
  profile::ProfileStore store;
  // Declared after store, so it is destroyed first and the lock is let go while the store still
  // exists. It is optional so that run_enable and run_publish can release it early with reset().
  std::optional<file_lock::FileLock> lock;
  profile::Profile profile;
};

std::expected<Loaded, std::string> load_for_edit(const fs::path& config_dir, std::string_view id) {
  auto store = profile::ProfileStore::open(config_dir);
  if (!store) return std::unexpected(store.error().text());
  // The lock comes before the load, so the profile read here can't be changed by another holder of
  // the lock between this read and the save in signed_write. Loading first could overwrite someone
  // else's edit.
  auto lock = store->lock();
  if (!lock) return std::unexpected(lock.error().text());
  auto p = store->load(id);
  if (!p) return std::unexpected(p.error().text());
  return Loaded{std::move(*store), std::move(*lock), std::move(*p)};
}

// Validate, save, sign and verify the composed block. Zero when it verifies.
Result signed_write(const fs::path& config_dir, Loaded& loaded, const RemoteConfig& block,
                    const std::vector<RemoteVerifyKey>& keys, const RemoteSigningKey& key, std::ostream& out,
                    std::ostream& err) {
  const std::string& id = loaded.profile.id;
  // Stays empty when the profile has no http section or that section sets no port. check_ports
  // gets it along with the new block.
  std::optional<std::uint16_t> own_port;
  if (loaded.profile.http && loaded.profile.http->port) own_port = *loaded.profile.http->port;
  // Runs before anything is written, so a rejected port leaves the stored profile and its
  // signature as they were.
  if (auto ok = check_ports(config_dir, id, block, own_port); !ok)
    return error_line(out, err, start_error_text(ok.error()));
  loaded.profile.remote = block;
  // The block is saved before it is signed. From here on a failure leaves the new block in the
  // store, so callers must treat a nonzero result as unfinished and stop.
  if (auto saved = loaded.store.replace(id, loaded.profile); !saved) return error_line(out, err, saved.error().text());
  // A signing failure is passed up as an error value and prints nothing here, unlike the
  // validation and save failures, which print a line and return status 1.
  if (auto signed_ = sign_remote_config(config_dir, id, block, key); !signed_)
    return std::unexpected(signed_.error());
  // Checks the fresh signature against the verify keys, which are supplied separately from the
  // signing key. A key that can sign but matches no verify key is caught here, before the caller
  // writes the marker.
  if (!verify_remote_policy(config_dir, id, block, keys)) {
    err << kNotVerified << "\n";
    return finish(out, err, 1);
  }
  return 0;
}

// ---- the verbs ----

Result run_enable(const fs::path& config_dir, const EnableArgs& a, const std::vector<RemoteVerifyKey>& keys,
                  const RemoteSigningKey* key, std::ostream& out, std::ostream& err) {
  if (!a.confirm) return refuse_unconfirmed(out, err, "`transport tunnel enable` opens a remote listener capability.");
  if (key == nullptr) return refuse_no_signer(out, err);
  auto loaded = load_for_edit(config_dir, a.profile);
  if (!loaded) return error_line(out, err, loaded.error());
  // Starts from the stored block, or a default one for a profile that has none, so options left
  // out keep their present values and the exposure and subject lists survive.
  RemoteConfig block = loaded->profile.remote.value_or(RemoteConfig{});
  if (a.port) block.port = *a.port;
  if (a.issuer) block.issuer = *a.issuer;
  if (a.audience) block.audience = *a.audience;
  // An audience that is empty or only whitespace gets a generated name, even if it was given that
  // way on the command line. A stored one that isn't blank is kept, so enabling again does not
  // change the name.
  if (common::trim_unicode_ws(block.audience).empty())
    block.audience = "quillmere-mcp-" + hex_entropy_or_nonce() + "-" + loaded->profile.id;
  auto w = signed_write(config_dir, *loaded, block, keys, *key, out, err);
  // Covers both outcomes that must stop the verb: an I/O error, and a nonzero status whose message
  // has already been printed. Going on would write the marker for a block that did not verify.
  if (!w || *w != 0) return w;
  // The lock has covered the load, save, signing and verification; the marker is written after it
  // is released.
  loaded->lock.reset();
  if (auto m = marker_or_error(config_dir, loaded->profile.id, out, err); !m || *m != 0) return m;
  return print_outcome(out, err, a.json, false, "remote tunnel enabled");
}

Result run_status(const fs::path& config_dir, const StatusArgs& a, const std::vector<RemoteVerifyKey>& keys,
                  std::ostream& out, std::ostream& err) {
  // Each state, config-error included, is reported with status 0, so a script has to read the
  // state field rather than the exit code.
  const auto s = tunnel_state(config_dir, a.profile, keys);
  // Tells whether there is at least one key to verify with. It says nothing about this profile's
  // signature, which the state covers.
  const bool active = !keys.empty();
  if (a.json) {
    json::object o{{"detail", s.detail}, {"profile", a.profile}, {"state", s.state}, {"verification_active", active}};
    // The refused_entries key is left out when there are none, so readers of the JSON must accept
    // its absence. The text form needs no such list, as tunnel_state adds the refusals to the
    // detail.
    if (!s.refused.empty()) {
      json::array refused;
      for (const auto& [tool, why] : s.refused) refused.push_back(json::object{{"reason", why}, {"tool", tool}});
      o["refused_entries"] = std::move(refused);
    }
    return print_json(out, err, o, 0);
  }
  out << "Remote tunnel (" << common::escape_for_terminal(a.profile) << ")\n";
  out << "  state:                " << s.state << "\n";
  out << "  detail:               " << common::escape_for_terminal(s.detail) << "\n";
  out << "  verification active:  " << (active ? "true" : "false") << "\n";
  return finish(out, err, 0);
}

// Takes no signing key, so a tunnel can be shut down on a build that can't sign. Each teardown
// step is tried even if an earlier one failed, and the failures are reported together.
Result run_disable(const fs::path& config_dir, const DisableArgs& a, std::ostream& out, std::ostream& err) {
  if (!a.confirm) return refuse_unconfirmed(out, err, "`transport tunnel disable` tears down the remote listener.");
  std::optional<std::uint16_t> port;
  // A config that can't be read is not an error here: the port stays unknown, the probe is skipped
  // and the teardown goes on.
  if (auto block = load_remote_config(config_dir, a.profile)) port = block->port;

  std::vector<std::string> failures;
  std::error_code ec;
  // Removing a file that doesn't exist does not set ec, so disabling twice, or a profile that was
  // not enabled, raises no failure in this step or the next.
  fs::remove(remote_enabled_path(config_dir, a.profile), ec);
  if (ec) failures.push_back("could not remove the enable marker (" + IoError::from_code(ec).text() + ")");
  ec.clear();
  fs::remove(remote_sig_path(config_dir, a.profile), ec);
  if (ec) failures.push_back("could not remove the signature sidecar (" + IoError::from_code(ec).text() + ")");
  // The lists signed so far stay refused even put back with their sidecars
  // (and the proposals made under them with them): enabling again signs anew.
  // (Under the profile store's lock, as a signing takes the next sequence.)
  if (auto store = profile::ProfileStore::open(config_dir); !store) {
    failures.push_back("could not open the profile store to retire the signed lists (" + store.error().text() + ")");
  } else if (auto held = store->lock(); !held) {
    failures.push_back("could not lock the profile store to retire the signed lists (" + held.error().text() + ")");
  } else if (auto retired = supersede_signed_lists(config_dir, a.profile); !retired) {
    // `store` and `held` are declared in the conditions of this chain and live to its end, so the
    // lock is still held while supersede_signed_lists runs.
    failures.push_back("could not retire the signed lists (" + retired.error().text() + ")");
  }

  std::optional<PortProbe> probe;
  if (port) probe = probe_port(*port);
  // Three-valued: true when the bind succeeded, false when the port is bound or the check was
  // inconclusive, and null when no port was known. The detail text tells the two false cases
  // apart.
  const json::value port_free = probe ? json::value(*probe == PortProbe::free) : json::value(nullptr);

  // One failure is enough to report the tunnel as not disabled, though the other steps may have
  // succeeded. The removals can be run again, so the advice is to repeat the command.
  if (!failures.empty()) {
    if (a.json) {
      return print_json(out, err,
                        json::object{{"disabled", false},
                                     {"errors", string_array(failures)},
                                     {"port_free", port_free},
                                     {"profile", a.profile}},
                        1);
    }
    std::string joined;
    // The separator goes in front of each item but the first, so two failures read as `a; b`.
    for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
    err << "error: remote tunnel NOT fully disabled: " << common::escape_for_terminal(joined)
        << ". The [remote] block may still read enabled — fix the error and re-run `"
        << program_command("transport tunnel disable --profile " + shell_word(a.profile) + " --confirm") << "`.\n";
    return finish(out, err, 1);
  }

  std::optional<std::string> note;
  // An empty optional compares unequal to both values, so an unknown port yields no note. A bound
  // port is just a note with status 0, because this command does not stop a running server.
  if (probe == PortProbe::bound) {
    note = "a listener is still bound on port " + std::to_string(*port) +
           " — stop the running `" + program_command("transport tunnel serve --profile " + shell_word(a.profile)) +
           "` to free it (the config now reads deny on restart)";
  } else if (probe == PortProbe::inconclusive) {
    note = "could not verify the port is free (bind check inconclusive)";
  }
  if (a.json) {
    return print_json(out, err,
                      json::object{{"detail", note ? json::value(*note) : json::value(nullptr)},
                                   {"disabled", true},
                                   {"port_free", port_free},
                                   {"profile", a.profile}},
                      0);
  }
  out << "remote tunnel disabled\n";
  if (note) out << "note: " << common::escape_for_terminal(*note) << "\n";
  return finish(out, err, 0);
}

Result run_expose_edit(const fs::path& config_dir, const ExposeEditArgs& a, bool add,
                       const std::vector<RemoteVerifyKey>& keys, const RemoteSigningKey* key, std::ostream& out,
                       std::ostream& err) {
  if (!a.confirm)
    return refuse_unconfirmed(out, err, "`transport tunnel expose add|remove` changes the remote exposure surface.");
  if (key == nullptr) return refuse_no_signer(out, err);
  auto loaded = load_for_edit(config_dir, a.profile);
  if (!loaded) return error_line(out, err, loaded.error());
  RemoteConfig block = loaded->profile.remote.value_or(RemoteConfig{});
  if (add) {
    // These checks come after the load but before signed_write, so a refusal changes nothing; the
    // lock is released as `loaded` goes out of scope.
    if (!a.artifact_digest) return error_line(out, err, "`expose add` requires --artifact-digest");
    if (!a.schema_digest) return error_line(out, err, "`expose add` requires --schema-digest");
    if (!a.company_id)
      return error_line(out, err,
                        "`expose add` requires --company-id (the canonical tenant selector; an exposure with no "
                        "constraint is refused)");
    if (a.mode != "read" && a.mode != "propose")
      return error_line(out, err, "unknown --mode " + a.mode + "; expected read or propose");
    const ExposeMode mode = a.mode == "propose" ? ExposeMode::propose : ExposeMode::read;
    // Propose mode has a further condition, checked before the block is touched; read mode skips
    // it.
    if (mode == ExposeMode::propose) {
      if (auto ready = propose::require_mobile_approver(config_dir, a.profile); !ready)
        return error_line(out, err, ready.error());
    }
    // Dropping earlier entries for the tool first keeps one entry per tool. Adding a tool again
    // therefore replaces its digests, company id and mode, and moves it to the end of the list.
    std::erase_if(block.expose, [&](const ExposeEntry& e) { return e.tool == a.tool; });
    block.expose.push_back(ExposeEntry{a.tool, *a.artifact_digest, *a.schema_digest,
                                       std::map<std::string, profile::ConstraintValue>{{"company_id", *a.company_id}},
                                       mode});
  } else {
    // Matches on the tool name alone, so digests or a mode given with remove have no effect. A
    // name with no entry is an error and leaves the config unsaved.
    if (std::erase_if(block.expose, [&](const ExposeEntry& e) { return e.tool == a.tool; }) == 0)
      return error_line(out, err, "no exposure entry for tool " + a.tool);
  }
  auto w = signed_write(config_dir, *loaded, block, keys, *key, out, err);
  if (!w || *w != 0) return w;
  if (add) {
    // The new entry was pushed last, so back() is the one just added. Checking it by itself keeps
    // refusals of older entries out of this command's output.
    std::map<std::string, ExposeEntry> added{{block.expose.back().tool, block.expose.back()}};
    // These notes go to standard error and leave the status at 0: the entry is saved and signed
    // even if it can't be served yet.
    for (const auto& [tool, why] : refused_exposure(config_dir, loaded->profile, added))
      err << "note: " << common::escape_for_terminal(tool) << " is not served until it matches the entry: "
          << why << "\n";
  }
  return print_outcome(out, err, a.json, false, std::string("exposure entry ") + (add ? "added" : "removed") +
                                                    " and re-signed");
}

Result run_subjects_edit(const fs::path& config_dir, const SubjectEditArgs& a, bool add,
                         const std::vector<RemoteVerifyKey>& keys, const RemoteSigningKey* key, std::ostream& out,
                         std::ostream& err) {
  if (!a.confirm)
    return refuse_unconfirmed(out, err, "`transport tunnel subjects add|remove` changes who may reach this profile.");
  if (key == nullptr) return refuse_no_signer(out, err);
  auto loaded = load_for_edit(config_dir, a.profile);
  if (!loaded) return error_line(out, err, loaded.error());
  RemoteConfig block = loaded->profile.remote.value_or(RemoteConfig{});
  if (add) {
    // A subject already on the list is not added twice, but the block is still saved and signed
    // again, and the message is the same.
    if (std::find(block.subjects.begin(), block.subjects.end(), a.subject) == block.subjects.end())
      block.subjects.push_back(a.subject);
  } else if (std::erase(block.subjects, a.subject) == 0) {
    return error_line(out, err, "subject " + a.subject + " is not in the policy");
  }
  auto w = signed_write(config_dir, *loaded, block, keys, *key, out, err);
  if (!w || *w != 0) return w;
  return print_outcome(out, err, a.json, false, std::string("subject ") + (add ? "added" : "removed") + " and re-signed");
}

// Needs neither --confirm nor a key, and does no signature check of its own. An item shown here is
// one found in the config, which doesn't show that the policy verifies; status reports that.
Result run_list(const fs::path& config_dir, const ProfileOnlyArgs& a, bool exposure, std::ostream& out,
                std::ostream& err) {
  auto block = load_remote_config(config_dir, a.profile);
  // With --json this failure is a JSON object on standard output, unlike error_line, which writes
  // plain text to standard error.
  if (!block) return print_outcome(out, err, a.json, true, start_error_text(block.error()));
  std::vector<std::string> items;
  if (exposure) {
    for (const auto& e : block->expose) items.push_back(e.tool);
  } else {
    items = block->subjects;
  }
  if (a.json) {
    return print_json(out, err,
                      json::object{{exposure ? "expose" : "subjects", string_array(items)}, {"profile", a.profile}}, 0);
  }
  const std::string id = common::escape_for_terminal(a.profile);
  if (items.empty()) {
    out << (exposure ? "No exposure entries for profile " + id + "."
                     : "No subjects for profile " + id + " (deny by default).")
        << "\n";
  } else {
    out << (exposure ? "Exposure entries for profile " : "Subjects for profile ") << id << ":\n";
    for (const auto& item : items) out << "  - " << common::escape_for_terminal(item) << "\n";
  }
  return finish(out, err, 0);
}

json::array skipped_array(const PublishPlan& plan) {
  json::array a;
  for (const auto& [tool, reason] : plan.skipped) a.push_back(json::object{{"reason", reason}, {"tool", tool}});
  return a;
}

Result run_publish(const fs::path& config_dir, const PublishArgs& a, const std::vector<RemoteVerifyKey>& keys,
                   const RemoteSigningKey* key, std::ostream& out, std::ostream& err) {
  // The plan is worked out before the confirm and key checks, so a preview needs neither. A
  // profile that can't be evaluated fails here with status 1, whatever flags were given.
  auto plan = evaluate_exposure(config_dir, a.profile, a.company_id);
  if (!plan) return error_line(out, err, plan.error());

  // --dry-run wins over --confirm: with both, the plan is printed, nothing is written and the
  // status is 0. With neither, the same plan is printed but the status is 2 and confirm_required
  // is true.
  if (!a.confirm || a.dry_run) {
    if (a.json) {
      out << common::to_sorted_compact_json(json::object{{"company_id", a.company_id},
                                                         {"confirm_required", !a.dry_run && !a.confirm},
                                                         {"dry_run", a.dry_run},
                                                         {"included", string_array(plan->tools)},
                                                         {"included_count", plan->tools.size()},
                                                         {"profile", a.profile},
                                                         {"skipped", skipped_array(*plan)}})
          << "\n";
    } else {
      out << "publish plan for profile " << common::escape_for_terminal(a.profile) << " (company_id=" << a.company_id
          << "): " << plan->tools.size() << " tool(s) included, " << plan->skipped.size() << " skipped\n";
      for (const auto& t : plan->tools) out << "  + " << common::escape_for_terminal(t) << "\n";
      for (const auto& [tool, reason] : plan->skipped)
        out << "  - " << common::escape_for_terminal(tool) << " (" << reason << ")\n";
    }
    if (a.dry_run) {
      out << "(dry-run: nothing written)\n";
      return finish(out, err, 0);
    }
    err << "`transport tunnel publish` replaces [remote].expose from the profile surface. Re-run with --confirm to "
           "write and sign (or --dry-run for plan only).\n";
    return finish(out, err, 2);
  }

  if (key == nullptr) return refuse_no_signer(out, err);
  auto loaded = load_for_edit(config_dir, a.profile);
  if (!loaded) return error_line(out, err, loaded.error());
  RemoteConfig block = loaded->profile.remote.value_or(RemoteConfig{});
  // Publish won't fill in missing values as enable does with the audience. A profile with no
  // remote block starts from a default one and has to pass this same test.
  if (common::trim_unicode_ws(block.issuer).empty() || common::trim_unicode_ws(block.audience).empty() ||
      block.port == 0)
    return error_line(out, err, no_usable_block_text(a.profile));
  // Replaces the whole list, so entries added earlier with `expose add` are lost unless the plan
  // holds them too. The issuer, audience, port and subjects are carried over.
  block.expose = plan->entries;
  auto w = signed_write(config_dir, *loaded, block, keys, *key, out, err);
  if (!w || *w != 0) return w;
  loaded->lock.reset();
  // Publishing writes the marker as enable does, so a successful publish also leaves the profile
  // enabled.
  if (auto m = marker_or_error(config_dir, loaded->profile.id, out, err); !m || *m != 0) return m;

  if (a.json) {
    return print_json(out, err,
                      json::object{{"included", string_array(plan->tools)},
                                   {"included_count", plan->tools.size()},
                                   {"message", "remote expose published from profile"},
                                   {"profile", a.profile},
                                   {"skipped", skipped_array(*plan)}},
                      0);
  }
  out << "remote expose published from profile " << common::escape_for_terminal(a.profile) << " ("
      << plan->tools.size() << " tools)\n";
  for (const auto& t : plan->tools) out << "  + " << common::escape_for_terminal(t) << "\n";
  if (!plan->skipped.empty()) {
    out << "skipped " << plan->skipped.size() << " tool(s) (not remote-eligible):\n";
    // Caps the text listing at 20 lines: with 23 skipped tools it prints 20 and then `… and 3
    // more`. The JSON form above lists them all.
    const std::size_t shown = std::min<std::size_t>(plan->skipped.size(), 20);
    for (std::size_t i = 0; i < shown; ++i)
      out << "  - " << common::escape_for_terminal(plan->skipped[i].first) << " (" << plan->skipped[i].second << ")\n";
    if (plan->skipped.size() > shown) out << "  … and " << plan->skipped.size() - shown << " more\n";
  }
  return finish(out, err, 0);
}

// Has to name every verb whose run_ function takes a signing key. One left out would get a null
// key from run_tunnel_command and refuse as if no signer existed.
bool signs(TunnelArgs::Command c) {
  using C = TunnelArgs::Command;
  return c == C::enable || c == C::expose_add || c == C::expose_remove || c == C::subjects_add ||
         c == C::subjects_remove || c == C::publish;
}

}  // namespace

// Options and callbacks keep references into `a`, so it must outlive the parse of `cmd`. Each verb
// writes to its own member, and the recorded command tells run_cli which member to read.
void define_tunnel_args(CLI::App& cmd, TunnelArgs& a) {
  using C = TunnelArgs::Command;
  cmd.require_subcommand(1);
  // Captures `c` by value, since it is a parameter that is gone when the parser later runs the
  // callback. `a` may be captured by reference because it refers to the caller's object.
  auto on = [&a](CLI::App* s, C c) { s->callback([&a, c] { a.command = c; }); };

  auto* enable = sub(cmd, "enable",
                     "Run the native enable ceremony (validates, signs the canonical config, installs autostart). On "
                     "this build it REFUSES: canonical-config verification is not active (no signing producer)");
  text_option(*enable, "--profile", a.enable.profile, "<PROFILE>", "The profile to enable (explicit; never the default)",
              true);
  optional_option(*enable, "--port", a.enable.port, "<PORT>", "");
  optional_option(*enable, "--issuer", a.enable.issuer, "<ISSUER>", "");
  optional_option(*enable, "--audience", a.enable.audience, "<AUDIENCE>", "");
  flag(*enable, "--confirm", a.enable.confirm, "Confirm this network-exposing change");
  flag(*enable, "--json", a.enable.json);
  on(enable, C::enable);

  auto* serve = sub(cmd, "serve",
                    "Run the standalone tunnel server (foreground). Intercepted by the launcher; it needs an assembled "
                    "context + stderr tracing");
  text_option(*serve, "--profile", a.serve.profile, "<PROFILE>", "The profile to serve (explicit)", true);
  on(serve, C::serve);

  auto* status = sub(cmd, "status", "Show the truthful tunnel state");
  cli::define_profile_args(*status, a.status, "The profile to inspect (explicit for now)", "");
  on(status, C::status);

  auto* disable = sub(cmd, "disable", "Transactional teardown (deletes the ceremony marker + signature FIRST)");
  cli::define_profile_confirm_args(*disable, a.disable, "", "", "");
  on(disable, C::disable);

  auto* expose = sub(cmd, "expose",
                     "Signed exposure edits (`add` / `remove` refuse without an active signer; `list` reads the "
                     "config)");
  // The group has no callback of its own, so requiring one subcommand ensures that a successful
  // parse reaches a verb that sets a.command. The subjects group works the same way.
  expose->require_subcommand(1);
  auto* eadd = sub(*expose, "add", "Add an exposure entry (signed edit — refuses without an active signer)");
  define_expose_edit(*eadd, a.expose_add);
  on(eadd, C::expose_add);
  auto* eremove = sub(*expose, "remove", "Remove an exposure entry (signed edit)");
  define_expose_edit(*eremove, a.expose_remove);
  on(eremove, C::expose_remove);
  auto* elist = sub(*expose, "list", "List the current exposure entries (reads the config)");
  cli::define_profile_args(*elist, a.expose_list, "", "");
  on(elist, C::expose_list);

  auto* publish = sub(cmd, "publish",
                      "Publish: generate `[remote].expose` 1:1 from the profile tool surface (READ ∩ closed schema), "
                      "re-sign. Product path for remote allowlist");
  text_option(*publish, "--profile", a.publish.profile, "<PROFILE>", "Profile to publish (explicit)", true);
  publish->add_option("--company-id", a.publish.company_id)
      ->option_text("<COMPANY_ID>")
      ->required()
      ->description("Default tenant selector for tools that declare `company_id` in their input schema. Required for "
                    "a non-empty company-scoped surface");
  flag(*publish, "--confirm", a.publish.confirm, "Confirm this network-exposure change (operator-presence gate)");
  flag(*publish, "--dry-run", a.publish.dry_run, "Plan only: print included/skipped tools, do not write or sign");
  flag(*publish, "--json", a.publish.json);
  on(publish, C::publish);

  auto* subjects = sub(cmd, "subjects", "Signed subject-policy edits (same posture as `expose`)");
  subjects->require_subcommand(1);
  auto* sadd = sub(*subjects, "add", "Add a subject to the policy (signed edit — refuses without an active signer)");
  define_subject_edit(*sadd, a.subjects_add);
  on(sadd, C::subjects_add);
  auto* sremove = sub(*subjects, "remove", "Remove a subject (signed edit)");
  define_subject_edit(*sremove, a.subjects_remove);
  on(sremove, C::subjects_remove);
  auto* slist = sub(*subjects, "list", "List the current subjects (reads the config)");
  cli::define_profile_args(*slist, a.subjects_list, "", "");
  on(slist, C::subjects_list);
}

// The common ending for verbs with a one-line result. With JSON, errors and messages both go to
// standard output, told apart by the key `error` or `message`; in plain text an error goes to
// standard error. An error gives status 1 either way.
Result print_outcome(std::ostream& out, std::ostream& err, bool json, bool is_error, std::string_view text) {
  if (json) {
    out << common::to_sorted_compact_json(json::object{{is_error ? "error" : "message", text}}) << "\n";
  } else if (is_error) {
    err << "error: " << common::escape_for_terminal(text) << "\n";
  } else {
    out << common::escape_for_terminal(text) << "\n";
  }
  return finish(out, err, is_error ? 1 : 0);
}

// Checks run from the outside in, and the first that fails names the state: profile readable,
// remote block present, marker present, signature verified. The result is a description, not an
// error, so callers need no failure path.
TunnelState tunnel_state(const fs::path& config_dir, std::string_view profile_id,
                         const std::vector<RemoteVerifyKey>& keys) {
  auto p = profile::resolve_profile(std::string(profile_id), config_dir);
  if (!p) return {"config-error", p.error().text()};
  if (!p->remote) return {"not-remote", "profile is local-only (no [remote] block)"};
  std::error_code ec;
  (void)fs::status(remote_enabled_path(config_dir, p->id), ec);
  // A missing marker sets ec, and so does one that can't be examined; both read as not enabled.
  // The file's content is not looked at.
  if (ec) return {"not-enabled", "the enable ceremony has not run"};
  auto policy = verify_remote_policy(config_dir, p->id, *p->remote, keys);
  if (!policy) {
    using K = RemoteVerifyError::Kind;
    // These two kinds carry their own explanation, which is passed on. Other failures share one
    // general text.
    if (policy.error().kind == K::OtherInstallation || policy.error().kind == K::Superseded)
      return {"enabled-unverified", "reads empty = deny (" + policy.error().detail + ")", {}};
    return {"enabled-unverified", "reads empty = deny (canonical config unsigned/unverified)", {}};
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  // A verified policy may still let nothing through, so the detail says which lists are empty. One
  // subject and no exposure entries give `subjects_empty=false exposure_empty=true`.
  TunnelState s{"enabled-verified", std::string("subjects_empty=") + b((*policy)->subjects.empty()) +
                                        " exposure_empty=" + b((*policy)->exposure.empty()),
                refused_exposure(config_dir, *p, (*policy)->exposure)};
  // Runs after s is built because it reads s.refused. The state stays enabled-verified even when
  // entries are refused.
  for (const auto& [tool, why] : s.refused) s.detail += "; not served: " + tool + " (" + why + ")";
  return s;
}

// Takes the keys as parameters instead of looking them up, so a caller can choose them. `key` may
// be null, in which case the signing verbs refuse.
Result run_cli(const fs::path& config_dir, const TunnelArgs& c, const std::vector<RemoteVerifyKey>& keys,
               const RemoteSigningKey* key, std::ostream& out, std::ostream& err) {
  using C = TunnelArgs::Command;
  switch (c.command) {
    case C::enable: return run_enable(config_dir, c.enable, keys, key, out, err);
    case C::serve:
      err << "`transport tunnel serve` is run by the launcher, not this path.\n";
      return finish(out, err, 2);
    case C::status: return run_status(config_dir, c.status, keys, out, err);
    case C::disable: return run_disable(config_dir, c.disable, out, err);
    case C::expose_add: return run_expose_edit(config_dir, c.expose_add, true, keys, key, out, err);
    case C::expose_remove: return run_expose_edit(config_dir, c.expose_remove, false, keys, key, out, err);
    case C::expose_list: return run_list(config_dir, c.expose_list, true, out, err);
    case C::publish: return run_publish(config_dir, c.publish, keys, key, out, err);
    case C::subjects_add: return run_subjects_edit(config_dir, c.subjects_add, true, keys, key, out, err);
    case C::subjects_remove: return run_subjects_edit(config_dir, c.subjects_remove, false, keys, key, out, err);
    case C::subjects_list: return run_list(config_dir, c.subjects_list, false, out, err);
    case C::none: break;
  }
  // Reached when no verb was recorded; it ends with status 2 and prints nothing.
  return finish(out, err, 2);
}

Result run_tunnel_command(const fs::path& config_dir, const TunnelArgs& command, std::ostream& out,
                          std::ostream& err) {
  const auto keys = remote_config_verify_key();
  // Only the verbs that sign read the key (the keychain is not asked for
  // `status` or the lists); the seed is wiped when it goes out of scope here.
  std::optional<RemoteSigningKey> key;
  // Decided from the verb alone, before its flags are looked at, so `publish --dry-run` fetches
  // the key too.
  if (signs(command.command)) key = signing_key();
  // An absent key becomes a null pointer, which the signing verbs answer with the no-signer
  // message. The pointer refers to the local above, so run_cli must not keep it after returning.
  return run_cli(config_dir, command, keys, key ? &*key : nullptr, out, err);
}

}  // namespace quillmere::host::tunnel
