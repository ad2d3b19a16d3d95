#include "geos.hpp"

#include <string_view>

#include "error.hpp"

namespace wexmap::geos {

Context::Context() : handle_(GEOS_init_r()) {
  if (handle_ == nullptr) throw Error("GEOS could not make a context");
  GEOSContext_setErrorMessageHandler_r(handle_, &Context::on_error, this);
}

Context::~Context() { GEOS_finish_r(handle_); }

void Context::on_error(const char* message, void* self) {
  static_cast<Context*>(self)->error_ = message != nullptr ? message : "";
}

std::string Context::last_error() const {
  std::string_view text = error_;
  // "ParseException: ...", "IllegalArgumentException: ...": the class is
  // GEOS's business, the rest is the reason.
  const std::size_t colon = text.find(": ");
  if (colon != std::string_view::npos && text.substr(0, colon).ends_with("Exception")) text.remove_prefix(colon + 2);
  return std::string(text);
}

}  // namespace wexmap::geos
