#include "upstream.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "logging.hpp"
#include "redact.hpp"

namespace wexmap::upstream {
namespace {

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The reason phrases of the IANA HTTP status code registry. Codes registered
// as "(Unused)" (306, 418) have none.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// What a successful answer holds instead of a tile, or "" when it is one.
std::string not_a_tile(const http::Reply& reply) {
  if (reply.body.empty()) return "an empty body";
  if (std::optional<std::string> type = document_type(reply.content_type)) return *type;
  return {};
}

// The request headers that make an attempt conditional on the stored copy.
http::Headers conditions(const std::optional<Validators>& validators) {
  http::Headers headers;
  if (!validators) return headers;
  if (validators->etag) headers.emplace_back("If-None-Match", *validators->etag);
  if (validators->last_modified) headers.emplace_back("If-Modified-Since", *validators->last_modified);
  return headers;
}

// Whether a reply carries a response the fetch can act on. Without one (no
// status, or a redirect curl could not follow) the request itself failed. A
// 4xx/5xx whose body broke off still counts: its body is never used.
bool has_response(const http::Reply& reply) {
  return reply.complete || (reply.status != 0 && !(reply.status >= 300 && reply.status <= 399));
}

}  // namespace

std::optional<std::uint32_t> backoff_seconds(std::uint32_t attempt) {
  if (attempt + 1 >= kMaxAttempts) return std::nullopt;
  return 2u << attempt;
}

std::string build_tile_url(std::string_view url_template, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  std::string url(url_template);
  replace_all(url, "{z}", std::to_string(z));
  replace_all(url, "{x}", std::to_string(x));
  replace_all(url, "{y}", std::to_string(y));
  return url;
}

std::string url_template_problem(std::string_view url_template) {
  return http::url_problem(build_tile_url(url_template, 0, 0, 0));
}

std::string status_text(long status) {
  if (status < 100 || status > 999) return std::to_string(status);
  return fmt::format("{} {}", status, reason_phrase(status));
}

std::string http_date(std::int64_t epoch_seconds) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // 9999-12-31T23:59:59Z: an HTTP date has four digits for the year.
  constexpr std::int64_t kLast = 253402300799;
  const auto seconds = static_cast<time_t>(std::clamp<std::int64_t>(epoch_seconds, 0, kLast));
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(utc.tm_wday)],
                     utc.tm_mday, kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

std::optional<std::string> document_type(std::string_view content_type) {
  // "Text/HTML; charset=utf-8" is text/html: the parameters go, and the type
  // is compared without regard to case or surrounding blanks.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && blank(type.back())) type.remove_suffix(1);
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 6> kDocuments{
      "text/html", "application/xhtml+xml", "application/json", "application/problem+json", "text/xml",
      "application/xml"};
  if (std::find(kDocuments.begin(), kDocuments.end(), lower) == kDocuments.end()) return std::nullopt;
  return lower;
}

asio::awaitable<FetchResult> fetch_upstream(http::Client& client, std::string_view url_template,
                                            std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                            std::string_view user_agent, RetryTiming timing,
                                            AnswerObserver* observer, std::optional<Validators> validators,
                                            Pauses* pauses) {
  const std::string url = build_tile_url(url_template, z, x, y);
  const std::string agent(user_agent);
  const http::Headers headers = conditions(validators);
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (std::uint32_t attempt = 0;; ++attempt) {
    const std::optional<std::uint32_t> backoff = backoff_seconds(attempt);
    const auto sent = std::chrono::steady_clock::now();
    http::Reply reply = co_await client.get(url, agent, headers);
    const auto retry_at = std::chrono::steady_clock::now() + timing.second * (backoff ? *backoff : 0);

    // Why this attempt failed, should the back-off be cut short.
    FetchError failure;
    if (has_response(reply)) {
      const long status = reply.status;
      if (observer) {
        observer->answered(Answer{sent, attempt, status, reply.retry_after,
                                  status == 429 && backoff ? std::optional(retry_at) : std::nullopt});
      }
      if (is_success(status)) {
        // A body that broke off is not retried: the upstream did answer.
        if (reply.too_large) {
          co_return FetchError{fmt::format("Upstream sent more than {} MiB, the most a tile may have, for {}",
                                           http::kMaxBodyBytes / (1024 * 1024), redact_url(url)),
                               status};
        }
        if (!reply.complete) co_return FetchError{std::move(reply.error), status};
        // Nor is an error page: asked again, the upstream would send it again.
        if (std::string instead = not_a_tile(reply); !instead.empty()) {
          co_return FetchError{
              fmt::format("Upstream sent {} instead of a tile for {}", instead, redact_url(url)), status};
        }
        co_return Tile{std::move(reply.body), std::move(reply.validators)};
      }
      if (status == 404) co_return Absent{};
      if (status == 304 && validators) co_return NotModified{std::move(reply.validators)};
      if (status != 429) {
        co_return FetchError{fmt::format("Upstream {} for {}", status_text(status), redact_url(url)), status};
      }
      if (!backoff) {
        co_return FetchError{fmt::format("Rate limited after {} attempts: {}", kMaxAttempts, redact_url(url)),
                             status};
      }
      logging::upstream().warn("Rate limited (429) fetching tile z={} x={} y={}, backing off {}s", z, x, y,
                               *backoff);
      failure = FetchError{fmt::format("Upstream {} for {}", status_text(status), redact_url(url)), status};
    } else {
      if (!backoff) co_return FetchError{std::move(reply.error)};
      logging::upstream().warn("Request error (attempt {}): {}", attempt + 1, reply.error);
      failure = FetchError{std::move(reply.error)};
    }

    if (pauses) {
      // A stopping run does not wait to ask again.
      co_await pauses->pause_until(retry_at);
      if (pauses->ended()) {
        failure.cut_short = true;
        co_return failure;
      }
    } else {
      timer.expires_at(retry_at);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace wexmap::upstream
