#include "host/tunnel/propose.hpp"

#include "common/file.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace quillmere::host::tunnel::propose {

bool remote_write_is_propose(const std::filesystem::path& config_dir) {
  auto bytes = common::read_whole_file(config_dir / "approval.toml");
  if (!bytes || !common::is_valid_utf8(*bytes)) return false;
  auto root = common::record::parse_toml(*bytes);
  if (!root) return false;
  const auto* value = root->find("remote_write");
  return value && value->kind == common::record::Node::Kind::String && value->s == "propose";
}

}  // namespace quillmere::host::tunnel::propose
