#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "seeder/expire_list.hpp"
#include "seeder/part.hpp"
#include "seeder/tile_set.hpp"

namespace wexmap::seeder {

/// The tiles one seed run visits, zoom by zoom, column by column, in runs of
/// rows: the tiles of its region (`TileSet`), or of one part of it
/// (`PartRule`), or of either only those an expiry list names. One thread at
/// a time.
class Selection {
 public:
  /// The region of `seed`, or part `part` of it. Throws `Error` when a
  /// coverage is set and GEOS cannot make a context, and when a region to
  /// be split has 2^64 tiles or more.
  Selection(const SeedConfig& seed, std::optional<PartChoice> part);

  /// Narrows the selection to the tiles of an expiry list (`ExpireList`)
  /// read from `path`, "-" for standard input. Throws `Error` when it cannot
  /// be read or a line is not a tile address.
  void read_expiry_list(const std::string& path);

  /// The tiles visited, counted without visiting them one by one: the
  /// distinct tiles of an expiry list; the region's count; or, for a part,
  /// by arithmetic for a box and over the columns of every zoom level under
  /// a coverage.
  std::uint64_t count();
  /// The tiles of the whole region.
  std::uint64_t region_count();

  const std::optional<PartChoice>& part() const { return part_; }
  /// The expiry list the selection is narrowed to, if any: every tile
  /// visited is then one it names.
  const ExpireList* expiry_list() const { return expire_ ? &*expire_ : nullptr; }

  using Columns = seeder::Columns;

  /// The columns of one zoom level that hold tiles, in ascending order.
  /// One `Columns` at a time.
  Columns columns(std::uint8_t z);

 private:
  const PartRule& rule();
  std::uint64_t base_of(std::uint8_t z);
  /// The columns of the region, or of the part, without the expiry list.
  Columns unlisted(std::uint8_t z);

  SeedConfig seed_;
  TileSet region_;
  std::optional<PartChoice> part_;
  std::optional<std::uint64_t> region_count_;
  std::optional<PartRule> rule_;
  std::vector<std::uint64_t> bases_;  // by zoom: the region's tiles below it
  std::optional<BoxBlocks> box_;      // a part of a box
  std::optional<ExpireList> expire_;
  std::optional<std::uint64_t> count_;
};

}  // namespace wexmap::seeder
