#pragma once

namespace wexmap::testing {

/// A TCP socket listening on 127.0.0.1 at a port the system picks, which is
/// stored in `port`. Throws std::system_error (with `what` in its text) when
/// it cannot listen.
int listen_on_loopback(int& port, const char* what);

}  // namespace wexmap::testing
