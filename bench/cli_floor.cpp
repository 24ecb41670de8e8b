// The start-up floor of `quillmere` for bench/cli.sh. This program is linked
// from the same objects, libraries and options as the executable, and its
// reference to the host's main keeps every unit the executable has (with
// their static initialisers). Run without arguments it returns at once, so
// what it costs is what every command pays outside the host's main: exec, the
// dynamic loader, the static initialisers and exit.
#include "host/main.hpp"

int main(int argc, char** argv) {
  if (argc > 1) return quillmere::host::main::main(argc - 1, argv + 1);
  return 0;
}
