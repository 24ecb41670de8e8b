#pragma once
// What a reconcile of the gateway's worker table reports: the worker rows it
// kept or allocated, the profile ids whose rows it dropped, and the active
// identities whose pinned profile got no worker. The reconcile itself fills
// these; `identity ensure-remote` and `transport gateway reconcile` print them.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quillmere::host::gateway::server {

// One worker route: its profile, its loopback upstream `http://127.0.0.1:<port>`
// and whether this reconcile chose the port.
struct WorkerAssignment {
  std::string profile_id;
  std::string upstream;
  std::uint16_t port = 0;
  bool newly_allocated = false;
  bool operator==(const WorkerAssignment&) const = default;
};

// An active identity whose pinned profile could not be routed.
struct SkippedPin {
  std::string identity_id;
  std::string profile_id;
  std::string reason;
  bool operator==(const SkippedPin&) const = default;
};

struct WorkerReconcileReport {
  std::vector<WorkerAssignment> workers;  // by profile id
  std::vector<std::string> removed;       // ascending
  std::vector<SkippedPin> skipped;        // by identity id
  bool operator==(const WorkerReconcileReport&) const = default;
};

// [{"newly_allocated", "port", "profile_id", "upstream"}, ...] in row order.
boost::json::array serialize_worker_route_report(const std::vector<WorkerAssignment>& rows);

}  // namespace quillmere::host::gateway::server
