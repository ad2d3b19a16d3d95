#pragma once

namespace wexmap {

/// The whole program behind `main`: runtime, logging, command line,
/// configuration, HTTP client, cache state and seed run. Returns the exit status.
int run_program(int argc, const char* const* argv);

}  // namespace wexmap
