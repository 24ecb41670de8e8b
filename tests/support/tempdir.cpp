/*
 * Gives a test its own directory, created by the constructor and removed with its content by the
 * destructor, plus stateless helpers that read, write, inspect and age files.
 */
#include "tests/support/tempdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qlm-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so `tmpl` holds the real name only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so tests that drop permissions still clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Must run before the iterator advances, because advancing opens this directory to descend
    // into it.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Returns 0 when stat fails, the same as for a file without permission bits.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

bool age_file(const std::filesystem::path& p) {
  struct timespec times[2] {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // Moves both access and modification time to one hour ago.
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0;
}

}  // namespace quillmere::test
