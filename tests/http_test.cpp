/*
 * Drives an HTTP client against a local scripted server and checks the replies and the requests
 * the server recorded. The usual path is to give the upstream its answers, run the client's
 * coroutine to its end with block_on, then compare the reply and, where it matters, the upstream's
 * request list. Answers have to be in place before the request that takes them. Failures come back
 * as data in the reply, so the tests look at its complete, status and error fields. The tests that
 * need requests to overlap or to be cut short start coroutines with futures and collect the
 * results afterwards.
 */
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
  // Four rounds of 256 values give 1024 bytes. The very first byte is 0, so code that took the
  // body for a C string would see it as empty.
  std::string body;
  for (int round = 0; round < 4; ++round) {
    for (int byte = 0; byte < 256; ++byte) body.push_back(static_cast<char>(byte));
  }
  return body;
}


// GoogleTest builds a new fixture object for each test, so the upstream's scripts and its request
// list start empty every time.
class HttpClient : public ::testing::Test {
 protected:
  // block_on keeps the calling thread here until the coroutine is done, so the referenced strings
  // outlive the request.
  Reply get(const std::string& url, const std::string& user_agent = "wexfill-test/1.0") {
    return runtime_.block_on(client_.get(url, user_agent));
  }

  // Members are destroyed in reverse order: first the runtime, then the client, then the upstream.
  // The server thus outlives the client that talks to it.
  TestUpstream upstream_;
  Client client_;
  Runtime runtime_{2};
};

// One GET against an upstream with `scripts` (path -> answers in turn): the
// reply it came to. `error` is a piece of the client's error text; "" when
// the transfer completed.
struct ScriptedGet {
  const char* name;
  // A redirect needs two paths scripted, the old one and its target.
  std::vector<std::pair<std::string, std::vector<Answer>>> scripts;
  std::string path;
  // Independent of status: a 404 is a complete transfer, while a 200 whose body breaks off is not.
  bool complete;
  long status;
  // Compared on complete transfers alone, as is content_type; in the rows that fail both are left
  // empty and assert nothing.
  std::string body;
  std::string content_type;
  std::string error;
};

TEST_F(HttpClient, RepliesToScriptedAnswers) {
  const ScriptedGet cases[] = {
      {"binary body", {{"/tile.png", {Answer::bytes(binary_body())}}}, "/tile.png", true, 200, binary_body(),
       "application/octet-stream", ""},
      // Other bodies are read and dropped, so the connection stays usable.
      {"404 body dropped", {{"/tile.png", {Answer::code(404)}}}, "/tile.png", true, 404, "", "application/octet-stream", ""},
      {"429 body dropped", {{"/tile.png", {Answer::code(429)}}}, "/tile.png", true, 429, "", "application/octet-stream", ""},
      {"500 body dropped", {{"/tile.png", {Answer::code(500)}}}, "/tile.png", true, 500, "", "application/octet-stream", ""},
      {"content type as sent", {{"/tile.png", {testing::typed(Answer::bytes("x"), "Text/HTML; charset=utf-8")}}},
       "/tile.png", true, 200, "x", "Text/HTML; charset=utf-8", ""},
      {"no content type", {{"/tile.png", {testing::typed(Answer::bytes("x"), "")}}}, "/tile.png", true, 200, "x", "",
       ""},
      {"redirect followed, its body not kept",
       {{"/old", {Answer{302, "moved elsewhere", {}, "/new"}}}, {"/new", {Answer::bytes("tile")}}}, "/old", true, 200,
       "tile", "application/octet-stream", ""},
      // The redirect is seen, then refused: no file is read.
      {"redirect to a file URL", {{"/to-file", {Answer::redirect("file:///etc/passwd")}}}, "/to-file", false, 302, "",
       "", "file"},
      {"body that breaks off", {{"/cut", {broken_off(Answer::bytes(std::string(1000, 'x')))}}}, "/cut", false, 200,
       "", "", "transfer closed"},
  };
  // The rows share one client and one upstream, so a row that upset the client's state would show
  // up in the rows after it.
  for (const ScriptedGet& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, answers] : c.scripts) upstream_.script(path, answers);
    const Reply reply = get(upstream_.base_url() + c.path);
    EXPECT_EQ(c.complete, reply.complete) << reply.error;
    EXPECT_EQ(c.status, reply.status);
    if (c.complete) {
      EXPECT_EQ(c.body, reply.body);
      EXPECT_EQ(c.content_type, reply.content_type);
      EXPECT_EQ("", reply.error);
    } else {
      // A piece of the text is enough here, since the rest of the wording comes from libcurl.
      EXPECT_PRED_FORMAT2(::testing::IsSubstring, c.error, reply.error);
    }
  }
}

// What the client refuses to fetch as written: the request never leaves it.
// The configuration is checked with `url_problem` when it is loaded, which
// says the same, naming libcurl where it is libcurl's parser that refuses.
TEST_F(HttpClient, NeverSendsARequestForAUrlItCannotFetchAsWritten) {
  // With a default answer for any path, a request that slipped out would succeed and be recorded
  // instead of failing unnoticed.
  upstream_.set_default(Answer::bytes("tile"));
  const std::string address = upstream_.base_url().substr(std::string("http://").size());
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // the client's whole text; url_problem's ends with it
  };
  // The client's own messages start with "the URL", and the loop below relies on that to tell them
  // from libcurl's.
  constexpr const char* kNoScheme = "the URL has no scheme; it must start with http:// or https://";
  constexpr const char* kNoHost = "the URL has no host";
  const Case cases[] = {
      // URLs are fetched as written: no scheme is guessed, http and https only.
      {"address without a scheme", address + "/tile.png", kNoScheme},
      {"host name without a scheme", "tiles.example.org/tile.png", kNoScheme},
      {"one slash", "http:/" + address + "/tile.png", kNoScheme},
      {"not a URL", "{z}/{x}/{y}", kNoScheme},
      {"scheme without a host", "https:///tile.png", kNoHost},
      {"empty host before an address", "http:///" + address + "/tile.png", kNoHost},
      {"nothing after the scheme", "http://", kNoHost},
      {"another scheme", "gopher://" + address + "/tile.png", "the URL's scheme \"gopher\" is not http or https"},
      {"a file URL", "file:///etc/passwd", "the URL's scheme \"file\" is not http or https"},
      // libcurl's own parser has the last word.
      {"a placeholder left in the host", "http://{s}." + address + "/tile.png", "Bad hostname"},
      {"a space in the path", upstream_.base_url() + "/a tile.png", "Bad path"},
      {"a port beyond 65535", "http://127.0.0.1:65536/tile.png",
       "Port number was not a decimal number between 0 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = get(c.url);
    EXPECT_FALSE(reply.complete);
    // Status stays 0 because no response was ever received.
    EXPECT_EQ(0, reply.status);
    EXPECT_EQ(c.error, reply.error);
    // "Bad hostname" lacks the client's opening words, so url_problem must return "libcurl cannot
    // parse the URL: Bad hostname"; for a missing host both texts are the same.
    const bool by_libcurl = !c.error.starts_with("the URL");
    EXPECT_EQ(by_libcurl ? "libcurl cannot parse the URL: " + c.error : c.error, url_problem(c.url));
  }
  // Has to stand before the next request, which adds an entry to the list.
  EXPECT_TRUE(upstream_.requests().empty());
  // The counter-check: the upstream was reachable all along, so the empty list means that nothing
  // was sent.
  EXPECT_TRUE(get(upstream_.base_url() + "/tile.png").complete);
  EXPECT_EQ("", url_problem(upstream_.base_url() + "/tile.png"));
  // The scheme's case does not matter, and placeholders are accepted in the path although one in
  // the host is refused. This URL is checked but not fetched.
  EXPECT_EQ("", url_problem("HTTPS://tiles.example.org:8443/{z}/{x}/{y}.png?key=abc"));
}

// What may be sent as one header line: visible characters, spaces and tabs.
TEST(HttpHeaderValue, IsOneLineWithoutControlCharacters) {
  // Tab is the one control character accepted, and bytes above 0x7f pass, as in the UTF-8 row. The
  // NUL row gives its length, 7 + 1 + 4 = 12, because a plain literal would end at the NUL and
  // leave the valid "wexfill".
  const std::pair<std::string, bool> cases[] = {
      {"wexfill/1.0 (ops@example.org)", true},
      {"second\twith tab", true},
      {"", true},
      {"caf\xc3\xa9/1.0", true},
      {"wexfill/1.0\r\nX-Injected: yes", false},
      {"wexfill/1.0\nX-Injected: yes", false},
      {std::string("wexfill\0/1.0", 12), false},  // a NUL would cut the value short
      {"wexfill\x01", false},
      {"wexfill\x7f", false},
  };
  for (const auto& [value, valid] : cases) EXPECT_EQ(valid, valid_header_value(value)) << ::testing::PrintToString(value);
}

// The URL is taken by value so that the coroutine's frame owns it; the client is a reference and
// must outlive the coroutine.
asio::awaitable<bool> get_and_report_executor(Client& client, std::string url, PoolExecutor own) {
  const Reply reply = co_await client.get(std::move(url), "wexfill-test/1.0");
  // Evaluated after the co_await, hence on the thread that resumed the coroutine, which is the
  // thread in question.
  co_return reply.complete && reply.body == "tile" && own.running_in_this_thread();
}

// The reply comes back on the waiting coroutine's own executor, never on the
// client's I/O thread.
TEST_F(HttpClient, ResumesTheCallerOnItsOwnExecutor) {
  upstream_.script("/tile.png", {Answer::bytes("tile")});
  // Spawned on the worker pool explicitly, so that the executor to return to is known and can be
  // passed in for the comparison.
  const bool on_own = runtime_.block_on(asio::co_spawn(
      runtime_.workers(), get_and_report_executor(client_, upstream_.base_url() + "/tile.png", runtime_.workers()),
      asio::use_awaitable));
  EXPECT_TRUE(on_own);
}

TEST_F(HttpClient, SendsUserAgentOnReusedHandles) {
  upstream_.set_default(Answer::bytes("x"));
  get(upstream_.base_url() + "/a", "first/1.0 (ops@example.org)");
  get(upstream_.base_url() + "/b", "second\twith tab");
  const auto requests = upstream_.requests();
  // An assertion that ends the test, since the lines below index the list. The requests ran one
  // after the other, so index 0 is /a.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("first/1.0 (ops@example.org)", requests[0].user_agent);
  EXPECT_EQ("second\twith tab", requests[1].user_agent);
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
  // The quotes are part of the entity tag and must arrive unchanged.
  EXPECT_EQ("\"0123abcd\"", requests[0].if_none_match);
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", requests[0].if_modified_since);
  EXPECT_EQ("", requests[1].if_none_match);
  EXPECT_EQ("", requests[1].if_modified_since);
}

TEST_F(HttpClient, GivesUpAtTotalTimeout) {
  // Three times work together: the client gives up after 300 ms, the answer comes after 3000 ms,
  // and the bound of 2500 ms lies between them. Finishing below it shows that the client did not
  // wait for the answer, with 2200 ms to spare on a slow machine.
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

// A named coroutine with the URL by value: callers pass a temporary string that is gone before the
// coroutine ends.
asio::awaitable<Reply> fetch_one(Client& client, std::string url) {
  co_return co_await client.get(std::move(url), "wexfill-test");
}

TEST_F(HttpClient, CompletesManyConcurrentRequestsEachWithItsOwnBody) {
  constexpr int kRequests = 200;
  // All paths are scripted before the first request starts. Each body names its path, so swapped
  // replies are noticed, and the 20 ms delay makes the requests overlap.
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
  // Collected in starting order; the order in which they finish does not matter, as each future
  // holds its own reply.
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const Reply reply = replies[static_cast<std::size_t>(i)].get();
    EXPECT_TRUE(reply.complete) << reply.error;
    EXPECT_EQ("body of /" + std::to_string(i), reply.body);
  }
  // Exactly 200 recorded requests: none was lost or sent twice.
  EXPECT_EQ(static_cast<std::size_t>(kRequests), upstream_.requests().size());
  EXPECT_GT(upstream_.max_in_flight(), 1u);
}

TEST(HttpClientShutdown, CompletesRequestsInFlight) {
  TestUpstream upstream;
  upstream.set_default(delayed(Answer::bytes("late"), std::chrono::milliseconds(5000)));
  Runtime runtime(1);
  // Held by pointer so that the test can destroy the client while a request is still open.
  auto client = std::make_unique<Client>();
  auto reply = asio::co_spawn(runtime.workers(), fetch_one(*client, upstream.base_url() + "/slow"), asio::use_future);
  while (upstream.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above waits until the request has reached the upstream. Without it the client could
  // be gone before the coroutine had called get on it.
  client.reset();
  // Blocks until the coroutine has finished, so the client's destructor must complete the pending
  // request with an error, not drop it.
  const Reply result = reply.get();
  EXPECT_FALSE(result.complete);
  EXPECT_NE("", result.error);
}

}  // namespace
}  // namespace wexmap::http
