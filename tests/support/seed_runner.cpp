#include "support/seed_runner.hpp"

#include <cstdio>
#include <memory>

#include "cache.hpp"
#include "console.hpp"
#include "http.hpp"
#include "runtime.hpp"
#include "seeder/seeder.hpp"
#include "support/log_capture.hpp"

namespace wexmap::testing {
namespace {

std::string read_all(std::FILE* file) {
  std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  return text;
}

}  // namespace

SeedRunOutput seed_in_process(const Config& config, const SeedRunOptions& options) {
  SeedRunOutput output;
  LogCapture log(options.log_filter);
  std::FILE* console = std::tmpfile();
  {
    Runtime runtime(options.workers);
    try {
      AppState state = AppState::create(std::make_shared<const Config>(config),
                                        std::make_shared<http::Client>(options.timeout, options.ca_file),
                                        options.files);
      log.clear();  // the start-up lines
      seeder::SeedOptions seed_options;
      seed_options.refresh = options.refresh;
      if (options.before_run) options.before_run();
      runtime.block_on(seeder::run_seed(
          std::move(state), options.layer, options.zoom_max, options.dry_run,
          seeder::SeedEnvironment{runtime.workers(), std::make_shared<Console>(console),
                                  upstream::RetryTiming{options.backoff_second}},
          seed_options));
    } catch (...) {
      output.failure = std::current_exception();
    }
  }
  output.log = log.text();
  output.console = read_all(console);
  std::fclose(console);
  return output;
}

}  // namespace wexmap::testing
