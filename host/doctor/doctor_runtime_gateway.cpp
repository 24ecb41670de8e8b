// The gateway multi-user map section: is the identity store ready to route
// many people through the gateway? Every active identity that signs in over
// OIDC needs a pinned remote profile, and no OIDC subject and no remote pin
// may be shared, or the gateway cannot tell whose profile a caller reaches.
// Workers that exited at their last start are reported with their reason.
#include <algorithm>
#include <ctime>
#include <map>
#include <ostream>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/text.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "host/command_hint.hpp"
#include "host/identity/identity.hpp"

namespace quillmere::host::doctor::doctor_runtime {

namespace json = boost::json;

namespace {

constexpr std::string_view kTitle = "Gateway multi-user map";

std::string trimmed(std::string_view text) { return std::string(common::trim_unicode_ws(text)); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// "2026-12-16T03:09:10Z".
std::string utc_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The plain number is the fallback when the year does not fit the calendar structure or the text
  // does not fit the buffer. The usual form takes 20 characters and a terminator, well within 32.
  if (!::gmtime_r(&t, &tm)) return std::to_string(seconds);
  char buf[32];
  return std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) ? std::string(buf) : std::to_string(seconds);
}

json::array strings_json(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

std::string_view status_label(const GatewayMapVerdict& verdict) {
  // Healthy and unknown are tested first, so WARNING is left for verdicts that were reached and
  // found something to act on.
  if (verdict.healthy()) return "status:    ";
  if (verdict.unknown()) return "UNKNOWN:   ";
  return "WARNING:   ";
}

}  // namespace

std::string_view GatewayMapVerdict::name() const {
  switch (kind) {
    case Kind::no_identities: return "no_identities";
    case Kind::no_oidc_bindings: return "no_oidc_bindings";
    case Kind::ready: return "ready";
    case Kind::partial: return "partial";
    case Kind::misconfigured: return "misconfigured";
    case Kind::store_unreadable: return "store_unreadable";
  }
  // Reached only for a value outside the enumerators; it is named as an unreadable store.
  return "store_unreadable";
}

// The counters keep their defaults in this report, so the verdict and its error text must be read
// before the numbers mean anything.
GatewayMapReport GatewayMapReport::unreadable(std::string error) {
  GatewayMapReport report;
  report.verdict = {GatewayMapVerdict::Kind::store_unreadable, std::move(error)};
  return report;
}

std::expected<std::vector<IdentityRoute>, std::string> read_gateway_identities(const fs::path& config_dir) {
  // Opening the store refuses a cloud-synced directory and restricts an
  // existing one to its owner.
  auto store = identity::IdentityStore::open(config_dir);
  // Failing to open or list the store ends the read with an error, which becomes the
  // store_unreadable verdict. A single identity that fails to load is only left out, so the totals
  // count the identities that could be loaded.
  if (!store) return std::unexpected(store.error().text());
  auto ids = store->list();
  if (!ids) return std::unexpected(ids.error().text());
  std::vector<IdentityRoute> routes;
  for (const auto& id : *ids) {
    auto loaded = store->load(id);
    if (!loaded) continue;  // a broken file is another command's report
    IdentityRoute route{id, {}, loaded->remote_profile_id(), loaded->is_active()};
    for (const auto& subject : loaded->oidc_subjects) {
      // Trimming makes pairs that differ only in surrounding whitespace compare equal in
      // compute_gateway_map. A pair with a blank half is dropped, so an identity holding nothing
      // but such pairs counts as having no OIDC binding.
      std::string iss = trimmed(subject.iss), sub = trimmed(subject.sub);
      if (!iss.empty() && !sub.empty()) route.oidc_pairs.emplace_back(std::move(iss), std::move(sub));
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

// Works on the routes alone and reads no files: one pass counts identities, bindings and pins,
// then the duplicates are drawn from the two maps and the verdict is chosen last.
GatewayMapReport compute_gateway_map(const std::vector<IdentityRoute>& routes) {
  using Kind = GatewayMapVerdict::Kind;
  GatewayMapReport report;
  if (routes.empty()) return report;  // no_identities, all zero

  // Bindings are counted for disabled identities too, unlike pins. If a disabled and an active
  // identity hold the same pair, the pair is ambiguous; if they hold the same remote pin, the pin
  // is not reported as shared.
  std::map<std::pair<std::string, std::string>, std::uint64_t> bindings;
  std::map<std::string, std::uint64_t> pins;  // active identities only
  for (const auto& route : routes) {
    ++report.identities_total;
    if (route.active) ++report.identities_active;
    if (!route.oidc_pairs.empty()) ++report.with_oidc;
    for (const auto& pair : route.oidc_pairs) ++bindings[pair];
    if (!route.active) continue;
    // Counted before the OIDC test below, so an active identity without any OIDC pair still takes
    // part in the shared-pin check.
    if (route.remote_pin) ++pins[*route.remote_pin];
    if (route.oidc_pairs.empty()) continue;
    // Only active identities with OIDC get here, and each lands in exactly one place: counted as
    // ready when pinned, listed by id when not.
    if (route.remote_pin)
      ++report.gateway_ready;
    else
      report.missing_pin.push_back(route.id);
  }
  report.identities_disabled = report.identities_total - report.identities_active;
  // Counts distinct pairs, not the identities behind them: three identities bound to one pair add
  // one here.
  for (const auto& [pair, count] : bindings)
    if (count >= 2) ++report.ambiguous_subjects;
  // The map iterates in key order, so the shared pins come out sorted; `missing_pin` follows store
  // order and needs its own sort. Both lists then print the same way whatever order the store
  // returns.
  for (const auto& [pin, count] : pins)
    if (count >= 2) report.shared_remote_pins.push_back(pin);
  std::sort(report.missing_pin.begin(), report.missing_pin.end());

  // The order sets the precedence, with misconfigured above partial. Take three active identities
  // with distinct OIDC pairs, two pinned to the same profile and the third unpinned:
  // `gateway_ready` is 2, one pin is shared and one is missing, and the verdict is misconfigured.
  // Had the two pins differed, it would be partial.
  if (report.with_oidc == 0)
    report.verdict.kind = Kind::no_oidc_bindings;
  else if (report.ambiguous_subjects > 0 || !report.shared_remote_pins.empty())
    report.verdict.kind = Kind::misconfigured;
  else if (!report.missing_pin.empty())
    report.verdict.kind = Kind::partial;
  else
    report.verdict.kind = Kind::ready;
  return report;
}

std::string gateway_map_message(const GatewayMapReport& report) {
  using Kind = GatewayMapVerdict::Kind;
  // This number can be above zero in a misconfigured map, because it counts active identities with
  // OIDC and a pin even when that pin is shared.
  const std::string ready = std::to_string(report.gateway_ready);
  switch (report.verdict.kind) {
    case Kind::no_identities:
      return "no identities; single-connector multi-user not configured (ok for single-operator).";
    case Kind::no_oidc_bindings:
      return "identities exist but none have OIDC subjects; gateway reverse index is empty. Bind with `" +
             quillmere::host::program_command("identity oidc add <id> --iss <issuer-url> --sub <subject>") +
             "` before cutover";
    case Kind::ready:
      return "OK - " + ready +
             " gateway-ready identity route(s) (active + OIDC + remote_profile_id); no ambiguous subjects or shared "
             "remote pins";
    case Kind::partial:
      return ready + " gateway-ready route(s), but " + std::to_string(report.missing_pin.size()) +
             " active identity(ies) have OIDC without remote_profile_id (" + joined(report.missing_pin) +
             "). Pin with `" + quillmere::host::program_command("identity set-remote-profile <id> --profile <instance>") +
             "` before multi-user cutover";
    // Collects each problem present, including missing pins, which do not lead to this verdict by
    // themselves. compute_gateway_map picks this kind only for an ambiguous pair or a shared pin,
    // so its list has at least one item.
    case Kind::misconfigured: {
      std::vector<std::string> problems;
      if (report.ambiguous_subjects > 0)
        problems.push_back(std::to_string(report.ambiguous_subjects) +
                           " install-wide ambiguous OIDC (iss,sub) pair(s) - gateway will refuse those subjects");
      if (!report.shared_remote_pins.empty())
        problems.push_back("shared remote_profile_id among active identities: " + joined(report.shared_remote_pins) +
                           " (breaks isolation)");
      if (!report.missing_pin.empty()) problems.push_back("missing remote_profile_id on: " + joined(report.missing_pin));
      std::string list;
      for (const auto& p : problems) list += (list.empty() ? "" : "; ") + p;
      return "GATEWAY MAP MISCONFIGURED (" + ready + " ready route(s)). " + list +
             ". Fix via the identity commands (`" + quillmere::host::program_command("identity --help") +
             "`) then re-run doctor";
    }
    case Kind::store_unreadable:
      return "could not check identity gateway map: " + report.verdict.error + ". Reported as unchecked, never as clean";
  }
  return {};
}

WriteResult render_gateway_map(const GatewayMapReport& report, bool json, std::ostream& out) {
  const std::string message = gateway_map_message(report);
  if (json) {
    json::object doc;
    doc["ambiguous_subjects"] = report.ambiguous_subjects;
    doc["gateway_ready"] = report.gateway_ready;
    // Stricter than the verdict: a map that is `ready` still gives `healthy` false when a worker
    // exit is recorded. Consumers should read this field and not infer health from `verdict`.
    doc["healthy"] = report.verdict.healthy() && report.worker_exits.empty();
    doc["identities_active"] = report.identities_active;
    doc["identities_disabled"] = report.identities_disabled;
    doc["identities_total"] = report.identities_total;
    doc["message"] = message;
    doc["missing_pin"] = strings_json(report.missing_pin);
    doc["section"] = "gateway_multi_user";
    doc["shared_remote_pins"] = strings_json(report.shared_remote_pins);
    doc["unknown"] = report.verdict.unknown();
    doc["verdict"] = report.verdict.name();
    doc["with_oidc"] = report.with_oidc;
    json::array exits;
    for (const auto& e : report.worker_exits)
      exits.push_back(json::object{{"at", utc_text(e.at)},
                                   {"exit", e.how},
                                   {"log", e.log},
                                   {"port", e.port},
                                   {"profile_id", e.profile_id},
                                   {"reason", e.reason}});
    doc["worker_exits"] = std::move(exits);
    write_json_line(out, doc);
    return finish_section(out);
  }
  // Pins and the store's error text come from files: shown terminal-safe.
  using common::escape_for_terminal;
  write_title(out, kTitle);
  out << "identities:     " << report.identities_total << " total / " << report.identities_active << " active / "
      << report.identities_disabled << " disabled\n"
      << "with OIDC:      " << report.with_oidc << "\n"
      << "gateway-ready:  " << report.gateway_ready << "\n";
  // The three detail lines appear only when there is something to show, while the counts above are
  // printed even at zero.
  if (!report.missing_pin.empty()) out << "missing pin:    " << escape_for_terminal(joined(report.missing_pin)) << "\n";
  if (report.ambiguous_subjects > 0) out << "ambiguous OIDC: " << report.ambiguous_subjects << " pair(s)\n";
  if (!report.shared_remote_pins.empty())
    out << "shared pins:    " << escape_for_terminal(joined(report.shared_remote_pins)) << "\n";
  // The label reflects the identity map only. Worker exits do not change it and follow as WARNING
  // lines of their own, so "status:" can stand above warnings.
  out << status_label(report.verdict) << escape_for_terminal(message) << "\n";
  // A worker that exits at start leaves its people with a 502 on every call,
  // whatever the map says.
  for (const auto& e : report.worker_exits)
    out << "WARNING:   " << escape_for_terminal(e.text()) << " (last start " << utc_text(e.at) << ")\n";
  return finish_section(out);
}

WriteResult gateway_map_section(const fs::path& config_dir, bool json, std::ostream& out) {
  auto routes = read_gateway_identities(config_dir);
  // An unreadable store still produces a full report, so the section is rendered either way and
  // the reason reaches the reader through the message.
  GatewayMapReport report =
      routes ? compute_gateway_map(*routes) : GatewayMapReport::unreadable(std::move(routes.error()));
  // Read whether or not the store could be opened, and set after the report is built, since both
  // branches above create a new one. It has to precede rendering, which uses the exits for
  // `healthy` and the warnings.
  report.worker_exits = gateway::worker_process::recorded_exits(config_dir);
  return render_gateway_map(report, json, out);
}

}  // namespace quillmere::host::doctor::doctor_runtime
