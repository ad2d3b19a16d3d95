#include "support/test_upstream.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace wexmap::testing {
namespace {

// httplib's fixed pool would park every queued connection behind the idle
// keep-alive connections of the busy threads; a thread per connection lets a
// burst of concurrent requests through at once.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

  void shutdown() override {
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins finished connection threads so a long test does not pile them up.
  void reap() {
    auto finished = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); });
    for (auto it = finished; it != workers_.end(); ++it) it->thread.join();
    workers_.erase(finished, workers_.end());
  }

  std::mutex mutex_;
  std::vector<Worker> workers_;
};

// httplib listens with a backlog of 5; a burst of concurrent connections
// would overflow it and wait for SYN retransmissions (seconds each).
class Server final : public httplib::Server {
 public:
  void widen_backlog() {
    // Listening again on a listening socket only changes its backlog.
    if (::listen(svr_sock_, SOMAXCONN) != 0) throw std::runtime_error("test upstream: listen failed");
  }
};

// The entity tag a tile server gives `body`: its MD5 in lowercase hex, quoted.
std::string md5_entity_tag(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("test upstream: MD5 failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string tag = "\"";
  for (unsigned int i = 0; i < length; ++i) {
    tag.push_back(kDigits[digest[i] >> 4]);
    tag.push_back(kDigits[digest[i] & 0xf]);
  }
  return tag + "\"";
}

// Whether an If-None-Match value ("*" or a comma-separated list of tags)
// names `tag`.
bool names_tag(const std::string& if_none_match, const std::string& tag) {
  std::size_t start = 0;
  while (start <= if_none_match.size()) {
    std::size_t end = if_none_match.find(',', start);
    if (end == std::string::npos) end = if_none_match.size();
    std::string item = if_none_match.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == "*" || item == tag || item == "W/" + tag) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

class TestUpstream::Impl {
 public:
  Impl() {
    server_.new_task_queue = [] { return new ThreadPerConnection; };
    server_.set_keep_alive_max_count(100000);
    // Headers and body go out in separate writes; Nagle would hold the body
    // back until the client's delayed ACK.
    server_.set_tcp_nodelay(true);
    // Short, so a server that outlives its clients' idle connections stops
    // quickly; long enough for connections to be reused within a test.
    server_.set_keep_alive_timeout(2);
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test upstream: cannot bind to 127.0.0.1");
    server_.widen_backlog();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int port() const { return port_; }

  void script(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    if (answers.empty()) {
      scripts_.erase(path);
    } else {
      scripts_[path] = Script{std::move(answers), 0};
    }
  }

  void set_default(Answer answer) {
    std::lock_guard lock(mutex_);
    default_ = std::move(answer);
  }

  void limit_rate(double per_second, double burst) {
    std::lock_guard lock(mutex_);
    limit_ = Limit{per_second, burst, burst, std::chrono::steady_clock::now()};
  }

  void serve_md5_entity_tags() {
    std::lock_guard lock(mutex_);
    entity_tags_ = true;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::size_t request_count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.path == path; }));
  }

  std::size_t max_in_flight() const { return max_in_flight_.load(); }

 private:
  struct Script {
    std::vector<Answer> answers;
    std::size_t next;
  };

  struct Limit {
    double per_second;
    double burst;
    double tokens;
    std::chrono::steady_clock::time_point filled_at;

    // Takes a token if there is one.
    bool take(std::chrono::steady_clock::time_point now) {
      tokens = std::min(burst, tokens + per_second * std::chrono::duration<double>(now - filled_at).count());
      filled_at = now;
      if (tokens < 1) return false;
      tokens -= 1;
      return true;
    }
  };

  // Runs on the connection's thread.
  void answer(const httplib::Request& request, httplib::Response& response) {
    const auto received = std::chrono::steady_clock::now();
    const std::size_t now_in_flight = ++in_flight_;
    std::size_t seen = max_in_flight_.load();
    while (now_in_flight > seen && !max_in_flight_.compare_exchange_weak(seen, now_in_flight)) {
    }

    Answer chosen;
    std::string entity_tag;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(Request{request.path, request.get_header_value("User-Agent"), received, 0,
                                  request.get_header_value("If-None-Match"),
                                  request.get_header_value("If-Modified-Since"), request.target,
                                  request.get_header_value("Authorization")});
      if (limit_ && !limit_->take(std::chrono::steady_clock::now())) {
        chosen = Answer::code(429);
      } else if (auto it = scripts_.find(request.path); it != scripts_.end()) {
        Script& s = it->second;
        chosen = s.answers[std::min(s.next, s.answers.size() - 1)];
        ++s.next;
      } else {
        chosen = default_;
      }
      if (entity_tags_ && chosen.status >= 200 && chosen.status <= 299 && !chosen.body.empty()) {
        entity_tag = md5_entity_tag(chosen.body);
        if (request.has_header("If-None-Match") && names_tag(request.get_header_value("If-None-Match"), entity_tag)) {
          chosen.status = 304;
          chosen.body.clear();
        }
      }
      // A scripted entity tag is the upstream's own, opaque one.
      if (!chosen.etag.empty() && chosen.status >= 200 && chosen.status <= 299 &&
          request.has_header("If-None-Match") && names_tag(request.get_header_value("If-None-Match"), chosen.etag)) {
        chosen.status = 304;
        chosen.body.clear();
      }
      requests_.back().status = chosen.status;
      // Interrupted by shutdown so a slow answer never holds up the destructor.
      wake_.wait_for(lock, chosen.delay, [this] { return stopping_; });
    }

    response.status = chosen.status;
    if (!chosen.location.empty()) response.set_header("Location", chosen.location);
    if (!entity_tag.empty()) response.set_header("ETag", entity_tag);
    if (!chosen.etag.empty()) response.set_header("ETag", chosen.etag);
    if (!chosen.last_modified.empty()) response.set_header("Last-Modified", chosen.last_modified);
    if (!chosen.retry_after.empty()) response.set_header("Retry-After", chosen.retry_after);
    if (chosen.endless && !chosen.body.empty()) {
      constexpr std::size_t kMost = std::size_t{4} << 30;
      response.set_chunked_content_provider(
          chosen.content_type, [body = std::move(chosen.body)](std::size_t offset, httplib::DataSink& sink) {
            return offset < kMost && sink.write(body.data(), body.size());
          });
    } else if (chosen.break_off && !chosen.body.empty()) {
      const std::size_t length = chosen.body.size();
      const std::size_t half = length / 2;
      response.set_content_provider(length, chosen.content_type,
                                    [body = std::move(chosen.body), half](std::size_t offset, std::size_t,
                                                                          httplib::DataSink& sink) {
                                      if (offset == 0 && half > 0) sink.write(body.data(), half);
                                      return false;  // closes the connection mid-body
                                    });
    } else if (chosen.status != 204 && chosen.status != 304) {
      if (chosen.content_type.empty()) {
        // The server would add "text/plain" to a body without a type; an
        // empty value keeps it from doing so, and clients take it for none.
        response.body = chosen.body;
        response.set_header("Content-Type", "");
      } else {
        response.set_content(chosen.body, chosen.content_type);
      }
    }
    --in_flight_;
  }

  Server server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  Answer default_ = Answer::code(404);
  std::optional<Limit> limit_;
  bool entity_tags_ = false;
  std::vector<Request> requests_;

  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> max_in_flight_{0};
};

TestUpstream::TestUpstream() : impl_(std::make_unique<Impl>()) {}

TestUpstream::~TestUpstream() = default;

std::string TestUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port()); }

std::string TestUpstream::url_template() const { return base_url() + "/{z}/{x}/{y}.png"; }

void TestUpstream::script(const std::string& path, std::vector<Answer> answers) {
  impl_->script(path, std::move(answers));
}

void TestUpstream::set_default(Answer answer) { impl_->set_default(std::move(answer)); }

void TestUpstream::limit_rate(double per_second, double burst) { impl_->limit_rate(per_second, burst); }

void TestUpstream::serve_md5_entity_tags() { impl_->serve_md5_entity_tags(); }

std::vector<Request> TestUpstream::requests() const { return impl_->requests(); }

std::size_t TestUpstream::request_count(const std::string& path) const { return impl_->request_count(path); }

std::size_t TestUpstream::max_in_flight() const { return impl_->max_in_flight(); }

}  // namespace wexmap::testing
