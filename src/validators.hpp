#pragma once

#include <optional>
#include <string>

namespace wexmap {

/// The validators an upstream sent with a tile, each exactly as received
/// (quotes and a "W/" of the entity tag kept); nothing for one it did not
/// send. A later request sends them back to ask whether the tile changed.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;

  bool empty() const { return !etag && !last_modified; }
  bool operator==(const Validators&) const = default;
};

}  // namespace wexmap
