#include "poly_file.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "error.hpp"
#include "text.hpp"

namespace wexmap {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The text line by line, with its line numbers.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // The next line that is not blank, trimmed; nothing at the end of the text.
  std::optional<std::string_view> next_filled() {
    while (auto line = next()) {
      if (!line->empty()) return line;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> next() {
    if (pos_ > text_.size() || (pos_ == text_.size() && number_ > 0)) return std::nullopt;
    const std::size_t end = std::min(text_.find('\n', pos_), text_.size());
    const std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++number_;
    return trim(line);
  }

  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

[[noreturn]] void fail(const Lines& lines, const std::string& what) {
  throw Error(fmt::format("line {}: {}", lines.number(), what));
}

std::optional<double> parse_number(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// "lon lat", separated by blanks.
std::optional<Coverage::Point> parse_point(std::string_view line) {
  std::size_t split = 0;
  while (split < line.size() && !is_space(line[split])) ++split;
  const auto lon = parse_number(line.substr(0, split));
  const auto lat = parse_number(trim(line.substr(split)));
  if (!lon || !lat) return std::nullopt;
  return Coverage::Point{*lon, *lat};
}

}  // namespace

PolyFile parse_poly(std::string_view text) {
  Lines lines(text);
  PolyFile file;
  lines.next();  // the first line is the file's name
  for (;;) {
    const auto header = lines.next_filled();
    if (!header) fail(lines, "the file ends without its final END");
    if (*header == "END") break;
    PolySection section;
    section.name = std::string(*header);
    section.hole = header->starts_with('!');
    for (;;) {
      const auto line = lines.next_filled();
      if (!line) fail(lines, fmt::format("the file ends inside section {}, which has no END", debug_quoted(section.name)));
      if (*line == "END") break;
      const auto point = parse_point(*line);
      if (!point) {
        fail(lines, fmt::format("expected a longitude and a latitude (two numbers) or END, found {}",
                                debug_quoted(*line)));
      }
      section.ring.push_back(*point);
      ++file.points;
    }
    Coverage::Ring& ring = section.ring;
    const bool closed = ring.size() > 1 && ring.front().lon == ring.back().lon && ring.front().lat == ring.back().lat;
    if (ring.size() < (closed ? 4u : 3u)) {
      fail(lines, fmt::format("section {} has fewer than three points", debug_quoted(section.name)));
    }
    if (!closed) ring.push_back(ring.front());
    file.sections.push_back(std::move(section));
  }
  while (const auto line = lines.next()) {
    if (!line->empty()) fail(lines, fmt::format("text after the final END: {}", debug_quoted(*line)));
  }
  return file;
}

}  // namespace wexmap
