#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "validators.hpp"

namespace wexmap::http {

/// The largest response body a request takes: far more than any tile, and
/// what bounds the memory of a transfer whose upstream never stops sending.
constexpr std::size_t kMaxBodyBytes = 32 * 1024 * 1024;

/// Header lines added to one request, as (name, value) pairs.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// What one GET request came to.
struct Reply {
  /// The HTTP status of the final response; 0 when no response arrived.
  long status = 0;
  /// True when the transfer completed (headers and the whole body).
  bool complete = false;
  /// The response body; collected only for statuses 200 to 299.
  std::string body;
  /// The client's error text when the transfer did not complete.
  std::string error;
  /// True when the transfer was ended because its body grew past
  /// `kMaxBodyBytes`; the body is dropped.
  bool too_large = false;
  /// The response's Content-Type as sent; empty when it had none.
  std::string content_type;
  /// How long the response's Retry-After asks the client to wait (seconds, or
  /// an HTTP date turned into seconds from now); nothing without one.
  std::optional<std::chrono::seconds> retry_after;
  /// The response's ETag and Last-Modified as sent (a value with characters
  /// that could not be sent back as a header is left out).
  Validators validators;
};

/// Whether `value` can be sent as a header's value: one line of it.
bool valid_header_value(std::string_view value);

/// Why `url` cannot be requested, or "" when it can: the client fetches http
/// and https URLs with a host, as written (no scheme is guessed), that
/// libcurl parses.
std::string url_problem(std::string_view url);

/// The one HTTP client of the process, on libcurl's multi interface driven by
/// a single I/O thread: no thread per request, connections reused and HTTP/2
/// multiplexed where the server offers it. Thread-safe; shared by all tasks.
///
/// Per request: the User-Agent header, a total time limit, redirects followed
/// (at most 10), http and https only (also for redirects), proxies from the
/// environment and TLS verification as libcurl does by default.
class Client {
 public:
  /// Sets libcurl up and starts the I/O thread. Throws `Error` when that fails.
  /// With a `ca_file`, HTTPS upstreams are verified against the certificates
  /// in that file instead of the system's (tests trust their own upstream).
  explicit Client(std::chrono::milliseconds total_timeout = std::chrono::seconds(30), std::string ca_file = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends GET `url` with `user_agent` as the User-Agent header, and `headers`
  /// besides, and resumes the calling coroutine on its own executor with the
  /// reply. Never throws for transport problems: they come back as an
  /// incomplete reply, as does a URL that `url_problem` refuses. The header
  /// names must be tokens and the values, the user agent's included, pass
  /// `valid_header_value`: they are sent as given, so the caller checks them
  /// where they come in (the configuration is checked when it is loaded).
  asio::awaitable<Reply> get(std::string url, std::string user_agent, Headers headers = {});

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexmap::http
