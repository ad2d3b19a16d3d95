#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace wexmap {

/// An MD5 digest computed piece by piece (OpenSSL's EVP interface). MD5 serves
/// here only to name a tile's content the way tile servers name it in their
/// entity tags; it protects nothing. Move-only.
class Md5 {
 public:
  /// Throws `Error` when the digest is not available (OpenSSL without MD5).
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void update(std::string_view data);
  /// The digest of everything passed to `update`, as 32 lowercase hex
  /// digits. Call it once.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

/// The MD5 of `data` as 32 lowercase hex digits.
std::string md5_hex(std::string_view data);

}  // namespace wexmap
