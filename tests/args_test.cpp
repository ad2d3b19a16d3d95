/*
 * Checks how command lines become either parsed options or a message to print with an exit status.
 * The tests feed tables of argument lists through a small helper that builds an argv and calls
 * parse_args, then look at which alternative of the returned variant came back. Accepted lines are
 * compared field by field; help and usage errors are compared by status and by their whole text,
 * so wording is part of what is pinned here. The part taken from a scheduler variable is tested
 * with a substitute environment passed in as a lookup function, so the result does not depend on
 * the machine.
 */
#include "args.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/help_text.hpp"

namespace wexmap {
namespace {

// Takes the list by value because the program name is inserted into it; the case tables stay as
// they are. The argv pointers point into this local list and end with the call, so whatever the
// result keeps must be its own copy of the text.
std::variant<Args, ArgsMessage> parse(std::vector<std::string> arguments) {
  // This has to come before any c_str() is taken: inserting moves the strings, and pointers
  // collected earlier would dangle.
  arguments.insert(arguments.begin(), "wexfill");
  std::vector<const char*> argv;
  // The loop variable must be a reference. With a copy, each stored pointer would refer to a
  // string destroyed at the end of its own iteration.
  for (const auto& a : arguments) argv.push_back(a.c_str());
  // The count includes the program name, so {"-l", "osm"} is passed as 3. Unlike main's argv, the
  // array has no null pointer after the last entry, so the count alone marks its end.
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

using testing::kHelp;

TEST(Args, HelpWithStatusZero) {
  // Help wins over a missing --layer and over unknown options.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--bogus", "-h"}}) {
    SCOPED_TRACE(arguments.front());
    const auto parsed = parse(arguments);
    // A fatal check, because std::get on the wrong alternative throws. It also leaves the whole
    // test, so the cases after a failing one are not run.
    ASSERT_TRUE(std::holds_alternative<ArgsMessage>(parsed));
    // Help is a message like a usage error; status 0 instead of 2 is what tells them apart.
    EXPECT_EQ(0, std::get<ArgsMessage>(parsed).status);
    // The full text is compared, so a change to an option's help has to be made in kHelp too.
    EXPECT_EQ(kHelp, std::get<ArgsMessage>(parsed).text);
  }
}

TEST(Args, Accepted) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // "config.toml" is the expected value wherever a case gives neither -c nor --config: the
    // default is pinned by those rows.
    std::string config;
    std::string layer;
    // Nothing means the option was not given, which must stay distinct from an explicit 0.
    std::optional<int> zoom_max;
    bool dry_run;
  };
  const Case cases[] = {
      {"layer alone", {"--layer", "osm"}, "config.toml", "osm", std::nullopt, false},
      {"short forms", {"-c", "other.toml", "-l", "osm"}, "other.toml", "osm", std::nullopt, false},
      {"long forms with =",
       {"--config=/etc/a b.toml", "--layer=My Layer"},
       "/etc/a b.toml",
       "My Layer",
       std::nullopt,
       false},
      {"attached short values", {"-cx.toml", "-lsat"}, "x.toml", "sat", std::nullopt, false},
      {"zoom 0", {"-l", "osm", "--zoom-max", "0"}, "config.toml", "osm", 0, false},
      {"zoom 255", {"-l", "osm", "--zoom-max=255"}, "config.toml", "osm", 255, false},
      {"leading zeros are decimal", {"-l", "osm", "--zoom-max", "010"}, "config.toml", "osm", 10, false},
      {"all zeros", {"-l", "osm", "--zoom-max", "000"}, "config.toml", "osm", 0, false},
      {"dry run", {"--dry-run", "-l", "osm"}, "config.toml", "osm", std::nullopt, true},
      {"everything", {"-l", "osm", "--dry-run", "--zoom-max", "3", "--config", "c.toml"}, "c.toml", "osm", 3, true},
      // A valued option takes the next token even when it looks like an option.
      {"option-like layer value", {"-l", "--dry-run=x"}, "config.toml", "--dry-run=x", std::nullopt, false},
      {"config path that is not UTF-8",
       {"-c", "caf\xE9.toml", "-l", "osm"},
       "caf\xE9.toml",
       "osm",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.arguments);
    // The streamed text is evaluated just when the check fails, and then the variant holds the
    // message, so this std::get does not throw on success.
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ArgsMessage>(parsed).text;
    const Args& args = std::get<Args>(parsed);
    // native() gives the path's stored bytes without conversion, which lets the path with the lone
    // byte E9 be compared exactly. A layer with the same byte is refused in UsageErrors.
    EXPECT_EQ(c.config, args.config.native());
    EXPECT_EQ(c.layer, args.layer);
    // Converts a given value to int so that both sides have the table's type; an absent option
    // stays absent instead of turning into 0.
    EXPECT_EQ(c.zoom_max, args.zoom_max ? std::optional<int>(*args.zoom_max) : std::nullopt);
    EXPECT_EQ(c.dry_run, args.dry_run);
  }
}

TEST(Args, RefreshIsAFlagOffByDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool refresh;
  } const cases[] = {
      {"without it", {"-l", "osm"}, false},
      {"with it", {"-l", "osm", "--refresh"}, true},
      {"first", {"--refresh", "-l", "osm", "--dry-run"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ArgsMessage>(parsed).text;
    EXPECT_EQ(c.refresh, std::get<Args>(parsed).refresh);
  }
}

TEST(Args, ListPartAndExpire) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool list;
    // Index and count, with the index starting at 0: of 3 parts the last is 2/3. The largest case
    // has 2^64 - 1 as its count and an index one below it, so both numbers need the full 64 bits.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> part;
    // The value as written. "-" comes through as that one character, and "--list" after --expire
    // is a file name, which is why that case expects list to be false.
    std::optional<std::string> expire;
  } const cases[] = {
      {"none of them", {"-l", "osm"}, false, std::nullopt, std::nullopt},
      {"a listing", {"-l", "osm", "--list"}, true, std::nullopt, std::nullopt},
      {"the first part", {"-l", "osm", "--part", "0/3"}, false, std::pair<std::uint64_t, std::uint64_t>{0, 3},
       std::nullopt},
      {"the last part, with =", {"-l", "osm", "--part=2/3"}, false, std::pair<std::uint64_t, std::uint64_t>{2, 3},
       std::nullopt},
      {"leading zeros are decimal", {"-l", "osm", "--part", "010/012"}, false,
       std::pair<std::uint64_t, std::uint64_t>{10, 12}, std::nullopt},
      {"the largest count", {"-l", "osm", "--part", "18446744073709551614/18446744073709551615"}, false,
       std::pair<std::uint64_t, std::uint64_t>{18446744073709551614u, 18446744073709551615u}, std::nullopt},
      {"an expiry list", {"-l", "osm", "--expire", "dirty.txt"}, false, std::nullopt, "dirty.txt"},
      {"standard input, listed, one part", {"-l", "osm", "--expire", "-", "--list", "--part", "1/2"}, true,
       std::pair<std::uint64_t, std::uint64_t>{1, 2}, "-"},
      // A valued option takes the next token even when it looks like an option.
      {"an option-like file", {"-l", "osm", "--expire", "--list"}, false, std::nullopt, "--list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ArgsMessage>(parsed).text;
    const Args& args = std::get<Args>(parsed);
    EXPECT_EQ(c.list, args.list);
    // Builds a pair of the two numbers, since the parsed part also carries an origin text that
    // this table does not cover.
    EXPECT_EQ(c.part, args.part ? std::optional(std::pair(args.part->index, args.part->count)) : std::nullopt);
    EXPECT_EQ(c.expire, args.expire);
  }
}

TEST(Args, TheOptionsOfUnattendedRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> report, failed;
    // An explicit 0 is a limit that allows no failure; nothing means no limit was given. Comparing
    // optionals keeps the two apart.
    std::optional<std::uint64_t> max_failed;
    bool strict;
    // The expected length in seconds whatever unit was typed: 45m is 45 * 60 = 2700, 6h is 6 *
    // 3600 = 21600 and 2d is 2 * 86400 = 172800.
    std::optional<std::int64_t> seconds;
  } const cases[] = {
      {"none of them", {"-l", "osm"}, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
      {"files", {"-l", "osm", "--report", "r.json", "--failed=f.txt"}, "r.json", "f.txt", std::nullopt, false,
       std::nullopt},
      {"no failure allowed, strict", {"-l", "osm", "--max-failed", "0", "--strict"}, std::nullopt, std::nullopt, 0,
       true, std::nullopt},
      {"leading zeros are decimal", {"-l", "osm", "--max-failed", "010"}, std::nullopt, std::nullopt, 10, false,
       std::nullopt},
      {"the largest count", {"-l", "osm", "--max-failed", "18446744073709551615"}, std::nullopt, std::nullopt,
       18446744073709551615u, false, std::nullopt},
      {"seconds", {"-l", "osm", "--duration", "90s"}, std::nullopt, std::nullopt, std::nullopt, false, 90},
      {"minutes", {"-l", "osm", "--duration", "45m"}, std::nullopt, std::nullopt, std::nullopt, false, 2700},
      {"hours", {"-l", "osm", "--duration=6h"}, std::nullopt, std::nullopt, std::nullopt, false, 21600},
      {"days", {"-l", "osm", "--duration", "2d"}, std::nullopt, std::nullopt, std::nullopt, false, 172800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ArgsMessage>(parsed).text;
    const Args& args = std::get<Args>(parsed);
    EXPECT_EQ(c.report, args.report);
    EXPECT_EQ(c.failed, args.failed);
    EXPECT_EQ(c.max_failed, args.max_failed);
    EXPECT_EQ(c.strict, args.strict);
    // count() is a bare number in the duration's own unit, so the expected figures hold as long as
    // that unit is the second.
    EXPECT_EQ(c.seconds, args.duration ? std::optional(args.duration->count()) : std::nullopt);
  }
  // Copies the options out of the temporary variant, so they outlive this statement. If the line
  // were refused, std::get would throw and the test would fail here.
  const auto six_hours = std::get<Args>(parse({"-l", "osm", "--duration", "6h"}));
  // The typed text has to be kept separately, because the seconds cannot give it back: 21600 could
  // have been 6h or 360m.
  EXPECT_EQ("6h", six_hours.duration_text) << "as the user wrote it, for the console";
}

TEST(Args, UsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    // The first line without its line break; the loop appends that and the usage line, which are
    // the same for all cases.
    const char* first_line;
  };
  // For a number, the form is judged apart from the range. Digits alone that are too large, even
  // 20 of them, get the range message, while a sign, a space, a prefix, an exponent or a point
  // gets "expected a decimal integer". For --part one message covers both: 3/3 fails on the range,
  // 1/2/3 on the form, and a count of 18446744073709551616 is one more than 64 bits can hold.
  const Case cases[] = {
      {{}, "wexfill: --layer is required"},
      {{"--dry-run"}, "wexfill: --layer is required"},
      {{"-l", "osm", "--bogus"}, "wexfill: The following argument was not expected: --bogus"},
      {{"-l", "osm", "extra"}, "wexfill: The following argument was not expected: extra"},
      {{"-l"}, "wexfill: --layer: 1 required LAYER:UTF-8 missing"},
      {{"-l", "osm", "--zoom-max"}, "wexfill: --zoom-max: 1 required ZOOM_MAX:INT in [0 - 255] missing"},
      {{"-l", "a", "--layer", "b"}, "wexfill: --layer: At Most 1 required but received 2"},
      {{"-l", "a", "-c", "x", "-c", "y"}, "wexfill: --config: At Most 1 required but received 2"},
      {{"-l", "a", "--zoom-max", "1", "--zoom-max", "2"}, "wexfill: --zoom-max: At Most 1 required but received 2"},
      {{"-l", "osm", "--zoom-max", "256"}, "wexfill: --zoom-max: Value 256 not in range 0 to 255"},
      {{"-l", "osm", "--zoom-max", "99999999999999999999"},
       "wexfill: --zoom-max: Value 99999999999999999999 not in range 0 to 255"},
      {{"-l", "osm", "--zoom-max", "-1"}, "wexfill: --zoom-max: expected a decimal integer"},
      {{"-l", "osm", "--zoom-max", "+5"}, "wexfill: --zoom-max: expected a decimal integer"},
      {{"-l", "osm", "--zoom-max", "0x10"}, "wexfill: --zoom-max: expected a decimal integer"},
      {{"-l", "osm", "--zoom-max", "1e2"}, "wexfill: --zoom-max: expected a decimal integer"},
      {{"-l", "osm", "--zoom-max", " 5"}, "wexfill: --zoom-max: expected a decimal integer"},
      {{"-l", "osm", "--zoom-max", "5.0"}, "wexfill: --zoom-max: expected a decimal integer"},
      {{"-l", "osm", "--zoom-max="}, "wexfill: --zoom-max: 1 required ZOOM_MAX:INT in [0 - 255] missing"},
      {{"-l", "osm", "--dry-run", "--dry-run"}, "wexfill: --dry-run: At Most 1 required but received 2"},
      {{"-l", "osm", "--dry-run=yes"}, "wexfill: --dry-run does not take a value"},
      {{"-l", "osm", "--dry-run=true"}, "wexfill: --dry-run does not take a value"},
      {{"-l", "osm", "--dry-run="}, "wexfill: --dry-run does not take a value"},
      {{"-l", "osm", "--refresh", "--refresh"}, "wexfill: --refresh: At Most 1 required but received 2"},
      {{"-l", "osm", "--refresh=yes"}, "wexfill: --refresh does not take a value"},
      {{"-l", "osm", "--refresh=true"}, "wexfill: --refresh does not take a value"},
      {{"-l", "osm", "--refresh="}, "wexfill: --refresh does not take a value"},
      {{"-l", "caf\xE9"}, "wexfill: --layer: value is not valid UTF-8"},
      {{"-l", "osm", "--list=yes"}, "wexfill: --list does not take a value"},
      {{"-l", "osm", "--list", "--list"}, "wexfill: --list: At Most 1 required but received 2"},
      // A listing sends nothing either way; taking both would hide a mistake.
      {{"-l", "osm", "--list", "--dry-run"}, "wexfill: --list excludes --dry-run"},
      {{"-l", "osm", "--part", "3/3"}, "wexfill: --part: expected K/N with 0 <= K < N"},
      {{"-l", "osm", "--part", "0/0"}, "wexfill: --part: expected K/N with 0 <= K < N"},
      {{"-l", "osm", "--part", "-1/2"}, "wexfill: --part: expected K/N with 0 <= K < N"},
      {{"-l", "osm", "--part", "1"}, "wexfill: --part: expected K/N with 0 <= K < N"},
      {{"-l", "osm", "--part", "1/2/3"}, "wexfill: --part: expected K/N with 0 <= K < N"},
      {{"-l", "osm", "--part", " 1/2"}, "wexfill: --part: expected K/N with 0 <= K < N"},
      {{"-l", "osm", "--part", "0/18446744073709551616"}, "wexfill: --part: expected K/N with 0 <= K < N"},
      {{"-l", "osm", "--part="}, "wexfill: --part: 1 required K/N missing"},
      {{"-l", "osm", "--part", "0/2", "--part", "1/2"}, "wexfill: --part: At Most 1 required but received 2"},
      {{"-l", "osm", "--expire"}, "wexfill: --expire: 1 required FILE missing"},
      // Help does not win over a bad value.
      {{"--help", "--zoom-max", "abc"}, "wexfill: --zoom-max: expected a decimal integer"},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The cases have no names, so the joined arguments identify a failing one. The empty list
    // gives an empty trace.
    for (const auto& a : c.arguments) trace += a + " ";
    SCOPED_TRACE(trace);
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<ArgsMessage>(parsed));
    EXPECT_EQ(2, std::get<ArgsMessage>(parsed).status);
    // Comparing everything proves that one error is reported and that the short usage line follows
    // it, not the full help.
    EXPECT_EQ(std::string(c.first_line) + "\nUsage: wexfill [OPTIONS]\n", std::get<ArgsMessage>(parsed).text);
  }
}

// --part auto takes the part from the scheduler's variables; what they do
// not give is a usage error.
TEST(Args, PartAutoReadsTheEnvironment) {
  // Holds an index but no count, so a bare "auto" cannot be completed and has to be refused below.
  const std::map<std::string, std::string> env{{"JOB_COMPLETION_INDEX", "2"}};
  // Answers like getenv: a null pointer for a name that is not set, otherwise a pointer to the
  // value. That pointer refers to the string inside env, which is const and outlives the lookup.
  const EnvLookup lookup = [&env](const char* name) -> const char* {
    const auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  };
  // Does the same as parse above, but hands parse_args the lookup as a third argument.
  const auto run = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "wexfill");
    std::vector<const char*> argv;
    for (const auto& a : arguments) argv.push_back(a.c_str());
    return parse_args(static_cast<int>(argv.size()), argv.data(), lookup);
  };
  // The two numbers come from different places: index 2 from the variable, count 5 from the
  // argument. 2 is below 5, so the part is valid.
  const auto parsed = run({"-l", "osm", "--part", "auto/5"});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ArgsMessage>(parsed).text;
  // A reference into parsed, which therefore has to stay a named variable for as long as part is
  // used.
  const auto& part = std::get<Args>(parsed).part;
  ASSERT_TRUE(part);
  EXPECT_EQ(2u, part->index);
  EXPECT_EQ(5u, part->count);
  // The origin quotes both the variable with its value and the option as typed, so a reader of it
  // can see where each number came from.
  EXPECT_EQ("from JOB_COMPLETION_INDEX 2 and --part auto/5", part->origin);
  // K/N reads nothing and names no origin.
  const auto given = run({"-l", "osm", "--part=1/5"});
  ASSERT_TRUE(std::holds_alternative<Args>(given));
  EXPECT_EQ("", std::get<Args>(given).part->origin);

  // With the index fixed at 2, auto/2 fails because two parts allow just 0 and 1. auto/0 gets the
  // format message instead, although 2 is not below 0 either: a count of zero is refused as
  // malformed. "Auto" shows that the word is case-sensitive.
  const struct {
    std::vector<std::string> arguments;
    const char* first_line;
  } errors[] = {
      {{"-l", "osm", "--part", "auto"},
       "wexfill: --part auto: JOB_COMPLETION_INDEX gives this task's index but not the count of parts: use "
       "--part auto/N with N the Job's completions"},
      {{"-l", "osm", "--part", "auto/2"}, "wexfill: --part auto/2: JOB_COMPLETION_INDEX 2 is not below the count "
                                          "of --part auto/2"},
      {{"-l", "osm", "--part", "auto/0"}, "wexfill: --part: expected K/N with 0 <= K < N"},
      {{"-l", "osm", "--part", "auto/"}, "wexfill: --part: expected K/N with 0 <= K < N"},
      {{"-l", "osm", "--part", "Auto"}, "wexfill: --part: expected K/N with 0 <= K < N"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.first_line);
    const auto refused = run(c.arguments);
    ASSERT_TRUE(std::holds_alternative<ArgsMessage>(refused));
    // What the environment fails to supply ends with the same status and usage line as a mistyped
    // option.
    EXPECT_EQ(2, std::get<ArgsMessage>(refused).status);
    EXPECT_EQ(std::string(c.first_line) + "\nUsage: wexfill [OPTIONS]\n", std::get<ArgsMessage>(refused).text);
  }
}

}  // namespace
}  // namespace wexmap
