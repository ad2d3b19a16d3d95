#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http.hpp"
#include "validators.hpp"

namespace wexmap::upstream {

/// The upstream has no such tile (404).
struct Absent {};

/// The fetch failed; `message` is what the seeding task logs.
struct FetchError {
  std::string message;
  /// The HTTP status that ended it; 0 when no answer did (a transport failure).
  long status = 0;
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

/// Told about every answer of every attempt of a fetch, 429 or not; the
/// seeder's rate gate listens. Called on the fetching coroutine's thread.
class AnswerObserver {
 public:
  virtual ~AnswerObserver() = default;
  /// The request of attempt `attempt` (0 for the first, up to 2), sent at
  /// `sent`, got an answer with `status` (429 when rate limited) and the
  /// Retry-After it carried, if any.
  virtual void answered(std::chrono::steady_clock::time_point sent, std::uint32_t attempt, long status,
                        std::optional<std::chrono::seconds> retry_after) = 0;
};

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
/// `NotModified`. Messages show the URL with its secrets redacted. `client`, `url_template`,
/// `user_agent` and `observer` (when given) must outlive the fetch (the
/// seeding task holds them).
asio::awaitable<FetchResult> fetch_upstream(http::Client& client, std::string_view url_template,
                                            std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                            std::string_view user_agent, RetryTiming timing = {},
                                            AnswerObserver* observer = nullptr,
                                            std::optional<Validators> validators = std::nullopt);

}  // namespace wexmap::upstream
