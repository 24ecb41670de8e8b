#pragma once

namespace quillmere::replica {

// `enabled` unless QUILLMERE_REPLICA_DISABLED is on (set, not blank, not `0`
// and not `false` in any case), in which case false.
bool apply_env_kill_switch(bool enabled);

}  // namespace quillmere::replica
