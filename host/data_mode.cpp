#include "host/data_mode.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"

namespace quillmere::host::data_mode {

std::string_view to_string(DataMode m) { return m == DataMode::demo ? "demo" : "live"; }

std::string_view to_string(DataModeSource s) {
  switch (s) {
    case DataModeSource::env: return "env";
    case DataModeSource::marker: return "marker";
    case DataModeSource::def: return "default";
  }
  return "default";
}

DataModeResolution resolve_data_mode(const std::filesystem::path& config_dir) {
  const char* raw = std::getenv("QUILLMERE_DATA_MODE");
  if (raw != nullptr && common::is_valid_utf8(raw)) {
    const std::string_view full(raw);
    const std::string_view trimmed = common::trim_unicode_ws(full);
    const std::string lower = common::ascii_lower(trimmed);
    if (lower == "demo") return {DataMode::demo, DataModeSource::env, std::nullopt};
    if (lower == "live") return {DataMode::live, DataModeSource::env, std::nullopt};
    if (!trimmed.empty()) {
      common::log::warn("quillmere_host::data_mode",
                        "unrecognized data mode " + common::debug_quote(trimmed) +
                            "; expected \"demo\" or \"live\". Serving LIVE vendor data. Run `quillmere demo status` "
                            "to see the effective posture.",
                        {{"env", "QUILLMERE_DATA_MODE"}});
      return {DataMode::live, DataModeSource::def, std::string(full)};
    }
  }
  struct stat st {};
  const auto marker = config_dir / kMarkerName;
  if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {DataMode::demo, DataModeSource::marker, {}};
  return {DataMode::live, DataModeSource::def, std::nullopt};
}

}  // namespace quillmere::host::data_mode
