#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::host::data_mode {

enum class DataMode { live, demo };
enum class DataModeSource { env, marker, def };

struct DataModeResolution {
  DataMode mode = DataMode::live;
  DataModeSource source = DataModeSource::def;
  std::optional<std::string> ignored_env_value;
};

std::string_view to_string(DataMode m);
std::string_view to_string(DataModeSource s);  // "env", "marker", "default"
inline constexpr std::string_view kMarkerName = "data-mode.demo";
DataModeResolution resolve_data_mode(const std::filesystem::path& config_dir);

}  // namespace quillmere::host::data_mode
