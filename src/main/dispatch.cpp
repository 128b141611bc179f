#include "main/dispatch.hpp"

#include <cstdio>

namespace vorn::main {

int Main(int argc, char** argv) {
  std::fprintf(stderr, "usage: korvel-vorn [flags] | korvel-vorn <sub-command> [arguments]\n");
  return 2;
}

}  // namespace vorn::main
