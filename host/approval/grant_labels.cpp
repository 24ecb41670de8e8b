/*
 * Looks a risk label up in the short fixed list by linear search; a label not found is not
 * excluded.
 */
#include "host/approval/grant_labels.hpp"

#include <algorithm>

namespace quillmere::host::approval::grant_labels {

bool is_excluded(std::string_view risk_label) {
  return std::find(GRANT_EXCLUDED_LABELS.begin(), GRANT_EXCLUDED_LABELS.end(), risk_label) !=
         GRANT_EXCLUDED_LABELS.end();
}

}  // namespace quillmere::host::approval::grant_labels
