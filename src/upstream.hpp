#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http.hpp"
#include "runtime.hpp"
#include "validators.hpp"

namespace wexmap::upstream {

/// The upstream has no such tile (404).
struct Absent {};

/// The fetch failed; `message` is what the seeding task logs.
struct FetchError {
  std::string message;
  /// The HTTP status that ended it; 0 when no answer did (a transport failure).
  long status = 0;
  /// The run stopped while the fetch waited to ask again: the upstream never
  /// gave its last word on the tile.
  bool cut_short = false;
};

/// A tile the upstream sent: its bytes (the complete response body) and the
/// validators that came with them.
struct Tile {
  std::string body;
  Validators validators;
};

/// The copy the request named is still current (304 to a conditional
/// request); `validators` are those the 304 carried, if any.
struct NotModified {
  Validators validators;
};

/// The tile, absent, or an error; and for a conditional request, also not
/// modified.
using FetchResult = std::variant<Tile, Absent, FetchError, NotModified>;

/// How long one second of back-off lasts. Tests shorten it; the program uses
/// real seconds.
struct RetryTiming {
  std::chrono::milliseconds second{1000};
};

/// One answer of the upstream to one attempt of a fetch.
struct Answer {
  std::chrono::steady_clock::time_point sent;  // when its request went out
  std::uint32_t attempt = 0;                   // 0 for the first, up to 2
  long status = 0;                             // 429 when rate limited
  /// The Retry-After it carried, if any; the fetch itself ignores it.
  std::optional<std::chrono::seconds> retry_after{};
  /// When the fetch will ask again: after a 429 to any attempt but the last.
  std::optional<std::chrono::steady_clock::time_point> retry_at{};
};

/// Told about every answer of every attempt of a fetch, 429 or not; the
/// seeder's rate gate listens. Called on the fetching coroutine's thread.
class AnswerObserver {
 public:
  virtual ~AnswerObserver() = default;
  virtual void answered(const Answer& answer) = 0;
};

/// A fetch asks at most this many times.
inline constexpr std::uint32_t kMaxAttempts = 3;

/// How many seconds a fetch waits after its failed attempt `attempt` (0 for
/// the first) before it asks again: 2, then 4; nothing after the last.
std::optional<std::uint32_t> backoff_seconds(std::uint32_t attempt);

/// The template with every "{z}", "{x}" and "{y}" replaced, in that order.
std::string build_tile_url(std::string_view url_template, std::uint8_t z, std::uint32_t x,
                           std::uint32_t y);

/// Why no tile's URL made from `url_template` can be requested, or "" when
/// they can (`http::url_problem`). The placeholders only ever become digits,
/// so the URL of tile 0/0/0 speaks for all of them (a port made of a
/// placeholder aside, whose number may grow too large).
std::string url_template_problem(std::string_view url_template);

/// "<code> <reason phrase>", with "<unknown status code>" for unregistered codes.
std::string status_text(long status);

/// `epoch_seconds` as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT"; clamped
/// to the years 1970 to 9999.
std::string http_date(std::int64_t epoch_seconds);

/// The media type of a Content-Type value when it names a document rather
/// than a tile (an HTML, XML or JSON page), lowercase and without parameters;
/// nothing for any other type and for none.
std::optional<std::string> document_type(std::string_view content_type);

/// Fetches one tile: at most three attempts, waiting 2 s and then 4 s after a
/// transport failure or a 429. 404 is `Absent`; any other non-2xx status ends
/// at once with "Upstream {status} for {url}". A 2xx answer that is no tile
/// (an empty body, or a document type) ends at once with "Upstream sent ...
/// instead of a tile for {url}". With `validators` every attempt is a
/// conditional request (If-None-Match with the entity tag and
/// If-Modified-Since with the date, each as given, when given), and 304 is
/// `NotModified`. A back-off is one of `pauses` (when given): ended early, it
/// ends the fetch with the error of the attempt that failed ("Upstream 429
/// Too Many Requests for {url}" after a 429). Messages show the URL with its
/// secrets redacted. `client`, `url_template`, `user_agent`, `observer` and
/// `pauses` (when given) must outlive the fetch (the seeding task holds them).
asio::awaitable<FetchResult> fetch_upstream(http::Client& client, std::string_view url_template,
                                            std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                            std::string_view user_agent, RetryTiming timing = {},
                                            AnswerObserver* observer = nullptr,
                                            std::optional<Validators> validators = std::nullopt,
                                            Pauses* pauses = nullptr);

}  // namespace wexmap::upstream
