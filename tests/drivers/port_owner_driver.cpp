// The doctor's transport port owner section on its own, for the tests that
// check it as another user or before the whole report is wired.
//
//   port_owner_driver <config_dir> [--json]
#include <iostream>
#include <string_view>

#include "host/doctor_runtime.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--json")) {
    std::cerr << "usage: port_owner_driver <config_dir> [--json]\n";
    return 2;
  }
  auto written = quillmere::host::doctor_runtime::port_owner_section(argv[1], argc == 3, std::cout);
  return written ? 0 : 1;
}
