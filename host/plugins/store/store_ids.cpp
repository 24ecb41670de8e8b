#include "host/plugins/store/store_ids.hpp"

#include "common/ids.hpp"

namespace quillmere::host::plugins::store {

bool is_valid_plugin_id(std::string_view id) { return common::is_valid_plugin_id(id); }

}  // namespace quillmere::host::plugins::store
