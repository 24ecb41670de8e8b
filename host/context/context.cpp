/*
 * Builds the host state behind one profile and decides, at each lookup, which tools that profile
 * may see. make sets the parts up in a fixed order, register_plugin_tools fills the registry from
 * manifests, and tool_allowed filters it on reading. refresh_profile follows the profile's file
 * and its person's file on disk and leaves its verdict in ProfileWatch, from which watched_profile
 * hands out snapshots. The registry, the watch and the waiting gates have separate mutexes;
 * lookups take the registry's first and the watch's inside it, so no code may nest them the other
 * way.
 */
#include "host/context/context.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/approval/broker.hpp"
#include "host/approval/overlay.hpp"
#include "host/change_watch.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"
#include "host/data_mode.hpp"
#include "host/identity/identity.hpp"
#include "host/plugins/loader/loader_io.hpp"
#include "host/mcp/mrtr.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/context/registry.hpp"
#include "host/replica/replica_posture.hpp"
#include "host/settings.hpp"
#include "host/stats/recorder.hpp"
#include "host/tunnel/propose.hpp"
#include "host/tunnel/tunnel.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/envelope.hpp"
#include "telemetry/recorder.hpp"

namespace quillmere::host::context {

namespace json = boost::json;
namespace asio = boost::asio;
namespace log = common::log;

// ---- clocks ------------------------------------------------------------------------------------

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now() const override { return static_cast<std::int64_t>(clock::unix_now()); }
};

}  // namespace

// The function-local static is initialised once, even when several threads make the first call,
// and all callers share that clock.
std::shared_ptr<Clock> system_clock() {
  static const auto c = std::make_shared<SystemClock>();
  return c;
}

// ---- AsyncMutex --------------------------------------------------------------------------------

// The loader's first-come-first-served coroutine mutex, behind the context's
// light header.
struct AsyncMutex::Impl {
  plugins::loader::AsyncMutex m;
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  // Moving a guard onto itself must do nothing; without this test it would release the mutex it is
  // meant to keep. Otherwise the mutex held so far is released before the new one is taken over.
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // The pointer is cleared before the release, so a second unlock finds null and does not release
  // a mutex that another coroutine may hold by then.
  if (m_) std::exchange(m_, nullptr)->release();
}

// The guard is made only after the wait has finished, so it stands for a mutex that is really
// held. It points back to this object, which must therefore outlive it.
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await impl_->m.async_lock(asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::release() { impl_->m.unlock(); }

// ---- PrefetchedConfig --------------------------------------------------------------------------

PrefetchedConfig::PrefetchedConfig(std::string plugin_id, std::optional<std::map<std::string, std::string>> entry)
    : plugin_id_(std::move(plugin_id)), entry_(std::move(entry)) {}

// Wipes configuration that nobody took. After a successful take entry_ is empty, and the values
// are then the taker's to wipe.
PrefetchedConfig::~PrefetchedConfig() {
  if (entry_) plugins::config::plugin_config::wipe(*entry_);
}

// Holds an error in place of an entry, so the failure of an early read surfaces when the plugin
// asks for its configuration.
std::shared_ptr<PrefetchedConfig> PrefetchedConfig::failed(std::string plugin_id, std::string error) {
  auto p = std::make_shared<PrefetchedConfig>(std::move(plugin_id), std::nullopt);
  p->error_ = std::move(error);
  return p;
}

// Hands the content out once. The matching plugin gets the error or the entry on its first call
// and an empty result afterwards; another plugin id gets an empty result and uses nothing up. The
// lock ensures that of two simultaneous calls only one receives the entry.
plugins::config::plugin_config::TakeResult PrefetchedConfig::take(std::string_view plugin_id) {
  std::lock_guard lock(mu_);
  if (plugin_id == plugin_id_ && error_)
    return std::unexpected(plugins::config::plugin_config::DeliveryError{std::exchange(error_, std::nullopt).value()});
  if (plugin_id != plugin_id_ || !entry_) return std::optional<std::map<std::string, std::string>>{};
  auto out = std::move(*entry_);
  // Moving from the map leaves the optional engaged. Without the reset a second take would return
  // the moved-from map as if it were a real configuration.
  entry_.reset();
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// ---- RemotePolicy ------------------------------------------------------------------------------

std::string RemotePolicy::refuse_remote_write_off(const ProposalRefusal& refusal) const {
  // These two codes keep their own message; any other reason is replaced by one fixed sentence, so
  // the remote caller does not learn it. exposed_error_code makes the same split for the code.
  if (refusal.code == "not_found" || refusal.code == "unavailable") return refusal.message;
  return "this tool is not exposed on the remote surface";
}

std::string exposed_error_code(std::string_view code) {
  if (code == "not_found" || code == "unavailable") return std::string(code);
  return "tool_not_exposed";
}

// ---- the stats sink ----------------------------------------------------------------------------

namespace {

// Wraps a recorder that already exists, or none at all: with a null recorder, rows are dropped and
// close does nothing.
class StatsSink final : public CallSink {
 public:
  explicit StatsSink(std::shared_ptr<stats::recorder::StatsRecorder> r) : r_(std::move(r)) {}
  void record(stats::recorder::CallRecord record) override {
    if (r_) r_->record(std::move(record));
    else if (record.once_committed) record.once_committed();
  }
  void close() override {
    if (r_) r_->close();
  }

 private:
  std::shared_ptr<stats::recorder::StatsRecorder> r_;
};

// Starts the recorder with the first row, so a process that records nothing does not open it. The
// mutex covers only the choice of recorder; recording and closing run outside it on a copied
// pointer.
class LazyStatsSink final : public CallSink {
 public:
  explicit LazyStatsSink(fs::path config_dir) : config_dir_(std::move(config_dir)) {}
  void record(stats::recorder::CallRecord record) override {
    std::shared_ptr<stats::recorder::StatsRecorder> r;
    {
      std::lock_guard lock(mu_);
      // Creating it under the lock keeps two simultaneous first calls from starting two recorders.
      // The closed_ test keeps a late row from starting one that nobody would close.
      if (!r_ && !closed_) r_ = stats::recorder::StatsRecorder::start(config_dir_);
      r = r_;
    }
    if (r) {
      r->record(std::move(record));
    } else {
      // Closed before anything was recorded: the row is counted as lost.
      (void)stats::store::add_unsaved_rows(stats::store::journal_path(config_dir_), 1);
    }
  }
  void close() override {
    std::shared_ptr<stats::recorder::StatsRecorder> r;
    {
      std::lock_guard lock(mu_);
      // Set in the same locked step that copies r_. A racing record has either started the
      // recorder already, and it is closed below, or it sees the flag and starts none.
      closed_ = true;
      r = r_;
    }
    if (r) r->close();
  }

 private:
  fs::path config_dir_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<stats::recorder::StatsRecorder> r_;
};

}  // namespace

std::shared_ptr<CallSink> stats_sink(std::shared_ptr<stats::recorder::StatsRecorder> recorder) {
  return std::make_shared<StatsSink>(std::move(recorder));
}

std::shared_ptr<CallSink> lazy_stats_sink(fs::path config_dir) {
  return std::make_shared<LazyStatsSink>(std::move(config_dir));
}

// ---- construction ------------------------------------------------------------------------------

namespace {

// isspace is undefined for negative values, hence the casts for bytes above 0x7f. The result is a
// view into the argument.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The start-up lines of the approval posture; the context keeps none of it.
void report_posture(HostContext& c) {
  // A blank id has no overlay, so the default one stands in and the sources below read "global".
  const std::string_view trimmed = trim(c.profile.id);
  const approval::Overlay overlay =
      trimmed.empty() ? approval::Overlay{} : approval::load_overlay_in_force(c.config_dir, trimmed);
  const approval::EffectivePolicy eff = approval::effective_policy_for_profile(*c.policy_source, c.profile.id);
  // Without a profile only the global setting counts, and it can be propose or off. With one, the
  // overlay takes part in the decision.
  const approval::RemoteWrite remote =
      trimmed.empty() ? (tunnel::propose::remote_write_is_propose(c.config_dir) ? approval::RemoteWrite::propose
                                                                                : approval::RemoteWrite::off)
                      : approval::effective_remote_write(c.config_dir, overlay);
  auto source = [&](bool set) { return std::string(set ? "overlay" : "global"); };
  // Some postures have no level; the line then shows "-" for the mode.
  const auto level = approval::posture_level(eff.posture);
  log::info(kLogTarget, "effective approval posture for this worker",
            {{"profile", c.profile.id},
             {"state", std::string(approval::posture_state_word(eff.posture))},
             {"mode", level ? std::string(approval::level_name(*level)) : std::string("-")},
             {"mode_source", source(overlay.mode.has_value())},
             {"provider", eff.provider ? std::string(approval::provider_name(*eff.provider)) : std::string("-")},
             {"provider_source", source(overlay.provider.has_value())},
             {"remote_write", std::string(approval::remote_write_name(remote))},
             {"remote_write_source", source(overlay.remote_write.has_value())},
             {"allow_desktop_for_intense", eff.allow_desktop_for_intense},
             {"allow_desktop_for_intense_source", source(overlay.allow_desktop_for_intense.has_value())},
             {"override_rows", static_cast<std::uint64_t>(eff.actions ? eff.actions->size() : 0)},
             {"overlay_action_rows", static_cast<std::uint64_t>(overlay.actions.size())}});
  if (overlay.corrupt)
    log::warn(kLogTarget,
              "approval overlay is CORRUPT \u2014 this worker fails CLOSED (gated calls are denied) until it is "
              "repaired or cleared with `" +
                  command_in(c.config_dir, "approval overlay clear --profile " + shell_word(trimmed) + " --confirm") +
                  "`",
              {{"profile", c.profile.id}, {"overlay_path", approval::overlay_path(c.config_dir, trimmed).string()}});
}

}  // namespace

// ---- the bound profile's file --------------------------------------------------------------------

namespace {

// What one stat says of the profile file: a replaced file (a new inode), an
// edit in place (times, size) and a removal all read as a change. The stat is
// made only when the change watch reports something since the last one. A
// file edited moments ago is not trusted to show its next edit (the same size
// within one tick of the file system's clock), so it is read again until it
// has been quiet for a while.
struct FileStamp {
  int error = 0;  // ENOENT when absent, EIO when the stat failed otherwise; 0 when it succeeded
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t size = 0;
  bool settled = true;  // a later edit is sure to move the fields above

  // settled is left out on purpose: two stamps of an unchanged file can differ in it as the file
  // grows older. refresh_profile tests it separately.
  bool same_as(const FileStamp& o) const {
    return error == o.error && dev == o.dev && ino == o.ino && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns &&
           size == o.size;
  }
};

FileStamp stamp_of(const common::FileIdentity& id) {
  // A missing file and a failed stat get different codes, so going from one to the other reads as
  // a change. Both keep settled true, so an absence that lasts is not looked into again at each
  // call.
  if (id.absent()) return FileStamp{ENOENT};
  if (!id.present()) return FileStamp{EIO};
  return FileStamp{0, id.dev, id.ino, id.mtime_ns, id.ctime_ns, id.size, id.settled};
}

// Only these lists count as a change to report. Other edits to the profile still take effect,
// because refresh_profile replaces the stored copy either way.
bool same_allowlists(const profile::Profile& a, const profile::Profile& b) {
  return a.plugins == b.plugins && a.tools == b.tools && a.plugin_tools == b.plugin_tools;
}

}  // namespace

// mu guards the fields that change after make. current points to a const profile, so a reader can
// go on using its copy of the pointer after the lock is gone. withheld and person_gone are kept
// apart because each clears for its own reason; either one is enough to hide the plugin tools.
struct HostContext::ProfileWatch {
  fs::path config_dir;
  std::string id;
  fs::path path;
  std::mutex mu;
  // Nothing: not looked at yet, so the first look reads the file.
  std::optional<FileStamp> seen;
  // The allowlists in force once the file was read; nothing until then.
  std::shared_ptr<const profile::Profile> current;
  // The file no longer reads: no plugin tool is admitted.
  bool withheld = false;
  // The profile this context serves was deleted (and perhaps created again):
  // withheld for good.
  bool ended = false;
  // The creation stamp of the profile served: the built profile's when it
  // has one, else the first file read's.
  std::optional<std::optional<std::string>> stamp;
  // The person the profile is given to, as last looked at: their file's
  // stamp, whether they were seen holding it, and whether they no longer do
  // (deleted, perhaps created again): no plugin tool is admitted then.
  fs::path person_path;
  // Belongs to person_path. When the profile passes to another person the path differs, and this
  // stamp is then not compared.
  std::optional<FileStamp> person_seen;
  // Stays set once it is true, even when the profile moves to another person. From then on, a
  // holder who cannot be confirmed counts as gone.
  bool person_held = false;
  bool person_gone = false;
};

HostContext::HostContext() = default;
HostContext::~HostContext() = default;

// Returns true when the set of admitted tools may have changed, so callers know to look again. It
// has two parts, first the profile's file, then the person it is given to. The second uses the
// profile that the first has just put in force. Without a watch there is nothing to follow and the
// answer is false.
bool HostContext::refresh_profile(change_watch::Look& look) {
  ProfileWatch* w = profile_watch_.get();
  if (!w) return false;
  const FileStamp now = stamp_of(look.identity(w->path));
  std::lock_guard lock(w->mu);
  const bool changed = [&]() -> bool {
    // The read is skipped only when the last stamp was settled and nothing has moved. An unsettled
    // stamp leads to another read even if all the numbers agree.
    if (w->seen && w->seen->settled && w->seen->same_as(now)) return false;
    // Stored before the read, so a file that fails to read is not tried at every look, only after
    // its stamp moves or while it is unsettled. An edit made during the read shows up at the next
    // look.
    w->seen = now;
    // Starts out as a failure, so a missing file and a failed stat take the same path as one that
    // does not parse.
    std::expected<profile::Profile, std::string> read = std::unexpected(std::string("profile file is gone"));
    if (now.error == 0) {
      auto store = profile::ProfileStore::open(w->config_dir, false);
      if (!store) {
        read = std::unexpected(store.error().text());
      } else if (auto loaded = store->load(w->id); !loaded) {
        read = std::unexpected(loaded.error().text());
      } else {
        read = std::move(*loaded);
      }
    }
    if (w->ended) return false;
    // Another profile of the id: the profile served here was deleted, and
    // this one is someone else's. (A file that is merely gone withholds until
    // it reads again; `profile delete` stops the serving processes itself.)
    if (read && !w->stamp) w->stamp = read->incarnation;
    // After a successful read the outer optional is set, either by make or just above, so it can
    // be dereferenced. The inner one may still be empty, for a profile that carries no creation
    // stamp.
    if (read && !identity::same_incarnation(*w->stamp, read->incarnation)) {
      w->ended = true;
      w->withheld = true;
      log::warn(kLogTarget, "bound profile was deleted; every plugin tool is withheld and the serving process ends",
                {{"profile", w->id}});
      if (on_profile_ended) {
        // Called without the watch's lock, once.
        auto ended = on_profile_ended;
        // The callback may ask this context what is admitted, which takes the same mutex, so it
        // must run unlocked. ended is already set by now, so a second thread slipping in returns
        // early and does not call it again. The mutex is taken again afterwards because the
        // lock_guard will unlock it.
        w->mu.unlock();
        ended();
        w->mu.lock();
      }
      return true;
    }
    if (!read) {
      // Further failures are neither logged nor reported as a change. current keeps the last good
      // lists, but withheld overrides them.
      if (w->withheld) return false;
      w->withheld = true;
      log::warn(kLogTarget, "bound profile no longer reads; every plugin tool is withheld until it does",
                {{"profile", w->id}, {"error", read.error()}});
      return true;
    }
    const profile::Profile& before = w->current ? *w->current : profile;
    // Coming out of withheld is a change even with identical lists, because the hidden tools
    // appear again. At the first read the comparison is with the profile the context was built
    // from.
    const bool changed = w->withheld || !same_allowlists(before, *read);
    w->withheld = false;
    // Replaced even when the lists are equal, since the person the profile is given to may have
    // changed and the second part reads that from here. Snapshots handed out earlier keep the old
    // profile alive.
    w->current = std::make_shared<const profile::Profile>(std::move(*read));
    if (changed)
      log::info(kLogTarget, "bound profile changed on disk; its plugin and tool allowlists are in force now",
                {{"profile", w->id}});
    return changed;
  }();
  // Whether the person the profile in force is given to still holds it. A
  // person seen holding it who is deleted (and perhaps created again under the
  // id) leaves it to nobody: every plugin tool is withheld until it is given
  // to a person again. A profile whose person never read as holding it here
  // (a context built over no identity store) is left as it was.
  const bool person_changed = [&]() -> bool {
    const profile::Profile& p = w->current ? *w->current : profile;
    // The id becomes a file name below, so it must be a valid slug first. With nobody named there
    // is no one to lose; if tools were withheld on that account they come back, and the old flag
    // is returned so that this counts as a change.
    if (!p.identity_id || !profile::is_valid_slug(*p.identity_id)) {
      const bool was = w->person_gone;
      w->person_gone = false;
      return was;
    }
    const fs::path path = w->config_dir / "identities" / (*p.identity_id + ".toml");
    const FileStamp seen = stamp_of(look.identity(path));
    // An unchanged file settles the matter only while the person is not gone. Once they are, each
    // look checks again, because the profile can be given to a person without any edit to that
    // person's file.
    if (w->person_path == path && w->person_seen && w->person_seen->settled && w->person_seen->same_as(seen) &&
        !w->person_gone)
      return false;
    w->person_path = path;
    w->person_seen = seen;
    bool holds = false;
    // If the store or the record does not open, holds stays false, the same as for a person who
    // was deleted.
    if (auto store = identity::IdentityStore::open(w->config_dir))
      if (auto person = store->load_record(*p.identity_id)) holds = p.bound_to(*p.identity_id, person->incarnation);
    if (holds) w->person_held = true;
    // Needs an earlier sighting: a person who was never seen holding the profile gives false here,
    // and the tools stay as they were.
    const bool gone = w->person_held && !holds;
    if (gone == w->person_gone) return false;
    w->person_gone = gone;
    if (gone)
      log::warn(kLogTarget,
                "the person the bound profile was given to was deleted; every plugin tool is withheld until the "
                "profile is given to a person again",
                {{"profile", w->id}, {"identity", *p.identity_id}});
    return true;
  }();
  return changed || person_changed;
}

// Prefers the stamp written in the profile and asks the identity store only when the profile names
// a person without one. Nothing comes back if no person is named, the record cannot be loaded or
// it has no stamp.
std::optional<std::string> HostContext::holder_incarnation() const {
  const auto watched = watched_profile();
  const profile::Profile& p = watched.current ? *watched.current : profile;
  if (p.identity_incarnation || !p.identity_id) return p.identity_incarnation;
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return std::nullopt;
  auto person = store->load_record(*p.identity_id);
  return person ? person->incarnation : std::nullopt;
}

// Copies the pointer and the verdict under one lock, so the two belong together. An empty current
// means that no file has been read yet, and callers then use the profile the context was built
// with. They must keep the returned object while they refer to the profile inside it.
HostContext::WatchedProfile HostContext::watched_profile() const {
  WatchedProfile out;
  if (ProfileWatch* w = profile_watch_.get()) {
    std::lock_guard lock(w->mu);
    out.current = w->current;
    out.withheld = w->withheld || w->person_gone;
  }
  return out;
}

bool HostContext::admits_plugin(std::string_view plugin_id) const {
  const auto watched = watched_profile();
  // Must come first: an empty plugin list means no restriction, so a withheld profile with an
  // empty list would otherwise admit every plugin.
  if (watched.withheld) return false;
  const profile::Profile& p = watched.current ? *watched.current : profile;
  return p.plugins.empty() || std::find(p.plugins.begin(), p.plugins.end(), plugin_id) != p.plugins.end();
}

bool HostContext::allows_tool(std::string_view plugin_id, std::string_view tool) const {
  const auto watched = watched_profile();
  if (watched.withheld) return false;
  return profile::profile_allows_tool(watched.current ? *watched.current : profile, plugin_id, tool);
}

// Names the person only if the record loads, is active and is the one the profile was given to.
// The result joins id and creation stamp: "ana" with stamp "s1" gives "ana s1". Someone created
// again under the same id with a new stamp therefore compares as different.
std::optional<std::string> HostContext::bound_person() const {
  const auto watched = watched_profile();
  const profile::Profile& p = watched.current ? *watched.current : profile;
  if (!p.identity_id || p.identity_id->empty()) return std::nullopt;
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return std::nullopt;
  auto person = store->load(*p.identity_id);
  if (!person || !person->is_active() || !p.bound_to(*p.identity_id, person->incarnation)) return std::nullopt;
  return *p.identity_id + " " + person->incarnation.value_or("");
}

std::shared_ptr<HostContext> HostContext::build(const fs::path& config_dir, profile::Profile profile,
                                                std::shared_ptr<Clock> clock) {
  // Built in a statement of its own, because it reads the profile's id before the next line moves
  // the profile away.
  auto broker = approval::build_broker(config_dir / "approvals", config_dir, profile.id);
  return make(config_dir, std::move(profile), std::move(clock), std::move(broker));
}

// The order matters: the clock and the profile come first because later steps read them, and the
// posture report comes last because it reads the policy source. The registry leaves here with
// built-in tools only; plugins add theirs through register_plugin_tools.
std::shared_ptr<HostContext> HostContext::make(const fs::path& config_dir, profile::Profile profile,
                                               std::shared_ptr<Clock> clock,
                                               std::shared_ptr<approval::ApprovalGate> broker) {
  std::shared_ptr<HostContext> c(new HostContext());
  c->config_dir = config_dir;
  c->clock = clock ? std::move(clock) : system_clock();
  c->approval_broker = std::move(broker);
  // 1. The profile, and the watch on its file. A file present now is read
  // again at the first look (it may have changed since it was loaded); a
  // profile without a file (built in memory) keeps its allowlists until one
  // appears.
  c->profile = std::move(profile);
  const std::string id = c->profile.id;
  // The id becomes a file name, so one that is not a slug gets no watch, and the context keeps the
  // lists it was built with.
  if (common::is_valid_slug(id)) {
    c->profile_watch_ = std::make_unique<ProfileWatch>();
    c->profile_watch_->config_dir = config_dir;
    c->profile_watch_->id = id;
    if (c->profile.incarnation) c->profile_watch_->stamp = c->profile.incarnation;
    c->profile_watch_->path = config_dir / "profiles" / (id + ".toml");
    const FileStamp at_start = stamp_of(change_watch::file_identity(c->profile_watch_->path));
    // Recording the failed stat makes a continuing absence compare as equal. Left unset, the first
    // look would try to read the missing file and withhold all plugin tools from a profile built
    // in memory.
    if (at_start.error != 0) c->profile_watch_->seen = at_start;
  }
  // 2-4. Replica posture, data mode, the child environment.
  const bool replica_off =
      replica::replica_posture::replica_enabled(config_dir) != replica::replica_posture::ReplicaPosture::Enabled;
  const bool demo = data_mode::resolve_data_mode(config_dir).mode == data_mode::DataMode::demo;
  c->loader.with_env(plugins::loader::with_data_mode_env(config_dir, replica_off, id, demo));
  // 5. One clock reading.
  const std::int64_t now = c->clock->now();
  // 6. Recall.
  {
    c->recall_state_path_ = plugins::store::recall::state_path(config_dir);
    const fs::path& state = c->recall_state_path_;
    // Taken before the load. If the file is replaced in between, the old fingerprint sits beside
    // newer entries and a later comparison shows a difference; the other order would hide the
    // replacement.
    c->recall_cache.fingerprint = plugins::store::recall::file_fingerprint(state);
    std::lock_guard g(c->recall_guard_mu);
    c->recall_cache.entries =
        plugins::store::recall::load_recall_state(state, plugins::store::recall::sentinel_path(config_dir), plugins::store::recall::recall_key_set(), 0,
                                  &c->recall_guard)
            .blocks;
    c->recall_cache.generation = 0;
  }
  // 7. Stats, opened by the first recorded call.
  c->stats = lazy_stats_sink(config_dir);
  // 8. Telemetry: the recorder, and the start-up consent observation beside
  // the start (it rewrites the ledger with an fsync, which would otherwise
  // hold up the first answer).
  c->telemetry = std::make_shared<quillmere::telemetry::recorder::Recorder>(config_dir);
  c->telemetry->observe_consent_at_start(now);
  // 9. The request-state key (the store stops the process when entropy fails).
  c->request_state_store = std::make_shared<mcp::mrtr::RequestStateStore>(id, id);
  // 10. Built-in tools.
  c->registry.tools = context::registry::with_builtins();
  // 11-13. Policy source, trusted keys, configuration source.
  c->policy_source = approval::PolicyCache::for_config_dir(config_dir);
  c->trusted_keys = artifact_key::trusted_artifact_keys();
  c->plugin_config_source = std::make_shared<plugins::config::plugin_config::ProfileConfigCache>(id, config_dir);
  // 15. The posture report.
  report_posture(*c);
  return c;
}

// ---- visibility ----------------------------------------------------------------------------------

bool HostContext::tool_allowed(std::string_view name, const RegistryEntry& entry) const {
  // Built-in tools skip the profile's lists. For a plugin tool the answer reflects the latest
  // refresh, so a tool can vanish while it is still in the registry.
  if (!entry.source.is_builtin() && !allows_tool(*entry.source.plugin_id, name))
    return false;
  // Without a remote policy the profile's lists decide alone. With one, each test below can only
  // take tools away.
  if (!remote_policy) return true;
  if (!remote_policy->exposure(name)) return false;
  // An exposed tool that writes stays hidden remotely; only the read class goes on to the pin and
  // gating tests.
  if (entry.risk != approval::RiskClass::read) return false;
  if (remote_policy->pin_mismatch(name, entry.artifact_digest, entry.input_schema)) return false;
  const approval::EffectivePolicy eff = approval::effective_policy_for_profile(*policy_source, profile.id);
  // Without a posture level or a table of rules there is no per-action gate to consult, so the
  // tool is shown.
  if (!approval::posture_level(eff.posture) || !eff.actions) return true;
  const approval::ActionRule* rule = approval::find_action_rule(*eff.actions, entry.source.label(), name);
  if (!rule) return true;
  const auto gated = approval::effective_gated(*rule);
  // An unset value and an explicit false both show the tool; only an explicit true hides it.
  return !(gated && *gated);
}

// A tool that is hidden gets the same empty answer as one that does not exist, so callers cannot
// tell them apart. The shared lock is held while tool_allowed takes the watch's mutex.
std::optional<std::string> HostContext::tool_plugin(std::string_view name) const {
  std::shared_lock lock(registry.mu);
  auto it = registry.tools.find(std::string(name));
  if (it == registry.tools.end() || !tool_allowed(it->first, it->second)) return std::nullopt;
  return std::string(it->second.source.label());
}

std::optional<approval::RiskClass> HostContext::component_meta(std::string_view name) const {
  std::shared_lock lock(registry.mu);
  auto it = registry.tools.find(std::string(name));
  if (it == registry.tools.end() || !tool_allowed(it->first, it->second)) return std::nullopt;
  return it->second.risk;
}

quillmere::telemetry::envelope::HostSnapshot HostContext::telemetry_plugins() const {
  using quillmere::telemetry::envelope::EnvelopeLocale;
  quillmere::telemetry::envelope::HostSnapshot f;
  f.product_version = host_version;
  // Stays at this value when the settings do not load, set no locale or name one other than the
  // two below.
  f.locale = EnvelopeLocale::other;
  if (auto s = settings::load_settings(config_dir); s && s->locale) {
    const std::string_view l = trim(*s->locale);
    if (l == "fr") f.locale = EnvelopeLocale::fr;
    if (l == "en") f.locale = EnvelopeLocale::en;
  }
  for (const auto& [id, version] : plugins::loader::registry::list_entries(loader)) {
    // Only the first two parts of the version are reported, so 2.7.13 goes out as "2.7".
    const auto [major, minor] = quillmere::telemetry::envelope::version_major_minor(version);
    f.plugins.push_back({id, std::to_string(major) + "." + std::to_string(minor)});
  }
  return f;
}

// ---- registration --------------------------------------------------------------------------------

namespace {

// Compares against literal ranges, so the locale plays no part. "sync_1.a" passes, while "Sync"
// and the empty string do not.
bool valid_identifier(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == '-';
  });
}

// A forbidden tool maps to nothing, which tells the registration to leave it out rather than to
// fail.
std::optional<approval::RiskClass> routable_risk(plugins::store::RiskClass r) {
  switch (r) {
    case plugins::store::RiskClass::Read:
      return approval::RiskClass::read;
    case plugins::store::RiskClass::Write:
      return approval::RiskClass::write;
    case plugins::store::RiskClass::Intense:
      return approval::RiskClass::intense;
    case plugins::store::RiskClass::Forbidden:
      break;
  }
  return std::nullopt;
}

// Copies the fields out of the manifest, so the entry does not depend on the manifest staying
// alive. The risk is passed in because the caller has already translated it to the approval type.
RegistryEntry entry_of(const std::string& plugin_id, const plugins::store::ManifestTool& t, approval::RiskClass risk,
                       const std::string& artifact_digest) {
  RegistryEntry e;
  e.artifact_digest = artifact_digest;
  e.source = ToolSource::plugin(plugin_id);
  e.risk = risk;
  e.title = t.title;
  e.description = t.description;
  e.input_schema = t.input_schema;
  e.output_schema = t.output_schema;
  e.annotations = t.annotations;
  e.effect_plan_required = t.effect_plan_required;
  e.raw_hatch = t.raw_hatch;
  e.raw_containment = t.raw_containment;
  e.risk_label = t.risk_label;
  e.test_status = t.test_status;
  return e;
}

}  // namespace

// All or nothing: a bad identifier or a name already taken removes whatever this plugin has in the
// registry. Its entries from an earlier registration must be gone beforehand, since its own old
// names would collide too and be removed by the same rollback.
std::expected<void, plugins::loader::LoaderError> HostContext::register_plugin_tools(const std::string& plugin_id,
                                                                            const plugins::store::Manifest& manifest) {
  using Kind = plugins::loader::LoaderError::RegisterKind;
  std::optional<plugins::loader::LoaderError> failure;
  const std::string artifact_digest = tunnel::artifact_pin(manifest.artifact.sha256);
  {
    // Held from the first test to the end of the rollback, so no reader sees a plugin with only
    // some of its tools.
    std::unique_lock lock(registry.mu);
    if (!valid_identifier(plugin_id)) failure = plugins::loader::LoaderError::registration(Kind::InvalidIdentifier, plugin_id);
    for (const auto& t : manifest.tools) {
      if (failure) break;
      auto risk = routable_risk(t.risk_class);
      // A forbidden tool is skipped before its name is looked at, so even a malformed name on it
      // does not fail the plugin.
      if (!risk) continue;
      if (!valid_identifier(t.name)) {
        failure = plugins::loader::LoaderError::registration(Kind::InvalidIdentifier, t.name);
      } else if (registry.tools.contains(t.name)) {
        // Tool names form one space across all plugins and the built-ins. The newcomer fails and
        // the tool registered first stays.
        failure = plugins::loader::LoaderError::registration(Kind::ToolCollision, t.name);
      } else {
        registry.tools.emplace(t.name, entry_of(plugin_id, t, *risk, artifact_digest));
      }
    }
    for (const auto& p : manifest.prompts) {
      if (failure) break;
      // Prompt names are tested for collisions only, in a space apart from tool names, so a tool
      // and a prompt may share a name.
      if (registry.prompts.contains(p.name)) {
        failure = plugins::loader::LoaderError::registration(Kind::PromptCollision, p.name);
      } else {
        registry.prompts.emplace(p.name, PromptEntry{plugin_id, p});
      }
    }
    if (failure) {
      std::erase_if(registry.tools, [&](const auto& kv) { return kv.second.source.plugin_id == plugin_id; });
      std::erase_if(registry.prompts, [&](const auto& kv) { return kv.second.plugin_id == plugin_id; });
    }
  }
  if (failure) {
    // Runs after registry.mu is released. It drops the loader's entry as well, so a failed plugin
    // is left in neither table.
    plugins::loader::registry::remove_entry(loader, plugin_id);
    return std::unexpected(std::move(*failure));
  }
  // Only a successful registration clears these records; after a failure they stay as they were.
  forget_evicted_tools(plugin_id);
  return {};
}

void HostContext::forget_evicted_tools(std::string_view plugin_id) {
  std::unique_lock lock(evicted_mu);
  std::erase_if(evicted_tools, [&](const auto& kv) { return kv.second.plugin_id == plugin_id; });
}

void HostContext::withdraw_waiting_gates() {
  std::vector<std::shared_ptr<plugins::loader::CancelSignal>> waiting;
  {
    std::lock_guard lock(gate_waits_mu);
    // Set under the same lock as the copy below, so no call falls between the two. One that
    // entered earlier is in the table and is cancelled here; one that comes later sees the flag
    // and is cancelled in enter_gate.
    gates_closed = true;
    for (const auto& [number, weak] : gate_waits)
      if (auto stop = weak.lock()) waiting.push_back(std::move(stop));
  }
  // Outside the lock: a stop wakes its call, which then leaves the table.
  for (const auto& stop : waiting) stop->cancel();
}

bool HostContext::stopping() {
  std::lock_guard lock(gate_waits_mu);
  return gates_closed;
}

// A returned number must be given back through leave_gate when the wait ends. An empty result
// means the gates are closed: the signal is already cancelled and there is nothing to leave.
std::optional<std::uint64_t> HostContext::enter_gate(const std::shared_ptr<plugins::loader::CancelSignal>& stop) {
  {
    std::lock_guard lock(gate_waits_mu);
    if (!gates_closed) {
      const std::uint64_t number = gate_waits_next++;
      gate_waits.emplace(number, stop);
      return number;
    }
  }
  // Done after the lock is dropped, because cancelling may wake code that takes gate_waits_mu
  // itself.
  stop->cancel();
  return std::nullopt;
}

void HostContext::leave_gate(std::uint64_t number) {
  std::lock_guard lock(gate_waits_mu);
  // Erasing a number that is no longer in the table does nothing, so leaving twice is harmless.
  gate_waits.erase(number);
}

// All callers for one plugin share one gate, created at the first request. The map is touched only
// under the lock, while the returned pointer can be used after it.
std::shared_ptr<SelfHealGate> HostContext::self_heal_gate(const std::string& plugin_id) {
  std::lock_guard lock(self_heal_gates_mu);
  auto& slot = self_heal_gates[plugin_id];
  if (!slot) {
    slot = std::make_shared<SelfHealGate>();
    // Set to the present moment, so the first attempt is due at once and only later ones can be
    // made to wait.
    slot->state.next_attempt_at = monotonic();
  }
  return slot;
}

// ---- the tool listing --------------------------------------------------------------------------------

json::object input_schema_or_default(const json::value& value) {
  // Null, a string or any other value that is not an object is replaced by a schema that accepts
  // any object, so the listing still carries a valid one.
  if (value.is_object()) return value.as_object();
  return json::object{{"type", "object"}};
}

json::object tool_record(std::string_view name, const RegistryEntry& entry) {
  // boost::json keeps insertion order, so the order of these statements is the order in the
  // listing; the top-level keys go in by byte order. Optional members are left out when unset, but
  // annotations without any hint still appear as an empty object.
  json::object r;
  if (entry.annotations) {
    json::object a;
    const auto& an = *entry.annotations;
    // The protocol record's declared order, not byte order.
    if (an.read_only_hint) a["readOnlyHint"] = *an.read_only_hint;
    if (an.destructive_hint) a["destructiveHint"] = *an.destructive_hint;
    if (an.idempotent_hint) a["idempotentHint"] = *an.idempotent_hint;
    if (an.open_world_hint) a["openWorldHint"] = *an.open_world_hint;
    r["annotations"] = std::move(a);
  }
  r["description"] = entry.description;
  r["inputSchema"] = input_schema_or_default(entry.input_schema);
  r["name"] = name;
  if (entry.output_schema) r["outputSchema"] = input_schema_or_default(*entry.output_schema);
  if (entry.title) r["title"] = *entry.title;
  return r;
}

json::array HostContext::list_tool_descriptors() const {
  json::array out;
  // Held for the whole loop, so the listing shows one state of the registry. The profile's verdict
  // is fetched afresh for each plugin tool, so a refresh during the loop affects only the tools
  // still to come.
  std::shared_lock lock(registry.mu);
  for (const auto& [name, entry] : registry.tools)
    if (tool_allowed(name, entry)) out.push_back(tool_record(name, entry));
  return out;
}

}  // namespace quillmere::host::context
