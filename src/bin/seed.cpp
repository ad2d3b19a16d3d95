#include "program.hpp"

int main(int argc, char** argv) { return wexmap::run_program(argc, argv); }
