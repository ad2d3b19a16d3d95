#include "seeder/tile_task.hpp"

#include <string>
#include <utility>
#include <variant>

#include "error.hpp"
#include "logging.hpp"

namespace wexmap::seeder {

asio::awaitable<TileEnd> seed_tile(std::shared_ptr<RunContext> run, Semaphore::Permit permit, std::uint8_t z,
                                   std::uint32_t x, std::uint32_t y) {
  // While the upstream answers 429, new tiles wait their turn; retries do
  // not. An interrupt ends the wait, and the tile is left for the next run.
  if (const auto ticket = run->gate.book()) {
    if (!co_await run->gate.wait(*ticket, run->stop.pauses())) co_return TileEnd::not_started;
  }
  upstream::FetchResult fetched = co_await upstream::fetch_upstream(
      *run->client, run->layer->config.upstream_url, z, x, y, run->config->user_agent, run->retry, &run->gate);
  if (const auto* failure = std::get_if<upstream::FetchError>(&fetched)) {
    logging::seeder().warn("Failed to seed z={} x={} y={}: {}", z, x, y, failure->message);
    permit.release();
    co_return TileEnd::failed;
  }
  if (std::holds_alternative<upstream::Absent>(fetched)) {
    permit.release();
    co_return TileEnd::done;
  }
  run->tally->received(std::get<std::string>(fetched).size());

  bool stored = true;
  try {
    co_await run->layer->store_tile(z, x, y, std::move(std::get<std::string>(fetched)));
  } catch (const Error& e) {
    // The next run tries the tile again. The request was made all the same,
    // so the pause below still applies.
    logging::seeder().warn("Failed to seed z={} x={} y={}: {}", z, x, y, e.message());
    if (cannot_store_any_tile(e)) run->stop.request(CannotStore{e});
    stored = false;
  }

  if (run->delay.count() > 0) co_await run->stop.pauses().pause(run->delay);
  permit.release();
  co_return stored ? TileEnd::done : TileEnd::failed;
}

}  // namespace wexmap::seeder
