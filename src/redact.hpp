#pragma once

#include <string>
#include <string_view>

namespace wexmap {

/// What stands in the place of a secret in every line the program writes.
inline constexpr std::string_view kRedacted = "***";

/// `url` as the program may show it: the password of its user information
/// and the value of every query parameter whose name holds "key", "token",
/// "secret", "sig", "password", "auth" or "credential" (in any case, after
/// percent decoding) become "***"; the scheme, user name, host, path, other
/// parameters and fragment stay as written. Requests use the URL itself.
std::string redact_url(std::string_view url);

/// `text` with every URL in it ("scheme://" up to a blank, a quote or an
/// angle bracket) redacted as `redact_url` does; the rest unchanged.
std::string redact_urls(std::string_view text);

}  // namespace wexmap
