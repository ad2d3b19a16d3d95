// A local tile server for demonstrations and benchmarks: answers
// GET /{z}/{x}/{y}.png with a generated PNG, optionally slowly or with
// injected 429 and 500 answers. Listens on 127.0.0.1 only.

#include <httplib.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "tile_address.hpp"
#include "tile_png.hpp"

namespace {

struct Options {
  int port = 0;
  int latency_ms = 0;
  double rate_429 = 0;
  double rate_500 = 0;
  int threads = 32;
};

// One generator per connection thread: no locking, and seeded apart.
double uniform() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

void answer(const Options& options, const httplib::Request& request, httplib::Response& response) {
  if (options.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.latency_ms));

  const auto tile = wexmap::demo::parse_tile_path(request.path);
  if (!tile) {
    response.status = 404;
    response.set_content("no such tile\n", "text/plain");
    return;
  }
  const double draw = uniform();
  if (draw < options.rate_429) {
    response.status = 429;
    response.set_content("too many requests (injected)\n", "text/plain");
    return;
  }
  if (draw < options.rate_429 + options.rate_500) {
    response.status = 500;
    response.set_content("server error (injected)\n", "text/plain");
    return;
  }
  response.status = 200;
  response.set_content(wexmap::demo::render_tile_png(tile->z, tile->x, tile->y), "image/png");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Demo tile upstream: serves generated PNG tiles at http://127.0.0.1:PORT/{z}/{x}/{y}.png",
               "wexfill-demo-upstream"};
  app.add_option("--port", options.port, "Port on 127.0.0.1 (0: any free port)")
      ->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_option("--latency-ms", options.latency_ms, "Wait this long before every answer")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--rate-429", options.rate_429, "Share of tile requests answered 429 Too Many Requests")
      ->capture_default_str()->check(CLI::Range(0.0, 1.0));
  app.add_option("--rate-500", options.rate_500, "Share of tile requests answered 500 Internal Server Error")
      ->capture_default_str()->check(CLI::Range(0.0, 1.0));
  app.add_option("--threads", options.threads,
                 "Connection threads; a kept-alive connection holds one, so allow at least the client's parallelism")
      ->capture_default_str()->check(CLI::Range(1, 4096));
  CLI11_PARSE(app, argc, argv);
  if (options.rate_429 + options.rate_500 > 1.0) {
    std::fprintf(stderr, "--rate-429 and --rate-500 add up to more than 1\n");
    return 2;
  }

  httplib::Server server;
  const auto threads = static_cast<std::size_t>(options.threads);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(10);
  server.Get(".*", [&options](const httplib::Request& request, httplib::Response& response) {
    answer(options, request, response);
  });

  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                     : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  // Scripts wait for this line and read the port from it.
  std::printf("Demo upstream listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
