/*
 * Ends what an identity holds outside its own file when it is deleted or its id is created, and
 * what people hold on a profile when the profile is reassigned or deleted. On the identity side,
 * `delete_identity` stamps the record, seals the profiles and agents tied to it, removes the file
 * and then runs `clear_identity_traces`; `create_identity` runs the same clearing before it
 * writes. The profile side meets in `release_profile_from`, which goes through the stores one
 * after another and collects failures in a `ProfileRelease` instead of stopping. A small JSON
 * record beside the profiles carries an unfinished release over to a later run: it is read by the
 * checks at use, settled by `complete_owed_release`, and kept while any store still fails.
 */
#include "host/identity/identity_traces.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/learned_policies.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/quiet_windows.hpp"
#include "host/bundled_token.hpp"
#include "host/command_hint.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/profile/profile.hpp"
#include "host/secrets/keychain.hpp"

namespace quillmere::host::identity {

namespace fs = std::filesystem;

void revoke_issued_tokens(const fs::path& config_dir, std::string_view id) {
  // Also without a store file: the revocation starts one. Only a
  // configuration whose OAuth server never ran (no `local_oauth` directory)
  // is left as it is: no code was counted in it.
  std::error_code ec;
  // The `std::error_code` form does not throw: a lookup that fails reads as "not there", and the
  // function returns having revoked nothing. The other `exists` checks with `ec` behave the same
  // way.
  if (!fs::exists(config_dir / "local_oauth", ec)) return;
  auto server = local_oauth::open_issued_token_store(config_dir);
  (void)local_oauth::revoke_identity_tokens(*server, id);
}

// An empty result means either that the phones were revoked or that no device file was found; only
// a store that could not be opened or changed gives text.
std::optional<std::string> revoke_identity_devices(const fs::path& config_dir, std::string_view id) {
  std::error_code ec;
  if (!fs::exists(config_dir / "mobile_app" / "devices.json", ec)) return std::nullopt;
  auto store = approval::mobile_store::open(config_dir);
  if (!store) return store.error().text();
  auto revoked = approval::mobile_store::revoke_identity_devices(*store, id);
  if (!revoked) return revoked.error().text();
  return std::nullopt;
}

namespace {

// The standing approvals the person armed (learned policies, quiet windows,
// the session grants of their phones) and the requests waiting on the
// profiles bound to them: none is anyone's once the person is gone. Best
// effort, nothing created; the failure's text, when one store failed.
std::optional<std::string> end_what_the_person_held(const fs::path& config_dir, std::string_view id) {
  // Holds the first failure only. Every later store is still tried, so a text here does not mean
  // the work stopped at that store.
  std::optional<std::string> failed;
  const auto note = [&](std::string_view store, std::string text) {
    if (!failed) failed = std::string(store) + ": " + std::move(text);
  };
  std::error_code ec;
  if (fs::exists(approval::learned_policies_path(config_dir), ec))
    if (auto r = approval::remove_learned_policies_if(
            config_dir, [&](const approval::LearnedPolicy& p) { return p.identity_id == id; });
        !r)
      note("learned policies", r.error().text());
  // A window without an `identity_id` belongs to no person, so the predicate leaves it; testing
  // the optional first also keeps it from being dereferenced empty.
  if (fs::exists(approval::quiet_windows_path(config_dir), ec))
    if (auto r = approval::clear_quiet_windows_if(
            config_dir, [&](const approval::QuietWindow& w) { return w.identity_id && *w.identity_id == id; });
        !r)
      note("quiet windows", r.error().text());
  const fs::path mobile_dir = config_dir / "mobile_app";
  // What follows needs the phone store, so without its directory the function ends here, still
  // handing back a failure noted for the policies or windows.
  if (!fs::exists(mobile_dir, ec)) return failed;
  auto store = approval::mobile_store::open(config_dir);
  if (!store) {
    note("paired phones", store.error().text());
    return failed;
  }
  if (auto devices = approval::mobile_store::load_devices(*store); !devices) {
    note("session grants", devices.error().text());
  } else {
    // A grant is matched by its device, not by a person, so the person's device ids are gathered
    // first. If phones d1 and d2 carry `id` and d3 carries another, the set is {d1, d2} and a
    // grant of d3 stays.
    std::set<std::string> theirs;
    for (const auto& d : *devices)
      if (d.identity_id && *d.identity_id == id) theirs.insert(d.device_id);
    // With no phone of theirs the predicate could match nothing, so the grants are not touched at
    // all.
    if (!theirs.empty())
      if (auto r = approval::revoke_grants_if(mobile_dir, [&](const approval::GrantRecord& g) { return theirs.contains(g.device_id); }); !r)
        note("session grants", r.error().text());
  }
  // The requests waiting on the profiles bound to the person: their phones
  // (or the phones of a person created again under the id) decide none.
  if (auto profiles = profile::ProfileStore::open(config_dir, false)) {
    if (auto ids = profiles->list()) {
      for (const auto& pid : *ids) {
        auto p = profiles->load(pid);
        // A profile that does not load is passed over without a note, as its binding cannot be
        // told. The number of requests withdrawn is dropped too: this path reports failures only.
        if (p && p->identity_id && *p->identity_id == id)
          (void)approval::mobile_store::withdraw_profile_requests(*store, pid);
      }
    }
  }
  return failed;
}

}  // namespace

// The steps do not depend on each other's success: results of the sign-in record and the token are
// discarded, and a failure to revoke the phones does not keep the rest from being ended.
std::optional<std::string> clear_identity_traces(const fs::path& config_dir, std::string_view id, bool ask_keychain) {
  (void)local_oauth::delete_local_user(config_dir, id);
  // With `ask_keychain` set the marker is not even looked at. `delete_identity` passes true,
  // `create_identity` false, so creating an id asks the keychain only if the marker shows a token
  // was left.
  if (ask_keychain || bundled_token::marker_present(config_dir, id))
    (void)bundled_token::clear_token(config_dir, id, secrets::keychain::BundledUserTokenItem::for_identity(id));
  revoke_issued_tokens(config_dir, id);
  auto devices = revoke_identity_devices(config_dir, id);
  auto held = end_what_the_person_held(config_dir, id);
  // One text at most comes back. If both the phones and the other holdings failed, the phones'
  // text wins and the other is dropped.
  return devices ? devices : held;
}

std::optional<std::string> seal_profile_bindings(const fs::path& config_dir, std::string_view id,
                                                 const std::optional<std::string>& stamp) {
  auto profiles = profile::ProfileStore::open(config_dir, false);
  if (!profiles) return profiles.error().text();
  // Held until the function returns, so that the list, each load and each write back see the same
  // bindings; a change made between load and `replace` would otherwise be overwritten.
  auto held = profiles->lock();
  if (!held) return held.error().text();
  auto ids = profiles->list();
  if (!ids) return ids.error().text();
  // Drawn once, before the loop, so every profile sealed in this call carries the same value.
  const std::string seal = stamp ? *stamp : new_incarnation();
  // Unlike `seal_owned_agents`, this goes on after a failed write and reports the first one. The
  // profiles sealed before or after it stay sealed, which a repeated run tolerates because it
  // skips them.
  std::optional<std::string> failed;
  for (const auto& pid : *ids) {
    auto p = profiles->load(pid);
    // A binding that already has a stamp is left alone even if the stamp differs from `seal`: it
    // may name an earlier holder of the same id, and overwriting it would hand that binding to
    // this one. Profiles that do not load are passed over.
    if (!p || !p->identity_id || *p->identity_id != id || p->identity_incarnation) continue;
    p->identity_incarnation = seal;
    if (auto w = profiles->replace(pid, *p); !w && !failed) failed = pid + ": " + w.error().text();
  }
  return failed;
}

std::expected<void, IdentityError> seal_owned_agents(const IdentityStore& store, std::string_view id,
                                                    const std::optional<std::string>& stamp) {
  auto held = store.lock();
  // The lock spans the list and all the writes. The first failed write ends the loop, leaving
  // agents already stamped as they are; a second run skips those and goes on with the rest.
  if (!held) return std::unexpected(held.error());
  auto ids = store.list();
  if (!ids) return std::unexpected(ids.error());
  for (const auto& aid : *ids) {
    if (aid == id) continue;
    auto agent = store.load_record(aid);
    // Only agents owned by `id` with no owner stamp pass. An agent whose record does not load is
    // skipped rather than failing the whole sealing.
    if (!agent || agent->kind != IdentityKind::agent || agent->owner_identity_id != id || agent->owner_incarnation)
      continue;
    // `stamp` is assigned as it comes, so an empty one would leave the agent unsealed.
    // `delete_identity` always passes a value, making one with `new_incarnation` when the record
    // has none.
    agent->owner_incarnation = stamp;
    if (auto w = store.replace(aid, *agent); !w) return std::unexpected(w.error());
  }
  return {};
}

void end_person_loosenings(const fs::path& config_dir, std::string_view id, std::ostream& err) {
  if (auto ended = approval::end_loosenings_of(config_dir, id); !ended)
    err << "Warning: settings identity " << common::debug_quote(id)
        << " loosened with their phone could not all be ended (" << common::escape_for_terminal(ended.error())
        << "); see each profile's overlay with `" << command_in(config_dir, "doctor --profile <profile>") << "`.\n";
}

// An empty `owner` has to become an empty list, not a list holding one empty string.
// `release_profile_keeping` takes an empty list to mean the profile was deleted; {""} would count
// as a reassignment and leave the waiting requests and the operator's quiet windows in place.
ProfileRelease release_profile(const fs::path& config_dir, std::string_view profile_id, std::string_view owner) {
  return release_profile_keeping(config_dir, profile_id,
                                 owner.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(owner)});
}

namespace {

// Declared ahead because `release_profile_keeping` calls it before its definition. The unnamed
// namespace blocks of one source file are the same namespace, so both name one function.
ProfileRelease release_profile_from(const fs::path& config_dir, std::string_view profile_id,
                                    const std::function<bool(std::string_view)>& is_kept, bool deleted);

}  // namespace

ProfileRelease release_profile_keeping(const fs::path& config_dir, std::string_view profile_id,
                                       const std::vector<std::string>& kept) {
  // Kept by nobody: the profile was deleted.
  return release_profile_from(
      config_dir, profile_id, [&](std::string_view id) { return std::find(kept.begin(), kept.end(), id) != kept.end(); },
      kept.empty());
}

namespace {

// Takes the profile away from every person for whom `is_kept` is false; a
// `deleted` profile's waiting requests are withdrawn besides (a reassigned
// one's go to its new owner).
ProfileRelease release_profile_from(const fs::path& config_dir, std::string_view profile_id,
                                    const std::function<bool(std::string_view)>& is_kept, bool deleted) {
  // Each section below appends to `failures` and carries on, so the result can list releases and
  // failures together. Callers treat the release as whole only when `failures` is empty.
  ProfileRelease out;
  std::error_code ec;

  // Pins first: they are what a desktop sign-in of the previous owner reaches
  // the profile through.
  if (auto store = IdentityStore::open(config_dir); !store) {
    out.failures.push_back({"unpinned", store.error().text()});
  } else if (auto held = store->lock(); !held) {
    out.failures.push_back({"unpinned", held.error().text()});
  } else if (auto ids = store->list(); !ids) {
    out.failures.push_back({"unpinned", ids.error().text()});
  } else {
    // `store`, `held` and `ids` were declared in the conditions of this chain and live to its end,
    // so the identities' lock covers the whole loop and is let go before the phone stores are
    // opened.
    for (const auto& id : *ids) {
      if (is_kept(id)) continue;
      auto person = store->load(id);
      // The profile id is wrapped in an optional so that an identity without a pin, whose value is
      // empty, can never compare equal. An identity that does not load is skipped without a
      // failure.
      if (!person || person->remote_profile_id() != std::optional<std::string>(profile_id)) continue;
      (void)set_remote_profile(*person, std::nullopt);
      // One failed write does not end the loop. Each identity that could not be unpinned gets its
      // own entry, with its id in front of the reason, so there may be several entries for
      // "unpinned".
      if (auto w = store->replace(id, *person); !w)
        out.failures.push_back({"unpinned", id + ": " + w.error().text()});
      else
        out.unpinned.push_back(id);
    }
  }

  const fs::path mobile_dir = config_dir / "mobile_app";
  // A deleted profile's waiting requests are withdrawn: nobody decides them.
  if (deleted && fs::exists(mobile_dir / "pending", ec)) {
    if (auto store = approval::mobile_store::open(config_dir))
      out.requests = approval::mobile_store::withdraw_profile_requests(*store, profile_id);
    else
      out.failures.push_back({"requests", store.error().text()});
  }
  if (fs::exists(mobile_dir / "devices.json", ec)) {
    auto store = approval::mobile_store::open(config_dir);
    if (!store) {
      out.failures.push_back({"devices", store.error().text()});
    } else {
      // The callback names the people to spare, the reverse of the predicates used below, which
      // name what to remove. Hence `is_kept` is passed as it is here and negated there.
      if (auto revoked = approval::mobile_store::revoke_profile_devices_not_of(*store, profile_id, is_kept); !revoked)
        out.failures.push_back({"devices", revoked.error().text()});
      else
        out.devices = std::move(*revoked);
      // The grants of every phone of another person on the profile, those
      // revoked earlier included.
      std::set<std::string> theirs;
      // Done even when the revocation above failed, so that the phones' grants can still end
      // although the phones themselves stand.
      if (auto devices = approval::mobile_store::load_devices(*store); !devices) {
        out.failures.push_back({"grants", devices.error().text()});
      } else {
        // A phone with no `identity_id` was not paired for a person, so it stays out of the set
        // and keeps its grants, even when the profile is deleted.
        for (const auto& d : *devices)
          if (d.profile_id == profile_id && d.identity_id && !is_kept(*d.identity_id)) theirs.insert(d.device_id);
        // Both tests are needed: the phone must be in the set, and the grant must be for this
        // profile.
        auto grants = approval::revoke_grants_if(mobile_dir, [&](const approval::GrantRecord& g) {
          return g.profile_id == profile_id && theirs.contains(g.device_id);
        });
        if (!grants) out.failures.push_back({"grants", grants.error().text()});
        else out.grants = *grants;
      }
    }
  }

  // A deleted profile's windows end with it, those the operator armed for
  // the whole profile included: they approve nothing for one created again.
  auto windows = approval::clear_quiet_windows_if(config_dir, [&](const approval::QuietWindow& w) {
    // Take a window with no `identity_id`: on a reassignment `deleted` is false and the inner test
    // fails, so it stays; on a delete it goes. A window of a person who is kept stays too, since
    // nobody is kept on a delete.
    return w.profile_id == profile_id && (deleted || (w.identity_id && !is_kept(*w.identity_id)));
  });
  if (!windows) out.failures.push_back({"quiet_windows", windows.error().text()});
  else out.quiet_windows = *windows;

  if (fs::exists(approval::learned_policies_path(config_dir), ec)) {
    auto policies = approval::remove_learned_policies_if(config_dir, [&](const approval::LearnedPolicy& p) {
      // A policy that names no profile compares unequal here and is left, even if its person loses
      // this profile.
      return p.profile_id == std::optional<std::string>(profile_id) && !is_kept(p.identity_id);
    });
    if (!policies) out.failures.push_back({"learned_policies", policies.error().text()});
    else out.learned_policies = *policies;
  }

  // The callback gets whoever loosened the setting; returning true ends that loosening.
  auto loosenings = approval::end_loosenings_if(config_dir, profile_id, [&](std::string_view by) { return !is_kept(by); });
  if (!loosenings) out.failures.push_back({"loosenings", loosenings.error()});
  else out.loosenings = std::move(*loosenings);
  return out;
}

}  // namespace

// The returned function keeps a reference to `err`, so the stream must outlive it. The wait is
// printed in whole seconds: 5000 ms / 1000 gives 5. The flush shows the line while the command is
// still blocked.
std::function<void(const fs::path&)> lock_wait_notice(std::ostream& err) {
  return [&err](const fs::path& lock) {
    err << "Waiting for the lock " << lock.string()
        << " (another quillmere command or the host is changing profiles, identities or paired phones); giving up "
           "after "
        << kChangeLockWait.count() / 1000 << " seconds.\n"
        << std::flush;
  };
}

// The id "work" gives `.owed-release-work.json`. `profiles_owing_a_release` takes the id back out
// of this name, so the prefix and suffix must be changed in both places together.
fs::path owed_release_path(const fs::path& profiles_dir, std::string_view profile_id) {
  return profiles_dir / (".owed-release-" + std::string(profile_id) + ".json");
}

fs::path owed_release_path(const profile::ProfileStore& profiles, std::string_view profile_id) {
  return owed_release_path(profiles.dir(), profile_id);
}

namespace {

std::expected<void, std::string> write_owed_release(const profile::ProfileStore& profiles, std::string_view profile_id,
                                                    const boost::json::object& record) {
  const fs::path path = owed_release_path(profiles, profile_id);
  // The error text starts with the path, so a caller can print it without knowing where the record
  // lives. Narrowing the permissions afterwards is best effort: its result does not fail the
  // write.
  if (auto w = atomic_file::write_atomic(path, boost::json::serialize(record) + "\n"); !w)
    return std::unexpected(path.string() + ": " + w.error().text());
  (void)common::tighten_file_to_owner(path);
  return {};
}

}  // namespace

std::expected<void, std::string> record_owed_release(const profile::ProfileStore& profiles,
                                                     std::string_view profile_id, std::string_view person) {
  // `read_owed_release` looks for these key names; `profile_id` is not read back, as the file's
  // name already tells the profile.
  return write_owed_release(profiles, profile_id, {{"profile_id", profile_id}, {"previous_owner", person}});
}

std::expected<void, std::string> record_owed_release_of_everyone(const profile::ProfileStore& profiles,
                                                                 std::string_view profile_id) {
  return write_owed_release(profiles, profile_id, {{"profile_id", profile_id}, {"deleted", true}});
}

void clear_owed_release(const profile::ProfileStore& profiles, std::string_view profile_id) {
  const fs::path path = owed_release_path(profiles, profile_id);
  // A record that was not there, or could not be unlinked, passes silently. One left behind is
  // judged again by the next `complete_owed_release`.
  if (::unlink(path.c_str()) == 0) atomic_file::sync_parent_dir(profiles.dir());
}

std::string owed_record_unusable(std::string_view profile_id, std::string_view why) {
  return "not usable as an owed-release record (" + std::string(why) +
         "); what it owes is unknown: remove it, check who still holds profile " + std::string(profile_id) +
         " (`" + program_command("approval devices list") + "`, `" + program_command("identity show <identity>") +
         "`) and run the command again";
}

// Three outcomes to keep apart: an error when the record exists but cannot be used, an empty
// optional when there is none or it names nobody, and a value when someone is owed. Callers must
// test the expected before the optional inside it.
std::expected<std::optional<OwedRelease>, std::string> read_owed_release(const fs::path& profiles_dir,
                                                                         std::string_view profile_id) {
  const fs::path path = owed_release_path(profiles_dir, profile_id);
  // Only a small regular file is read: a FIFO at the name is not waited on.
  auto text = common::read_whole_file(path, {.max_bytes = 4096});
  if (!text) {
    // No record is the ordinary case, not a failure. Any other read error is passed on, since
    // treating it as "nothing owed" would let people use what they should have lost.
    if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<OwedRelease>();
    return std::unexpected(owed_record_unusable(profile_id, text.error().text()));
  }
  boost::system::error_code ec;
  const auto doc = boost::json::parse(*text, ec);
  // Text that is not a JSON object counts as naming nobody, not as an error, so the next
  // `complete_owed_release` simply removes the record.
  if (ec || !doc.is_object()) return std::optional<OwedRelease>();
  const auto& o = doc.as_object();
  // Tested before the name, so a record holding both a true `deleted` and a `previous_owner` owes
  // everyone. A `deleted` that is false or not a boolean falls through to the name.
  if (const auto* d = o.if_contains("deleted"); d && d->is_bool() && d->as_bool())
    return std::optional<OwedRelease>(OwedRelease{true, ""});
  if (const auto* v = o.if_contains("previous_owner"); v && v->is_string() && !v->as_string().empty())
    return std::optional<OwedRelease>(OwedRelease{false, std::string(v->as_string())});
  return std::optional<OwedRelease>();
}

namespace {

// Whom the profile binds now, when it reads and binds someone.
std::optional<std::string> owner_now(const fs::path& profiles_dir, std::string_view profile_id) {
  // The store opens from the configuration directory, which is the parent of `profiles_dir`.
  auto profiles = profile::ProfileStore::open(profiles_dir.parent_path(), false);
  if (!profiles) return std::nullopt;
  auto p = profiles->load(profile_id);
  // An unreadable profile and an unbound one both give nothing. For the callers that means no
  // owner matches the record, so the debt stands.
  if (!p || !p->identity_id || p->identity_id->empty()) return std::nullopt;
  return p->identity_id;
}

}  // namespace

std::expected<std::optional<OwedRelease>, std::string> owed_release_at_use(const fs::path& profiles_dir,
                                                                           std::string_view profile_id,
                                                                           const std::optional<std::string>& owner) {
  auto owed = read_owed_release(profiles_dir, profile_id);
  // If the record names p1 and the profile binds p1, nothing is owed; if it binds p2, or nobody is
  // known, p1 is still owed. A record for everyone is never waived by an owner, and a read error
  // passes through unchanged.
  if (owed && *owed && !(*owed)->everyone && owner && (*owed)->person == *owner) return std::optional<OwedRelease>();
  return owed;
}

bool release_owed_to(const fs::path& profiles_dir, std::string_view profile_id, std::string_view person) {
  auto owed = owed_release_at_use(profiles_dir, profile_id, owner_now(profiles_dir, profile_id));
  // Fails closed: while the record cannot be read, every person asked about counts as owed, the
  // present owner included.
  if (!owed) return true;
  return *owed && ((*owed)->everyone || (*owed)->person == person);
}

std::vector<std::string> profiles_owing_a_release(const fs::path& profiles_dir) {
  constexpr std::string_view prefix = ".owed-release-", suffix = ".json";
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that cannot be opened sets `ec` and gives an iterator already at its end, so the
  // result is an empty list rather than an exception.
  for (const auto& e : fs::directory_iterator(profiles_dir, ec)) {
    const std::string name = e.path().filename().string();
    // The prefix has 14 characters and the suffix 5. A name of exactly 19, `.owed-release-.json`,
    // has no id and is skipped; `.owed-release-work.json` has 23, and the 4 in the middle are
    // "work".
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::string id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // A record naming the owner now owes nothing (its run ended before the
    // save); the next change of the profile removes it.
    if (auto owed = read_owed_release(profiles_dir, id); owed && *owed && !(*owed)->everyone) {
      if (auto owner = owner_now(profiles_dir, id); owner && *owner == (*owed)->person) continue;
    }
    // Records that cannot be read, or that name nobody, are listed as well; `owed_release_summary`
    // has a line for each of these cases.
    out.push_back(std::move(id));
  }
  // Directory order is unspecified; sorting keeps the output the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

std::string owed_release_summary(const fs::path& profiles_dir, std::string_view profile_id) {
  const std::string id = common::debug_quote(profile_id);
  // Quoted for a shell, because it goes into commands meant to be pasted; `id` above is the form
  // for the prose.
  const std::string p = shell_word(profile_id);
  const auto command = [&](const std::string& words) { return command_in(profiles_dir.parent_path(), words); };
  auto owed = read_owed_release(profiles_dir, profile_id);
  if (!owed) return "profile " + id + ": " + owed_release_path(profiles_dir, profile_id).string() + " is " + owed.error();
  if (!*owed) return "profile " + id + ": the record names nobody; the next change of the profile removes it";
  if ((*owed)->everyone) {
    // The profile's own file tells how far the delete came. Still there, the delete has to run
    // again; gone, creating the profile under the same id makes the release that is owed.
    if (common::entry_exists(profiles_dir / (std::string(profile_id) + ".toml")))
      return "profile " + id + ": a delete ended before it removed the profile; its people are refused at use until `" +
             command("profile delete " + p + " --yes") + "` runs again (or the profile is reassigned)";
    return "profile " + id + ": deleted, and everyone who held it is still owed a release (pins, phones, quiet "
           "windows, learned policies); `" + command("profile create " + p) + "` makes it (then `" +
           command("profile delete " + p + " --yes") + "` if the profile is not wanted)";
  }
  return "profile " + id + ": identity " + common::debug_quote((*owed)->person) +
         " is still owed a release (reassigned away from them; what they hold there is refused at use); `" +
         command("identity reassign-profile " + p + " --to <its owner now>") + "` makes it";
}

// The parameter `owner_now` hides the function of that name: the owner is the one the caller
// passes, not one read again here.
ProfileRelease complete_owed_release(const profile::ProfileStore& profiles, const fs::path& config_dir,
                                     std::string_view profile_id, const std::optional<std::string>& owner_now) {
  ProfileRelease out;
  auto owed = read_owed_release(profiles.dir(), profile_id);
  if (!owed) {
    // The record is left in place, so later runs report the same failure until someone deals with
    // it; removing it here would lose the only trace of the debt.
    out.failures.push_back({"owed_release", owed_release_path(profiles, profile_id).string() + ": " + owed.error()});
    return out;
  }
  if (!*owed) {
    // A record that names nobody (torn by hand) owes nobody a release.
    clear_owed_release(profiles, profile_id);
    return out;
  }
  if ((*owed)->everyone) {
    // The deleted profile's file is still there: the delete ended before its
    // removal, and the profile is whole.
    if (common::entry_exists(profiles.path_of(profile_id))) {
      clear_owed_release(profiles, profile_id);
      return out;
    }
    // Nobody is kept and `deleted` is true, so waiting requests and the operator's windows go as
    // well.
    out = release_profile_from(config_dir, profile_id, [](std::string_view) { return false; }, true);
  } else {
    const std::string& person = (*owed)->person;
    // The person still owns the profile: the run that wrote the record ended
    // before its save, and nothing of theirs is owed.
    if (owner_now && *owner_now == person) {
      clear_owed_release(profiles, profile_id);
      return out;
    }
    // The reverse of `release_profile`: everyone except the person named counts as kept, so only
    // that person loses anything, whoever else holds the profile now.
    out = release_profile_from(config_dir, profile_id, [&](std::string_view id) { return id != person; }, false);
  }
  // The record goes last and only after a release without failures. A run stopped before this
  // line, or one with a failing store, finds the record again and repeats the release.
  if (out.failures.empty()) clear_owed_release(profiles, profile_id);
  return out;
}

boost::json::object release_json(const ProfileRelease& released) {
  boost::json::array unpinned, devices, loosenings;
  for (const auto& id : released.unpinned) unpinned.emplace_back(id);
  for (const auto& id : released.devices) devices.emplace_back(id);
  for (const auto& setting : released.loosenings) loosenings.emplace_back(setting);
  boost::json::array not_released;
  for (const auto& f : released.failures) not_released.push_back(boost::json::object{{"reason", f.reason}, {"store", f.store}});
  // A Boost.JSON object keeps its insertion order, so the members come out in the alphabetical
  // order written here, also inside each `not_released` entry.
  return boost::json::object{{"devices", std::move(devices)},
                             {"grants", released.grants},
                             {"learned_policies", released.learned_policies},
                             {"loosenings", std::move(loosenings)},
                             {"not_released", std::move(not_released)},
                             {"quiet_windows", released.quiet_windows},
                             {"requests_withdrawn", released.requests},
                             {"unpinned", std::move(unpinned)}};
}

std::vector<std::string> release_lines(const ProfileRelease& released, std::string_view whose) {
  std::vector<std::string> out;
  const std::string of(whose);
  for (const auto& id : released.unpinned)
    out.push_back("  Unpinned identity " + common::debug_quote(id) + ": its sign-ins no longer reach this profile.");
  for (const auto& id : released.devices) out.push_back("  Revoked paired device " + common::debug_quote(id) + " of " + of + ".");
  // A count of zero prints nothing. With 2 grants and `whose` "a previous owner" the line reads "
  // 2 session grant(s) of a previous owner revoked."
  const auto count = [&](std::size_t n, std::string_view what, std::string_view done) {
    if (n > 0) out.push_back("  " + std::to_string(n) + " " + std::string(what) + " of " + of + " " + std::string(done));
  };
  count(released.grants, "session grant(s)", "revoked.");
  count(released.quiet_windows, "quiet window(s)", "cleared.");
  count(released.learned_policies, "learned policy(ies)", "removed.");
  for (const auto& setting : released.loosenings)
    out.push_back("  Loosening of " + common::debug_quote(setting) + " by " + of +
                  " ended: it is as it stood before it.");
  count(released.requests, "waiting request(s)", "withdrawn.");
  // Failures come last, and their text is escaped because it can carry paths or system messages
  // with characters a terminal would act on.
  for (const auto& f : released.failures)
    out.push_back("  Not released (" + f.store + "): " + common::escape_for_terminal(f.reason));
  return out;
}

// An error means the file was not removed; a value holding text means it is gone but some trace
// could not be cleared. Settings the person loosened are not ended here: that is the separate
// `end_person_loosenings`, with `create_identity` ending any still left under the id.
std::expected<std::optional<std::string>, IdentityError> delete_identity(const IdentityStore& store,
                                                                         const fs::path& config_dir,
                                                                         std::string_view id) {
  // The record as written, whoever owns it: an agent owned by nobody is
  // deleted like any other, and what it held is sealed as its own first.
  auto person = store.load_record(id);
  // Only a missing record skips the sealing, and `remove` below then decides the outcome. A record
  // that exists but does not read still goes through it, because profiles and agents may name the
  // id.
  if (person || person.error().kind != IdentityError::Kind::NotFound) {
    std::optional<std::string> stamp;
    if (person && person->incarnation) {
      stamp = person->incarnation;
    } else {
      // Stamped first, so a delete stopped after the sealing leaves what it
      // held its own. A record that does not read, or that the store will not
      // write back as it stands (an agent owned by nobody), is sealed against
      // all the same: a delete stopped then leaves its holdings to nobody.
      stamp = new_incarnation();
      if (person) {
        person->incarnation = stamp;
        if (auto w = store.replace(id, *person); !w && w.error().kind != IdentityError::Kind::InvalidOwner)
          return std::unexpected(w.error());
      }
    }
    // Mind the two senses: text from `seal_profile_bindings` is a failure, while
    // `seal_owned_agents` below fails when its result is false. Both must come before `remove`,
    // since an unsealed binding would fit a new identity of the same id.
    if (auto sealed = seal_profile_bindings(config_dir, id, stamp))
      return std::unexpected(IdentityError::write(config_dir / "profiles",
                                                  "the profiles bound to the identity could not be marked as its own (" +
                                                      *sealed + "); nothing was deleted"));
    if (auto sealed = seal_owned_agents(store, id, stamp); !sealed) return std::unexpected(sealed.error());
  }
  if (auto r = store.remove(id); !r) return std::unexpected(r.error());
  return clear_identity_traces(config_dir, id, true);
}

std::expected<std::optional<std::string>, IdentityError> create_identity(const IdentityStore& store,
                                                                         const fs::path& config_dir, std::string_view id,
                                                                         const Identity& identity) {
  auto held = store.lock();
  if (!held) return std::unexpected(held.error());
  std::optional<std::string> kept;
  // Traces are cleared only when no entry has the id, so a failed attempt to create an existing
  // identity costs its holder nothing. An id that is not a valid slug skips the clearing and goes
  // on to `create`.
  if (is_valid_slug(id) && !common::entry_exists(store.path_of(id))) {
    kept = clear_identity_traces(config_dir, id, false);
    // A delete of an earlier holder of the id stopped before it ended their
    // loosenings leaves them in the overlays: ended here, so the new person
    // inherits none. An overlay that cannot be read is applied fail-closed
    // strict, so a loosening left in it loosens nothing.
    (void)approval::end_loosenings_of(config_dir, id);
  }
  // If this fails, the clearing has already happened and its text in `kept` is not returned; the
  // caller sees only the creation error.
  if (auto c = store.create(id, identity); !c) return std::unexpected(c.error());
  return kept;
}

ProfileRelease ProfileRelease::combined(ProfileRelease earlier, ProfileRelease later) {
  // Keeps the order of `to` and appends only what is new: {a, b} with {b, c} gives {a, b, c}. Used
  // for the lists only; the counts below are plainly added. `from` is left with moved-out strings.
  const auto add_new = [](std::vector<std::string>& to, std::vector<std::string>& from) {
    for (auto& id : from)
      if (std::find(to.begin(), to.end(), id) == to.end()) to.push_back(std::move(id));
  };
  add_new(earlier.unpinned, later.unpinned);
  add_new(earlier.devices, later.devices);
  earlier.grants += later.grants;
  earlier.quiet_windows += later.quiet_windows;
  earlier.learned_policies += later.learned_policies;
  add_new(earlier.loosenings, later.loosenings);
  earlier.requests += later.requests;
  earlier.failures = std::move(later.failures);
  return earlier;
}

ProfileRelease release_profile_for_its_owner(const profile::ProfileStore& profiles, const fs::path& config_dir,
                                             std::string_view profile_id, std::string_view owner_if_unbound,
                                             std::string_view shown_id, std::string_view whose, std::ostream& err) {
  // The fallback stands when the profile does not load or binds nobody. If it is empty too,
  // `release_profile` treats the profile as deleted and releases everyone.
  std::string owner(owner_if_unbound);
  ProfileRelease released;
  auto held = profiles.lock();
  if (!held) {
    // Nothing is released without the lock: what the previous people hold
    // stays refused at use, and the record of what is owed them (when there
    // is one) has the next reassignment or delete release it.
    released.failures.push_back({"profiles", held.error().text()});
  } else {
    // Read again under the lock, since the owner may have changed after the caller last looked. If
    // the caller passed p1 and the profile now binds p2, p2 is kept and p1 is released.
    if (auto now = profiles.load(profile_id); now && now->identity_id) owner = *now->identity_id;
    released = release_profile(config_dir, profile_id, owner);
    // Everyone but the owner is released now, so nothing is owed any more.
    if (released.failures.empty()) clear_owed_release(profiles, profile_id);
    // The lock is given back before the warnings are written, so a slow output stream does not
    // keep other commands waiting.
    held->reset();
  }
  for (const auto& failure : released.failures)
    err << "Warning: profile " << shown_id << " was not released from " << whose << " (" << failure.store << ": "
        << common::escape_for_terminal(failure.reason)
        << "); what they hold is refused at use, and a phone is revoked with `"
        << command_in(config_dir, "approval devices revoke --device <device>") << "`.\n";
  return released;
}

}  // namespace quillmere::host::identity
