// wexfill-merge: joins the layer caches of the parts of a run into one.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "console.hpp"
#include "error.hpp"
#include "merge.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Join layer caches (<cache_dir>/<layer> directories, such as the parts of a run) into one",
               "wexfill-merge"};
  std::string into;
  std::vector<std::string> sources;
  app.add_option("--into", into, "The layer cache to merge into; created when missing")
      ->type_name("DIR")
      ->required();
  app.add_option("sources", sources, "The layer caches to merge from; they are left as they are")
      ->type_name("SOURCE")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "wexfill-merge: %s\n%s", e.what(), CLI::Formatter{}.make_usage(&app, "wexfill-merge").c_str());
    return 2;
  }

  wexmap::Console console(stdout);
  wexmap::Console errors(stderr);
  try {
    std::uint64_t failed = 0;
    for (const auto& counts : wexmap::merge::merge_caches(into, sources, console, errors)) failed += counts.failed;
    if (failed > 0) {
      errors.line("Error: {} tile{} could not be merged; running the merge again retries them", failed,
                  failed == 1 ? "" : "s");
      return 1;
    }
    return 0;
  } catch (const wexmap::Error& e) {
    errors.line("Error: {}", wexmap::error_report(e));
    return 1;
  }
}
