#include "program.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "args.hpp"
#include "cache.hpp"
#include "console.hpp"
#include "config.hpp"
#include "error.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "seeder/seeder.hpp"
#include "status_line.hpp"
#include "whole_file.hpp"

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
  auto console = std::make_shared<Console>(stdout, StatusLine::for_standard_error());
  auto parsed = parse_args(argc, argv);
  if (const auto* message = std::get_if<ArgsMessage>(&parsed)) {
    write_all(message->status == 0 ? stdout : stderr, message->text);
    co_return message->status;
  }
  Args args = std::move(std::get<Args>(parsed));
  // A listing's standard output carries the tiles alone.
  if (args.list) console->redirect(stderr);
  // After the redirect: the colour is that of the stream the lines go to.
  logging::init_from_env(console->log_writer(), console->stream());

  auto report = std::make_shared<seeder::RunReport>();
  report->started = std::chrono::system_clock::now();
  const auto began = std::chrono::steady_clock::now();
  report->layer = args.layer;
  report->config = args.config.string();
  // Opened first, so that a path that cannot be written stops the run before
  // it starts; they replace their paths only once the run has ended.
  std::optional<WholeFile> report_file;
  std::optional<WholeFile> failed_file;
  std::shared_ptr<seeder::FailedTiles> failed_tiles;

  std::optional<Error> failure;
  seeder::SeedOutcome outcome;
  try {
    if (args.report) report_file.emplace(*args.report, "report");
    // A dry run and a listing seed nothing, and leave a list they did not
    // make as it is.
    if (args.failed && !args.dry_run && !args.list) {
      failed_file.emplace(*args.failed, "list of failed tiles");
      failed_tiles = std::make_shared<seeder::FailedTiles>(failed_file->fd());
    }
    auto config = std::make_shared<const Config>(load_config(args.config));
    auto client = std::make_shared<http::Client>(std::chrono::seconds(30));
    AppState state = AppState::create(std::move(config), std::move(client));
    // Built before the co_await: g++ 12 may destroy temporaries of a co_await
    // expression twice.
    seeder::SeedEnvironment env{runtime.workers(), console};
    env.stop_on_signals = true;
    env.started = report->started;
    env.report = report;
    env.failed_tiles = failed_tiles;
    seeder::SeedOptions options;
    options.refresh = args.refresh;
    options.list = args.list;
    options.part = args.part;
    options.expire = std::move(args.expire);
    options.max_failed = args.max_failed;
    options.duration = args.duration;
    options.duration_text = args.duration_text;
    auto seed_run = seeder::run_seed(std::move(state), std::move(args.layer), args.zoom_max, args.dry_run,
                                     std::move(env), options);
    outcome = co_await std::move(seed_run);
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  int status = 0;
  if (failure) {
    status = 1;
  } else if (outcome.signal != 0) {
    // As a shell reports a process ended by the signal.
    status = 128 + outcome.signal;
  } else if (args.strict && report->failed > 0) {
    status = 3;
  }
  if (failure) report_error(*failure);

  // Both only for a run that got as far as its plan: an error before it
  // leaves the files of the last run as they were.
  if (report->planned) {
    try {
      if (failed_file) failed_file->commit(failed_tiles->finish());
    } catch (const Error& e) {
      report_error(e);
      status = status == 0 || status == 3 ? 1 : status;
    }
    try {
      if (report_file) {
        report->finished = std::chrono::system_clock::now();
        report->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        report->exit_status = status;
        report_file->write(seeder::report_json(*report));
        report_file->commit();
      }
    } catch (const Error& e) {
      report_error(e);
      status = status == 0 || status == 3 ? 1 : status;
    }
  }
  co_return status;
}

}  // namespace

int run_program(int argc, const char* const* argv) {
  // A reader that goes away (`wexfill ... | head`) must not end a run half-way
  // without a word; writes to it fail quietly instead.
  ::signal(SIGPIPE, SIG_IGN);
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
