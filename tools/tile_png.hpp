#pragma once

#include <cstdint>
#include <string>

namespace wexmap::demo {

/// Side of a demo tile in pixels.
inline constexpr int kTileSize = 256;

/// A complete 256x256 RGB PNG file for tile (z, x, y): a colour that varies
/// with the address, a checkerboard whose cells shrink as the zoom grows, a
/// dark 2-px border so tile edges show on a map, and the address "z/x/y" in
/// the middle, so a map shows which tile sits where. Pure and thread-safe.
std::string render_tile_png(std::uint32_t z, std::uint32_t x, std::uint32_t y);

}  // namespace wexmap::demo
