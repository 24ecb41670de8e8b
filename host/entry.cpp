/*
 * Passes the process arguments on and returns the host's exit status.
 */
#include "host/main.hpp"

int main(int argc, char** argv) { return quillmere::host::main::main(argc, argv); }
