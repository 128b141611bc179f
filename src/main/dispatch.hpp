#pragma once
// The korvel-vorn entry point: the first argument selects the role.

namespace vorn::main {

int Main(int argc, char** argv);

}  // namespace vorn::main
