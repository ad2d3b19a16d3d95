// A map page for one layer's tile cache: serves a Leaflet page on 127.0.0.1
// that shows the cached tiles (and which are missing), the seeded box and an
// optional coverage outline, until Ctrl-C.
//
// Threads: the main thread runs the HTTP server's accept loop, the server's
// pool answers requests, and one thread waits for SIGINT or SIGTERM (blocked
// everywhere else) to stop the server.

#include <httplib.h>
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "error.hpp"
#include "map_server.hpp"
#include "map_view.hpp"

namespace {

struct Options {
  std::string directory;
  std::string config;
  std::string layer;
  std::optional<std::uint32_t> zoom_max;
  std::string coverage;
  std::filesystem::path leaflet = wexmap::demo::kDebianLeaflet;
  int port = 0;
};

wexmap::demo::MapView build_view(const Options& options) {
  using namespace wexmap::demo;
  MapView view = options.config.empty() ? view_from_cache(options.directory, options.zoom_max)
                                        : view_from_config(options.config, options.layer, options.zoom_max);
  if (!options.coverage.empty()) {
    view.coverage = coverage_geojson(options.coverage);
    view.coverage_source = options.coverage;
  }
  return view;
}

int serve(const Options& options) {
  using namespace wexmap::demo;
  const MapView view = build_view(options);
  const auto leaflet = load_leaflet(options.leaflet);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_keep_alive_timeout(5);
  add_map_routes(server, view, leaflet);

  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                     : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) throw wexmap::Error(fmt::format("Cannot listen on 127.0.0.1:{}", options.port));

  // Signals are taken by one thread with sigwait, so no handler runs in the
  // middle of the server's work. The set is blocked before any other thread
  // starts, and threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<bool> served{false};
  std::atomic<int> stopped_by{0};
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    if (served) return;  // woken by the main thread after the server ended
    stopped_by = signal;
    // stop() does nothing before the accept loop runs, so wait for it.
    while (!server.is_running() && !served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
  });

  std::printf("Layer   : %s\n", view.layer.c_str());
  std::printf("Cache   : %s\n", view.directory.c_str());
  std::printf("Box     : %s (%s)\n", box_text(view.box).c_str(), view.box_source.c_str());
  std::printf("Zoom    : %u–%u\n", view.min_zoom, view.max_zoom);
  if (view.coverage) std::printf("Coverage: %s\n", view.coverage_source.c_str());
  // Scripts wait for this line and read the address from it.
  std::printf("Map page at http://127.0.0.1:%d/ (Ctrl-C to stop)\n", port);
  std::fflush(stdout);

  const bool listened = server.listen_after_bind();
  served = true;
  if (stopped_by == 0) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (stopped_by != 0) {
    std::printf("Stopped.\n");
    return 0;
  }
  if (!listened) throw wexmap::Error(fmt::format("The server on 127.0.0.1:{} stopped unexpectedly", port));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Map page for a tile cache: shows a layer's cached tiles, its box and an optional coverage "
               "outline in a browser, at http://127.0.0.1:PORT/",
               "wexfill-map"};
  auto* directory = app.add_option("LAYER_DIR", options.directory,
                                   "A layer's cache directory (<cache_dir>/<layer>); the zooms and the box "
                                   "come from the tiles in its meta.db")
                        ->type_name("");
  auto* config = app.add_option("-c,--config", options.config,
                                "A wexfill configuration: show the cache of --layer with the [seed] box and zooms")
                     ->type_name("CONFIG");
  auto* layer = app.add_option("-l,--layer", options.layer, "The layer of --config to show")->type_name("LAYER");
  app.add_option("--zoom-max", options.zoom_max, "Show zooms up to this one instead")
      ->type_name("ZOOM_MAX")->check(CLI::Range(0, 255));
  app.add_option("--coverage", options.coverage, "Draw this coverage outline over the tiles (GeoJSON, WKT or .poly), instead of the configured one")
      ->type_name("FILE");
  app.add_option("--port", options.port, "Port on 127.0.0.1 (0: any free port)")
      ->type_name("PORT")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_option("--leaflet", options.leaflet, "Directory holding leaflet.js and leaflet.css")
      ->capture_default_str()->type_name("DIR");
  directory->excludes(config);
  config->needs(layer);
  layer->needs(config);
  try {
    app.parse(argc, argv);
    if (options.directory.empty() && options.config.empty()) {
      throw CLI::ValidationError("Give a layer's cache directory, or --config and --layer");
    }
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "wexfill-map: %s\n%s", error.what(), CLI::Formatter{}.make_usage(&app, "wexfill-map").c_str());
    return 2;
  }

  try {
    return serve(options);
  } catch (const wexmap::Error& error) {
    std::fprintf(stderr, "Error: %s\n", wexmap::error_report(error).c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Error: %s\n", error.what());
    return 1;
  }
}
