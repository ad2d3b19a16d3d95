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

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void report_error(const Error& error) { write_all(stderr, "Error: " + error_report(error) + "\n"); }

// Everything after the runtime exists; runs on the main thread. The runtime and
// argv outlive the task.
asio::awaitable<int> main_task(Runtime& runtime, int argc, const char* const* argv) {
  logging::init_from_env();
  auto parsed = parse_args(argc, argv);
  if (const auto* message = std::get_if<ArgsMessage>(&parsed)) {
    write_all(message->status == 0 ? stdout : stderr, message->text);
    co_return message->status;
  }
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
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return runtime->block_on(main_task(*runtime, argc, argv));
}

}  // namespace wexmap
