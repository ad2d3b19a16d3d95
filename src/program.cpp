#include "program.hpp"

namespace wexmap {

int run_program(int, const char* const*) { return 0; }

}  // namespace wexmap
