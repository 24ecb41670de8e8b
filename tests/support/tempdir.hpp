#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::test {

// A fresh directory under the system temp dir, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);
// Permission bits (mode & 0777) of a path.
unsigned mode_of(const std::filesystem::path& p);
// Moves a file's access and modification times an hour back, so that its
// identity counts as settled and only a change of it tells a new version
// apart. False when the times could not be set (a missing file).
bool age_file(const std::filesystem::path& p);

}  // namespace quillmere::test
