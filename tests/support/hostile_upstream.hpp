#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace wexmap::testing {

/// What the hostile upstream does with one request.
enum class Misbehaviour {
  ok,                // 200 with the tile's bytes
  not_found,         // 404
  rate_limited,      // 429
  server_error,      // 500
  reset,             // reads the request, then resets the connection
  reset_in_headers,  // resets after part of the status line and headers
  stall,             // answers nothing until the stall time has passed
  break_off,         // announces the body, sends half, closes
  big_headers,       // 200 with the tile's bytes after 20 KB of headers
  huge_headers,      // a 300 KB header line, more than a client accepts
  garbage,           // bytes that are not an HTTP response
  slow_body,         // 200 whose body trickles in too slowly to finish
  huge_length,       // 200 announcing 10 GB, then the tile's bytes and the end
  redirect,          // 302 back to the same path (which answers anew)
  redirect_to_file,  // 302 to a file:// URL
};

const char* name_of(Misbehaviour m);

/// A raw HTTP/1.1 server on 127.0.0.1 that answers each request with a
/// misbehaviour drawn from (seed, path, the how-manyth request for the path),
/// so a seed reproduces the same mix whatever order the requests come in.
/// Every 200 that completes carries `body_for(path)`.
class HostileUpstream {
 public:
  /// `stall` is how long stalls and slow bodies last: longer than the
  /// client's time limit. Throws std::system_error when it cannot listen.
  HostileUpstream(std::uint64_t seed, std::chrono::milliseconds stall);
  ~HostileUpstream();
  HostileUpstream(const HostileUpstream&) = delete;
  HostileUpstream& operator=(const HostileUpstream&) = delete;

  /// "http://127.0.0.1:<port>/{z}/{x}/{y}.png"
  std::string url_template() const;

  /// The bytes of every 200 answer for `path` (like "/3/4/2.png"): a few
  /// hundred to a few thousand bytes that differ from path to path.
  static std::string body_for(const std::string& path);

  /// How often each misbehaviour was chosen so far.
  std::map<Misbehaviour, std::size_t> counts() const;
  std::size_t request_count() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexmap::testing
