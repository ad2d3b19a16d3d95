#include "status_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/process.hpp"

namespace wexmap {
namespace {

TEST(StatusLine, FieldsAreKeptWholeFromTheFirstAsFarAsTheyFit) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::size_t width;
    std::string line;
  } const cases[] = {
      {"all fit", {"a", "bb"}, 10, "a | bb"},
      {"exactly the width", {"abc", "de"}, 8, "abc | de"},
      {"one column short drops the last field", {"abc", "de"}, 7, "abc"},
      {"a later field that would fit is not taken out of order", {"abc", "defgh", "i"}, 9, "abc"},
      {"a first field too long is cut", {"abcdef", "g"}, 4, "abcd"},
      {"empty fields are left out", {"a", "", "b"}, 10, "a | b"},
      {"no room", {"a"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, fit_fields(c.fields, c.width));
  }
}

// What the terminal received, in order: clears, drawings and printed text.
struct Piece {
  enum Kind { clear, drawing, text } kind;
  std::string content;
};

std::vector<Piece> pieces_of(const std::string& received) {
  std::vector<Piece> pieces;
  std::size_t at = 0;
  while (at < received.size()) {
    if (received[at] == '\r') {
      const std::size_t end = received.find("\x1b[K", at);
      if (end == std::string::npos) break;
      const std::string drawn = received.substr(at + 1, end - at - 1);
      pieces.push_back({drawn.empty() ? Piece::clear : Piece::drawing, drawn});
      at = end + 3;
    } else {
      const std::size_t end = received.find('\r', at);
      pieces.push_back({Piece::text, received.substr(at, end - at)});
      at = end == std::string::npos ? received.size() : end;
    }
  }
  return pieces;
}

TEST(StatusLine, LinesFromManyThreadsGoAboveTheDrawingEachInOnePiece) {
  const auto [master, slave] = testing::open_terminal(40);
  std::FILE* out = ::fdopen(::dup(slave), "w");
  ASSERT_NE(nullptr, out);

  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
  });

  constexpr int kThreads = 4, kLines = 200;
  {
    StatusLine line(slave, true);
    line.draw({"starting"});
    std::vector<std::thread> printers;
    for (int t = 0; t < kThreads; ++t) {
      printers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) line.print(out, fmt::format("thread {} line {}\n", t, i));
      });
    }
    std::thread drawer([&] {
      for (int i = 0; i < 500; ++i) line.draw({fmt::format("drawing {}", i), std::string(50, 'x')});
    });
    for (auto& printer : printers) printer.join();
    drawer.join();
    line.end();
    line.print(out, "after the end\n");
  }
  std::fclose(out);
  ::close(slave);
  reader.join();
  ::close(master);

  const std::vector<Piece> pieces = pieces_of(received);
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(Piece::drawing, pieces.front().kind);
  std::set<std::string> lines;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    SCOPED_TRACE(fmt::format("piece {}: {}", i, p.content));
    if (p.kind == Piece::drawing) {
      EXPECT_LE(p.content.size(), 39u) << "wider than the terminal";
    } else if (p.kind == Piece::clear) {
      // Cleared, one whole line, drawn again.
      ASSERT_LT(i + 2, pieces.size());
      EXPECT_EQ(Piece::text, pieces[i + 1].kind);
      EXPECT_EQ(Piece::drawing, pieces[i + 2].kind);
    } else if (i + 1 < pieces.size()) {
      EXPECT_EQ(Piece::clear, pieces[i - 1].kind);
      EXPECT_TRUE(lines.insert(p.content).second) << "twice";
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kLines), lines.size());
  EXPECT_EQ("\nafter the end\n", pieces.back().content) << "the last drawing stays, and later lines go below it";
}

}  // namespace
}  // namespace wexmap
