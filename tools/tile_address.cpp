#include "tile_address.hpp"

#include <charconv>

namespace wexmap::demo {
namespace {

// Reads the decimal number at the front of `text` and drops it from `text`.
// Digits only: from_chars takes no sign, space or prefix for an unsigned type.
std::optional<std::uint32_t> take_number(std::string_view& text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<TileAddress> parse_tile_path(std::string_view path) {
  std::optional<std::uint32_t> z, x, y;
  if (!take(path, "/") || !(z = take_number(path)) || !take(path, "/") || !(x = take_number(path)) ||
      !take(path, "/") || !(y = take_number(path)) || path != ".png") {
    return std::nullopt;
  }
  if (*z > kMaxZoom) return std::nullopt;
  const std::uint64_t side = std::uint64_t{1} << *z;
  if (*x >= side || *y >= side) return std::nullopt;
  return TileAddress{*z, *x, *y};
}

}  // namespace wexmap::demo
