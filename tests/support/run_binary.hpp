#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace wexmap::testing {

/// What a run of the real `wexfill` binary produced.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  /// What a pseudo-terminal showed (`Process` with a terminal).
  std::string terminal{};
};

/// Runs the built `wexfill` with `args` in `cwd`. `env` entries are set (an
/// empty value sets the variable to ""); names in `unset` are removed. By
/// default WEXMAP_LOG and NO_COLOR are removed from the environment.
RunResult run_wexfill(const std::vector<std::string>& args, const std::filesystem::path& cwd = ".",
                      const std::map<std::string, std::string>& env = {},
                      const std::vector<std::string>& unset = {"WEXMAP_LOG", "NO_COLOR"});

}  // namespace wexmap::testing
