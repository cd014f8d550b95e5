// twinex-mkhost DESCRIPTION DIRECTORY: builds a host directory from its text description.
#include <cstdio>
#include <exception>

#include "host_builder.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: twinex-mkhost DESCRIPTION DIRECTORY\n");
    return 2;
  }
  try {
    const auto host = twinex::fixture::parse_host(twinex::fixture::read_file(argv[1]));
    twinex::fixture::write_host(argv[2], host);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twinex-mkhost: %s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
