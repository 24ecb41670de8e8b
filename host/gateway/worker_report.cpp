/*
 * Turns worker rows into an in-memory JSON array and leaves writing it out as text to the caller.
 */
#include "host/gateway/worker_report.hpp"

#include <boost/json.hpp>

namespace quillmere::host::gateway::server {

boost::json::array serialize_worker_route_report(const std::vector<WorkerAssignment>& rows) {
  // Starts as an empty array, so no rows gives [] rather than null.
  boost::json::array out;
  for (const auto& r : rows)
    out.push_back(boost::json::object{{"newly_allocated", r.newly_allocated},
                                      {"port", r.port},
                                      {"profile_id", r.profile_id},
                                      {"upstream", r.upstream}});
  return out;
}

}  // namespace quillmere::host::gateway::server
