#include "program.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "args.hpp"
#include "cache.hpp"
#include "config.hpp"
#include "error.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "seeder/seeder.hpp"

namespace wexmap {
namespace {

void report_error(const Error& error) {
  const std::string text = "Error: " + error_report(error) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Everything after the runtime exists; runs on the main thread. The command
// line was read before, but nothing of it shows before this point.
asio::awaitable<int> main_task(Runtime& runtime, std::variant<Args, ArgsMessage> parsed) {
  logging::init_from_env();
  if (const auto* message = std::get_if<ArgsMessage>(&parsed)) co_return write_args_message(*message).status;
  Args args = std::move(std::get<Args>(parsed));

  std::optional<Error> failure;
  try {
    auto config = std::make_shared<const Config>(load_config(args.config));
    auto client = std::make_shared<http::Client>(std::chrono::seconds(30));
    AppState state = AppState::create(std::move(config), std::move(client));
    // Built before the co_await: g++ 12 may destroy temporaries of a co_await
    // expression twice.
    auto seed_run = seeder::run_seed(std::move(state), std::move(args.layer), args.zoom_max, args.dry_run,
                                     seeder::SeedEnvironment{runtime.workers()});
    co_await std::move(seed_run);
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  if (failure) {
    report_error(*failure);
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int run_program(int argc, const char* const* argv) {
  // Reading the command line first has no effect of its own (help and usage
  // errors are written by the main task), and it tells whether the pools are
  // needed: a dry run hands them no work, so it starts no thread.
  auto parsed = read_args(argc, argv);

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return runtime->block_on(main_task(*runtime, std::move(parsed)));
}

}  // namespace wexmap
