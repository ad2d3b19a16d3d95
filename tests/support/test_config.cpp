#include "support/test_config.hpp"

#include <fmt/format.h>

namespace wexmap::testing {

Config TestConfig::config() const {
  Config config;
  config.bind_addr = "127.0.0.1:8080";
  config.cache_dir = cache_dir;
  config.max_cache_size_gb = 1.5;
  config.tile_ttl_days = tile_ttl_days;
  config.user_agent = user_agent;
  config.eviction_interval_secs = 3600;
  for (const Layer& layer : layers) config.layers[layer.name] = LayerConfig{layer.upstream_url, layer.fallback_upstream_url};
  config.seed = seed;
  return config;
}

std::string TestConfig::text() const {
  std::string text = fmt::format(
      "bind_addr = \"127.0.0.1:8080\"\n"
      "cache_dir = \"{}\"\n"
      "max_cache_size_gb = 1.5\n"
      "tile_ttl_days = {}\n"
      "user_agent = \"{}\"\n"
      "eviction_interval_secs = 3600\n",
      cache_dir, tile_ttl_days, user_agent);
  for (const Layer& layer : layers) {
    text += fmt::format("\n[layers.\"{}\"]\nupstream_url = \"{}\"\n", layer.name, layer.upstream_url);
    if (layer.fallback_upstream_url) text += fmt::format("fallback_upstream_url = \"{}\"\n", *layer.fallback_upstream_url);
  }
  text += fmt::format(
      "\n[seed]\n"
      "min_zoom = {}\n"
      "max_zoom = {}\n"
      "min_lat = {}\n"
      "max_lat = {}\n"
      "min_lon = {}\n"
      "max_lon = {}\n"
      "parallelism = {}\n"
      "delay_ms = {}\n",
      seed.min_zoom, seed.max_zoom, seed.min_lat, seed.max_lat, seed.min_lon, seed.max_lon, seed.parallelism,
      seed.delay_ms);
  return text;
}

}  // namespace wexmap::testing
