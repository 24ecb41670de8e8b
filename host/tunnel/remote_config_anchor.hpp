#pragma once
// The verify anchor of the remote tunnel's signed `[remote]` blocks compiled
// into this build. Its value is generated into one source file of the build
// tree (cmake/build_keys.cpp.in).
namespace quillmere::host::tunnel::embedded {
// The public half of the remote-config verify anchor (64 hex digits).
extern const char kRemoteConfigAnchorHex[];
}  // namespace quillmere::host::tunnel::embedded
