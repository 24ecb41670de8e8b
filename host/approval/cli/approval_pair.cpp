/*
 * Validates a profile, mints a pairing code for it, settles the SPKI pin and prints the result as
 * text or as one JSON line. The steps run in a fixed order: slug check, runnable gate, mobile
 * store, code, pin, output. A step that fails reports on `err` and returns through finish, with
 * status 2 for a refused profile and 1 for a store or minting failure. The pin is the exception: a
 * failed probe only warns. Both output forms are built from the same base URL, record and pin.
 */
#include "host/approval/cli/approval_pair.hpp"

#include <ostream>

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/command_hint.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace ms = approval::mobile_store;

namespace {

constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:8744";

// An empty `value` is the no-pin state, and mode() derives its word from it, so the reported mode
// and the pin cannot disagree.
struct Pin {
  std::optional<std::string> value;
  std::string_view mode() const { return value ? "embedded" : "tofu"; }
};

// An explicit pin wins; else the probe when asked (its failure is a warning
// and the pairing goes on trust-on-first-use); else no pin.
Pin choose_pin(const ApprovalPairArgs& args, const std::string& base_url,
               const approval::spki_probe::Limits& limits, Sinks& sinks) {
  // A pin of whitespace alone counts as none given: `--spki-pin "  "` goes on to the probe with
  // --auto-spki and yields no pin without it.
  if (args.spki_pin) {
    const std::string_view trimmed = common::trim_unicode_ws(*args.spki_pin);
    if (!trimmed.empty()) return Pin{std::string(trimmed)};
  }
  if (!args.auto_spki) return {};
  auto probed = approval::spki_probe::probe(base_url, limits);
  if (!probed) {
    sinks.err << "warning: --auto-spki probe failed for " << base_url << ": " << probed.error() << "\n"
              << "Continuing with TOFU (no pin in QR). Pass --spki-pin to force a pin.\n";
    return {};
  }
  return Pin{*probed};
}

}  // namespace

RunResult run_approval_pair(const ApprovalPairArgs& args, const fs::path& config_dir, Sinks& sinks,
                            const approval::spki_probe::Limits& probe_limits) {
  // Surrounding whitespace is dropped once here, so " work " is loaded and paired as "work"; an
  // empty result fails the slug check.
  const std::string profile_id(common::trim_unicode_ws(args.profile));
  if (!profile_slug_ok(profile_id)) {
    sinks.err << "Invalid --profile " << profile_id << ". Expected slug [a-z0-9][a-z0-9-]{0,31}.\n";
    return finish(sinks, 2);
  }
  // The runnable gate comes before the mobile store is opened: a refused
  // profile leaves no trace in `mobile_app/`.
  auto cannot_pair = [&](const std::string& why) {
    sinks.err << "cannot pair to profile " << profile_id << ": " << why << "\n";
    return finish(sinks, 2);
  };
  auto profiles = profile::ProfileStore::open(config_dir);
  if (!profiles) return cannot_pair(profiles.error().text());
  auto loaded = profiles->load(profile_id);
  if (!loaded) return cannot_pair(loaded.error().text());
  if (auto runnable = profile::check_runnable(*loaded, config_dir); !runnable)
    return cannot_pair(runnable.error().text());

  auto store = ms::open(config_dir);
  if (!store) {
    sinks.err << "mobile_app store: " << store.error().text() << "\n";
    return finish(sinks, 1);
  }
  auto record = ms::create_pairing_code(*store, profile_id, args.admin);
  if (!record) {
    sinks.err << "mint pairing code: " << record.error().text() << "\n";
    return finish(sinks, 1);
  }

  // This one value feeds the probe, the QR payload, the link and the suggested app-serve command,
  // so the phone and the operator get the same address.
  const std::string base_url = args.base_url ? *args.base_url : std::string(kDefaultBaseUrl);
  const Pin pin = choose_pin(args, base_url, probe_limits, sinks);
  // choose_pin may have written a warning. If a write has failed by now, finish turns it into the
  // error result and no pairing data is printed.
  if (!sinks_ok(sinks)) return finish(sinks, 1);
  const ms::PairingQrPayload payload = ms::pairing_qr_payload(base_url, *record, pin.value);
  const std::string qr_text = ms::pairing_qr_string(payload);
  const std::string link = ms::pairing_link(base_url, *record, pin.value);

  // json_line sorts the members, so the order of assignment does not show. `spki_pin` is present
  // in either mode: without a pin it is null and `spki_mode` is "tofu".
  if (args.json) {
    json::object o;
    o["base_url"] = base_url;
    o["expires_at_unix"] = record->expires_at_unix;
    o["host_instance"] = store->host_instance;
    o["pairing_code"] = record->code;
    o["profile_id"] = record->profile_id;
    o["qr"] = ms::pairing_qr_json(payload);
    o["qr_json"] = qr_text;
    o["qr_url"] = link;
    o["spki_mode"] = pin.mode();
    o["spki_pin"] = pin.value ? json::value(*pin.value) : json::value(nullptr);
    sinks.out << json_line(o);
    return finish(sinks, 0);
  }
  sinks.out << "Pairing code (profile " << record->profile_id << "): " << record->code << "\n"
            << "Expires (unix): " << record->expires_at_unix << "\n"
            << "Base URL: " << base_url << "\n";
  if (pin.value)
    sinks.out << "SPKI pin (embedded): " << *pin.value << "\n";
  else
    sinks.out << "SPKI pin: (none — TOFU; iPhone captures the leaf cert on first HTTPS)\n";
  sinks.out << "Host instance: " << store->host_instance << "\n"
            << "QR JSON (scan with the iPhone app):\n"
            << qr_text << "\n"
            << "QR URL: " << link << "\n"
            << "Then run: "
            << command_in(config_dir, "approval app-serve --bind 0.0.0.0 --public-base-url " + shell_word(base_url))
            << "\n"
            << "  (LAN dogfood: 0.0.0.0 so iPhone can reach this Mac; HTTPS prod: keep 127.0.0.1 + reverse-proxy)\n"
            << "Set provider: "
            << command_in(config_dir, "approval edit --mode write_and_intense --provider mobile_app") << "\n";
  return finish(sinks, 0);
}

}  // namespace quillmere::host::cli
