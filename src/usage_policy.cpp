#include "usage_policy.hpp"

#include <algorithm>
#include <cctype>

#include "text.hpp"

namespace wexmap::upstream {

std::optional<std::string> url_host(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information ends at the last "@" (one inside a password is escaped).
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A port follows the last ":", unless that is inside an IPv6 literal.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    authority = authority.substr(0, colon);
  }

  std::string host = percent_decoded(authority);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "tile.openstreetmap.org." is the same host, written as a full name.
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool forbids_bulk_download(std::string_view url_template) {
  constexpr std::string_view kOpenStreetMap = "tile.openstreetmap.org";
  const std::optional<std::string> host = url_host(url_template);
  if (!host) return false;
  const std::string_view name = *host;
  return name == kOpenStreetMap ||
         (name.size() > kOpenStreetMap.size() && name.ends_with(kOpenStreetMap) &&
          name[name.size() - kOpenStreetMap.size() - 1] == '.');
}

}  // namespace wexmap::upstream
