#pragma once

#include <cstdint>
#include <string>

namespace wexmap::demo {

/// Side of a demo tile in pixels.
inline constexpr int kTileSize = 256;

/// A complete 256x256 RGB PNG file for tile (z, x, y): a colour that varies
/// with the address, a checkerboard whose cells shrink as the zoom grows, and
/// a dark 1-px border so tile edges show on a map. Pure and thread-safe.
std::string render_tile_png(std::uint32_t z, std::uint32_t x, std::uint32_t y);

}  // namespace wexmap::demo
