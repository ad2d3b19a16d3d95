#include "seeder/tile_task.hpp"

#include <string>
#include <utility>
#include <variant>

#include "error.hpp"
#include "logging.hpp"

namespace wexmap::seeder {
namespace {

void warn_failed(std::uint8_t z, std::uint32_t x, std::uint32_t y, const std::string& message) {
  logging::seeder().warn("Failed to seed z={} x={} y={}: {}", z, x, y, message);
}

}  // namespace

void RunContext::tile_failed(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (failed_tiles) failed_tiles->add(z, x, y);
  // Its own count: the tally's is raised after this, by whichever task ends.
  const std::uint64_t failed = failures_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (max_failed && failed > *max_failed) stop.request(TooManyFailed{*max_failed});
}

asio::awaitable<TileEnd> seed_tile(std::shared_ptr<RunContext> run, Semaphore::Permit permit, std::uint8_t z,
                                   std::uint32_t x, std::uint32_t y, std::optional<Revalidation> revalidation) {
  // While the upstream answers 429, new tiles wait their turn; retries do
  // not. An interrupt ends the wait, and the tile is left for the next run.
  if (const auto ticket = run->gate.book()) {
    if (!co_await run->gate.wait(*ticket, run->stop.pauses())) co_return TileEnd::not_started;
  }

  // What the file holds, read just before the request that asks whether it
  // is still current. A file that has gone since the walk saw it is fetched
  // whole; one that cannot be read fails the tile without a request. Without
  // the upstream's own validators, the file stands for itself: its MD5, which
  // is the entity tag of the common tile servers, and its modification time,
  // which is when it was written (an adopted file's row is younger).
  std::optional<Validators> validators;
  std::uint64_t file_size = 0;
  if (revalidation) {
    try {
      const bool stored = revalidation->stored.has_value();
      if (const std::optional<TileFingerprint> print = run->layer->fingerprint(z, x, y, !stored)) {
        validators = stored ? *revalidation->stored
                            : Validators{"\"" + print->md5_hex + "\"", upstream::http_date(print->modified_at)};
        file_size = print->size;
      }
    } catch (const Error& e) {
      warn_failed(z, x, y, e.message());
      run->tile_failed(z, x, y);
      permit.release();
      co_return TileEnd::failed;
    }
  }

  // Built before the co_await: g++ 12 may destroy temporaries of a co_await
  // expression twice. An interrupt ends its back-off: the tile fails.
  auto fetch = upstream::fetch_upstream(*run->client, run->layer->config.upstream_url, z, x, y,
                                        run->config->user_agent, run->retry, &run->gate, std::move(validators),
                                        &run->stop.pauses());
  upstream::FetchResult fetched = co_await std::move(fetch);
  if (const auto* failure = std::get_if<upstream::FetchError>(&fetched)) {
    // Stopped while waiting to ask again, like a tile stopped at the gate:
    // not a failure of the tile, which is left for the next run.
    if (failure->cut_short) {
      permit.release();
      co_return TileEnd::not_started;
    }
    warn_failed(z, x, y, failure->message);
    // Counted before the permit goes back, so that no tile starts on it
    // once the run has been asked to stop.
    if (std::optional<Blocked> blocked = run->refusals.failed(*failure)) run->stop.request(std::move(*blocked));
    run->tile_failed(z, x, y);
    permit.release();
    co_return TileEnd::failed;
  }
  run->refusals.served();
  if (std::holds_alternative<upstream::Absent>(fetched)) {
    permit.release();
    co_return TileEnd::absent;
  }

  const bool unchanged = std::holds_alternative<upstream::NotModified>(fetched);
  std::optional<db::TileMeta> row;
  Validators kept;  // with the row
  bool stored = true;
  const auto store_failed = [&](const Error& e) {
    // The next run tries the tile again.
    warn_failed(z, x, y, e.message());
    if (cannot_store_any_tile(e)) run->stop.request(CannotStore{e});
    stored = false;
  };
  if (unchanged) {
    // A 304 updates what it carries and keeps the rest of what was stored;
    // a made-up entity tag is never stored.
    kept = revalidation->stored.value_or(Validators{});
    Validators& sent = std::get<upstream::NotModified>(fetched).validators;
    if (sent.etag) kept.etag = std::move(sent.etag);
    if (sent.last_modified) kept.last_modified = std::move(sent.last_modified);
    row = LayerState::renewed_row(z, x, y, file_size);
  } else {
    upstream::Tile& tile = std::get<upstream::Tile>(fetched);
    run->tally->received(tile.body.size());
    kept = std::move(tile.validators);
    try {
      row = run->layer->write_tile(z, x, y, tile.body);
    } catch (const Error& e) {
      store_failed(e);
    }
  }

  // The request was made all the same, so the pause applies to a failed
  // store too.
  if (run->delay.count() > 0) co_await run->stop.pauses().pause(run->delay);
  // A row waits for its group's files to be made durable and its commit:
  // without a worker slot, so that the next tiles' requests go out meanwhile
  // and the group grows, unless so many rows wait that the run must slow down.
  const bool slot_back = row && run->layer->rows->has_room();
  if (slot_back) {
    run->rows_waiting.fetch_add(1, std::memory_order_relaxed);
    permit.release();
  }
  if (row) {
    try {
      co_await run->layer->commit_row(*row, std::move(kept));
    } catch (const Error& e) {
      store_failed(e);
    }
  }
  if (slot_back) run->rows_waiting.fetch_sub(1, std::memory_order_relaxed);
  if (!stored) run->tile_failed(z, x, y);
  permit.release();
  if (!stored) co_return TileEnd::failed;
  co_return unchanged ? TileEnd::unchanged : TileEnd::done;
}

}  // namespace wexmap::seeder
