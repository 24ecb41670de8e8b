// Sections whose checks have not been written yet: each prints nothing.
// A section's own file replaces its line here.
#include "host/doctor_runtime.hpp"

namespace quillmere::host::doctor_runtime {

WriteResult port_owner_section(const fs::path&, bool, std::ostream&) { return {}; }

}  // namespace quillmere::host::doctor_runtime
