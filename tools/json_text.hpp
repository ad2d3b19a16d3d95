#pragma once

#include <string>
#include <string_view>

namespace wexmap::demo {

/// `text` as a JSON string literal. Control characters and "<", ">" and "&"
/// are escaped, so the literal is inert in a script element as well as in a
/// DevTools message. The bytes are passed on as they are: the caller makes
/// sure they are UTF-8.
std::string json_quote(std::string_view text);

}  // namespace wexmap::demo
