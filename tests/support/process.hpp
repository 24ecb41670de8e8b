#pragma once
// Runs the built `quillmere` binary (or any program) with a controlled
// environment and captures what it prints.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // the whole environment (nothing inherited but PATH)
  std::optional<std::string> stdin_data;   // nothing: stdin is /dev/null (with `pty`: typed on the terminal)
  bool pty = false;                        // run with stdin/stdout on a pseudo-terminal (its controlling terminal)
};

// With `pty`: a conversation, (prompt, answer) pairs. Each answer is typed on
// the terminal only once its prompt text has appeared there after the
// previous prompt, so that the terminal's echo settings at that moment are
// the program's own.
using Dialogue = std::vector<std::pair<std::string, std::string>>;

// The path of the built executable.
std::string quillmere_bin();
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {},
                          const Dialogue& dialogue = {});
// Runs the built `quillmere` with `args` and QUILLMERE_CONFIG_DIR=config_dir.
ProcessResult run_quillmere(const std::vector<std::string>& args, const std::string& config_dir,
                            ProcessOptions opts = {}, const Dialogue& dialogue = {});

// The command line a hint of the built executable run by run_quillmere (in
// the configuration directory `config_dir`, an absolute path) names for
// `words`: "QUILLMERE_CONFIG_DIR=<dir> <path of the executable> <words>".
std::string quillmere_line(const std::string& config_dir, const std::string& words);

// File permissions do not hold for root. A test of what an unreadable file
// does runs its check through these: as root, the tree is handed to nobody
// (uid and gid 65534) and the check runs in a forked child that drops to
// nobody first; otherwise the child runs as this user.
//   0: `check` held; 1: it did not; 3: the child could not drop its privileges.
void give_tree_to_nobody(const std::filesystem::path& root);
int run_unprivileged(const std::function<bool()>& check);
// Whether the user run_unprivileged runs as can reach `dir` (search every
// directory above it). A private TMPDIR (mode 0700, as `mktemp -d` makes it)
// keeps nobody out of everything under it: a test of what another user may do
// there skips instead of passing or failing for the wrong reason.
bool unprivileged_can_reach(const std::filesystem::path& dir);
// How many descriptors of this process are open on the file `file` describes.
int descriptors_on(const struct stat& file);

}  // namespace quillmere::test
