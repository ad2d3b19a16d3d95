#include "md5.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "error.hpp"

namespace wexmap {
namespace {

// OpenSSL's reason for the last failure, or `fallback` when it gave none.
Error openssl_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(std::string(fallback) + ": " + text);
}

struct ContextFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

}  // namespace

struct Md5::Context {
  std::unique_ptr<EVP_MD_CTX, ContextFree> evp;
};

Md5::Md5() : context_(std::make_unique<Context>()) {
  context_->evp.reset(EVP_MD_CTX_new());
  if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), EVP_md5(), nullptr) != 1) {
    throw openssl_error("MD5 is not available");
  }
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::string_view data) {
  if (EVP_DigestUpdate(context_->evp.get(), data.data(), data.size()) != 1) throw openssl_error("MD5 failed");
}

std::string Md5::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->evp.get(), digest, &length) != 1) throw openssl_error("MD5 failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

std::string md5_hex(std::string_view data) {
  Md5 md5;
  md5.update(data);
  return md5.hex_digest();
}

}  // namespace wexmap
