/*
 * Passes the arguments to the dispatcher and returns its exit status.
 */
#include "main/dispatch.hpp"

int main(int argc, char** argv) { return vorn::main::Main(argc, argv); }
