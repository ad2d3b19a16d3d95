#include "upstream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging.hpp"
#include "md5.hpp"
#include "runtime.hpp"
#include "support/log_capture.hpp"
#include "support/test_upstream.hpp"

namespace wexmap::upstream {
namespace {

using testing::Answer;
using testing::TestUpstream;
using namespace std::chrono_literals;

constexpr RetryTiming kFast{10ms};
constexpr const char* kAgent = "wexfill-test/1.0";

Answer answer(int status, std::string body) {
  Answer a = Answer::code(status);
  a.body = std::move(body);
  return a;
}


std::string binary_body() {
  std::string body = "\x89PNG\r\n\x1a\n";
  body.append(std::string("\0\0\0\rIHDR", 8));
  for (int byte = 0; byte < 256; ++byte) body.push_back(static_cast<char>(byte));
  return body;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class UpstreamFetch : public ::testing::Test {
 protected:
  FetchResult fetch(const std::string& url_template, http::Client& client, RetryTiming timing = kFast,
                    const std::string& agent = kAgent) {
    return runtime_.block_on(fetch_upstream(client, url_template, 3, 4, 2, agent, timing));
  }
  FetchResult fetch(RetryTiming timing = kFast) { return fetch(upstream_.url_template(), client_, timing); }

  std::string tile_url() const { return upstream_.base_url() + "/3/4/2.png"; }
  std::vector<std::string> log_lines() { return log_.lines(); }

  TestUpstream upstream_;
  http::Client client_;
  Runtime runtime_{2};
  testing::LogCapture log_;
};

std::string error_of(const FetchResult& result) {
  if (const auto* error = std::get_if<FetchError>(&result)) return error->message;
  ADD_FAILURE() << "expected an error outcome";
  return {};
}

// What a fetch came to, in words a table can hold: "tile <bytes>", "absent",
// "not modified", or "error <status>: <message>" (status 0 for no answer).
std::string outcome(const FetchResult& result) {
  if (const auto* tile = std::get_if<Tile>(&result)) return "tile " + tile->body;
  if (std::holds_alternative<Absent>(result)) return "absent";
  if (std::holds_alternative<NotModified>(result)) return "not modified";
  const auto& error = std::get<FetchError>(result);
  return "error " + std::to_string(error.status) + ": " + error.message;
}

// One fetch of tile 3/4/2 against an upstream that gives `answers` in turn
// (the last one again when asked once more): its outcome, how many requests
// it made and what it logged. "{url}" stands for the tile's URL.
struct ScriptedFetch {
  std::string name;
  std::vector<Answer> answers;
  std::string outcome;
  std::size_t requests;
  std::vector<std::string> log = {};
};

std::vector<ScriptedFetch> scripted_fetches() {
  const std::string backing_off = "warning wexmap::upstream: Rate limited (429) fetching tile z=3 x=4 y=2, backing off ";
  std::vector<ScriptedFetch> cases = {
      {"binary 200", {Answer::bytes(binary_body())}, "tile " + binary_body(), 1},
      {"other 2xx", {answer(203, "tile")}, "tile tile", 1},
      {"404 is absent", {Answer::code(404)}, "absent", 1},
      // Statuses that fail at once, without a retry.
      {"server error", {Answer::code(500)}, "error 500: Upstream 500 Internal Server Error for {url}", 1},
      {"unused code", {Answer::code(418)}, "error 418: Upstream 418 <unknown status code> for {url}", 1},
      {"redirect without a location", {Answer::code(302)}, "error 302: Upstream 302 Found for {url}", 1},
      {"304 to a request that was not conditional", {answer(304, "")},
       "error 304: Upstream 304 Not Modified for {url}", 1},
      // The status arrived; that its body did not is beside the point.
      {"server error whose body breaks off", {broken_off(answer(503, std::string(400, 'e')))},
       "error 503: Upstream 503 Service Unavailable for {url}", 1},
      // A body that breaks off is not retried either: the upstream did answer.
      {"tile whose body breaks off", {broken_off(Answer::bytes(std::string(1000, 'x')))},
       "error 200: transfer closed with 500 bytes remaining to read", 1},
      // Rate limited: 2 s, then 4 s, then the third 429 fails the tile.
      {"429, then a tile", {Answer::code(429), Answer::bytes("tile")}, "tile tile", 2, {backing_off + "2s"}},
      {"429 three times", {Answer::code(429)}, "error 429: Rate limited after 3 attempts: {url}", 3,
       {backing_off + "2s", backing_off + "4s"}},
  };
  // A success that holds no tile fails at once: an error page stays the same
  // when asked again.
  const std::pair<const char*, Answer> not_tiles[] = {
      {"an empty body", Answer::bytes("")},
      {"an empty body", answer(204, "")},
      {"an empty body", testing::typed(Answer::bytes(""), "image/png")},
      {"text/html", testing::typed(Answer::bytes("<html>log in</html>"), "text/html; charset=utf-8")},
      {"application/json", testing::typed(Answer::bytes("{\"error\":\"quota\"}"), "application/json")},
      {"application/problem+json", testing::typed(answer(202, "{}"), "application/problem+json")},
      {"application/xml", testing::typed(Answer::bytes("<Error/>"), "application/xml")},
  };
  for (const auto& [instead, not_tile] : not_tiles) {
    cases.push_back({fmt::format("{} {} ({})", not_tile.status, instead, not_tile.content_type),
                     {not_tile, Answer::bytes("not asked for")},
                     fmt::format("error {}: Upstream sent {} instead of a tile for {{url}}", not_tile.status, instead),
                     1});
  }
  // Any other type, or none, is a tile.
  for (const char* type : {"image/png", "image/jpeg", "image/webp", "application/octet-stream",
                           "application/vnd.mapbox-vector-tile", "application/x-protobuf", "text/plain", ""}) {
    cases.push_back({fmt::format("typed \"{}\"", type), {testing::typed(Answer::bytes(binary_body()), type)},
                     "tile " + binary_body(), 1});
  }
  return cases;
}

TEST_F(UpstreamFetch, ScriptedAnswers) {
  for (const ScriptedFetch& c : scripted_fetches()) {
    SCOPED_TRACE(c.name);
    upstream_.script("/3/4/2.png", c.answers);
    const std::size_t requests_before = upstream_.request_count("/3/4/2.png");
    const std::size_t log_before = log_lines().size();

    std::string expected = c.outcome;
    if (const auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, tile_url());
    EXPECT_EQ(expected, outcome(fetch()));
    EXPECT_EQ(requests_before + c.requests, upstream_.request_count("/3/4/2.png"));
    const auto log = log_lines();
    EXPECT_EQ(c.log, std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(log_before), log.end()));
    EXPECT_EQ(kAgent, upstream_.requests().back().user_agent);
  }
}

TEST(UpstreamUrl, ReplacesPlaceholders) {
  struct Case {
    const char* name;
    const char* url_template;
    std::uint8_t z;
    std::uint32_t x, y;
    const char* url;
  };
  constexpr Case kCases[] = {
      {"slippy map path", "https://tile.example.org/{z}/{x}/{y}.png", 3, 4, 2, "https://tile.example.org/3/4/2.png"},
      {"each placeholder twice", "http://t/{z}/{x}/{y}?k={y}{x}{z}", 12, 0, 4095, "http://t/12/0/4095?k=4095012"},
      {"other braces untouched", "https://{s}.t/{Z}/{X}/{z}/{x}/{y}", 1, 1, 0, "https://{s}.t/{Z}/{X}/1/1/0"},
      {"no placeholders", "https://t/static.png", 9, 9, 9, "https://t/static.png"},
      {"largest values", "/{z}/{x}/{y}", 255, 4294967295u, 4294967295u, "/255/4294967295/4294967295"},
      // The digits of z cannot complete a placeholder for x.
      {"no new placeholder from digits", "{{z}x}", 7, 5, 6, "{7x}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.url, build_tile_url(c.url_template, c.z, c.x, c.y));
  }
}

TEST(UpstreamStatusText, CodeAndReasonPhrase) {
  struct Case {
    long status;
    const char* text;
  };
  constexpr Case kCases[] = {
      {500, "500 Internal Server Error"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {418, "418 <unknown status code>"},  // registered as "(Unused)": no phrase
      {425, "425 Too Early"},
      {203, "203 Non-Authoritative Information"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {306, "306 <unknown status code>"},  // "(Unused)" as well
      {302, "302 Found"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(c.text, status_text(c.status));
  }
}

TEST(UpstreamDocumentType, DocumentsByTheirMediaTypeAlone) {
  struct Case {
    const char* content_type;
    std::optional<std::string> document;
  };
  const Case cases[] = {
      {"text/html", "text/html"},
      {"Text/HTML; charset=UTF-8", "text/html"},
      {" application/json ;x=y", "application/json"},
      {"application/xhtml+xml", "application/xhtml+xml"},
      {"application/problem+json", "application/problem+json"},
      {"TEXT/XML", "text/xml"},
      {"application/xml;", "application/xml"},
      {"", std::nullopt},
      {"image/png", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"application/vnd.mapbox-vector-tile", std::nullopt},
      {"text/plain", std::nullopt},
      {"text/htmlx", std::nullopt},
      {"application/json-seq", std::nullopt},
      {"image/svg+xml", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(c.document, document_type(c.content_type));
  }
}

TEST(UpstreamHttpDate, FixedFormInUniversalTime) {
  struct Case {
    const char* name;
    std::int64_t seconds;
    const char* date;
  };
  constexpr Case kCases[] = {
      {"the epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"the example date of HTTP", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"a leap day", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {"before the epoch is the epoch", -5, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"past the year 9999 is its last second", INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.date, http_date(c.seconds));
  }
}

// Against an upstream that names each tile by its MD5, a conditional request
// carries the stored copy's tag and date on every attempt, and 304 means the
// copy is current.
TEST_F(UpstreamFetch, AConditionalRequestNamesTheStoredCopy) {
  upstream_.serve_md5_entity_tags();
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string stored;
    std::size_t requests;
    bool unchanged;
  };
  const Case cases[] = {
      {"unchanged", {Answer::bytes("tile v1")}, "tile v1", 1, true},
      {"changed", {Answer::bytes("tile v2")}, "tile v1", 1, false},
      {"rate limited, then unchanged", {Answer::code(429), Answer::bytes("tile v1")}, "tile v1", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.script("/3/4/2.png", c.answers);
    const std::size_t before = upstream_.requests().size();
    const std::string tag = "\"" + md5_hex(c.stored) + "\"";
    const Validators validators{tag, "Sun, 06 Nov 1994 08:49:37 GMT"};
    const FetchResult result =
        runtime_.block_on(fetch_upstream(client_, upstream_.url_template(), 3, 4, 2, kAgent, kFast, nullptr, validators));
    // The validators of the answer come back with it, the 304's too.
    if (c.unchanged) {
      ASSERT_TRUE(std::holds_alternative<NotModified>(result));
      EXPECT_EQ(tag, std::get<NotModified>(result).validators.etag);
    } else {
      ASSERT_TRUE(std::holds_alternative<Tile>(result));
      EXPECT_EQ("tile v2", std::get<Tile>(result).body);
      EXPECT_EQ("\"" + md5_hex("tile v2") + "\"", std::get<Tile>(result).validators.etag);
      EXPECT_EQ(std::nullopt, std::get<Tile>(result).validators.last_modified);
    }
    const auto requests = upstream_.requests();
    ASSERT_EQ(before + c.requests, requests.size());
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(tag, requests[i].if_none_match);
      EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", requests[i].if_modified_since);
    }
  }
  // Each validator is sent as given, and only when given: a weak tag
  // without a date, a date without a tag.
  upstream_.script("/3/4/2.png", {Answer::bytes("tile v1")});
  for (const Validators& only : {Validators{"W/\"5f1-a\"", std::nullopt},
                                 Validators{std::nullopt, "Thu, 17 Dec 2026 10:00:00 GMT"}}) {
    runtime_.block_on(fetch_upstream(client_, upstream_.url_template(), 3, 4, 2, kAgent, kFast, nullptr, only));
    EXPECT_EQ(only.etag.value_or(""), upstream_.requests().back().if_none_match);
    EXPECT_EQ(only.last_modified.value_or(""), upstream_.requests().back().if_modified_since);
  }
  // Without validators nothing is conditional, and a 304 is no answer to it.
  upstream_.script("/3/4/2.png", {Answer::bytes("tile v1")});
  ASSERT_TRUE(std::holds_alternative<Tile>(fetch()));
  EXPECT_EQ("", upstream_.requests().back().if_none_match);
  EXPECT_EQ("", upstream_.requests().back().if_modified_since);
}

TEST_F(UpstreamFetch, FailedRequestsAreRetriedThenReported) {
  upstream_.script("/3/4/2.png", {Answer::redirect("file:///etc/passwd")});
  struct Case {
    const char* name;
    std::string url_template;
    std::string agent;
  };
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:1/{z}/{x}/{y}.png", kAgent},
      {"redirect that is refused", upstream_.url_template(), kAgent},
      {"not a URL", "http://127.0.0.1:1/{z}/{x} {y}.png", kAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged_before = log_lines().size();
    const std::string error = error_of(fetch(c.url_template, client_, kFast, c.agent));
    EXPECT_NE("", error);
    const auto all_lines = log_lines();
    const std::vector<std::string> lines(all_lines.begin() + static_cast<std::ptrdiff_t>(logged_before),
                                         all_lines.end());
    ASSERT_EQ(2u, lines.size());
    // The client's text may differ between attempts (elapsed times), so only
    // its start is compared.
    const std::string text_start = error.substr(0, 20);
    EXPECT_TRUE(starts_with(lines[0], "warning wexmap::upstream: Request error (attempt 1): " + text_start))
        << lines[0];
    EXPECT_TRUE(starts_with(lines[1], "warning wexmap::upstream: Request error (attempt 2): " + text_start))
        << lines[1];
  }
  // Only the refused redirect reached the server (three times).
  EXPECT_EQ(3u, upstream_.request_count("/3/4/2.png"));
}

TEST_F(UpstreamFetch, FailedRequestThenRateLimitSharesTheBackoff) {
  // Generous enough that the quick answers after the stall never time out,
  // even under a sanitizer on a loaded machine.
  http::Client impatient(1500ms);
  upstream_.script("/3/4/2.png", {delayed(Answer::bytes("late"), 4000ms), Answer::code(429), Answer::bytes("tile")});
  const FetchResult result = fetch(upstream_.url_template(), impatient);
  ASSERT_TRUE(std::holds_alternative<Tile>(result));
  EXPECT_EQ("tile", std::get<Tile>(result).body);
  const auto lines = log_lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(starts_with(lines[0], "warning wexmap::upstream: Request error (attempt 1): ")) << lines[0];
  EXPECT_EQ("warning wexmap::upstream: Rate limited (429) fetching tile z=3 x=4 y=2, backing off 4s", lines[1]);
  EXPECT_EQ(3u, upstream_.request_count("/3/4/2.png"));
}

// Records what a fetch tells its observer.
class Answers final : public AnswerObserver {
 public:
  void answered(const upstream::Answer& answer) override {
    sent_.push_back(answer.sent);
    retry_at_.push_back(answer.retry_at);
    heard_.push_back(Heard{answer.attempt, answer.status, answer.retry_after, answer.retry_at.has_value()});
  }
  struct Heard {
    std::uint32_t attempt;
    long status;
    std::optional<std::chrono::seconds> retry_after;
    bool retried = false;  // the fetch said when it asks again
    bool operator==(const Heard&) const = default;
  };
  std::vector<std::chrono::steady_clock::time_point> sent_;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> retry_at_;
  std::vector<Heard> heard_;
};

void PrintTo(const Answers::Heard& h, std::ostream* os) {
  *os << "{attempt " << h.attempt << ", " << h.status << ", Retry-After "
      << (h.retry_after ? std::to_string(h.retry_after->count()) : "none") << (h.retried ? ", asked again" : "")
      << "}";
}

// The observer hears the answer of every attempt, 429 or not, with the time
// its request went out, the Retry-After it carried and, after a 429 to any
// attempt but the last, when the fetch asks again; a request that got no
// answer is not one. The fetch itself keeps its back-off whatever Retry-After
// says.
TEST_F(UpstreamFetch, TellsItsObserverEveryAnswerOfEveryAttempt) {
  using Heard = Answers::Heard;
  constexpr auto kNone = std::nullopt;
  struct Case {
    const char* name;
    std::string url_template;
    std::vector<Answer> answers;
    std::vector<Heard> heard;
  };
  const Case cases[] = {
      {"a tile", upstream_.url_template(), {Answer::bytes("tile")}, {{0, 200, kNone}}},
      {"absent", upstream_.url_template(), {Answer::code(404)}, {{0, 404, kNone}}},
      {"a server error", upstream_.url_template(), {Answer::code(500)}, {{0, 500, kNone}}},
      {"429, then a tile",
       upstream_.url_template(),
       {Answer::code(429), Answer::bytes("tile")},
       {{0, 429, kNone, true}, {1, 200, kNone}}},
      {"429 three times", upstream_.url_template(), {Answer::code(429)}, {{0, 429, kNone, true}, {1, 429, kNone, true}, {2, 429, kNone}}},
      {"429 asking for an hour, then a tile",
       upstream_.url_template(),
       {asking_to_wait(Answer::code(429), "3600"), Answer::bytes("tile")},
       {{0, 429, 3600s, true}, {1, 200, kNone}}},
      {"503 asking for a minute",
       upstream_.url_template(),
       {asking_to_wait(Answer::code(503), "60")},
       {{0, 503, 60s}}},
      {"no answer at all", "http://127.0.0.1:1/{z}/{x}/{y}.png", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.script("/3/4/2.png", c.answers);
    const std::size_t before = upstream_.requests().size();
    Answers answers;
    runtime_.block_on(fetch_upstream(client_, c.url_template, 3, 4, 2, kAgent, kFast, &answers));
    EXPECT_EQ(c.heard, answers.heard_);
    const auto requests = upstream_.requests();
    ASSERT_EQ(before + answers.sent_.size(), requests.size());
    for (std::size_t i = 0; i < answers.sent_.size(); ++i) {
      EXPECT_LE(answers.sent_[i], requests[before + i].received);
      if (i > 0) {
        EXPECT_GE(answers.sent_[i] - answers.sent_[i - 1], 10ms * (i == 1 ? 2 : 4));
        ASSERT_TRUE(answers.retry_at_[i - 1]);
        EXPECT_LE(*answers.retry_at_[i - 1], answers.sent_[i]) << "asked again before the time it told";
        // The back-off is its own: not an hour.
        EXPECT_LT(answers.sent_[i] - answers.sent_[i - 1], 10s);
      }
    }
  }
}

// A back-off is one of the pauses a stopping run ends: the fetch then ends at
// once with the error of the attempt that failed, and asks no more.
TEST_F(UpstreamFetch, EndsInsteadOfBackingOffOnceThePausesEnd) {
  upstream_.script("/3/4/2.png", {Answer::code(429)});
  Pauses pauses;
  pauses.end_all();
  const FetchResult result = runtime_.block_on(
      fetch_upstream(client_, upstream_.url_template(), 3, 4, 2, kAgent, RetryTiming{}, nullptr, std::nullopt, &pauses));
  EXPECT_EQ("Upstream 429 Too Many Requests for " + tile_url(), error_of(result));
  EXPECT_EQ(429, std::get<FetchError>(result).status);
  EXPECT_TRUE(std::get<FetchError>(result).cut_short);
  EXPECT_EQ(1u, upstream_.request_count("/3/4/2.png"));
}

TEST_F(UpstreamFetch, BacksOffTwoThenFourRealSeconds) {
  upstream_.script("/3/4/2.png", {Answer::code(429)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("Rate limited after 3 attempts: " + tile_url(), error_of(fetch(RetryTiming{})));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 6s);
  // Only a guard against waits of the wrong unit: three local requests take
  // milliseconds, but a sanitizer build on a loaded machine can take seconds.
  EXPECT_LT(elapsed, 30s);
  const auto requests = upstream_.requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_GE(requests[1].received - requests[0].received, 2s);
  EXPECT_GE(requests[2].received - requests[1].received, 4s);
}

}  // namespace
}  // namespace wexmap::upstream
