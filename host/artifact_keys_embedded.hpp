#pragma once
// The artifact keys compiled into this build, as hexadecimal text. Their values
// are generated into one source file of the build tree (cmake/build_keys.cpp.in):
// a development build has keys of its own, and only that file differs between
// build trees.
namespace quillmere::host::artifact_key::embedded {
extern const char kQlmArtifactKeyHex[];
extern const char kStagingArtifactKeyHex[];
// Empty unless a release provisions a recall-authority key at build time.
extern const char kRecallAuthorityKeyHex[];
}  // namespace quillmere::host::artifact_key::embedded
