#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wexmap::demo {

/// The highest zoom the tools serve: a column or row still fits 32 bits.
inline constexpr std::uint32_t kMaxZoom = 30;

struct TileAddress {
  std::uint32_t z, x, y;
};

/// The tile named by `path` when it is exactly "/z/x/y.png" with decimal
/// numbers, z at most `kMaxZoom` and x and y inside the grid of zoom z;
/// otherwise nothing. Only digits are taken, so the address never carries
/// any other text of the request along.
std::optional<TileAddress> parse_tile_path(std::string_view path);

}  // namespace wexmap::demo
