/*
 * Answers the store's plugin id check with the common rule.
 */
#include "host/store_ids.hpp"

#include "common/ids.hpp"

namespace quillmere::host::store {

bool is_valid_plugin_id(std::string_view id) { return common::is_valid_plugin_id(id); }

}  // namespace quillmere::host::store
