#include "http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "support/test_upstream.hpp"

namespace wexmap::http {
namespace {

using testing::Answer;
using testing::TestUpstream;

// Every byte value, NULs included, so nothing treats the body as a C string.
std::string binary_body() {
  std::string body;
  for (int round = 0; round < 4; ++round) {
    for (int byte = 0; byte < 256; ++byte) body.push_back(static_cast<char>(byte));
  }
  return body;
}


class HttpClient : public ::testing::Test {
 protected:
  Reply get(const std::string& url, const std::string& user_agent = "wexfill-test/1.0") {
    return runtime_.block_on(client_.get(url, user_agent));
  }

  TestUpstream upstream_;
  Client client_;
  Runtime runtime_{2};
};

TEST_F(HttpClient, ReturnsBinaryBodyOfSuccess) {
  upstream_.script("/tile.png", {Answer::bytes(binary_body())});
  const Reply reply = get(upstream_.base_url() + "/tile.png");
  EXPECT_TRUE(reply.complete) << reply.error;
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(binary_body(), reply.body);
  EXPECT_EQ("", reply.error);
}

asio::awaitable<bool> get_and_report_executor(Client& client, std::string url, PoolExecutor own) {
  const Reply reply = co_await client.get(std::move(url), "wexfill-test/1.0");
  co_return reply.complete && reply.body == "tile" && own.running_in_this_thread();
}

// The reply comes back on the waiting coroutine's own executor, never on the
// client's I/O thread.
TEST_F(HttpClient, ResumesTheCallerOnItsOwnExecutor) {
  upstream_.script("/tile.png", {Answer::bytes("tile")});
  const bool on_own = runtime_.block_on(asio::co_spawn(
      runtime_.workers(), get_and_report_executor(client_, upstream_.base_url() + "/tile.png", runtime_.workers()),
      asio::use_awaitable));
  EXPECT_TRUE(on_own);
}

TEST_F(HttpClient, DiscardsBodyOfOtherStatuses) {
  for (int status : {404, 429, 500}) {
    SCOPED_TRACE(status);
    upstream_.set_default(Answer::code(status));
    const Reply reply = get(upstream_.base_url() + "/missing.png");
    EXPECT_TRUE(reply.complete) << reply.error;
    EXPECT_EQ(status, reply.status);
    EXPECT_EQ("", reply.body);
  }
}

TEST_F(HttpClient, SendsUserAgentOnReusedHandles) {
  upstream_.set_default(Answer::bytes("x"));
  get(upstream_.base_url() + "/a", "first/1.0 (ops@example.org)");
  get(upstream_.base_url() + "/b", "second\twith tab");
  const auto requests = upstream_.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("first/1.0 (ops@example.org)", requests[0].user_agent);
  EXPECT_EQ("second\twith tab", requests[1].user_agent);
}

TEST_F(HttpClient, NeverSendsInvalidUserAgent) {
  struct Case {
    const char* name;
    std::string user_agent;
  };
  const Case cases[] = {
      {"header injection", "wexfill/1.0\r\nX-Injected: yes"},
      {"bare line feed", "wexfill/1.0\nX-Injected: yes"},
      {"NUL would cut the value short", std::string("wexfill\0/1.0", 12)},
      {"other control character", "wexfill\x01"},
      {"DEL", "wexfill\x7f"},
  };
  upstream_.set_default(Answer::bytes("x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = get(upstream_.base_url() + "/a", c.user_agent);
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(0, reply.status);
    EXPECT_PRED_FORMAT2(::testing::IsSubstring, "User-Agent is not a valid header value", reply.error);
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(HttpClient, ReportsTheContentTypeAsSent) {
  for (const char* type : {"image/png", "Text/HTML; charset=utf-8", ""}) {
    SCOPED_TRACE(type);
    upstream_.script("/tile.png", {testing::typed(Answer::bytes("x"), type)});
    const Reply reply = get(upstream_.base_url() + "/tile.png");
    EXPECT_TRUE(reply.complete) << reply.error;
    EXPECT_EQ(type, reply.content_type);
  }
}

// Extra headers belong to their request alone, although handles are reused.
TEST_F(HttpClient, SendsExtraHeadersWithTheirRequestOnly) {
  upstream_.set_default(Answer::bytes("x"));
  const Reply first = runtime_.block_on(client_.get(
      upstream_.base_url() + "/a", "wexfill-test/1.0",
      {{"If-None-Match", "\"0123abcd\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
  EXPECT_TRUE(first.complete) << first.error;
  get(upstream_.base_url() + "/b");
  const auto requests = upstream_.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("\"0123abcd\"", requests[0].if_none_match);
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", requests[0].if_modified_since);
  EXPECT_EQ("", requests[1].if_none_match);
  EXPECT_EQ("", requests[1].if_modified_since);
}

TEST_F(HttpClient, NeverSendsAnInvalidHeader) {
  struct Case {
    const char* name;
    Headers headers;
    const char* error;
  };
  const Case cases[] = {
      {"injection in a value", {{"If-None-Match", "\"a\"\r\nX-Injected: yes"}}, "If-None-Match header is not valid"},
      {"NUL in a value", {{"If-None-Match", std::string("\"a\0\"", 4)}}, "If-None-Match header is not valid"},
      {"a name with a space", {{"If None", "x"}}, "header name \"If None\" is not valid"},
      {"a name with a colon", {{"X-A: b", "x"}}, "header name \"X-A: b\" is not valid"},
      {"no name", {{"", "x"}}, "header name \"\" is not valid"},
  };
  upstream_.set_default(Answer::bytes("x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = runtime_.block_on(client_.get(upstream_.base_url() + "/a", "wexfill-test/1.0", c.headers));
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(0, reply.status);
    EXPECT_PRED_FORMAT2(::testing::IsSubstring, c.error, reply.error);
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(HttpClient, FollowsRedirectWithoutKeepingItsBody) {
  upstream_.script("/old", {Answer{302, "moved elsewhere", {}, "/new"}});
  upstream_.script("/new", {Answer::bytes("tile")});
  const Reply reply = get(upstream_.base_url() + "/old");
  EXPECT_TRUE(reply.complete) << reply.error;
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("tile", reply.body);
  EXPECT_EQ(1u, upstream_.request_count("/new"));
}

TEST_F(HttpClient, ReadsNoFiles) {
  upstream_.script("/to-file", {Answer::redirect("file:///etc/passwd")});
  struct Case {
    const char* name;
    std::string url;
    long status;  // the redirect is seen, then refused
  };
  const Case cases[] = {
      {"file URL", "file:///etc/passwd", 0},
      {"redirect to a file URL", upstream_.base_url() + "/to-file", 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = get(c.url);
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ("", reply.body);
    EXPECT_PRED_FORMAT2(::testing::IsSubstring, "file", reply.error);
  }
}

// Only http and https URLs as written are fetched: a URL without a scheme is
// not guessed to be http://, and one without a host fails too.
TEST_F(HttpClient, FetchesOnlyUrlsWithAnHttpSchemeAndAHost) {
  upstream_.set_default(Answer::bytes("tile"));
  const std::string address = upstream_.base_url().substr(std::string("http://").size());
  struct Case {
    const char* name;
    std::string url;
    const char* error;
  };
  constexpr const char* kNoScheme = "the URL has no scheme; it must start with http:// or https://";
  constexpr const char* kNoHost = "the URL has no host";
  const Case cases[] = {
      {"address without a scheme", address + "/tile.png", kNoScheme},
      {"host name without a scheme", "tiles.example.org/tile.png", kNoScheme},
      {"one slash", "http:/" + address + "/tile.png", kNoScheme},
      {"not a URL", "{z}/{x}/{y}", kNoScheme},
      {"scheme without a host", "https:///tile.png", kNoHost},
      {"empty host before an address", "http:///" + address + "/tile.png", kNoHost},
      {"nothing after the scheme", "http://", kNoHost},
      {"another scheme", "gopher://" + address + "/tile.png", "the URL's scheme \"gopher\" is not http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = get(c.url);
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(0, reply.status);
    EXPECT_NE("", reply.error);
    if (c.error != nullptr) {
      EXPECT_EQ(c.error, reply.error);
    }
  }
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_TRUE(get(upstream_.base_url() + "/tile.png").complete);
}

TEST_F(HttpClient, GivesUpAtTotalTimeout) {
  Client impatient(std::chrono::milliseconds(300));
  upstream_.script("/slow", {delayed(Answer::bytes("late"), std::chrono::milliseconds(3000))});
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = runtime_.block_on(impatient.get(upstream_.base_url() + "/slow", "wexfill-test"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(reply.complete);
  EXPECT_EQ(0, reply.status);
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "timed out", reply.error);
}

TEST_F(HttpClient, ReportsConnectionRefused) {
  // Nothing listens on port 1 and an unprivileged test cannot bind it.
  const Reply reply = get("http://127.0.0.1:1/tile.png");
  EXPECT_FALSE(reply.complete);
  EXPECT_EQ(0, reply.status);
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "127.0.0.1 port 1", reply.error);
}

TEST_F(HttpClient, ReportsBodyThatBreaksOff) {
  upstream_.script("/cut", {broken_off(Answer::bytes(std::string(1000, 'x')))});
  const Reply reply = get(upstream_.base_url() + "/cut");
  EXPECT_FALSE(reply.complete);
  EXPECT_EQ(200, reply.status);
  EXPECT_NE("", reply.error);
}

asio::awaitable<Reply> fetch_one(Client& client, std::string url) {
  co_return co_await client.get(std::move(url), "wexfill-test");
}

TEST_F(HttpClient, CompletesManyConcurrentRequestsEachWithItsOwnBody) {
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    const std::string path = "/" + std::to_string(i);
    upstream_.script(path, {delayed(Answer::bytes("body of " + path), std::chrono::milliseconds(20))});
  }
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(asio::co_spawn(runtime_.workers(),
                                     fetch_one(client_, upstream_.base_url() + "/" + std::to_string(i)),
                                     asio::use_future));
  }
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const Reply reply = replies[static_cast<std::size_t>(i)].get();
    EXPECT_TRUE(reply.complete) << reply.error;
    EXPECT_EQ("body of /" + std::to_string(i), reply.body);
  }
  EXPECT_EQ(static_cast<std::size_t>(kRequests), upstream_.requests().size());
  EXPECT_GT(upstream_.max_in_flight(), 1u);
}

TEST(HttpClientShutdown, CompletesRequestsInFlight) {
  TestUpstream upstream;
  upstream.set_default(delayed(Answer::bytes("late"), std::chrono::milliseconds(5000)));
  Runtime runtime(1);
  auto client = std::make_unique<Client>();
  auto reply = asio::co_spawn(runtime.workers(), fetch_one(*client, upstream.base_url() + "/slow"), asio::use_future);
  while (upstream.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  client.reset();
  const Reply result = reply.get();
  EXPECT_FALSE(result.complete);
  EXPECT_NE("", result.error);
}

}  // namespace
}  // namespace wexmap::http
