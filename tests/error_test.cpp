/*
 * Checks the exact text error_report builds from an Error's message and its causes, and the
 * message os_error gives for an errno value.
 */
#include <gtest/gtest.h>

#include "error.hpp"

namespace wexmap {
namespace {

struct ReportCase {
  const char* name;
  Error error;
  // The whole expected text, with no newline after the last line.
  const char* report;
};

TEST(ErrorReport, Layouts) {
  const ReportCase cases[] = {
      {"message alone", Error("Unknown layer 'x'. Available: osm"), "Unknown layer 'x'. Available: osm"},
      {"one cause is indented by four spaces",
       Error("unable to open database file: /c/osm/meta.db", {"Error code 14: unable to open database file"}),
       "unable to open database file: /c/osm/meta.db\n\nCaused by:\n"
       "    Error code 14: unable to open database file"},
      {"several causes are numbered", Error("top", {"first", "second"}),
       "top\n\nCaused by:\n    0: first\n    1: second"},
      {"continuation lines of one cause", Error("top", {"line one\nline two"}),
       "top\n\nCaused by:\n    line one\n    line two"},
      {"continuation lines of numbered causes", Error("top", {"a\nb", "c"}),
       "top\n\nCaused by:\n    0: a\n       b\n    1: c"},
      {"a multi-line message is printed as it is", Error("Failed to parse config: x\n  |\ny"),
       "Failed to parse config: x\n  |\ny"},
  };
  for (const auto& c : cases) {
    // All cases fail at the same source line, so the trace tells which one did.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.report, error_report(c.error));
  }
}

TEST(ErrorReport, NumberedIndexIsRightAlignedInFiveColumns) {
  // Numbering starts at 0, so eleven causes are the fewest that reach a two-digit index, 10.
  std::vector<std::string> causes(11, "c");
  const std::string report = error_report(Error("top", causes));
  // Four spaces and "9" fill the same five columns as three spaces and "10"; the leading newline
  // makes any extra padding fail.
  EXPECT_NE(std::string::npos, report.find("\n    9: c\n   10: c"));
}

TEST(OsError, NamesTheErrorAndItsNumber) {
  EXPECT_EQ("No such file or directory (os error 2)", os_error(ENOENT).message());
}

}  // namespace
}  // namespace wexmap
