#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"

namespace wexmap::http {
namespace {

struct EasyCleanup {
  void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
struct MultiCleanup {
  void operator()(CURLM* p) const noexcept { curl_multi_cleanup(p); }
};
struct UrlCleanup {
  void operator()(CURLU* p) const noexcept { curl_url_cleanup(p); }
};
struct SlistCleanup {
  void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;
using UrlPtr = std::unique_ptr<CURLU, UrlCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistCleanup>;

// Tiles are small; a larger Content-Length is trusted only this far before
// the body has actually arrived.
constexpr curl_off_t kMaxReserve = 16 * 1024 * 1024;

// Idle connections kept for reuse; more than any sensible number of workers.
constexpr long kMaxIdleConnections = 1024;

// Receive buffer per transfer: a whole tile and its headers usually arrive
// in one read and one body callback (curl's default is 16 KB).
constexpr long kReceiveBufferBytes = 100 * 1024;

// How long the I/O thread sleeps in one poll when curl has no earlier timer;
// new requests and shutdown wake it at once anyway.
constexpr int kPollMillis = 1000;

// The request's extra header lines as curl takes them, into `lines`; false
// when there was no memory for them.
bool append_header_lines(const Headers& headers, SlistPtr& lines) {
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Appending keeps the list's head; only the first append makes one.
    curl_slist* head = curl_slist_append(lines.get(), line.c_str());
    if (head == nullptr) return false;
    if (!lines) lines.reset(head);
  }
  return true;
}

/// One GET request on its way through the I/O thread. Owned by the queue,
/// then by the I/O thread's map of transfers in flight while curl runs it.
struct Transfer {
  Transfer(std::string u, std::string a, Headers h, Completion<Reply> d)
      : url(std::move(u)), user_agent(std::move(a)), headers(std::move(h)), done(std::move(d)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  /// Hands `reply` to the waiting coroutine on its own executor.
  void complete() { done.complete(std::move(reply)); }

  void fail(std::string text) {
    reply.complete = false;
    reply.error = std::move(text);
    complete();
  }

  std::string url;
  std::string user_agent;
  Headers headers;
  SlistPtr header_lines;  // `headers` as curl sends them; none without any
  Completion<Reply> done;
  Reply reply;
  UrlPtr parsed_url;  // what curl fetches: `url` parsed as written
  bool https = false;
  EasyPtr easy;
  bool reserved = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// Collects the body of 2xx responses; redirect and error bodies are read and
// dropped so the connection stays usable. Runs on the I/O thread inside curl,
// so nothing may escape it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    long status = 0;
    curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return length;
    if (!transfer->reserved) {
      transfer->reserved = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(transfer->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0) transfer->reply.body.reserve(static_cast<std::size_t>(std::min(announced, kMaxReserve)));
    }
    // libcurl's own limit (CURLOPT_MAXFILESIZE) checks only an announced
    // length; a body sent in chunks or up to the connection's end is counted
    // here.
    if (length > kMaxBodyBytes - transfer->reply.body.size()) {
      transfer->reply.too_large = true;
      std::string().swap(transfer->reply.body);
      return CURL_WRITEFUNC_ERROR;
    }
    transfer->reply.body.append(data, length);
    return length;
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

// The headers of the final response that the fetch acts on.
void read_headers(CURL* easy, Reply& reply) {
  const char* content_type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    reply.content_type = content_type;
  }
  // libcurl reads both forms, seconds and an HTTP date; 0 means none (or a
  // date already past).
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0) {
    reply.retry_after = std::chrono::seconds(retry_after);
  }
  // Kept to be sent back verbatim in a later conditional request.
  const auto header = [easy](const char* name) -> std::optional<std::string> {
    curl_header* found = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK) return std::nullopt;
    const std::string_view value = found->value;
    if (value.empty() || !valid_header_value(value)) return std::nullopt;
    return std::string(value);
  };
  reply.validators = Validators{header("ETag"), header("Last-Modified")};
}

// Why `url` cannot be fetched as written, or "" when it can: it must start
// with http:// or https:// and a host. libcurl alone would guess "http://"
// for "tiles.example.org/1/2/3.png" and take the first path segment of
// "https:///1/2/3.png" for its host. Sets `https` for an https URL.
std::string scheme_and_host_problem(std::string_view url, bool& https) {
  const std::size_t separator = url.find("://");
  const std::string_view scheme = url.substr(0, separator);
  const bool has_scheme = separator != std::string_view::npos && !scheme.empty() &&
                          std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                          std::all_of(scheme.begin(), scheme.end(), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                          });
  if (!has_scheme) return "the URL has no scheme; it must start with http:// or https://";
  const auto scheme_is = [&](std::string_view name) {
    return std::equal(scheme.begin(), scheme.end(), name.begin(), name.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  https = scheme_is("https");
  if (!https && !scheme_is("http")) return "the URL's scheme \"" + std::string(scheme) + "\" is not http or https";
  const std::size_t host = separator + 3;
  if (host == url.size() || url[host] == '/') return "the URL has no host";
  return {};
}

// `url` parsed as written into `parsed`, with `https` set for an https URL;
// returns why it cannot be fetched, or "" when it can.
std::string parse_url(const std::string& url, UrlPtr& parsed, bool& https) {
  if (std::string problem = scheme_and_host_problem(url, https); !problem.empty()) return problem;
  parsed.reset(curl_url());
  if (!parsed) return curl_url_strerror(CURLUE_OUT_OF_MEMORY);
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return curl_url_strerror(code);
  return {};
}

// libcurl's process-wide set-up, before the first handle. Safe to call from
// any thread with libcurl 7.84 and later; done once and never undone, since
// handles may be cleaned up during static destruction.
void init_curl_once() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw Error(curl_easy_strerror(result));
}

}  // namespace

// Visible characters, spaces and tabs (RFC 9110 field-value); anything else
// would end or split the header line.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::string url_problem(std::string_view url) {
  UrlPtr parsed;
  bool https = false;
  std::string problem = parse_url(std::string(url), parsed, https);
  // A parsed handle means the URL got as far as libcurl, whose own texts
  // ("Bad hostname") say little without their subject.
  if (!problem.empty() && parsed) problem = "libcurl cannot parse the URL: " + problem;
  return problem;
}

class Client::Impl {
 public:
  Impl(std::chrono::milliseconds total_timeout, std::string ca_file)
      : total_timeout_(total_timeout), ca_file_(std::move(ca_file)) {
    init_curl_once();
    multi_.reset(curl_multi_init());
    if (!multi_) throw Error(curl_multi_strerror(CURLM_OUT_OF_MEMORY));
    // By default curl keeps four idle connections per transfer in progress, so
    // whenever the transfers in flight dip for a moment (tasks busy storing)
    // it closes connections that the next requests then open again.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    try {
      thread_ = std::thread([this] { run(); });
      name_thread(thread_, "wexfill-http");
    } catch (const std::system_error& e) {
      throw Error(e.what());
    }
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
    thread_.join();
    // The I/O thread is gone: whatever it left behind is ours now.
    fail_all("the HTTP client was shut down");
    free_.clear();  // before the multi handle goes
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// Queues a transfer for the I/O thread. Any thread.
  void submit(std::unique_ptr<Transfer> transfer) {
    if (!append_header_lines(transfer->headers, transfer->header_lines)) {
      transfer->fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
      return;
    }
    if (std::string problem = parse_url(transfer->url, transfer->parsed_url, transfer->https); !problem.empty()) {
      transfer->fail(std::move(problem));
      return;
    }
    bool wake = false;
    std::string broken;
    {
      std::lock_guard lock(mutex_);
      if (broken_.empty()) {
        // The I/O thread takes the whole queue before it polls, so only a
        // push onto an empty queue can find it asleep.
        wake = queue_.empty();
        queue_.push_back(std::move(transfer));
      } else {
        broken = broken_;
      }
    }
    if (!broken.empty()) transfer->fail(std::move(broken));
    if (wake) curl_multi_wakeup(multi_.get());
  }

 private:
  // The I/O thread: start queued transfers, let curl work, hand back the
  // finished ones, sleep until a socket, a timer or a wakeup needs attention.
  void run() {
    std::vector<std::unique_ptr<Transfer>> incoming;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        incoming.swap(queue_);
      }
      for (auto& transfer : incoming) start(std::move(transfer));
      incoming.clear();

      int running = 0;
      CURLMcode code = curl_multi_perform(multi_.get(), &running);
      finish_done();
      if (code == CURLM_OK) code = curl_multi_poll(multi_.get(), nullptr, 0, kPollMillis, nullptr);
      if (code != CURLM_OK) {
        // Nothing the loop could do would clear it (a poll that keeps failing
        // would only spin): every request fails from now on, with its reason.
        break_down(curl_multi_strerror(code));
        return;
      }
    }
  }

  // Fails every transfer in flight or queued, and every later one, with the
  // error that stopped the I/O thread. I/O thread.
  void break_down(const char* reason) {
    const std::string text = std::string("the HTTP client stopped after an error: ") + reason;
    {
      std::lock_guard lock(mutex_);
      broken_ = text;
    }
    fail_all(text);
  }

  // Fails every transfer in flight or queued with `text`. I/O thread, or the
  // destructor once that thread has ended.
  void fail_all(const std::string& text) {
    std::vector<std::unique_ptr<Transfer>> queued;
    {
      std::lock_guard lock(mutex_);
      queued.swap(queue_);
    }
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_.get(), easy);
      give_back(std::move(transfer->easy));
      transfer->fail(text);
    }
    active_.clear();
    for (auto& transfer : queued) transfer->fail(text);
  }

  void start(std::unique_ptr<Transfer> transfer) {
    EasyPtr easy = take_easy();
    if (!easy) {
      transfer->fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
      return;
    }
    transfer->easy = std::move(easy);
    if (const CURLcode code = configure(*transfer); code != CURLE_OK) {
      transfer->fail(curl_easy_strerror(code));
      give_back(std::move(transfer->easy));
      return;
    }
    if (const CURLMcode code = curl_multi_add_handle(multi_.get(), transfer->easy.get()); code != CURLM_OK) {
      transfer->fail(curl_multi_strerror(code));
      give_back(std::move(transfer->easy));
      return;
    }
    CURL* const handle = transfer->easy.get();
    active_.emplace(handle, std::move(transfer));
  }

  EasyPtr take_easy() {
    if (free_.empty()) return EasyPtr(curl_easy_init());
    EasyPtr easy = std::move(free_.back());
    free_.pop_back();
    curl_easy_reset(easy.get());
    return easy;
  }

  void give_back(EasyPtr easy) {
    try {
      free_.push_back(std::move(easy));
    } catch (const std::bad_alloc&) {
      // The handle is simply cleaned up instead of being reused.
    }
  }

  CURLcode configure(Transfer& t) const {
    CURL* easy = t.easy.get();
    t.error_buffer[0] = '\0';
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_CURLU, t.parsed_url.get());
    set(CURLOPT_USERAGENT, t.user_agent.c_str());
    if (t.header_lines) set(CURLOPT_HTTPHEADER, t.header_lines.get());
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_.count()));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t.error_buffer);
    if (!ca_file_.empty()) set(CURLOPT_CAINFO, ca_file_.c_str());
    // Over TLS, where HTTP/2 can be agreed on, a request waits for a
    // connection that is being opened to learn whether it multiplexes rather
    // than opening one more. Not over plain HTTP: that is HTTP/1 only, and an
    // upstream that closes every connection would get one request at a time,
    // each waiting for the previous connection to end.
    set(CURLOPT_PIPEWAIT, t.https ? 1L : 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    // Only a hint: curl refuses it while a handle still holds the buffer of
    // an earlier transfer that failed, and then reads in smaller pieces.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    return code;
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode result = message->data.result;
      auto found = active_.find(message->easy_handle);
      if (found == active_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      active_.erase(found);

      // Out of the multi handle before the easy handle is reused or cleaned.
      curl_multi_remove_handle(multi_.get(), transfer->easy.get());
      Reply& reply = transfer->reply;
      curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
      read_headers(transfer->easy.get(), reply);
      reply.complete = result == CURLE_OK;
      if (!reply.complete) {
        reply.error = transfer->error_buffer[0] != '\0' ? transfer->error_buffer : curl_easy_strerror(result);
      }
      give_back(std::move(transfer->easy));
      transfer->complete();
    }
  }

  const std::chrono::milliseconds total_timeout_;
  const std::string ca_file_;
  MultiPtr multi_;
  std::thread thread_;

  std::mutex mutex_;  // guards queue_, stopping_ and broken_
  std::vector<std::unique_ptr<Transfer>> queue_;
  bool stopping_ = false;
  std::string broken_;  // why the I/O thread stopped for good; "" while it runs

  // I/O thread only (and the destructor once the thread has ended).
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // in curl's hands, by easy handle
  std::vector<EasyPtr> free_;
};

Client::Client(std::chrono::milliseconds total_timeout, std::string ca_file)
    : impl_(std::make_unique<Impl>(total_timeout, std::move(ca_file))) {}

Client::~Client() = default;

asio::awaitable<Reply> Client::get(std::string url, std::string user_agent, Headers headers) {
  const auto submit = [impl = impl_.get(), &url, &user_agent, &headers](Completion<Reply> done) {
    impl->submit(
        std::make_unique<Transfer>(std::move(url), std::move(user_agent), std::move(headers), std::move(done)));
  };
  co_return co_await await_completion<Reply>(submit);
}

}  // namespace wexmap::http
