#include "cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "error.hpp"
#include "files.hpp"
#include "logging.hpp"
#include "md5.hpp"
#include "redact.hpp"

namespace wexmap {
namespace {

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The directory part of a tile path.
std::string column_dir(const std::string& tile_file) { return tile_file.substr(0, tile_file.rfind('/')); }

// A name in the tile's own directory that no reader takes for a tile: it
// starts with a dot and does not end in ".png". Unique within the process.
std::string temporary_name(const std::string& tile_file, std::uint32_t y) {
  static std::atomic<std::uint64_t> counter{0};
  static const auto pid = static_cast<std::uint64_t>(getpid());
  std::string name = tile_file.substr(0, tile_file.rfind('/') + 1);
  name += '.';
  append_decimal(name, y);
  name += ".png.";
  append_decimal(name, pid);
  name += '-';
  append_decimal(name, counter.fetch_add(1, std::memory_order_relaxed));
  name += ".tmp";
  return name;
}

void write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The process id in a name `temporary_name` made, or 0 for any other name.
pid_t temporary_writer(std::string_view name) {
  const auto digits = [&name]() -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec != std::errc() || end == name.data()) return std::nullopt;
    name.remove_prefix(static_cast<std::size_t>(end - name.data()));
    return value;
  };
  const auto literal = [&name](std::string_view text) {
    if (name.substr(0, text.size()) != text) return false;
    name.remove_prefix(text.size());
    return true;
  };
  if (!literal(".") || !digits() || !literal(".png.")) return 0;
  const std::optional<std::uint64_t> pid = digits();
  if (!pid || *pid == 0 || *pid > 0x7fffffff || !literal("-") || !digits() || !literal(".tmp") || !name.empty()) {
    return 0;
  }
  return static_cast<pid_t>(*pid);
}

// Whether the temporary file `name` in `dir` was left by a writer that is
// gone: its process no longer runs here, or it is older than any write takes
// (a process of another machine or container may carry any number).
bool left_by_dead_writer(int dir, const char* name, pid_t writer) {
  constexpr std::time_t kOlderThanAnyWrite = 10 * 60;
  static const pid_t self = getpid();
  if (writer != self && ::kill(writer, 0) != 0 && errno == ESRCH) return true;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return std::time(nullptr) - st.st_mtim.tv_sec > kOlderThanAnyWrite;
}

// Removes the temporary files that dead writers left in a column directory.
// Best effort: a directory that cannot be read keeps them.
void remove_dead_temporaries(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') continue;
    const pid_t writer = temporary_writer(entry->d_name);
    if (writer != 0 && left_by_dead_writer(fd, entry->d_name, writer)) ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

// Writes the tile under a temporary name and renames it into place, so the
// tile path only ever holds a complete file. The directories are created only
// when the first open finds them missing. True when the column directory
// existed before.
bool write_tile_file(const std::string& path, std::uint32_t y, const std::string& data) {
  const std::string temporary = temporary_name(path, y);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(temporary.c_str(), kFlags, 0666);
  const bool existed = fd >= 0 || errno != ENOENT;
  if (!existed) {
    create_dir_all(column_dir(path));
    fd = ::open(temporary.c_str(), kFlags, 0666);
  }
  if (fd < 0) throw os_error(errno);
  try {
    write_all(fd, data);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) throw os_error(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw os_error(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  return existed;
}

// The column directories this process has written into: each is swept for
// dead writers' temporary files once. Forgets them all past a bound, so that
// memory stays flat in the region's size; a column met again is swept again.
class SweptColumns {
 public:
  bool first_write(const std::string& dir) {
    std::lock_guard lock(mutex_);
    if (swept_.size() >= kRemembered) swept_.clear();
    return swept_.insert(dir).second;
  }

 private:
  static constexpr std::size_t kRemembered = 4096;
  std::mutex mutex_;
  std::unordered_set<std::string> swept_;
};

void sync_file_system(const std::string& dir) {
  const FileDescriptor handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) throw os_error(errno);
  if (::syncfs(handle.get()) != 0) throw os_error(errno);
}

}  // namespace

void LayerState::format_tile_path(std::string& out, std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  out = cache_dir.native();
  if (!out.empty() && out.back() != '/') out += '/';
  append_decimal(out, z);
  out += '/';
  append_decimal(out, x);
  out += '/';
  append_decimal(out, y);
  out += ".png";
}

std::filesystem::path LayerState::tile_path(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  std::string path;
  format_tile_path(path, z, x, y);
  return path;
}

bool LayerState::is_fresh(std::int64_t fetched_at, std::int64_t ttl_secs, std::int64_t now) {
  std::int64_t age = 0;
  // A row from before any plausible time cannot be fresh.
  if (__builtin_sub_overflow(now, fetched_at, &age)) return false;
  return age < ttl_secs;
}

CacheReader LayerState::reader() const { return CacheReader(*this); }

void LayerState::adopt(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::uint64_t size,
                       Completion<std::exception_ptr> failed) const {
  const std::int64_t now = db::now_epoch();
  rows->write_later(db::TileMeta{z, x, y, now, now, size}, std::move(failed));
}

std::optional<TileFingerprint> LayerState::fingerprint(std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                                       bool digest) const {
  std::string path;
  format_tile_path(path, z, x, y);
  // Short blocking work, done where the task runs, as a store is.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_error(errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw os_error(errno);
  TileFingerprint print;
  print.modified_at = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (!digest) {
    if (S_ISDIR(st.st_mode)) throw os_error(EISDIR);  // as reading it would say
    print.size = static_cast<std::uint64_t>(st.st_size);
    return print;
  }
  Md5 md5;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);  // a directory says EISDIR here
    }
    if (n == 0) break;
    md5.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    print.size += static_cast<std::uint64_t>(n);
  }
  print.md5_hex = md5.hex_digest();
  return print;
}

db::TileMeta LayerState::write_tile(std::uint8_t z, std::uint32_t x, std::uint32_t y, const std::string& data) const {
  std::string path;
  format_tile_path(path, z, x, y);
  // Short blocking work, done where the task runs: the file is complete at its
  // path before its row is written.
  files->write(path, y, data);
  const std::int64_t now = db::now_epoch();
  return db::TileMeta{z, x, y, now, now, data.size()};
}

db::TileMeta LayerState::renewed_row(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::uint64_t size) {
  const std::int64_t now = db::now_epoch();
  return db::TileMeta{z, x, y, now, now, size};
}

asio::awaitable<void> LayerState::commit_row(db::TileMeta row, Validators validators) const {
  co_await rows->write(row, std::move(validators));
}

CacheReader::CacheReader(const LayerState& layer)
    : layer_(&layer),
      connection_(db::open_reader(layer.db_path)),
      range_(std::make_unique<db::RangeRead>(connection_)) {}

void CacheReader::start_column(std::uint8_t z, std::uint32_t x, std::uint32_t last) {
  range_->stop();
  z_ = z;
  x_ = x;
  last_ = last;
  reading_ = false;
  next_.reset();
}

void CacheReader::seek(std::uint32_t y) {
  if (!in_transaction_) {
    connection_.execute(db::Statement::begin_read);
    in_transaction_ = true;
  }
  range_->start(z_, x_, y, last_);
  reading_ = true;
  read_next();
}

void CacheReader::read_next() {
  next_ = range_->next();
}

const db::RowStamp* CacheReader::row(std::uint32_t y) {
  // The first tile of the column, the first after a pause, or one past rows
  // the pass leaves out: stepping over a row costs about a tenth of a query.
  if (reading_ && next_ && next_->y < y) read_next();  // past the row handed out last
  if (!reading_ || (next_ && next_->y < y && y - next_->y > kStepOver)) seek(y);
  while (next_ && next_->y < y) read_next();
  if (!next_ || next_->y != y) return nullptr;
  if (!next_->describes_tile) {
    ++rows_taken_as_missing_;
    return nullptr;
  }
  return &*next_;
}

std::optional<std::uint64_t> CacheReader::file_size(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  layer_->format_tile_path(path_, z, x, y);
  struct stat st {};
  if (!column_known_ || column_z_ != z || column_x_ != x) {
    column_z_ = z;
    column_x_ = x;
    column_known_ = true;
    column_exists_ = ::stat(column_dir(path_).c_str(), &st) == 0;
  }
  if (!column_exists_ || ::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<Validators> CacheReader::validators(std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                                  std::int64_t fetched_at) {
  std::optional<db::StoredValidators> stored = db::get_validators(connection_, z, x, y);
  if (!stored || stored->fetched_at != fetched_at || stored->validators.empty()) return std::nullopt;
  // Values that could not be sent (put there by something else) would fail
  // every request for the tile: the file stands for itself instead.
  const auto sendable = [](const std::optional<std::string>& value) {
    return !value || (!value->empty() && http::valid_header_value(*value));
  };
  if (!sendable(stored->validators.etag) || !sendable(stored->validators.last_modified)) return std::nullopt;
  return std::move(stored->validators);
}

void CacheReader::pause() noexcept {
  range_->stop();
  reading_ = false;
  next_.reset();
  if (!in_transaction_) return;
  in_transaction_ = false;
  // Ending a read-only transaction lets go of its snapshot; it cannot lose data.
  try {
    connection_.execute(db::Statement::commit);
  } catch (const Error&) {
    sqlite3_exec(connection_.handle(), "COMMIT", nullptr, nullptr, nullptr);
  }
}

void place_tile_file(const std::string& source, const std::string& path, std::uint32_t y) {
  const std::string temporary = temporary_name(path, y);
  int linked = ::link(source.c_str(), temporary.c_str());
  if (linked != 0 && errno == ENOENT && ::access(source.c_str(), F_OK) == 0) {
    create_dir_all(column_dir(path));
    linked = ::link(source.c_str(), temporary.c_str());
  }
  if (linked == 0) {
    const int renamed = ::rename(temporary.c_str(), path.c_str());
    const int error = errno;
    // A rename onto another link of the same file does nothing and leaves
    // the temporary name: the tile is then in place already.
    ::unlink(temporary.c_str());
    if (renamed != 0) throw os_error(error);
    return;
  }
  // Another file system, or one without hard links: the bytes are copied.
  if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP) {
    write_tile_file(path, y, read_whole_file(source));
    return;
  }
  throw os_error(errno);
}

std::shared_ptr<const TileFiles> file_system_tiles() {
  struct FileSystem final : TileFiles {
    void write(const std::string& path, std::uint32_t y, const std::string& data) const override {
      // A column this run created holds nothing of a dead run.
      const bool existed = write_tile_file(path, y, data);
      const std::string dir = column_dir(path);
      if (swept->first_write(dir) && existed) remove_dead_temporaries(dir);
    }
    void make_durable(const std::string& layer_dir) const override {
      // One call for the whole group: the file system writes back what it
      // holds in one go, where a sync per file and directory would wait for
      // the disk once each.
      sync_file_system(layer_dir);
    }
    std::unique_ptr<SweptColumns> swept = std::make_unique<SweptColumns>();
  };
  return std::make_shared<const FileSystem>();
}

AppState AppState::create(std::shared_ptr<const Config> config, std::shared_ptr<http::Client> client,
                          std::shared_ptr<const TileFiles> files) {
  auto layers = std::make_shared<LayerMap>();
  for (const auto& [name, layer] : config->layers) {
    std::filesystem::path dir = config->layer_cache_dir(name);
    create_dir_all(dir.native());
    std::string db_path = config->layer_db_path(name);
    // A row is committed only once the files it describes are durable.
    auto rows = std::make_unique<db::RowWriter>(db::open_db(db_path),
                                                [files, layer_dir = dir.native()] { files->make_durable(layer_dir); });
    layers->insert_or_assign(
        name, std::make_shared<const LayerState>(
                  LayerState{std::move(dir), layer, std::move(db_path), std::move(rows), files}));
    logging::cache().info("Layer '{}': upstream={}", name, redact_url(layer.upstream_url));
  }
  return AppState{std::move(layers), std::move(config), std::move(client)};
}

}  // namespace wexmap
