/*
 * Lists the paired phones or revokes one of them. run_approval_devices opens the device store once
 * and passes it to list_devices or revoke, which report through the same Sinks. A store that
 * cannot be opened ends the command with status 1 before either of them runs.
 */
#include "host/approval/cli/approval_devices.hpp"
#include "host/command_hint.hpp"
#include "host/identity/identity_traces.hpp"

#include <ostream>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace ms = approval::mobile_store;

namespace {

RunResult list_devices(const DevicesListArgs& args, const ms::MobileStore& store, Sinks& sinks) {
  auto devices = ms::load_devices(store);
  if (!devices) {
    sinks.err << devices.error().text() << "\n";
    return finish(sinks, 1);
  }
  // Exact match: a profile id differing only in case is another profile.
  if (args.profile) std::erase_if(*devices, [&](const ms::DeviceRecord& d) { return d.profile_id != *args.profile; });
  // The rows are the store's own record objects, revoked devices included. The note about an owed
  // release is added in the text listing only.
  if (args.json) {
    json::array rows;
    for (const auto& d : *devices) rows.push_back(ms::device_record_object(d));
    sinks.out << common::to_pretty_json(rows) << "\n";
    return finish(sinks, 0);
  }
  // An empty list is a success, and it is also what a --profile that matches no device gives.
  if (devices->empty()) {
    sinks.out << "No paired mobile devices.\n";
    return finish(sinks, 0);
  }
  // Labels are what the phone sent at enrolment: escaped, so
  // that no device can drive the operator's terminal or fake a line.
  using common::escape_for_terminal;
  for (const auto& d : *devices) {
    sinks.out << escape_for_terminal(d.device_id) << "  profile=" << escape_for_terminal(d.profile_id)
              << "  label=" << escape_for_terminal(d.label);
    // A dash marks a device that has no revoked_at value.
    sinks.out << "  enclave=" << (d.enclave_backed ? "true" : "false")
              << "  revoked=" << escape_for_terminal(d.revoked_at.value_or("-"));
    // A phone of a person owed a release of its profile is refused at use.
    if (!d.revoked_at && d.identity_id &&
        identity::release_owed_to(store.root.parent_path() / "profiles", d.profile_id, *d.identity_id))
      sinks.out << " (owed a release: refused at use; see `" << command_in(store.root.parent_path(), "doctor") << "`)";
    sinks.out << "\n";
  }
  return finish(sinks, 0);
}

// The result has two layers: the outer one fails when the store could not do the work, the inner
// one is false when the device is unknown. Both end with status 1 but print different messages.
RunResult revoke(const DevicesRevokeArgs& args, const ms::MobileStore& store, Sinks& sinks) {
  auto found = ms::revoke_device(store, args.device);
  if (!found) {
    sinks.err << found.error().text() << "\n";
    return finish(sinks, 1);
  }
  if (!*found) {
    sinks.err << "Unknown device " << args.device << "\n";
    return finish(sinks, 1);
  }
  if (args.json)
    sinks.out << json_line(json::object{{"device_id", args.device}, {"status", "revoked"}});
  else
    sinks.out << "Revoked " << args.device << "\n";
  return finish(sinks, 0);
}

}  // namespace

RunResult run_approval_devices(const ApprovalDevicesArgs& args, const fs::path& config_dir, Sinks& sinks) {
  auto store = ms::open(config_dir);
  if (!store) {
    sinks.err << "mobile_app store: " << store.error().text() << "\n";
    return finish(sinks, 1);
  }
  if (args.sub == ApprovalDevicesArgs::Sub::revoke) return revoke(args.revoke, *store, sinks);
  return list_devices(args.list, *store, sinks);
}

}  // namespace quillmere::host::cli
