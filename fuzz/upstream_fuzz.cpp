// Fuzzes the URL building of the upstream fetch, the status rendering and the
// reading of a template's host for its usage policy.
// Input layout: 1 byte z, 4 bytes x, 4 bytes y (little-endian), 8 bytes of a
// status code, then the URL template. Short inputs are padded with zeros.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "upstream.hpp"
#include "usage_policy.hpp"

namespace {

template <class T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  const std::size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

// Non-overlapping occurrences, as a left-to-right replacement finds them.
// None of the three placeholders can overlap itself or another one.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto z = take<std::uint8_t>(data, size);
  const auto x = take<std::uint32_t>(data, size);
  const auto y = take<std::uint32_t>(data, size);
  const auto status = take<std::int64_t>(data, size);
  const std::string_view url_template(reinterpret_cast<const char*>(data), size);

  const std::string url = wexmap::upstream::build_tile_url(url_template, z, x, y);
  // Digits cannot form a placeholder, so none survives the replacement.
  check(url.find("{z}") == std::string::npos);
  check(url.find("{x}") == std::string::npos);
  check(url.find("{y}") == std::string::npos);
  const std::size_t nz = occurrences(url_template, "{z}");
  const std::size_t nx = occurrences(url_template, "{x}");
  const std::size_t ny = occurrences(url_template, "{y}");
  check(url.size() == url_template.size() - 3 * (nz + nx + ny) + nz * std::to_string(z).size() +
                          nx * std::to_string(x).size() + ny * std::to_string(y).size());
  // Text before the first brace is never touched.
  const std::size_t brace = url_template.find('{');
  check(url.compare(0, brace == std::string_view::npos ? url.size() : brace, url_template.substr(0, brace)) == 0);
  if (nz + nx + ny == 0) check(url == url_template);

  // Only a host at or below tile.openstreetmap.org is refused.
  if (wexmap::upstream::forbids_bulk_download(url_template)) {
    const std::optional<std::string> host = wexmap::upstream::url_host(url_template);
    check(host && host->ends_with("tile.openstreetmap.org"));
  }

  const std::string text = wexmap::upstream::status_text(static_cast<long>(status));
  const std::string code = std::to_string(status);
  if (status >= 100 && status <= 999) {
    // "<code> <reason>", the reason never empty.
    check(text.size() > code.size() + 1 && text.compare(0, code.size() + 1, code + " ") == 0);
  } else {
    check(text == code);
  }
  return 0;
}
