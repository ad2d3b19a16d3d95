#include "support/png.hpp"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace wexmap::testing {
namespace {

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::string inflate_all(const std::string& packed, std::size_t expected) {
  std::string raw(expected, '\0');
  uLongf size = static_cast<uLongf>(expected);
  const int rc = uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                            reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size()));
  if (rc != Z_OK) throw std::runtime_error("PNG: the image data does not inflate (zlib " + std::to_string(rc) + ")");
  if (size != expected) throw std::runtime_error("PNG: the image data is shorter than the header says");
  return raw;
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

}  // namespace

Image decode_png(std::string_view file) {
  if (!file.starts_with("\x89PNG\r\n\x1a\n")) throw std::runtime_error("PNG: no PNG signature");
  Image image;
  std::size_t channels = 0;
  std::string packed;
  bool ended = false;
  for (std::size_t at = 8; !ended;) {
    if (at + 12 > file.size()) throw std::runtime_error("PNG: cut off before IEND");
    const std::uint32_t length = read_u32(file, at);
    if (length > file.size() - at - 12) throw std::runtime_error("PNG: a chunk runs past the end");
    const std::string_view type = file.substr(at + 4, 4);
    const std::string_view data = file.substr(at + 8, length);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(file.data() + at + 4), static_cast<uInt>(4 + length)));
    if (crc != read_u32(file, at + 8 + length)) throw std::runtime_error("PNG: bad CRC in " + std::string(type));
    if (type == "IHDR") {
      if (length != 13) throw std::runtime_error("PNG: bad IHDR");
      image.width = read_u32(data, 0);
      image.height = read_u32(data, 4);
      const int depth = data[8], colour = data[9], interlace = data[12];
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) {
        throw std::runtime_error("PNG: only 8-bit RGB or RGBA without interlacing is read (depth " +
                                 std::to_string(depth) + ", colour type " + std::to_string(colour) + ")");
      }
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      packed.append(data);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (channels == 0 || image.width == 0 || image.height == 0) throw std::runtime_error("PNG: no usable IHDR");

  const std::size_t stride = image.width * channels;
  std::string raw = inflate_all(packed, (stride + 1) * image.height);
  std::vector<std::uint8_t> previous(stride, 0), row(stride);
  image.pixels.reserve(image.width * image.height);
  for (std::size_t y = 0; y < image.height; ++y) {
    const auto* line = reinterpret_cast<const std::uint8_t*>(raw.data()) + y * (stride + 1);
    const int filter = line[0];
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= channels ? row[i - channels] : 0;
      const int b = previous[i];
      const int c = i >= channels ? previous[i - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        default: throw std::runtime_error("PNG: unknown filter type " + std::to_string(filter));
      }
      row[i] = static_cast<std::uint8_t>(line[1 + i] + predicted);
    }
    for (std::size_t x = 0; x < image.width; ++x) {
      image.pixels.push_back(Rgb{row[x * channels], row[x * channels + 1], row[x * channels + 2]});
    }
    std::swap(previous, row);
  }
  return image;
}

}  // namespace wexmap::testing
