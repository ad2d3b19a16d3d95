#include "tile_png.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wexmap::demo {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb kBorder{48, 48, 56};
constexpr std::size_t kRowBytes = 1 + 3 * kTileSize;  // filter byte + pixels

// A cheap integer hash, so neighbouring tiles get visibly different shades.
std::uint32_t mix(std::uint32_t z, std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = z * 0x9E3779B1u ^ x * 0x85EBCA77u ^ y * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

Rgb hsv(double hue, double saturation, double value) {
  const double c = value * saturation;
  const double h = std::fmod(hue, 360.0) / 60.0;
  const double m = value - c;
  const double t = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h)) {
    case 0: r = c, g = t; break;
    case 1: r = t, g = c; break;
    case 2: g = c, b = t; break;
    case 3: g = t, b = c; break;
    case 4: r = t, b = c; break;
    default: r = c, b = t; break;
  }
  const auto byte = [m](double v) { return static_cast<std::uint8_t>(std::lround((v + m) * 255.0)); };
  return {byte(r), byte(g), byte(b)};
}

void put(std::uint8_t* pixel, Rgb colour) {
  pixel[0] = colour.r;
  pixel[1] = colour.g;
  pixel[2] = colour.b;
}

void append_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void append_chunk(std::string& out, std::string_view type, const std::uint8_t* data, std::size_t size) {
  append_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t type_at = out.size();
  out.append(type);
  if (size > 0) out.append(reinterpret_cast<const char*>(data), size);
  const auto* crc_from = reinterpret_cast<const Bytef*>(out.data() + type_at);
  append_u32(out, static_cast<std::uint32_t>(crc32(0L, crc_from, static_cast<uInt>(4 + size))));
}

// Glyphs of a 5x7 bitmap font, one byte per row, the leftmost pixel in bit 4:
// the digits and '/', all a tile address needs.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr std::array<std::array<std::uint8_t, kGlyphHeight>, 11> kGlyphs{{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10},  // /
}};
constexpr int kBorderWidth = 2;
constexpr int kLabelMargin = 12;  // at least this far from the tile's edge
constexpr int kMaxLabelScale = 4;
constexpr Rgb kPlate{250, 250, 250};

const std::array<std::uint8_t, kGlyphHeight>& glyph(char c) { return kGlyphs[c == '/' ? 10 : c - '0']; }

std::uint8_t* pixel_at(std::vector<std::uint8_t>& raw, int px, int py) {
  return raw.data() + kRowBytes * static_cast<std::size_t>(py) + 1 + 3 * static_cast<std::size_t>(px);
}

void fill(std::vector<std::uint8_t>& raw, int left, int top, int width, int height, Rgb colour) {
  for (int py = top; py < top + height; ++py) {
    for (int px = left; px < left + width; ++px) put(pixel_at(raw, px, py), colour);
  }
}

// "z/x/y" in dark pixels on a light plate in the middle of the tile, as large
// as fits: four times the font for short addresses, down to once for the
// longest (zoom 30).
void draw_label(std::vector<std::uint8_t>& raw, std::uint32_t z, std::uint32_t x, std::uint32_t y) {
  const std::string text = std::to_string(z) + '/' + std::to_string(x) + '/' + std::to_string(y);
  const int columns = static_cast<int>(text.size()) * (kGlyphWidth + 1) - 1;
  const int scale = std::clamp((kTileSize - 2 * kLabelMargin) / columns, 1, kMaxLabelScale);
  const int width = columns * scale;
  const int height = kGlyphHeight * scale;
  const int left = (kTileSize - width) / 2;
  const int top = (kTileSize - height) / 2;
  const int pad = 2 * scale;
  fill(raw, left - pad, top - pad, width + 2 * pad, height + 2 * pad, kPlate);
  int at = left;
  for (const char c : text) {
    const auto& rows = glyph(c);
    for (int gy = 0; gy < kGlyphHeight; ++gy) {
      for (int gx = 0; gx < kGlyphWidth; ++gx) {
        if ((rows[gy] >> (kGlyphWidth - 1 - gx)) & 1) fill(raw, at + gx * scale, top + gy * scale, scale, scale, kBorder);
      }
    }
    at += (kGlyphWidth + 1) * scale;
  }
}

// The raw scanlines: a checkerboard in a border, with the label on top, then
// filtered.
void scanlines(std::vector<std::uint8_t>& raw, std::uint32_t z, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t h = mix(z, x, y);
  const double hue = z * 47.0 + static_cast<double>(h % 40);
  const double value = 0.78 + static_cast<double>((h >> 8) % 16) / 100.0;
  const Rgb light = hsv(hue, 0.35, value);
  const Rgb dark = hsv(hue, 0.45, value - 0.12);
  const int cell = std::max(4, 64 >> std::min<std::uint32_t>(z / 4, 4));

  // Every row of the checkerboard is one of three variants (border, or one of
  // the two phases), built once and copied.
  std::array<std::array<std::uint8_t, kRowBytes>, 3> rows{};  // border, phase 0, phase 1
  for (auto& row : rows) row[0] = 0;  // filter type None
  for (int px = 0; px < kTileSize; ++px) {
    const bool edge = px < kBorderWidth || px >= kTileSize - kBorderWidth;
    const bool odd = (px / cell) % 2 == 1;
    put(&rows[0][1 + 3 * px], kBorder);
    put(&rows[1][1 + 3 * px], edge ? kBorder : (odd ? dark : light));
    put(&rows[2][1 + 3 * px], edge ? kBorder : (odd ? light : dark));
  }
  raw.resize(kRowBytes * kTileSize);
  for (int py = 0; py < kTileSize; ++py) {
    const bool edge = py < kBorderWidth || py >= kTileSize - kBorderWidth;
    std::memcpy(raw.data() + kRowBytes * py, (edge ? rows[0] : rows[1 + (py / cell) % 2]).data(), kRowBytes);
  }
  draw_label(raw, z, x, y);

  // Rows after the first use the Up filter (difference to the row above), so
  // repeated rows become runs of zeros that deflate almost for free. Bottom
  // up, so the row above is still unfiltered.
  for (int py = kTileSize - 1; py > 0; --py) {
    std::uint8_t* out = raw.data() + kRowBytes * py;
    const std::uint8_t* above = out - kRowBytes;
    out[0] = 2;  // filter type Up
    for (std::size_t i = 1; i < kRowBytes; ++i) out[i] = static_cast<std::uint8_t>(out[i] - above[i]);
  }
}

// Per-thread buffers and deflate state, reused from tile to tile: allocating
// them afresh for every tile costs more in page faults than the compression.
class Encoder {
 public:
  Encoder() {
    // Level 1 is plenty: the filtered rows are mostly runs of zeros.
    if (deflateInit(&stream_, 1) != Z_OK) throw std::runtime_error("zlib initialisation failed");
  }
  ~Encoder() { deflateEnd(&stream_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  std::vector<std::uint8_t> raw;

  /// `raw` as one zlib stream; the result stays valid until the next call.
  std::pair<const std::uint8_t*, std::size_t> compress() {
    packed_.resize(deflateBound(&stream_, static_cast<uLong>(raw.size())));
    deflateReset(&stream_);
    stream_.next_in = raw.data();
    stream_.avail_in = static_cast<uInt>(raw.size());
    stream_.next_out = packed_.data();
    stream_.avail_out = static_cast<uInt>(packed_.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib compression failed");
    return {packed_.data(), static_cast<std::size_t>(stream_.total_out)};
  }

 private:
  z_stream stream_{};
  std::vector<std::uint8_t> packed_;
};

}  // namespace

std::string render_tile_png(std::uint32_t z, std::uint32_t x, std::uint32_t y) {
  thread_local Encoder encoder;
  scanlines(encoder.raw, z, x, y);
  const auto [packed, packed_size] = encoder.compress();

  std::string png;
  png.reserve(8 + 25 + 12 + packed_size + 12);
  png.append("\x89PNG\r\n\x1a\n", 8);
  const std::uint8_t header[13] = {
      0, 0, kTileSize >> 8, kTileSize & 0xff,  // width
      0, 0, kTileSize >> 8, kTileSize & 0xff,  // height
      8,                                       // bits per channel
      2,                                       // colour type: RGB
      0, 0, 0,                                 // deflate, adaptive filtering, no interlace
  };
  append_chunk(png, "IHDR", header, sizeof header);
  append_chunk(png, "IDAT", packed, packed_size);
  append_chunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace wexmap::demo
