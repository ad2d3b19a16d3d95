#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wexmap::testing {

/// One scripted answer of the test upstream.
struct Answer {
  int status = 200;
  std::string body{};
  /// Wait this long before answering.
  std::chrono::milliseconds delay{0};
  /// Sent as the Location header (for redirects).
  std::string location{};
  /// Announce the whole body but close the connection after half of it.
  bool break_off = false;
  /// Sent as the Content-Type header. Empty: an empty header, which clients
  /// take for none (the server would otherwise say "text/plain").
  std::string content_type = "application/octet-stream";
  /// Sent as the Retry-After header when not empty.
  std::string retry_after{};
  /// Sends `body` over and over, in chunks without a length, until the
  /// client hangs up (or 4 GiB have gone out).
  bool endless = false;
  /// Sent as the ETag and Last-Modified headers when not empty. A request
  /// whose If-None-Match names this ETag gets 304 instead of a 2xx answer.
  std::string etag{};
  std::string last_modified{};

  static Answer bytes(std::string body) {
    Answer a;
    a.body = std::move(body);
    return a;
  }
  static Answer code(int status) {
    Answer a;
    a.status = status;
    a.body = "status " + std::to_string(status);
    return a;
  }
  static Answer redirect(std::string to, int status = 302) {
    Answer a;
    a.status = status;
    a.location = std::move(to);
    return a;
  }
};

/// `answer`, sent after `delay`.
inline Answer delayed(Answer answer, std::chrono::milliseconds delay) {
  answer.delay = delay;
  return answer;
}

/// `answer` with a Retry-After header of `value` (seconds or an HTTP date).
inline Answer asking_to_wait(Answer answer, std::string value) {
  answer.retry_after = std::move(value);
  return answer;
}

/// `answer` with its body cut off half-way.
inline Answer broken_off(Answer answer) {
  answer.break_off = true;
  return answer;
}

/// `answer` whose body never ends.
inline Answer endless(Answer answer) {
  answer.endless = true;
  return answer;
}

/// `answer` sent with `content_type` ("" for none).
inline Answer typed(Answer answer, std::string content_type) {
  answer.content_type = std::move(content_type);
  return answer;
}

/// `answer` with the validators `etag` and `last_modified` ("" for none).
inline Answer validated(Answer answer, std::string etag, std::string last_modified = {}) {
  answer.etag = std::move(etag);
  answer.last_modified = std::move(last_modified);
  return answer;
}

/// What the test upstream received.
struct Request {
  std::string path;
  std::string user_agent;
  std::chrono::steady_clock::time_point received;
  int status = 0;  // of the answer
  /// The conditional request headers; "" when not sent.
  std::string if_none_match{};
  std::string if_modified_since{};
  /// The request target as sent: the path and the query.
  std::string target{};
  /// The Authorization header; "" when not sent.
  std::string authorization{};
};

/// An HTTP server on 127.0.0.1 (port chosen by the system) whose answers are
/// scripted per path, running on its own threads for the life of the object.
class TestUpstream {
 public:
  TestUpstream();
  ~TestUpstream();

  /// "http://127.0.0.1:<port>"
  std::string base_url() const;
  /// base_url() + "/{z}/{x}/{y}.png"
  std::string url_template() const;

  /// Answers for `path` (like "/3/4/2.png"), used in order; the last repeats.
  void script(const std::string& path, std::vector<Answer> answers);
  /// The answer for paths without a script (initially 404).
  void set_default(Answer answer);
  /// Answers at most `per_second` requests a second, with bursts of up to
  /// `burst` (a token bucket that starts full), and every request beyond at
  /// once with 429, as a rate-limiting server does.
  void limit_rate(double per_second, double burst);
  /// Answers as the common tile servers do: every 2xx answer with a body
  /// carries the entity tag "\"<MD5 of the body, lowercase hex>\"", and a
  /// request whose If-None-Match names the tag of the answer it would get is
  /// answered 304 Not Modified, without a body, instead.
  void serve_md5_entity_tags();

  std::vector<Request> requests() const;
  std::size_t request_count(const std::string& path) const;
  /// The largest number of requests that were being answered at the same time.
  std::size_t max_in_flight() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexmap::testing
