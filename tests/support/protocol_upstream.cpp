#include "support/protocol_upstream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace wexmap::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool uses_tls(Protocol p) {
  return p == Protocol::https11_keep_alive || p == Protocol::https11_close || p == Protocol::https2;
}

[[noreturn]] void fail_tls(const char* what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(std::string("protocol upstream: ") + what + ": " + text);
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// A self-signed certificate for 127.0.0.1, written to `cert_file`, with its
// key loaded into `ctx`.
void make_certificate(SSL_CTX* ctx, const std::string& cert_file) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  if (key == nullptr) fail_tls("key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) fail_tls("sign");
  std::FILE* out = std::fopen(cert_file.c_str(), "w");
  if (out == nullptr) throw std::system_error(errno, std::generic_category(), cert_file);
  PEM_write_X509(out, cert);
  std::fclose(out);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) fail_tls("use");
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Picks "h2" or "http/1.1" from the client's offer, as the protocol asks.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                    unsigned int in_length, void* arg) {
  const std::string_view wanted = *static_cast<const bool*>(arg) ? "h2" : "http/1.1";
  for (unsigned int i = 0; i < in_length;) {
    const unsigned int length = in[i];
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == wanted) {
      *out = in + i + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// One accepted connection: plain or TLS reads and writes.
class Connection {
 public:
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) return;
    ssl_.reset(SSL_new(tls));
    SSL_set_fd(ssl_.get(), fd_);
    handshake_ok_ = SSL_accept(ssl_.get()) == 1;
  }
  ~Connection() {
    if (ssl_ && handshake_ok_) SSL_shutdown(ssl_.get());
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ready() const { return !ssl_ || handshake_ok_; }
  bool http2() const {
    if (!ssl_) return false;
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &chosen, &length);
    return std::string_view(reinterpret_cast<const char*>(chosen), length) == "h2";
  }

  // Waits up to `timeout` for bytes; true when some can be read.
  bool wait_readable(std::chrono::milliseconds timeout) {
    if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  // Some bytes, or nothing at the end of the stream or on an error.
  std::string read() {
    char buffer[16384];
    const long n = ssl_ ? SSL_read(ssl_.get(), buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl_ ? SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool handshake_ok_ = false;
};

}  // namespace

const char* name_of(Protocol protocol) {
  switch (protocol) {
    case Protocol::http10: return "HTTP/1.0";
    case Protocol::http11_keep_alive: return "HTTP/1.1 keep-alive";
    case Protocol::http11_close: return "HTTP/1.1 Connection: close";
    case Protocol::https11_keep_alive: return "HTTPS, HTTP/1.1 keep-alive";
    case Protocol::https11_close: return "HTTPS, HTTP/1.1 Connection: close";
    case Protocol::https2: return "HTTPS, HTTP/2";
  }
  return "?";
}

class ProtocolUpstream::Impl {
 public:
  Impl(Protocol protocol, std::chrono::milliseconds delay) : protocol_(protocol), delay_(delay) {
    if (uses_tls(protocol)) {
      tls_.reset(SSL_CTX_new(TLS_server_method()));
      if (!tls_) fail_tls("context");
      ca_file_ = (certificate_dir_ / "cert.pem").string();
      make_certificate(tls_.get(), ca_file_);
      SSL_CTX_set_alpn_select_cb(tls_.get(), select_protocol, &wants_h2_);
    }
    wants_h2_ = protocol == Protocol::https2;

    listener_ = listen_on_loopback(port_, "protocol upstream: listen");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connections_);
    }
    for (auto& thread : threads) thread.join();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::string url_template() const {
    return std::string(uses_tls(protocol_) ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           "/{z}/{x}/{y}.png";
  }
  std::string ca_file() const { return ca_file_; }
  std::size_t request_count() const { return requests_.load(); }
  std::size_t connection_count() const { return accepted_.load(); }
  std::size_t max_in_flight() const { return max_in_flight_.load(); }

 private:
  // A stream of an HTTP/2 connection.
  struct Stream {
    std::string path;
    std::string body;
    std::size_t sent = 0;
  };

  // The HTTP/2 side of one connection.
  struct Session {
    Impl* upstream;
    std::map<std::int32_t, Stream> streams;
    std::vector<std::pair<Clock::time_point, std::int32_t>> due;  // answers to send, by time
  };

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void begin_request() {
    ++requests_;
    const std::size_t now = ++in_flight_;
    std::size_t seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
  }

  // Waits `delay` unless the upstream stops first.
  void pause() {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, delay_, [this] { return stopping_; });
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ++accepted_;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Connection connection(fd, tls_.get());
    if (!connection.ready()) return;
    if (connection.http2()) {
      serve_http2(connection);
    } else {
      serve_http1(connection);
    }
  }

  void serve_http1(Connection& connection) {
    std::string buffer;
    while (!stopping()) {
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!connection.wait_readable(std::chrono::milliseconds(100))) continue;
        const std::string more = connection.read();
        if (more.empty()) return;
        buffer += more;
        continue;
      }
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      const std::size_t first_space = head.find(' ');
      const std::string path = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);

      begin_request();
      pause();
      const std::string body = body_for(path);
      std::string answer = protocol_ == Protocol::http10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
      const bool closing = protocol_ != Protocol::http11_keep_alive && protocol_ != Protocol::https11_keep_alive;
      if (protocol_ == Protocol::http11_close || protocol_ == Protocol::https11_close) answer += "Connection: close\r\n";
      answer += "Content-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      --in_flight_;
      if (!connection.write(answer) || closing) return;
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream->body.size() - stream->sent);
    std::copy_n(stream->body.data() + stream->sent, n, out);
    stream->sent += n;
    if (stream->sent == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void serve_http2(Connection& connection) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
          auto* session = static_cast<Session*>(user);
          if (frame->hd.type == NGHTTP2_HEADERS &&
              std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
            session->streams[frame->hd.stream_id].path.assign(reinterpret_cast<const char*>(value), value_length);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto* session = static_cast<Session*>(user);
          const bool request_ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
          if (request_ends && session->streams.count(frame->hd.stream_id) != 0) {
            session->upstream->begin_request();
            session->due.emplace_back(Clock::now() + session->upstream->delay_, frame->hd.stream_id);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
          static_cast<Session*>(user)->streams.erase(stream_id);
          return 0;
        });

    Session state{this, {}, {}};
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, callbacks, &state);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);

    while (!stopping()) {
      const std::uint8_t* data = nullptr;
      ssize_t n = 0;
      bool written = true;
      while (written && (n = nghttp2_session_mem_send(session, &data)) > 0) {
        written = connection.write(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
      }
      if (!written || n < 0) break;
      if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) break;

      std::chrono::milliseconds wait(100);
      if (!state.due.empty()) {
        const auto first = std::min_element(state.due.begin(), state.due.end())->first;
        wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()),
                          std::chrono::milliseconds(0), wait);
      }
      if (connection.wait_readable(wait)) {
        const std::string bytes = connection.read();
        if (bytes.empty()) break;
        if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) < 0) {
          break;
        }
      }

      const auto now = Clock::now();
      for (auto it = state.due.begin(); it != state.due.end();) {
        if (it->first > now) {
          ++it;
          continue;
        }
        const auto found = state.streams.find(it->second);
        if (found != state.streams.end()) {
          Stream& stream = found->second;
          stream.body = body_for(stream.path);
          const std::string length = std::to_string(stream.body.size());
          const nghttp2_nv headers[] = {
              {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
               const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("200")), 7, 3, NGHTTP2_NV_FLAG_NONE},
              {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("content-length")),
               const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(length.data())), 14, length.size(),
               NGHTTP2_NV_FLAG_NONE},
          };
          nghttp2_data_provider provider{};
          provider.source.ptr = &stream;
          provider.read_callback = read_body;
          nghttp2_submit_response(session, it->second, headers, 2, &provider);
        }
        --in_flight_;
        it = state.due.erase(it);
      }
    }
    in_flight_ -= state.due.size();
    nghttp2_session_del(session);
  }

  const Protocol protocol_;
  const std::chrono::milliseconds delay_;
  TempDir certificate_dir_;
  std::string ca_file_;
  std::unique_ptr<SSL_CTX, SslCtxFree> tls_;
  bool wants_h2_ = false;

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mutex_;  // guards stopping_ and connections_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;

  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> max_in_flight_{0};
};

ProtocolUpstream::ProtocolUpstream(Protocol protocol, std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>(protocol, delay)) {}

ProtocolUpstream::~ProtocolUpstream() = default;

std::string ProtocolUpstream::url_template() const { return impl_->url_template(); }
std::string ProtocolUpstream::ca_file() const { return impl_->ca_file(); }
std::size_t ProtocolUpstream::request_count() const { return impl_->request_count(); }
std::size_t ProtocolUpstream::connection_count() const { return impl_->connection_count(); }
std::size_t ProtocolUpstream::max_in_flight() const { return impl_->max_in_flight(); }

}  // namespace wexmap::testing
