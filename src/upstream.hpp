#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http.hpp"

namespace wexmap::upstream {

/// The upstream has no such tile (404).
struct Absent {};

/// The fetch failed; `message` is what the seeding task logs.
struct FetchError {
  std::string message;
  /// The HTTP status that ended it; 0 when no answer did (a transport failure).
  long status = 0;
};

/// The tile's bytes (the complete response body), absent, or an error.
using FetchResult = std::variant<std::string, Absent, FetchError>;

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
  /// The request sent at `sent` got an answer with `status` (429 when rate
  /// limited) and the Retry-After it carried, if any.
  virtual void answered(std::chrono::steady_clock::time_point sent, long status,
                        std::optional<std::chrono::seconds> retry_after) = 0;
};

/// The template with every "{z}", "{x}" and "{y}" replaced, in that order.
std::string build_tile_url(std::string_view url_template, std::uint8_t z, std::uint32_t x,
                           std::uint32_t y);

/// "<code> <reason phrase>", with "<unknown status code>" for unregistered codes.
std::string status_text(long status);

/// Fetches one tile: at most three attempts, waiting 2 s and then 4 s after a
/// transport failure or a 429. 404 is `Absent`; any other non-2xx status ends
/// at once with "Upstream {status} for {url}". `client`, `url_template`,
/// `user_agent` and `observer` (when given) must outlive the fetch (the
/// seeding task holds them).
asio::awaitable<FetchResult> fetch_upstream(http::Client& client, std::string_view url_template,
                                            std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                            std::string_view user_agent, RetryTiming timing = {},
                                            AnswerObserver* observer = nullptr);

}  // namespace wexmap::upstream
