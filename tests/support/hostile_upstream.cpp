#include "support/hostile_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace wexmap::testing {
namespace {

// FNV-1a, then a splitmix64 finaliser: cheap and well spread.
std::uint64_t mix(std::uint64_t h) {
  h += 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

std::uint64_t hash(std::string_view text, std::uint64_t salt) {
  std::uint64_t h = 1469598103934665603ull ^ salt;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return mix(h);
}

// Relative weights of the misbehaviours, in enum order.
constexpr struct {
  Misbehaviour what;
  unsigned weight;
} kWeights[] = {
    {Misbehaviour::ok, 30},          {Misbehaviour::not_found, 6},   {Misbehaviour::rate_limited, 10},
    {Misbehaviour::server_error, 6}, {Misbehaviour::reset, 8},       {Misbehaviour::reset_in_headers, 5},
    {Misbehaviour::stall, 5},        {Misbehaviour::break_off, 8},   {Misbehaviour::big_headers, 6},
    {Misbehaviour::huge_headers, 4}, {Misbehaviour::garbage, 4},     {Misbehaviour::slow_body, 3},
    {Misbehaviour::huge_length, 3},  {Misbehaviour::redirect, 4},    {Misbehaviour::redirect_to_file, 2},
};

Misbehaviour choose(std::uint64_t seed, const std::string& path, std::size_t nth) {
  unsigned total = 0;
  for (const auto& w : kWeights) total += w.weight;
  auto pick = static_cast<unsigned>(hash(path, mix(seed) + nth) % total);
  for (const auto& w : kWeights) {
    if (pick < w.weight) return w.what;
    pick -= w.weight;
  }
  return Misbehaviour::ok;
}

void close_with_reset(int fd) {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
}

// Sends everything unless the peer has gone; false then.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string head(int status, const char* reason, std::size_t length, std::string_view extra = {}) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  text += "Content-Type: image/png\r\nConnection: close\r\n";
  text += extra;
  text += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return text;
}

}  // namespace

const char* name_of(Misbehaviour m) {
  switch (m) {
    case Misbehaviour::ok: return "ok";
    case Misbehaviour::not_found: return "404";
    case Misbehaviour::rate_limited: return "429";
    case Misbehaviour::server_error: return "500";
    case Misbehaviour::reset: return "reset";
    case Misbehaviour::reset_in_headers: return "reset in headers";
    case Misbehaviour::stall: return "stall";
    case Misbehaviour::break_off: return "body breaks off";
    case Misbehaviour::big_headers: return "20 KB headers";
    case Misbehaviour::huge_headers: return "300 KB header";
    case Misbehaviour::garbage: return "garbage";
    case Misbehaviour::slow_body: return "slow body";
    case Misbehaviour::huge_length: return "10 GB announced";
    case Misbehaviour::redirect: return "redirect";
    case Misbehaviour::redirect_to_file: return "redirect to file://";
  }
  return "?";
}

class HostileUpstream::Impl {
 public:
  Impl(std::uint64_t seed, std::chrono::milliseconds stall) : seed_(seed), stall_(stall) {
    listener_ = listen_on_loopback(port_, "hostile upstream: listen");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int port() const { return port_; }

  std::map<Misbehaviour, std::size_t> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Waits `duration` or until shutdown; false on shutdown.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopping_; });
  }

  void accept_loop() {
    while (!stopping()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Only this thread touches the list until the destructor joins it.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads up to the end of the request head; the path of the request line,
  // or nothing when the client went away first.
  std::optional<std::string> read_request(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (stopping()) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
  }

  void serve(int fd) {
    const std::optional<std::string> path = read_request(fd);
    if (!path) {
      ::close(fd);
      return;
    }
    Misbehaviour what;
    {
      std::lock_guard lock(mutex_);
      what = choose(seed_, *path, seen_[*path]++);
      ++counts_[what];
      ++requests_;
    }
    const std::string body = body_for(*path);
    switch (what) {
      case Misbehaviour::ok:
        send_all(fd, head(200, "OK", body.size()) + body);
        break;
      case Misbehaviour::not_found:
        send_all(fd, head(404, "Not Found", 9) + "not found");
        break;
      case Misbehaviour::rate_limited:
        send_all(fd, head(429, "Too Many Requests", 4, "Retry-After: 3600\r\n") + "slow");
        break;
      case Misbehaviour::server_error:
        send_all(fd, head(500, "Internal Server Error", 4) + "oops");
        break;
      case Misbehaviour::reset:
        close_with_reset(fd);
        return;
      case Misbehaviour::reset_in_headers:
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: ima");
        close_with_reset(fd);
        return;
      case Misbehaviour::stall:
        pause(stall_);
        break;
      case Misbehaviour::break_off:
        send_all(fd, head(200, "OK", body.size()) + body.substr(0, body.size() / 2));
        break;
      case Misbehaviour::big_headers: {
        std::string extra;
        for (int i = 0; i < 20; ++i) extra += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
        send_all(fd, head(200, "OK", body.size(), extra) + body);
        break;
      }
      case Misbehaviour::huge_headers:
        send_all(fd, head(200, "OK", body.size(), "X-Huge: " + std::string(300 * 1024, 'h') + "\r\n") + body);
        break;
      case Misbehaviour::garbage: {
        static constexpr char kGarbage[] = "\x16\x03\x01\x00\xff garbage\r\n\r\n";
        send_all(fd, std::string_view(kGarbage, sizeof kGarbage - 1));
        break;
      }
      case Misbehaviour::huge_length:
        send_all(fd, head(200, "OK", 10'000'000'000) + body);
        break;
      case Misbehaviour::redirect:
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + *path + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      case Misbehaviour::redirect_to_file:
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
        break;
      case Misbehaviour::slow_body: {
        if (!send_all(fd, head(200, "OK", body.size()))) break;
        // One byte per step: a body of 200 bytes or more takes at least twice
        // the stall time.
        const auto step = stall_ / 100;
        for (std::size_t i = 0; i < body.size(); ++i) {
          if (!send_all(fd, body.substr(i, 1)) || !pause(step)) break;
        }
        break;
      }
    }
    ::close(fd);
  }

  const std::uint64_t seed_;
  const std::chrono::milliseconds stall_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // acceptor thread only

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::size_t> seen_;
  std::map<Misbehaviour, std::size_t> counts_;
  std::size_t requests_ = 0;
};

HostileUpstream::HostileUpstream(std::uint64_t seed, std::chrono::milliseconds stall)
    : impl_(std::make_unique<Impl>(seed, stall)) {}

HostileUpstream::~HostileUpstream() = default;

std::string HostileUpstream::url_template() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port()) + "/{z}/{x}/{y}.png";
}

std::string HostileUpstream::body_for(const std::string& path) {
  std::uint64_t state = hash(path, 0);
  const std::size_t size = 200 + static_cast<std::size_t>(state % 3800);
  std::string body = "\x89PNG\r\n\x1a\n" + path + "\n";
  while (body.size() < size) {
    state = mix(state);
    body.push_back(static_cast<char>(state & 0xFF));
  }
  return body;
}

std::map<Misbehaviour, std::size_t> HostileUpstream::counts() const { return impl_->counts(); }

std::size_t HostileUpstream::request_count() const { return impl_->request_count(); }

}  // namespace wexmap::testing
