#include "upstream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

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

TEST_F(UpstreamFetch, ReturnsBodyOfSuccessStatuses) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {
      {"binary 200", Answer::bytes(binary_body())},
      {"other 2xx", answer(203, "tile")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.script("/3/4/2.png", {c.answer});
    const FetchResult result = fetch();
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(c.answer.body, std::get<std::string>(result));
  }
  EXPECT_EQ(std::size(cases), upstream_.request_count("/3/4/2.png"));
  EXPECT_EQ(kAgent, upstream_.requests().front().user_agent);
  EXPECT_TRUE(log_lines().empty());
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

// A success that holds no tile fails at once: an error page stays the same
// when asked again.
TEST_F(UpstreamFetch, AnAnswerThatIsNoTileFailsWithoutRetry) {
  struct Case {
    const char* name;
    Answer answer;
    const char* instead;
  };
  const Case cases[] = {
      {"empty 200", Answer::bytes(""), "an empty body"},
      {"204", answer(204, ""), "an empty body"},
      {"empty image", testing::typed(Answer::bytes(""), "image/png"), "an empty body"},
      {"captive portal", testing::typed(Answer::bytes("<html>log in</html>"), "text/html; charset=utf-8"),
       "text/html"},
      {"JSON error", testing::typed(Answer::bytes("{\"error\":\"quota\"}"), "application/json"),
       "application/json"},
      {"problem details", testing::typed(answer(202, "{}"), "application/problem+json"), "application/problem+json"},
      {"XML error", testing::typed(Answer::bytes("<Error/>"), "application/xml"), "application/xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.script("/3/4/2.png", {c.answer, Answer::bytes("not asked for")});
    const std::size_t before = upstream_.request_count("/3/4/2.png");
    const FetchResult result = fetch();
    ASSERT_TRUE(std::holds_alternative<FetchError>(result));
    EXPECT_EQ("Upstream sent " + std::string(c.instead) + " instead of a tile for " + tile_url(),
              std::get<FetchError>(result).message);
    EXPECT_EQ(c.answer.status, std::get<FetchError>(result).status);
    EXPECT_EQ(before + 1, upstream_.request_count("/3/4/2.png"));
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(UpstreamFetch, EveryOtherTypeIsATile) {
  for (const char* type : {"image/png", "image/jpeg", "image/webp", "application/octet-stream",
                           "application/vnd.mapbox-vector-tile", "application/x-protobuf", "text/plain", ""}) {
    SCOPED_TRACE(type);
    upstream_.script("/3/4/2.png", {testing::typed(Answer::bytes(binary_body()), type)});
    const FetchResult result = fetch();
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << error_of(result);
    EXPECT_EQ(binary_body(), std::get<std::string>(result));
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
    const Validators validators{md5_hex(c.stored), 784111777};
    const FetchResult result =
        runtime_.block_on(fetch_upstream(client_, upstream_.url_template(), 3, 4, 2, kAgent, kFast, nullptr, validators));
    if (c.unchanged) {
      EXPECT_TRUE(std::holds_alternative<NotModified>(result));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ("tile v2", std::get<std::string>(result));
    }
    const auto requests = upstream_.requests();
    ASSERT_EQ(before + c.requests, requests.size());
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ("\"" + md5_hex(c.stored) + "\"", requests[i].if_none_match);
      EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", requests[i].if_modified_since);
    }
  }
  // Without validators nothing is conditional, and a 304 is no answer to it.
  upstream_.script("/3/4/2.png", {Answer::bytes("tile v1")});
  ASSERT_TRUE(std::holds_alternative<std::string>(fetch()));
  EXPECT_EQ("", upstream_.requests().back().if_none_match);
  EXPECT_EQ("", upstream_.requests().back().if_modified_since);
}

TEST_F(UpstreamFetch, NotFoundIsAbsentAfterOneRequest) {
  upstream_.script("/3/4/2.png", {Answer::code(404)});
  EXPECT_TRUE(std::holds_alternative<Absent>(fetch()));
  EXPECT_EQ(1u, upstream_.request_count("/3/4/2.png"));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(UpstreamFetch, OtherStatusesFailAtOnce) {
  struct Case {
    const char* name;
    Answer answer;
    const char* status;
  };
  const Case cases[] = {
      {"server error", Answer::code(500), "500 Internal Server Error"},
      {"unused code", Answer::code(418), "418 <unknown status code>"},
      {"redirect without a location", Answer::code(302), "302 Found"},
      {"not modified", answer(304, ""), "304 Not Modified"},
      // The status arrived; that its body did not is beside the point.
      {"server error whose body breaks off", broken_off(answer(503, std::string(400, 'e'))),
       "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.script("/3/4/2.png", {c.answer, Answer::bytes("not asked for")});
    const std::size_t before = upstream_.request_count("/3/4/2.png");
    EXPECT_EQ("Upstream " + std::string(c.status) + " for " + tile_url(), error_of(fetch()));
    EXPECT_EQ(before + 1, upstream_.request_count("/3/4/2.png"));
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(UpstreamFetch, RateLimitedThreeTimesIsAnError) {
  upstream_.script("/3/4/2.png", {Answer::code(429)});
  EXPECT_EQ("Rate limited after 3 attempts: " + tile_url(), error_of(fetch()));

  const auto requests = upstream_.requests();
  ASSERT_EQ(3u, requests.size());
  // The waits double: 2 and 4 "seconds" of 10 ms.
  EXPECT_GE(requests[1].received - requests[0].received, 20ms);
  EXPECT_GE(requests[2].received - requests[1].received, 40ms);
  const std::vector<std::string> expected = {
      "warning wexmap::upstream: Rate limited (429) fetching tile z=3 x=4 y=2, backing off 2s",
      "warning wexmap::upstream: Rate limited (429) fetching tile z=3 x=4 y=2, backing off 4s",
  };
  EXPECT_EQ(expected, log_lines());
}

TEST_F(UpstreamFetch, RateLimitedThenServedIsATile) {
  upstream_.script("/3/4/2.png", {Answer::code(429), Answer::bytes("tile")});
  const FetchResult result = fetch();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ("tile", std::get<std::string>(result));
  EXPECT_EQ(2u, upstream_.request_count("/3/4/2.png"));
  const std::vector<std::string> expected = {
      "warning wexmap::upstream: Rate limited (429) fetching tile z=3 x=4 y=2, backing off 2s",
  };
  EXPECT_EQ(expected, log_lines());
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
      {"user agent that is not a header value", upstream_.url_template(), "wexfill\r\nX-Injected: yes"},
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
  // Only the refused redirect reached the server (three times); the bad user
  // agent never left the client.
  EXPECT_EQ(3u, upstream_.request_count("/3/4/2.png"));
}

TEST_F(UpstreamFetch, FailedRequestThenRateLimitSharesTheBackoff) {
  // Generous enough that the quick answers after the stall never time out,
  // even under a sanitizer on a loaded machine.
  http::Client impatient(1500ms);
  upstream_.script("/3/4/2.png", {delayed(Answer::bytes("late"), 4000ms), Answer::code(429), Answer::bytes("tile")});
  const FetchResult result = fetch(upstream_.url_template(), impatient);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ("tile", std::get<std::string>(result));
  const auto lines = log_lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(starts_with(lines[0], "warning wexmap::upstream: Request error (attempt 1): ")) << lines[0];
  EXPECT_EQ("warning wexmap::upstream: Rate limited (429) fetching tile z=3 x=4 y=2, backing off 4s", lines[1]);
  EXPECT_EQ(3u, upstream_.request_count("/3/4/2.png"));
}

TEST_F(UpstreamFetch, BodyThatBreaksOffFailsWithoutRetry) {
  upstream_.script("/3/4/2.png", {broken_off(Answer::bytes(std::string(1000, 'x'))), Answer::bytes("tile")});
  const std::string error = error_of(fetch());
  EXPECT_NE("", error);
  EXPECT_EQ(std::string::npos, error.find("Upstream")) << error;
  EXPECT_EQ(1u, upstream_.request_count("/3/4/2.png"));
  EXPECT_TRUE(log_lines().empty());
}

// Records what a fetch tells its observer.
class Answers final : public AnswerObserver {
 public:
  void answered(std::chrono::steady_clock::time_point sent, long status,
                std::optional<std::chrono::seconds> /*retry_after*/) override {
    sent_.push_back(sent);
    rate_limited_.push_back(status == 429);
  }
  std::vector<std::chrono::steady_clock::time_point> sent_;
  std::vector<bool> rate_limited_;
};

// The observer hears the answer of every attempt, 429 or not, with the time
// its request went out; a request that got no answer is not one.
TEST_F(UpstreamFetch, TellsItsObserverEveryAnswerOfEveryAttempt) {
  struct Case {
    const char* name;
    std::string url_template;
    std::vector<Answer> answers;
    std::vector<bool> rate_limited;
  };
  const Case cases[] = {
      {"a tile", upstream_.url_template(), {Answer::bytes("tile")}, {false}},
      {"absent", upstream_.url_template(), {Answer::code(404)}, {false}},
      {"a server error", upstream_.url_template(), {Answer::code(500)}, {false}},
      {"429, then a tile", upstream_.url_template(), {Answer::code(429), Answer::bytes("tile")}, {true, false}},
      {"429 three times", upstream_.url_template(), {Answer::code(429)}, {true, true, true}},
      {"no answer at all", "http://127.0.0.1:1/{z}/{x}/{y}.png", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.script("/3/4/2.png", c.answers);
    const std::size_t before = upstream_.requests().size();
    Answers answers;
    runtime_.block_on(fetch_upstream(client_, c.url_template, 3, 4, 2, kAgent, kFast, &answers));
    EXPECT_EQ(c.rate_limited, answers.rate_limited_);
    const auto requests = upstream_.requests();
    ASSERT_EQ(before + answers.sent_.size(), requests.size());
    for (std::size_t i = 0; i < answers.sent_.size(); ++i) {
      EXPECT_LE(answers.sent_[i], requests[before + i].received);
      if (i > 0) {
        EXPECT_GE(answers.sent_[i] - answers.sent_[i - 1], 10ms * (i == 1 ? 2 : 4));
      }
    }
  }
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
