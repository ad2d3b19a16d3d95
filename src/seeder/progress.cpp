#include "seeder/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace wexmap::seeder {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedraw = std::chrono::milliseconds(100);

// "0:07", "12:34", "3:02:01", "52:00:00".
std::string clock_time(std::chrono::seconds time) {
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(time.count(), 0));
  const std::uint64_t hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{}:{:02}", minutes, seconds);
}

// Binary units with the labels the plan's size line uses.
std::string byte_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits{"KB", "MB", "GB", "TB", "PB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace

std::vector<std::string> status_fields(const StatusFigures& f) {
  const std::uint64_t done = f.skipped + f.downloaded + f.failed;
  // Floored, so 100% means done.
  const double percent = f.total == 0 ? 100.0 : std::floor(static_cast<double>(done) * 1000 / f.total) / 10;
  std::string time = clock_time(f.elapsed) + " elapsed";
  if (f.estimate) time += ", " + (f.left ? clock_time(*f.left) : std::string("?")) + " left";
  std::string counts = fmt::format("{} downloaded, {} skipped, {} failed", f.downloaded, f.skipped, f.failed);
  // A wrong path in `upstream_url` shows here, while the summary's counts
  // stay as they always were.
  if (f.absent > 0) counts += fmt::format(", {} absent (404)", f.absent);
  return {
      fmt::format("{}/{} ({:.1f}%)", done, f.total, percent),
      std::move(counts),
      f.rate ? fmt::format("{:.1f} tiles/s", *f.rate) : std::string("? tiles/s"),
      std::move(time),
      byte_size(f.bytes) + " received",
  };
}

void RateWindow::add(Clock::time_point now, std::uint64_t finished, std::uint64_t done) {
  samples_.push_back({now, finished, done});
  while (samples_.size() > 2 && samples_[1].time <= now - kSpan) samples_.pop_front();
}

std::optional<double> RateWindow::rate(std::uint64_t Sample::*count) const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const std::chrono::duration<double> span = last.time - first.time;
  if (span < std::chrono::seconds(1)) return std::nullopt;
  return static_cast<double>(last.*count - first.*count) / span.count();
}

std::optional<double> RateWindow::finished_rate() const { return rate(&Sample::finished); }
std::optional<double> RateWindow::done_rate() const { return rate(&Sample::done); }

struct Progress::State {
  State(asio::any_io_executor executor, std::shared_ptr<StatusLine> status_line, std::shared_ptr<const Tally> counts,
        std::uint64_t total_tiles)
      : timer(std::move(executor)), line(std::move(status_line)), tally(std::move(counts)), total(total_tiles) {}

  asio::steady_timer timer;
  std::shared_ptr<StatusLine> line;
  std::shared_ptr<const Tally> tally;
  const std::uint64_t total;
  Clock::time_point started = Clock::now();
  RateWindow window;
  std::vector<std::function<std::string()>> extra;
  bool estimating = true;
  bool finished = false;

  void draw() {
    const auto now = Clock::now();
    StatusFigures f;
    f.total = total;
    f.skipped = tally->skipped_count();
    f.downloaded = tally->downloaded();
    f.failed = tally->failed();
    f.absent = tally->absent();
    f.bytes = tally->bytes_received();
    f.elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - started);
    const std::uint64_t done = f.skipped + f.downloaded + f.failed;
    window.add(now, f.downloaded + f.failed, done);
    f.rate = window.finished_rate();
    f.estimate = estimating && !finished;
    if (done >= total) {
      f.left = std::chrono::seconds(0);
    } else if (const auto rate = window.done_rate(); rate && *rate > 0) {
      f.left = std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(total - done) / *rate + 0.5));
    }
    std::vector<std::string> fields = status_fields(f);
    for (const auto& field : extra) fields.push_back(field());
    line->draw(fields);
  }

  static void tick(const std::shared_ptr<State>& state) {
    state->timer.expires_after(kRedraw);
    state->timer.async_wait([state](const std::error_code& error) {
      if (error || state->finished) return;
      state->draw();
      tick(state);
    });
  }
};

Progress::Progress(asio::any_io_executor executor, std::shared_ptr<StatusLine> line,
                   std::shared_ptr<const Tally> tally, std::uint64_t total) {
  if (line) state_ = std::make_shared<State>(std::move(executor), std::move(line), std::move(tally), total);
}

Progress::~Progress() {
  // A run that ends by an exception still leaves the terminal on a fresh line.
  if (state_ && !state_->finished) {
    state_->finished = true;
    state_->timer.cancel();
    state_->line->end();
  }
}

void Progress::add_field(std::function<std::string()> field) {
  if (state_) state_->extra.push_back(std::move(field));
}

void Progress::start() {
  if (!state_) return;
  state_->draw();
  State::tick(state_);
}

void Progress::stop_estimating() {
  if (state_) state_->estimating = false;
}

void Progress::finish() {
  if (!state_ || state_->finished) return;
  state_->finished = true;
  state_->timer.cancel();
  state_->draw();
  state_->line->end();
}

}  // namespace wexmap::seeder
