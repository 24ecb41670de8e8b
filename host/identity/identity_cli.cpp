// The `identity` runner and the handlers that work on the identity store:
// lifecycle, person records, OIDC subjects, the remote profile pin and
// profile reassignment.
#include "host/command_hint.hpp"
#include "host/identity/identity_cli.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <csignal>
#include <map>
#include <ostream>

#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/file_lock.hpp"
#include "host/identity/identity_traces.hpp"
#include "host/plugins/config/interactive_config.hpp"

namespace quillmere::host::identity::identity_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
using cli::Report;
using identity::Identity;
using identity::IdentityError;
using identity::IdentityStore;
using common::debug_quote;

namespace {

Report report_for(bool json, std::ostream& out, std::ostream& err) { return Report(json, out, err, kErrorPrefix); }

json::value opt(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

// A stored value on a terminal line. A person edits their own display name
// through the user plane, and subjects come from an identity provider.
std::string shown(std::string_view text) { return common::escape_for_terminal(text); }

// `text` padded with spaces to `width` characters (UTF-8 code points); a
// longer text is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The shape of every change: the store's write lock held from the read to the
// write, then what follows the save, then the report.
// `whatever_owner` reads an agent whose owner is gone or created again too
// (the change that gives it an owner again).
template <typename Change>
Status update(const IdentityStore& store, std::string_view id, bool as_json, std::string_view action,
              std::ostream& out, std::ostream& err, Change&& change,
              const std::function<std::string(const Identity&)>& text,
              const std::function<void()>& after_save = {}, bool whatever_owner = false) {
  Report io = report_for(as_json, out, err);
  auto held = store.lock();
  if (!held) return io.finish(report_identity_error(io, held.error()));
  auto loaded = whatever_owner ? store.load_record(id) : store.load(id);
  if (!loaded) return io.finish(report_identity_error(io, loaded.error()));
  if (std::optional<int> refused = change(io, *loaded)) return io.finish(*refused);
  if (auto w = store.replace(id, *loaded); !w) return io.finish(report_identity_error(io, w.error()));
  held->reset();
  if (after_save) after_save();
  if (io.json()) {
    io.doc(identity_document(action, id, *loaded));
  } else {
    io.line(text(*loaded));
  }
  return io.finish(0);
}

// The line that says an agent is owned by nobody, and how to give it an owner.
std::string unowned_line(std::string_view id, std::string_view owner, std::string_view state) {
  return "agent " + debug_quote(id) + " is owned by nobody: its owner " + shown(debug_quote(owner)) +
         (state == "gone" ? " was deleted" : " was deleted and the identity of that id now is another one") +
         "; it gets nothing through that id — give it an owner with `" +
         program_command("identity set-owner " + shell_word(id) + " --owner <human>") + "`";
}

json::value owner_state_json(const Identity& ident, const std::map<std::string, std::string_view>& unowned,
                             const std::string& id) {
  if (ident.kind != identity::IdentityKind::agent) return nullptr;
  auto it = unowned.find(id);
  return json::value(it == unowned.end() ? std::string_view("owned") : it->second);
}

void warn_devices_kept(std::ostream& err, std::string_view id, const std::optional<std::string>& failure) {
  if (failure)
    err << "Warning: what identity " << debug_quote(id)
        << " held (paired devices, grants, quiet windows, learned policies, waiting requests) could not all be ended ("
        << common::escape_for_terminal(*failure)
        << "); revoke a phone with `" << program_command("approval devices revoke --device <device>") << "`.\n";
}

// ---- lifecycle --------------------------------------------------------------------------------

Status create(const IdentityStore& store, const fs::path& config_dir, const identity::identity_cli::IdentityCreateArgs& a,
              std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  auto kind = identity::parse_kind(a.kind);
  if (!kind) return io.finish(report_usage_error(io, "kind must be human or agent"));
  if (*kind == identity::IdentityKind::human && a.owner)
    return io.finish(report_usage_error(io, "--owner is only valid with --kind agent"));
  if (*kind == identity::IdentityKind::agent && (!a.owner || a.owner->empty()))
    return io.finish(report_usage_error(io, "--kind agent requires --owner <human_id>"));
  Identity ident;
  ident.kind = *kind;
  ident.display_name = a.display_name;
  if (*kind == identity::IdentityKind::agent) ident.owner_identity_id = a.owner;
  ident.created_at = identity::utc_today();
  ident.updated_at = ident.created_at;
  auto created = identity::create_identity(store, config_dir, a.id, ident);
  if (!created) return io.finish(report_identity_error(io, created.error()));
  warn_devices_kept(err, a.id, *created);
  if (io.json()) {
    io.doc(identity_document("created", a.id, ident));
  } else {
    io.line("Created identity " + debug_quote(a.id) + " (" + std::string(identity::to_string(ident.kind)) + ")");
  }
  return io.finish(0);
}

Status list(const IdentityStore& store, const identity::identity_cli::IdentityListArgs& a, std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  auto ids = store.list();
  if (!ids) return io.finish(report_identity_error(io, ids.error()));
  std::vector<std::pair<std::string, Identity>> rows;
  // An agent owned by nobody (its owner gone or created again) is listed
  // and says so; it gets nothing through its owner's id.
  std::map<std::string, std::string_view> unowned;
  // An entry at an identity's name that cannot be read (a link, which is
  // never followed, a FIFO, a directory, a file it may not read or a broken
  // one) is listed as such, with what it is: never skipped without a word.
  std::vector<std::pair<std::string, IdentityError>> unreadable;
  for (const auto& id : *ids) {
    auto ident = store.load_record(id);
    if (!ident) {
      if (ident.error().kind != IdentityError::Kind::NotFound) unreadable.emplace_back(id, std::move(ident.error()));
      continue;
    }
    if (!ident->is_active() && !a.include_disabled) continue;
    if (a.kind && identity::to_string(ident->kind) != *a.kind) continue;
    auto state = identity::owner_state(store, *ident);
    if (!state) continue;
    if (*state != identity::OwnerState::owned) unowned[id] = identity::to_string(*state);
    rows.emplace_back(id, std::move(*ident));
  }
  if (io.json()) {
    json::array items;
    for (const auto& [id, ident] : rows)
      items.push_back(json::object{{"display_name", opt(ident.display_name)},
                                   {"id", id},
                                   {"kind", identity::to_string(ident.kind)},
                                   {"owner_identity_id", opt(ident.owner_identity_id)},
                                   {"owner_state", owner_state_json(ident, unowned, id)},
                                   {"role", opt(ident.role)},
                                   {"status", identity::to_string(ident.status)}});
    json::array unread;
    for (const auto& [id, e] : unreadable)
      unread.push_back(json::object{{"error", e.class_name()}, {"id", id}, {"message", e.text()}});
    json::object doc{{"count", rows.size()}, {"identities", std::move(items)}};
    // Present when there is one, so a listing of readable entries is as it was.
    if (!unread.empty()) doc["unreadable"] = std::move(unread);
    io.doc(std::move(doc));
    return io.finish(0);
  }
  const auto unreadable_lines = [&] {
    for (const auto& [id, e] : unreadable) io.line(pad(id, 16) + " (unreadable) " + shown(e.text()));
  };
  if (rows.empty() && unreadable.empty()) {
    io.line("No identities.");
    return io.finish(0);
  }
  io.line("ID               KIND      STATUS     DISPLAY");
  for (const auto& [id, ident] : rows)
    io.line(pad(id, 16) + " " + pad(identity::to_string(ident.kind), 9) + " " +
            pad(identity::to_string(ident.status), 10) + " " + shown(ident.display_name.value_or("")));
  unreadable_lines();
  for (const auto& [id, ident] : rows)
    if (auto it = unowned.find(id); it != unowned.end())
      io.line(unowned_line(id, ident.owner_identity_id.value_or(""), it->second));
  return io.finish(0);
}

Status show(const IdentityStore& store, const identity::identity_cli::IdentityIdArgs& a, std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  auto ident = store.load_record(a.id);
  if (!ident) return io.finish(report_identity_error(io, ident.error()));
  auto state = identity::owner_state(store, *ident);
  if (!state) return io.finish(report_identity_error(io, state.error()));
  if (io.json()) {
    auto doc = identity_document("show", a.id, *ident);
    if (ident->kind == identity::IdentityKind::agent) doc["owner_state"] = identity::to_string(*state);
    io.doc(doc);
    return io.finish(0);
  }
  io.line("identity: " + a.id);
  io.line("  kind:    " + std::string(identity::to_string(ident->kind)));
  io.line("  status:  " + std::string(identity::to_string(ident->status)));
  if (ident->display_name) io.line("  display: " + shown(*ident->display_name));
  if (ident->owner_identity_id) io.line("  owner:   " + shown(*ident->owner_identity_id));
  if (*state != identity::OwnerState::owned)
    io.line("  " + unowned_line(a.id, ident->owner_identity_id.value_or(""), identity::to_string(*state)));
  {
    const auto pin = ident->remote_profile_id();
    std::string owed;
    if (pin && identity::release_owed_to(store.dir().parent_path() / "profiles", *pin, a.id))
      owed = " (owed a release: refused at use; see `" + command_in(store.dir().parent_path(), "doctor") + "`)";
    io.line("  remote_profile: " + shown(pin.value_or("(none)")) + owed);
  }
  if (!ident->notes.empty()) io.line("  notes:   " + shown(ident->notes));
  if (ident->oidc_subjects.empty()) {
    io.line("  oidc:    (none)");
  } else {
    io.line("  oidc:");
    for (const auto& s : ident->oidc_subjects)
      io.line("    - iss=" + shown(s.iss) + " sub=" + shown(s.sub) + (s.label ? " (" + shown(*s.label) + ")" : ""));
  }
  return io.finish(0);
}

Status remove(const IdentityStore& store, const fs::path& config_dir, const identity::identity_cli::IdentityDeleteArgs& a,
              std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  if (!a.yes) return io.finish(report_usage_error(io, "refusing to delete without --yes (does not cascade profiles)"));
  // The agents the person owns stay, owned by nobody (an identity created
  // again under the id does not own them): they are named, with the way to
  // give them an owner.
  std::vector<std::string> agents;
  if (auto person = store.load_record(a.id); person && person->kind == identity::IdentityKind::human)
    if (auto ids = store.list())
      for (const auto& other : *ids)
        if (auto agent = store.load_record(other);
            other != a.id && agent && agent->kind == identity::IdentityKind::agent &&
            agent->owned_by(a.id, person->incarnation))
          agents.push_back(other);
  auto removed = identity::delete_identity(store, config_dir, a.id);
  if (!removed) return io.finish(report_identity_error(io, removed.error()));
  warn_devices_kept(err, a.id, *removed);
  identity::end_person_loosenings(config_dir, a.id, err);
  if (io.json()) {
    json::array unowned;
    for (const auto& agent : agents) unowned.emplace_back(agent);
    io.doc(json::object{{"action", "deleted"}, {"agents_unowned", std::move(unowned)}, {"id", a.id}, {"status", "ok"}});
  } else {
    io.line("Deleted identity " + debug_quote(a.id) + ".");
    for (const auto& agent : agents)
      io.line("  Agent " + debug_quote(agent) + " is owned by nobody now (its profiles are not served): give it an "
              "owner with `" + command_in(config_dir, "identity set-owner " + shell_word(agent) + " --owner <human>") +
              "`.");
  }
  return io.finish(0);
}

Status set_status(const IdentityStore& store, const fs::path& config_dir, const identity::identity_cli::IdentityIdArgs& a, bool enable,
                  std::ostream& out, std::ostream& err) {
  const auto status = enable ? identity::IdentityStatus::active : identity::IdentityStatus::disabled;
  return update(
      store, a.id, a.json, enable ? "enabled" : "disabled", out, err,
      [&](Report&, Identity& i) -> std::optional<int> {
        i.status = status;
        return std::nullopt;
      },
      [&](const Identity&) {
        return "Identity " + debug_quote(a.id) + " is now " + std::string(identity::to_string(status)) + ".";
      },
      // A disabled identity keeps no tokens and no paired phone: its access
      // tokens would otherwise open the user plane until they expire, and its
      // phones would still read the feed and approve. Enabling restores
      // nothing.
      [&] {
        if (enable) return;
        identity::revoke_issued_tokens(config_dir, a.id);
        warn_devices_kept(err, a.id, identity::revoke_identity_devices(config_dir, a.id));
      });
}

Status set_owner(const IdentityStore& store, const identity::identity_cli::IdentitySetOwnerArgs& a, std::ostream& out, std::ostream& err) {
  return update(
      store, a.id, a.json, "set_owner", out, err,
      [&](Report& io, Identity& i) -> std::optional<int> {
        if (i.kind != identity::IdentityKind::agent)
          return report_usage_error(io, "set-owner is only valid for kind=agent identities");
        // The agent is given to the owner as they stand now; the store
        // refuses an owner that is missing or no human.
        i.owner_identity_id = a.owner;
        i.owner_incarnation.reset();
        if (identity::is_valid_slug(a.owner))
          if (auto owner = store.load_record(a.owner)) i.owner_incarnation = owner->incarnation;
        return std::nullopt;
      },
      [&](const Identity&) { return "Agent " + debug_quote(a.id) + " owner is now " + debug_quote(a.owner) + "."; },
      {}, /*whatever_owner=*/true);
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = common::trim_unicode_ws(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Status set_psa_member(const IdentityStore& store, const identity::identity_cli::IdentitySetPsaMemberArgs& a, std::ostream& out,
                      std::ostream& err) {
  if (a.member_id <= 0) {
    Report io = report_for(a.json, out, err);
    return io.finish(report_usage_error(io, "--member-id must be a positive ConnectWise member id"));
  }
  return update(
      store, a.id, a.json, "set_psa_member", out, err,
      [&](Report&, Identity& i) -> std::optional<int> {
        i.psa_member = identity::PsaMemberLink{a.member_id, trimmed_or_none(a.identifier), trimmed_or_none(a.name)};
        return std::nullopt;
      },
      [&](const Identity&) {
        return "Identity " + debug_quote(a.id) + " PSA member is now member_id=" + std::to_string(a.member_id) + ".";
      });
}

Status clear_psa_member(const IdentityStore& store, const identity::identity_cli::IdentityIdArgs& a, std::ostream& out,
                        std::ostream& err) {
  return update(
      store, a.id, a.json, "clear_psa_member", out, err,
      [&](Report&, Identity& i) -> std::optional<int> {
        i.psa_member.reset();
        return std::nullopt;
      },
      [&](const Identity&) { return "Cleared PSA member on identity " + debug_quote(a.id) + "."; });
}

Status rename(const IdentityStore& store, const identity::identity_cli::IdentityRenameArgs& a, std::ostream& out, std::ostream& err) {
  return update(
      store, a.id, a.json, "renamed", out, err,
      [&](Report&, Identity& i) -> std::optional<int> {
        i.display_name = a.display_name;
        return std::nullopt;
      },
      [&](const Identity&) { return "Renamed identity " + debug_quote(a.id) + " display name."; });
}

// ---- person record ------------------------------------------------------------------------------

void merge_text(std::string& stored, const std::string& given) {
  auto t = common::trim_unicode_ws(given);
  if (!t.empty()) stored = std::string(t);
}

template <typename T>
void merge_list(std::vector<T>& stored, const std::vector<T>& given) {
  if (!given.empty()) stored = given;
}

void merge_person(identity::PersonProfile& p, const identity::PersonProfile& body) {
  merge_text(p.primary_email, body.primary_email);
  merge_text(p.primary_phone, body.primary_phone);
  merge_text(p.sex, body.sex);
  merge_text(p.job_title, body.job_title);
  merge_text(p.department, body.department);
  merge_text(p.company, body.company);
  merge_text(p.timezone, body.timezone);
  merge_text(p.locale, body.locale);
  merge_text(p.avatar_rel, body.avatar_rel);
  merge_text(p.bio, body.bio);
  merge_list(p.emails, body.emails);
  merge_list(p.phones, body.phones);
  merge_list(p.socials, body.socials);
  if (body.address && !body.address->is_blank()) p.address = body.address;
}

Status set_person(const IdentityStore& store, const identity::identity_cli::IdentitySetPersonArgs& a, std::ostream& out,
                  std::ostream& err) {
  Report io = report_for(a.json, out, err);
  if (!a.stdin_) return io.finish(report_usage_error(io, "set-person requires --stdin with a PersonProfile JSON body"));
  auto text = plugins::config::interactive_config::read_stdin_to_end();
  if (!text) return io.finish(report_usage_error(io, "could not read stdin: " + text.error().text()));
  if (!common::is_valid_utf8(*text))
    return io.finish(report_usage_error(io, "could not read stdin: stream did not contain valid UTF-8"));
  const auto trimmed = common::trim_unicode_ws(*text);
  if (trimmed.empty()) return io.finish(report_usage_error(io, "invalid PersonProfile JSON: the body is empty"));
  auto body = identity::PersonProfile::from_json(trimmed);
  if (!body) return io.finish(report_usage_error(io, "invalid PersonProfile JSON: " + body.error().text()));
  return update(
      store, a.id, a.json, "set_person", out, err,
      [&](Report&, Identity& i) -> std::optional<int> {
        if (auto name = trimmed_or_none(a.display_name)) i.display_name = *name;
        if (a.role) i.role = trimmed_or_none(a.role);
        if (a.replace) {
          i.person = *body;
        } else {
          merge_person(i.person, *body);
        }
        return std::nullopt;
      },
      [&](const Identity&) { return "identity " + a.id + " person profile updated"; });
}

// ---- OIDC subjects ----------------------------------------------------------------------------------

json::array subjects_json(const Identity& i) {
  json::array a;
  for (const auto& s : i.oidc_subjects)
    a.push_back(json::object{{"iss", s.iss}, {"label", opt(s.label)}, {"sub", s.sub}});
  return a;
}

Status oidc_list(const IdentityStore& store, const identity::identity_cli::IdentityIdArgs& a, std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  auto ident = store.load(a.id);
  if (!ident) return io.finish(report_identity_error(io, ident.error()));
  if (io.json()) {
    io.doc(json::object{{"action", "oidc_list"},
                        {"count", ident->oidc_subjects.size()},
                        {"id", a.id},
                        {"oidc_subjects", subjects_json(*ident)},
                        {"status", "ok"}});
    return io.finish(0);
  }
  if (ident->oidc_subjects.empty()) {
    io.line("No OIDC subjects on identity " + debug_quote(a.id) + ".");
    return io.finish(0);
  }
  io.line("ISS                                          SUB                  LABEL");
  for (const auto& s : ident->oidc_subjects)
    io.line(pad(shown(s.iss), 44) + " " + pad(shown(s.sub), 20) + " " + shown(s.label.value_or("")));
  return io.finish(0);
}

Status oidc_add(const IdentityStore& store, const identity::identity_cli::IdentityOidcAddArgs& a, std::ostream& out, std::ostream& err) {
  Report io = report_for(a.json, out, err);
  if (auto v = identity::validate_oidc_subject(a.iss, a.sub); !v)
    return io.finish(report_identity_error(io, v.error()));
  const identity::OidcSubject subject{std::string(common::trim_unicode_ws(a.iss)),
                                      std::string(common::trim_unicode_ws(a.sub)), trimmed_or_none(a.label)};
  if (auto r = store.link_oidc_subject(a.id, subject); !r) return io.finish(report_identity_error(io, r.error()));
  auto ident = store.load(a.id);
  if (!ident) return io.finish(report_identity_error(io, ident.error()));
  if (io.json()) {
    io.doc(identity_document("oidc_add", a.id, *ident));
  } else {
    io.line("Linked OIDC subject iss=" + debug_quote(subject.iss) + " sub=" + debug_quote(subject.sub) +
            " on identity " + debug_quote(a.id) + ".");
  }
  return io.finish(0);
}

Status oidc_remove(const IdentityStore& store, const identity::identity_cli::IdentityOidcRemoveArgs& a, std::ostream& out,
                   std::ostream& err) {
  const std::string iss(common::trim_unicode_ws(a.iss));
  const std::string sub(common::trim_unicode_ws(a.sub));
  return update(
      store, a.id, a.json, "oidc_remove", out, err,
      [&](Report& io, Identity& i) -> std::optional<int> {
        if (auto r = i.remove_oidc_subject(iss, sub); !r) return report_identity_error(io, r.error());
        return std::nullopt;
      },
      [&](const Identity&) {
        return "Removed OIDC subject iss=" + debug_quote(iss) + " sub=" + debug_quote(sub) + " from identity " +
               debug_quote(a.id) + ".";
      });
}

// ---- remote profile pin and reassignment ------------------------------------------------------------

Status set_remote_profile(const fs::path& config_dir, const identity::identity_cli::IdentitySetRemoteProfileArgs& a, std::ostream& out,
                          std::ostream& err) {
  Report io = report_for(a.json, out, err);
  auto store = IdentityStore::open(config_dir);
  if (!store) return io.finish(report_identity_error(io, store.error()));
  // Opening the profiles may run the identity migration, which creates
  // identities under the store's lock: it is opened before that lock is taken.
  auto profiles = profile::ProfileStore::open(config_dir);
  auto held = store->lock();
  if (!held) return io.finish(report_identity_error(io, held.error()));
  auto ident = store->load(a.id);
  if (!ident) return io.finish(report_identity_error(io, ident.error()));
  if (auto s = identity::set_remote_profile(*ident, a.profile); !s)
    return io.finish(report_identity_error(io, s.error()));
  const auto pin = ident->remote_profile_id();
  if (!pin) return io.finish(report_usage_error(io, "--profile must be a non-empty instance profile id"));
  if (!profiles) return io.finish(report_profile_error(io, profiles.error()));
  auto p = profiles->load(*pin);
  if (!p) {
    if (p.error().kind == profile::ProfileError::Kind::NotFound)
      return io.finish(report_identity_error(io, IdentityError::remote_profile_not_found(*pin)));
    return io.finish(report_profile_error(io, p.error()));
  }
  if (p->is_template()) return io.finish(report_identity_error(io, IdentityError::remote_profile_is_template(*pin)));
  // Bound to this person: an earlier identity of the id (deleted since) is
  // another person, whose profile is given to this one by a reassignment.
  if (!p->bound_to(a.id, ident->incarnation))
    return io.finish(report_identity_error(
        io, IdentityError::remote_profile_identity_mismatch(
                *pin,
                p->identity_id ? (*p->identity_id == a.id ? a.id + " (an earlier identity of this id, deleted since)"
                                                          : *p->identity_id)
                               : "",
                a.id)));
  if (auto w = store->replace(a.id, *ident); !w) return io.finish(report_identity_error(io, w.error()));
  if (io.json()) {
    io.doc(identity_document("set_remote_profile", a.id, *ident));
  } else {
    io.line("Identity " + debug_quote(a.id) + " remote profile is now " + debug_quote(*pin) + ".");
  }
  return io.finish(0);
}

// The signal that told a reassignment to stop (0 while none did).
std::atomic<int> g_reassign_stop{0};

extern "C" void note_reassign_stop(int sig) { g_reassign_stop.store(sig); }

// While a reassignment runs, Ctrl-C, SIGTERM and SIGHUP are noted rather than
// ending it where it stands: before its save they stop it with the profile
// unchanged (and no release owed), a lock it waits for included; after it,
// the release that follows is made first. SIGINT is noted even when the
// command was started with it ignored (a job a script put in the background
// still takes `kill -INT` as a Ctrl-C): stopping before the change harms
// nothing. A SIGTERM or SIGHUP the caller set aside (`nohup`) stays so.
class ReassignStopSignals {
 public:
  ReassignStopSignals() {
    g_reassign_stop.store(0);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction now {};
      if (::sigaction(kSignals[i], nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0) continue;
      if (now.sa_handler != SIG_DFL && !(kSignals[i] == SIGINT && now.sa_handler == SIG_IGN)) continue;
      struct sigaction sa {};
      sa.sa_handler = note_reassign_stop;
      sigemptyset(&sa.sa_mask);
      replaced_[i] = ::sigaction(kSignals[i], &sa, &previous_[i]) == 0;
    }
  }
  ReassignStopSignals(const ReassignStopSignals&) = delete;
  ReassignStopSignals& operator=(const ReassignStopSignals&) = delete;
  ~ReassignStopSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      if (replaced_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  static int signal() { return g_reassign_stop.load(); }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(kSignals)] {};
  bool replaced_[std::size(kSignals)] = {};
};

Status reassign_profile(const fs::path& config_dir, const identity::identity_cli::IdentityReassignProfileArgs& a, std::ostream& out,
                        std::ostream& err) {
  Report io = report_for(a.json, out, err);
  // Every lock taken from here on (the profiles', and those of the stores
  // released while it is held) is waited for a bounded time, saying what it
  // waits for: a lock held elsewhere without end refuses the command rather
  // than hang it and everyone queued behind its profiles' lock.
  const ReassignStopSignals stops;
  // Once saved, a stop no longer ends a wait: the release after the save is
  // made all the same.
  bool saved = false;
  file_lock::BoundedWaits bounded(identity::kChangeLockWait, identity::lock_wait_notice(err),
                                  [&saved] { return saved ? 0 : ReassignStopSignals::signal(); });
  auto profiles = profile::ProfileStore::open(config_dir);
  if (!profiles) return io.finish(report_profile_error(io, profiles.error()));
  // Before the save the profile is released from everyone who neither owns
  // it nor is to own it, so that a run killed after the save leaves nothing of
  // earlier owners that a later reassignment back to one of them would revive.
  // The owner until now keeps everything until the save has succeeded: a save
  // that fails, or a run killed before it, leaves them their profile whole.
  // Before the save, a record that the owner until now is owed a release is
  // written; after the save they are released under the profiles' lock, as
  // is what anyone armed in the meantime, and the record removed. The lock is
  // taken for whoever holds the profile then, so that of two reassignments at
  // once neither releases what the other's owner holds. A run killed between
  // the save and that release leaves the previous owner's things refused at
  // use, and the record has the next reassignment or delete of the profile,
  // whatever its target (that owner included), release them first.
  identity::ProfileRelease early;
  std::optional<std::string> owner_until_now;
  bool released_early = false;
  bool recorded = false;
  auto p = profiles->reassign_identity(
      a.profile_id, a.to,
      [&](const std::optional<std::string>& owner) -> std::expected<void, profile::ProfileError> {
        owner_until_now = owner;
        const auto stopped = [&](int sig) {
          return std::unexpected(profile::ProfileError::write(
              profiles->path_of(a.profile_id), "stopped by signal " + std::to_string(sig) + " before it was saved"));
        };
        if (const int sig = ReassignStopSignals::signal(); sig != 0) return stopped(sig);
        early = identity::complete_owed_release(*profiles, config_dir, a.profile_id, owner);
        released_early = true;
        if (!early.failures.empty()) {
          // A record that cannot be used is named as such, with what to do.
          const auto path = identity::owed_release_path(*profiles, a.profile_id);
          auto owed = identity::read_owed_release(profiles->dir(), a.profile_id);
          if (!owed) return std::unexpected(profile::ProfileError::read(path, owed.error()));
          return std::unexpected(profile::ProfileError::write(path, "an earlier reassignment's release is still owed"));
        }
        std::vector<std::string> kept{a.to};
        if (owner && !owner->empty() && *owner != a.to) {
          kept.push_back(*owner);
          if (auto r = identity::record_owed_release(*profiles, a.profile_id, *owner); !r)
            return std::unexpected(
                profile::ProfileError::write(identity::owed_release_path(*profiles, a.profile_id), r.error()));
          recorded = true;
        }
        early = identity::ProfileRelease::combined(
            std::move(early), identity::release_profile_keeping(config_dir, a.profile_id, kept));
        // Told to stop before the save: the profile stays as it is.
        if (const int sig = ReassignStopSignals::signal(); sig != 0) return stopped(sig);
        return {};
      });
  // A save that failed owes nobody a release: the profile stays its owner's.
  if (!p && recorded) identity::clear_owed_release(*profiles, a.profile_id);
  if (!p) {
    const bool owned = owner_until_now && !owner_until_now->empty();
    if (const int sig = ReassignStopSignals::signal(); sig != 0) {
      // Stopped before the save (a lock's wait included): nothing of the
      // reassignment happened, and the command says so rather than fail.
      // Stopped before the callback ran (waiting for the profiles' lock),
      // the owner is read as the profile stands.
      std::optional<std::string> owner = owner_until_now;
      if (!owner)
        if (auto now = profiles->load(a.profile_id); now) owner = now->identity_id;
      const std::string stays = owner && !owner->empty() ? "stays with identity " + debug_quote(*owner)
                                                          : std::string("stays as it was");
      const std::string text = "Stopped by signal " + std::to_string(sig) + " before the reassignment was saved: profile " +
                               debug_quote(a.profile_id) + " " + stays + ".";
      if (!early.empty()) {
        err << "Warning: before it stopped, profile " << debug_quote(a.profile_id)
            << " was released from people who neither own it nor were to:\n";
        for (const auto& line : identity::release_lines(early, "another person")) err << line << "\n";
      }
      if (io.json())
        io.doc(json::object{{"error", "stopped"},
                            {"message", text},
                            {"released", identity::release_json(early)},
                            {"status", "error"}});
      else
        err << text << "\n";
      return io.finish(128 + sig);
    }
    if (!early.empty() || !early.failures.empty())
      err << "Warning: profile " << debug_quote(a.profile_id) << " stays "
          << (owned ? "with identity " + debug_quote(*owner_until_now) : std::string("bound to no identity"))
          << "; before the reassignment failed it was released from people who neither own it nor were to:\n";
    for (const auto& line : identity::release_lines(early, "another person")) err << line << "\n";
    if (!io.json() || !released_early) return io.finish(report_profile_error(io, p.error()));
    io.doc(json::object{{"error", p.error().class_name()},
                        {"message", p.error().text()},
                        {"released", identity::release_json(early)},
                        {"status", "error"}});
    return io.finish(1);
  }
  saved = true;
  const auto released = identity::ProfileRelease::combined(
      std::move(early), identity::release_profile_for_its_owner(*profiles, config_dir, a.profile_id, a.to,
                                                                debug_quote(a.profile_id), "its previous owners", err));
  // A store that could not be released fails the command, so that a script
  // notices; the reassignment itself stands, and what the previous owners
  // still hold there is refused at use.
  const bool whole = released.failures.empty();
  if (io.json()) {
    json::array plugins;
    for (const auto& id : p->plugins) plugins.emplace_back(id);
    io.doc(json::object{{"action", "reassigned"},
                        {"id", a.profile_id},
                        {"identity_id", opt(p->identity_id)},
                        {"kind", p->is_template() ? "template" : "instance"},
                        {"parent_id", opt(p->parent_id)},
                        {"plugins", std::move(plugins)},
                        {"released", identity::release_json(released)},
                        {"status", whole ? "ok" : "error"}});
  } else {
    io.line("Reassigned profile " + debug_quote(a.profile_id) + " to identity " + debug_quote(a.to) + ".");
    io.line("  Keychain stays on profile id " + debug_quote(a.profile_id) + " (no secrets moved).");
    for (const auto& line : identity::release_lines(released, "a previous owner")) io.line(line);
  }
  return io.finish(whole ? 0 : 1);
}

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// ---- documents and reporters ----------------------------------------------------------------------

json::object identity_document(std::string_view action, std::string_view id, const Identity& i) {
  json::object o;
  o["action"] = action;
  o["created_at"] = opt(i.created_at);
  o["display_name"] = opt(i.display_name);
  o["id"] = id;
  o["identity_status"] = identity::to_string(i.status);
  o["kind"] = identity::to_string(i.kind);
  o["notes"] = i.notes.empty() ? json::value(nullptr) : json::value(i.notes);
  o["oidc_subjects"] = subjects_json(i);
  o["owner_identity_id"] = opt(i.owner_identity_id);
  o["person"] = json::parse(i.person.to_json());
  if (i.psa_member) {
    o["psa_member"] = json::object{{"identifier", opt(i.psa_member->identifier)},
                                   {"member_id", i.psa_member->member_id},
                                   {"name", opt(i.psa_member->name)}};
  } else {
    o["psa_member"] = nullptr;
  }
  const auto r = identity::readiness(i);
  json::array missing;
  for (const auto& m : r.missing) missing.emplace_back(m);
  o["readiness"] = json::object{{"email_ok", r.email_ok},
                                {"missing", std::move(missing)},
                                {"name_ok", r.name_ok},
                                {"psa_member_ok", r.psa_member_ok},
                                {"ready", r.ready}};
  o["remote_profile_id"] = opt(i.remote_profile_id());
  o["role"] = opt(i.role);
  o["status"] = "ok";
  o["updated_at"] = opt(i.updated_at);
  return o;
}

int report_identity_error(Report& io, const IdentityError& e) { return io.fail(e.class_name(), e.text(), 1); }

int report_profile_error(Report& io, const profile::ProfileError& e) { return io.fail(e.class_name(), e.text(), 1); }

int report_usage_error(Report& io, std::string_view message) { return io.fail(kUsageClass, message, 2); }

int report_token_error(Report& io, const bundled_token::LocalTokenError& e) {
  // A failure of the identity store keeps its own classed form.
  if (e.kind == bundled_token::LocalTokenError::Kind::IdentityStore) return io.fail(e.store_class, e.detail, 1);
  return io.fail_code(e.class_name(), e.text(), 1, "error: ");
}

Status clear_remote_profile(const IdentityStore& store, const identity::identity_cli::IdentityIdArgs& a, std::ostream& out,
                            std::ostream& err) {
  return update(
      store, a.id, a.json, "clear_remote_profile", out, err,
      [&](Report& io, Identity& i) -> std::optional<int> {
        if (auto r = identity::set_remote_profile(i, std::nullopt); !r) return report_identity_error(io, r.error());
        return std::nullopt;
      },
      [&](const Identity&) { return "Cleared remote profile pin on identity " + debug_quote(a.id) + "."; });
}

Status run(const identity::identity_cli::IdentityCommand& command, const fs::path& config_dir, std::ostream& out, std::ostream& err) {
  // The subcommands that open what they need themselves.
  if (auto* c = std::get_if<identity::identity_cli::IdentitySetRemoteProfileArgs>(&command)) return set_remote_profile(config_dir, *c, out, err);
  if (auto* c = std::get_if<identity::identity_cli::IdentityReassignProfileArgs>(&command)) return reassign_profile(config_dir, *c, out, err);
  if (auto* c = std::get_if<identity::identity_cli::IdentityLocalTokenArgs>(&command)) return run_local_token(c->command, config_dir, out, err);
  if (auto* c = std::get_if<identity::identity_cli::IdentityLocalAuthArgs>(&command)) return run_local_auth(c->command, config_dir, out, err);
  if (auto* c = std::get_if<identity::identity_cli::IdentityAccessLogArgs>(&command)) return run_access_log(*c, config_dir, out, err);
  if (auto* c = std::get_if<identity::identity_cli::IdentityEnsureRemoteArgs>(&command)) return run_ensure_remote(*c, config_dir, out, err);

  // The rest work on the identity store: refused in a synced folder, the
  // directory tightened when it exists, nothing created here.
  auto store = IdentityStore::open(config_dir);
  if (!store) {
    const bool as_json = std::visit(
        overloaded{[](const identity::identity_cli::IdentityOidcArgs& o) { return std::visit([](const auto& x) { return x.json; }, o.command); },
                   [](const identity::identity_cli::IdentityLocalTokenArgs&) { return false; },
                   [](const identity::identity_cli::IdentityLocalAuthArgs&) { return false; },
                   [](const auto& x) { return x.json; }},
        command);
    Report io = report_for(as_json, out, err);
    return io.finish(report_identity_error(io, store.error()));
  }
  const IdentityStore& s = *store;
  return std::visit(
      overloaded{
          [&](const identity::identity_cli::IdentityCreateArgs& a) { return create(s, config_dir, a, out, err); },
          [&](const identity::identity_cli::IdentityListArgs& a) { return list(s, a, out, err); },
          [&](const identity::identity_cli::IdentityShowArgs& a) { return show(s, a, out, err); },
          [&](const identity::identity_cli::IdentityRenameArgs& a) { return rename(s, a, out, err); },
          [&](const identity::identity_cli::IdentitySetPersonArgs& a) { return set_person(s, a, out, err); },
          [&](const identity::identity_cli::IdentityDisableArgs& a) { return set_status(s, config_dir, a, false, out, err); },
          [&](const identity::identity_cli::IdentityEnableArgs& a) { return set_status(s, config_dir, a, true, out, err); },
          [&](const identity::identity_cli::IdentitySetOwnerArgs& a) { return set_owner(s, a, out, err); },
          [&](const identity::identity_cli::IdentitySetPsaMemberArgs& a) { return set_psa_member(s, a, out, err); },
          [&](const identity::identity_cli::IdentityClearPsaMemberArgs& a) { return clear_psa_member(s, a, out, err); },
          [&](const identity::identity_cli::IdentityClearRemoteProfileArgs& a) { return clear_remote_profile(s, a, out, err); },
          [&](const identity::identity_cli::IdentityDeleteArgs& a) { return remove(s, config_dir, a, out, err); },
          [&](const identity::identity_cli::IdentityOidcArgs& o) {
            return std::visit(overloaded{[&](const identity::identity_cli::IdentityOidcListArgs& a) { return oidc_list(s, a, out, err); },
                                         [&](const identity::identity_cli::IdentityOidcAddArgs& a) { return oidc_add(s, a, out, err); },
                                         [&](const identity::identity_cli::IdentityOidcRemoveArgs& a) { return oidc_remove(s, a, out, err); }},
                              o.command);
          },
          [&](const auto&) -> Status { return 2; },
      },
      command);
}

cli::Outcome run(const identity::identity_cli::IdentityArgs& args, cli::RunEnv& env) {
  if (args.read_error) return cli::refuse(env, "error: " + *args.read_error + "\n", 2);
  if (!args.command) return cli::refuse(env, "error: a subcommand is required but one was not provided\n", 2);
  return run(*args.command, env.config_dir(), env.out, env.err);
}

}  // namespace quillmere::host::identity::identity_cli
