#include <malloc.h>

#include "program.hpp"

int main(int argc, char** argv) {
  // Tile bodies come and go by the thousand per second on several threads:
  // keep freed heap memory for the next ones rather than returning it to the
  // kernel and faulting it in again.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
  return wexmap::run_program(argc, argv);
}
