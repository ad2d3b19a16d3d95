#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace wexmap::testing {

struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// A decoded picture: `width` x `height` pixels, row by row from the top.
struct Image {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<Rgb> pixels;

  Rgb at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
};

/// Decodes a PNG file of 8-bit RGB or RGBA pixels (alpha dropped), not
/// interlaced: what the demo upstream and Chromium's screenshots write.
/// Throws std::runtime_error saying what is wrong with anything else.
Image decode_png(std::string_view file);

}  // namespace wexmap::testing
