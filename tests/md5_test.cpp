#include "md5.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wexmap {
namespace {

TEST(Md5, TheReferenceDigests) {
  // The test suite of RFC 1321.
  struct Case {
    const char* input;
    const char* digest;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.digest, md5_hex(c.input));
  }
}

TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
  std::string whole;
  Md5 md5;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece(static_cast<std::size_t>(i % 97), static_cast<char>(i));
    whole += piece;
    md5.update(piece);
  }
  EXPECT_EQ(md5_hex(whole), md5.hex_digest());
}

}  // namespace
}  // namespace wexmap
