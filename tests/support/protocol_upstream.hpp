#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace wexmap::testing {

/// How the protocol upstream talks to its clients.
enum class Protocol {
  http10,              // HTTP/1.0: one request per connection
  http11_keep_alive,   // HTTP/1.1, connections kept open
  http11_close,        // HTTP/1.1 with "Connection: close" on every answer
  https11_keep_alive,  // the same over TLS, HTTP/1.1 chosen by ALPN
  https11_close,
  https2,              // HTTP/2 over TLS: requests multiplexed on connections
};

const char* name_of(Protocol protocol);

/// A tile server on 127.0.0.1 that speaks one protocol, for tests of how many
/// requests a client keeps in flight. Every request is answered 200 with
/// `body_for(path)` after `delay`. TLS uses a certificate made for the test
/// (`ca_file()` trusts it).
class ProtocolUpstream {
 public:
  /// Throws std::system_error or std::runtime_error when it cannot listen.
  ProtocolUpstream(Protocol protocol, std::chrono::milliseconds delay);
  ~ProtocolUpstream();
  ProtocolUpstream(const ProtocolUpstream&) = delete;
  ProtocolUpstream& operator=(const ProtocolUpstream&) = delete;

  /// "http://127.0.0.1:<port>/{z}/{x}/{y}.png" (https for the TLS protocols).
  std::string url_template() const;
  /// A PEM file with the certificate of the TLS protocols; "" for the others.
  std::string ca_file() const;

  static std::string body_for(const std::string& path) { return "tile " + path; }

  std::size_t request_count() const;
  std::size_t connection_count() const;
  /// The largest number of requests received and not yet answered at once.
  std::size_t max_in_flight() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexmap::testing
