// Feeds arbitrary bytes to the expiry list reader as the content of a list
// file, for the region of a small box, whole or one part of three (chosen by
// the first byte). Any outcome is fine except a crash, a hang, a leak, an
// exception of another kind, or tiles that are not what the list's lines
// name: out of the region or its part, repeated, out of walk order, missing,
// or counted otherwise than the walk visits them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "config.hpp"
#include "error.hpp"
#include "seeder/expire_list.hpp"
#include "seeder/selection.hpp"

namespace {

using Tile = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// 357 tiles, zooms 0 to 8, around (0, 0).
const wexmap::SeedConfig kSeed{0, 8, -10, 10, -10, 10, 1, 0};

std::set<Tile> walk(wexmap::seeder::Selection& tiles) {
  std::set<Tile> out;
  for (unsigned z = kSeed.min_zoom; z <= kSeed.max_zoom; ++z) {
    for (auto columns = tiles.columns(static_cast<std::uint8_t>(z)); columns.next();) {
      for (const auto& run : columns.runs()) {
        for (std::uint64_t y = run.first; y <= run.last; ++y) out.emplace(z, columns.x(), y);
      }
    }
  }
  return out;
}

// The tiles of the region, or of its part.
const std::set<Tile>& region(std::optional<wexmap::seeder::PartChoice> part) {
  static std::set<Tile> parts[4];
  std::set<Tile>& tiles = parts[part ? part->index + 1 : 0];
  if (tiles.empty()) {
    wexmap::seeder::Selection selection(kSeed, part);
    tiles = walk(selection);
  }
  return tiles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::optional<wexmap::seeder::PartChoice> part;
  if (data[0] % 4 != 0) part = wexmap::seeder::PartChoice{data[0] % 4 - 1u, 3};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The list's lines as the reader should take them.
  std::set<Tile> expected;
  std::uint64_t listed = 0;
  bool malformed = false;
  for (std::size_t at = 0; at <= text.size() && !malformed;) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (end == text.size() && at == end) break;  // nothing after the last line feed
    const wexmap::seeder::TileLine line = wexmap::seeder::parse_tile_line(text.substr(at, end - at));
    if (line.kind == wexmap::seeder::TileLine::Kind::malformed) malformed = true;
    if (line.kind == wexmap::seeder::TileLine::Kind::tile) {
      ++listed;
      if (region(part).count(Tile{line.z, line.x, line.y})) expected.emplace(line.z, line.x, line.y);
    }
    at = end + 1;
  }

  const int fd = ::memfd_create("expire", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create");
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("write");
  try {
    wexmap::seeder::Selection tiles(kSeed, part);
    tiles.read_expiry_list("/proc/self/fd/" + std::to_string(fd));
    if (malformed) fail("a malformed line was accepted");
    const wexmap::seeder::ExpireList::Counts& counts = tiles.expiry_list()->counts();
    if (counts.listed != listed) fail("the tile lines are miscounted");
    if (counts.distinct > counts.in_region || counts.in_region > counts.listed) fail("the counts do not nest");
    if (tiles.count() != counts.distinct) fail("the count is not the distinct tiles");
    std::uint64_t visited = 0;
    Tile previous{0, 0, 0};
    for (unsigned z = kSeed.min_zoom; z <= kSeed.max_zoom; ++z) {
      for (auto columns = tiles.columns(static_cast<std::uint8_t>(z)); columns.next();) {
        for (const auto& run : columns.runs()) {
          if (run.first > run.last) fail("an empty run");
          for (std::uint64_t y = run.first; y <= run.last; ++y, ++visited) {
            const Tile tile{z, columns.x(), y};
            if (visited > 0 && !(previous < tile)) fail("tiles repeated or out of walk order");
            if (!expected.count(tile)) fail("a tile the list does not name in the region");
            previous = tile;
          }
        }
      }
    }
    if (visited != expected.size() || visited != counts.distinct) fail("listed tiles of the region are missing");
  } catch (const wexmap::Error& e) {
    if (!malformed) fail("a list of good lines was refused");
    if (e.message().empty()) fail("an error without a message");
  }
  ::close(fd);
  return 0;
}
