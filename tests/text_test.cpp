/*
 * Runs is_valid_utf8 and float_text over tables of inputs and expected results, with each row's
 * name or text traced so that a failure tells which row it was.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wexmap {
namespace {

TEST(Text, Utf8Validation) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The upper limit is held from both sides: F4 8F BF BF is U+10FFFF and passes, F4 90 80 80 is
  // the next number and fails.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII", "osm", true},
      {"two, three and four bytes", "é日🗺", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation byte", "\x80", false},
      {"truncated sequence", "\xE6\x97", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"invalid lead byte", "\xFF", false},
      {"bad continuation", "\xC3(", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid, is_valid_utf8(c.text));
  }
}

// Whole numbers keep a ".0", and 0.1 + 0.2 needs 17 digits to read back as the same double.
TEST(Text, FloatsInPositionalNotation) {
  struct Case {
    double value;
    const char* text;
  } const cases[] = {
      {47, "47.0"}, {1.5, "1.5"}, {-0.25, "-0.25"}, {0.0001, "0.0001"}, {1e21, "1000000000000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, float_text(c.value));
  }
}

}  // namespace
}  // namespace wexmap
