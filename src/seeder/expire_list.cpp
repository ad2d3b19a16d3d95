#include "seeder/expire_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "error.hpp"
#include "text.hpp"

namespace wexmap::seeder {
namespace {

// Reads in pieces of this size; a line must fit in one.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// Tiles read before they are sorted out, at least.
constexpr std::uint64_t kMinBatch = std::uint64_t{1} << 20;
// A line quoted in a message is cut after this many bytes.
constexpr std::size_t kQuoted = 60;
// Numbers beyond it are past every tile address.
constexpr std::uint64_t kBeyond = std::uint64_t{1} << 48;

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line without the spaces and tabs around it and a carriage return at its end.
std::string_view trimmed(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (end > begin && (is_space(line[end - 1]) || line[end - 1] == '\r')) --end;
  while (begin < end && is_space(line[begin])) ++begin;
  return line.substr(begin, end - begin);
}

// A decimal number at `at`; false when there is no digit there.
bool number(std::string_view text, std::size_t& at, std::uint64_t& value) {
  const std::size_t start = at;
  value = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    if (value < kBeyond) value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  if (value >= kBeyond) value = UINT64_MAX;
  return at > start;
}

// Closes the file at the end of the reading; standard input stays open.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TileLine parse_tile_line(std::string_view line) {
  const std::string_view text = trimmed(line);
  TileLine parsed;
  if (text.empty() || text.front() == '#') return parsed;
  std::size_t at = 0;
  parsed.kind = TileLine::Kind::malformed;
  if (!number(text, at, parsed.z) || at == text.size() || text[at++] != '/') return parsed;
  if (!number(text, at, parsed.x) || at == text.size() || text[at++] != '/') return parsed;
  if (!number(text, at, parsed.y) || at != text.size()) return parsed;
  parsed.kind = TileLine::Kind::tile;
  return parsed;
}

// The reading: the list's own state lasts as long as it.
class ExpireList::Reader {
 public:
  Reader(ExpireList& list, const SeedConfig& seed, ColumnsByZoom& region)
      : list_(list), region_(region), min_zoom_(seed.min_zoom), batch_(seed.max_zoom + 1u) {
    list.kept_.resize(seed.max_zoom + 1u);
    for (unsigned z = 0; z <= seed.max_zoom; ++z) {
      ranges_.push_back(tiles::tile_range(seed, static_cast<std::uint8_t>(z)));
    }
  }

  void read_from(int fd, const std::string& name);

 private:
  void take(std::string_view line, std::uint64_t number, const std::string& name);
  void sort_out();
  void keep_in_region(std::uint8_t z, std::vector<std::uint64_t>& keys);

  ExpireList& list_;
  ColumnsByZoom& region_;
  std::uint8_t min_zoom_;
  std::vector<tiles::TileRange> ranges_;           // the box's, by zoom from 0 to max_zoom
  std::vector<std::vector<std::uint64_t>> batch_;  // by zoom: in the box, not yet sorted out
  std::uint64_t batch_size_ = 0;
  std::uint64_t kept_size_ = 0;
};

ExpireList ExpireList::read(const std::string& path, const SeedConfig& seed, ColumnsByZoom& region) {
  ExpireList list;
  Reader reader(list, seed, region);
  const bool standard_input = path == "-";
  const std::string name = "--expire " + (standard_input ? std::string("- (standard input)") : debug_quoted(path));
  list.source_ = standard_input ? "on standard input" : "in " + debug_quoted(path);
  FileCloser file{-1};
  int fd = STDIN_FILENO;
  if (!standard_input) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
      const int error = errno;
      throw Error(fmt::format("{}: {}", name, os_error_text(error)), {}, error);
    }
    fd = file.fd;
  }
  reader.read_from(fd, name);
  return list;
}

void ExpireList::Reader::read_from(int fd, const std::string& name) {
  std::vector<char> buffer(kChunk);
  std::size_t held = 0;  // bytes of a line not yet complete, at the buffer's start
  std::uint64_t line = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw Error(fmt::format("{}: {}", name, os_error_text(error)), {}, error);
    }
    const char* at = buffer.data();
    const char* const end = at + held + static_cast<std::size_t>(n);
    for (const void* feed; (feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) != nullptr;) {
      const char* const line_end = static_cast<const char*>(feed);
      take(std::string_view(at, static_cast<std::size_t>(line_end - at)), ++line, name);
      at = line_end + 1;
    }
    held = static_cast<std::size_t>(end - at);
    if (n == 0) {
      if (held > 0) take(std::string_view(at, held), ++line, name);
      break;
    }
    if (held == buffer.size()) {
      throw Error(fmt::format("{}: line {}: expected z/x/y with decimal numbers, found {} (the first {} bytes of a "
                              "line longer than {} bytes)",
                              name, line + 1, debug_quoted(std::string_view(at, kQuoted)), kQuoted, kChunk));
    }
    std::memmove(buffer.data(), at, held);
  }
  sort_out();
  for (const auto& keys : list_.kept_) list_.counts_.distinct += keys.size();
}

void ExpireList::Reader::take(std::string_view line, std::uint64_t number, const std::string& name) {
  const TileLine parsed = parse_tile_line(line);
  if (parsed.kind == TileLine::Kind::nothing) return;
  if (parsed.kind == TileLine::Kind::malformed) {
    const std::string_view text = trimmed(line);
    const std::string found = text.size() > kQuoted
                                  ? fmt::format("{} (the first {} of {} bytes)", debug_quoted(text.substr(0, kQuoted)),
                                                kQuoted, text.size())
                                  : debug_quoted(text);
    throw Error(fmt::format("{}: line {}: expected z/x/y with decimal numbers, found {}", name, number, found));
  }
  ++list_.counts_.listed;
  if (parsed.z < min_zoom_ || parsed.z >= ranges_.size()) return;
  const tiles::TileRange& range = ranges_[parsed.z];
  if (parsed.x < range.x_min || parsed.x > range.x_max || parsed.y < range.y_min || parsed.y > range.y_max) return;
  batch_[parsed.z].push_back(parsed.x << 32 | parsed.y);
  if (++batch_size_ >= std::max(kMinBatch, kept_size_)) sort_out();
}

// Sorts the batch, keeps what lies in the region and merges it into the
// tiles kept.
void ExpireList::Reader::sort_out() {
  for (std::size_t z = 0; z < batch_.size(); ++z) {
    std::vector<std::uint64_t>& batch = batch_[z];
    if (batch.empty()) continue;
    std::sort(batch.begin(), batch.end());
    keep_in_region(static_cast<std::uint8_t>(z), batch);
    list_.counts_.in_region += batch.size();
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
    std::vector<std::uint64_t>& kept = list_.kept_[z];
    kept_size_ -= kept.size();
    if (kept.empty()) {
      kept.swap(batch);
    } else {
      std::vector<std::uint64_t> merged;
      merged.reserve(kept.size() + batch.size());
      std::set_union(kept.begin(), kept.end(), batch.begin(), batch.end(), std::back_inserter(merged));
      kept.swap(merged);
    }
    kept_size_ += kept.size();
    // Let go of the batch's memory: the next one may be of another zoom.
    std::vector<std::uint64_t>().swap(batch);
  }
  batch_size_ = 0;
}

// Keeps of `keys` ((x << 32) | y, ascending, repeats kept) those in the
// rows the keys and the region's columns have in common. The keys move
// down in place: a key is written only after the key columns have read it.
void ExpireList::Reader::keep_in_region(std::uint8_t z, std::vector<std::uint64_t>& keys) {
  std::size_t at = 0;
  std::size_t kept = 0;
  Intersection both(Columns(KeyColumns(keys)), region_.columns(z));
  while (const Column* column = both.next()) {
    const std::uint64_t x = std::uint64_t{column->x} << 32;
    for (const RowRun& run : column->runs) {
      // Each run is of listed rows: its first is a key.
      while (keys[at] < (x | run.first)) ++at;
      for (; at < keys.size() && keys[at] <= (x | run.last); ++at) keys[kept++] = keys[at];
    }
  }
  keys.resize(kept);
}

KeyColumns ExpireList::columns(std::uint8_t z) const {
  static const std::vector<std::uint64_t> kNone;
  return KeyColumns(z < kept_.size() ? kept_[z] : kNone);
}

}  // namespace wexmap::seeder
