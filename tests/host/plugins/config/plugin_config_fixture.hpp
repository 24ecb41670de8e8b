#pragma once
// A stand-in plugin store for the configuration tests: plugins "installed"
// with a verified manifest built in the test.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/record.hpp"
#include "host/plugins/config/plugin_config.hpp"

namespace quillmere::test {

class FakeStore {
 public:
  FakeStore() {
    previous_ = host::plugins::config::plugin_config::set_store_view(host::plugins::config::plugin_config::StoreView{
        [this](const std::filesystem::path&) {
          std::vector<std::string> ids;
          for (const auto& [id, _] : plugins_) ids.push_back(id);
          return ids;
        },
        [this](const std::filesystem::path&, std::string_view id)
            -> std::optional<std::pair<std::string, host::plugins::config::plugin_config::ManifestFacts>> {
          auto it = plugins_.find(std::string(id));
          if (it == plugins_.end()) return std::nullopt;
          return it->second;
        }});
  }
  ~FakeStore() { host::plugins::config::plugin_config::set_store_view(previous_); }
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  // Installs a plugin whose manifest has the given tools and configuration schema (JSON).
  void install(const std::string& id, std::vector<host::plugins::config::plugin_config::ManifestTool> tools = {},
               std::optional<std::string> schema = std::nullopt, std::string version = "1.0.0") {
    host::plugins::config::plugin_config::ManifestFacts m;
    m.id = id;
    m.version = version;
    m.tools = std::move(tools);
    if (schema) m.config_schema = common::record::parse_json(*schema).value();
    plugins_[id] = {version, std::move(m)};
  }
  // An installed plugin whose only INTENSE tool lacks an effect plan.
  void install_ineligible(const std::string& id) { install(id, {{"wipe", "INTENSE", false}}); }
  void remove(const std::string& id) { plugins_.erase(id); }

 private:
  std::map<std::string, std::pair<std::string, host::plugins::config::plugin_config::ManifestFacts>> plugins_;
  host::plugins::config::plugin_config::StoreView previous_;
};

}  // namespace quillmere::test
