// Runs the real binary the way a user does and compares what it prints.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include <fmt/format.h>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "support/test_upstream.hpp"

namespace wexmap {
namespace {

using testing::Answer;
using testing::run_wexfill;
using testing::TempDir;

// Two layers: "osm" from `upstream_url`, and "satellite", never fetched.
std::string config_text(const std::string& cache_dir, const std::string& upstream_url, int parallelism = 4) {
  testing::TestConfig config{cache_dir,
                             {{"osm", upstream_url},
                              {"satellite", "http://127.0.0.1:1/{z}/{x}/{y}.jpg", "http://127.0.0.1:2/{z}/{x}/{y}.jpg"}}};
  config.user_agent = "wexfill-e2e/1.0";
  config.seed.parallelism = static_cast<std::uint64_t>(parallelism);
  return config.text();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string plan(const std::string& upstream) {
  return "Layer   : osm\n"
         "Upstream: " + upstream + "\n"
         "Region  : lat -10.0\u201310.0, lon -10.0\u201310.0\n"
         "Zoom    : 0\u20132\n"
         "Tiles   : 9\n"
         "Est. size: ~0 MB (at 20 KB/tile avg)\n";
}

class Wexfill : public ::testing::Test {
 protected:
  void write_config(int parallelism = 4) {
    testing::write_file(dir_ / "config.toml",
                        config_text((dir_ / "cache").string(), upstream_.url_template(), parallelism));
  }

  TempDir dir_;
  testing::TestUpstream upstream_;
};

TEST_F(Wexfill, HelpGoesToStandardOutput) {
  const auto r = run_wexfill({"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(r.out.starts_with("Pre-seed tile cache for a geographic region\nUsage: wexfill [OPTIONS]\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("--dry-run"));
  EXPECT_EQ("", r.err);
}

TEST_F(Wexfill, UsageErrorsExitWithTwoAndReadNoConfiguration) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-l", "osm", "--bogus"}, {"-l", "osm", "extra"}, {"-l", "osm", "--zoom-max", "256"},
      {"-l", "osm", "--dry-run", "--dry-run"}, {"-l", "osm", "-l", "satellite"}, {"-l", "\xff"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const auto r = run_wexfill(args, dir_.path());
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(r.err.starts_with("wexfill: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Usage: wexfill [OPTIONS]")) << r.err;
    EXPECT_EQ("", r.out);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cache"));
}

TEST_F(Wexfill, AMissingConfigurationIsReportedAndNothingIsCreated) {
  const auto r = run_wexfill({"-l", "osm"}, dir_.path());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Error: Failed to read config \"config.toml\": No such file or directory (os error 2)\n", r.err);
  EXPECT_EQ("", r.out);
}

TEST_F(Wexfill, AConfigurationFaultIsReportedWithItsPosition) {
  testing::write_file(dir_ / "config.toml", "cache_dir = \"cache\"\n[seed]\nmin_zoom = 256\n");
  const auto r = run_wexfill({"-l", "osm"}, dir_.path());
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.err.starts_with("Error: Failed to parse config: TOML parse error at line 3, column 12\n")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("invalid value: integer `256`, expected an integer from 0 to 255\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cache"));
}

TEST_F(Wexfill, ALayerNameLeadingOutOfTheCacheIsRefusedBeforeAnythingIsCreated) {
  for (const char* name : {"../escape", "/tmp/escape", ".."}) {
    SCOPED_TRACE(name);
    std::string text = config_text((dir_ / "cache").string(), upstream_.url_template());
    text.replace(text.find("[layers.\"osm\"]"), 14, fmt::format("[layers.\"{}\"]", name));
    testing::write_file(dir_ / "config.toml", text);
    const auto r = run_wexfill({"-l", name}, dir_.path());
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.err.starts_with("Error: Failed to parse config: TOML parse error at line 8, column 9\n")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(fmt::format("invalid layer name \"{}\": ", name))) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cache"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));
  }
}

TEST_F(Wexfill, AFileWhereALayerDirectoryBelongsIsReportedAsTheSystemSaysIt) {
  write_config();
  testing::write_file(dir_ / "cache/osm", "not a directory");
  const auto r = run_wexfill({"-l", "osm"}, dir_.path());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Error: File exists (os error 17)\n", r.err);
}

TEST_F(Wexfill, UnknownLayerPreparesEveryLayerFirst) {
  write_config();
  const auto r = run_wexfill({"-c", "config.toml", "--layer", "terrain"}, dir_.path());
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.err == "Error: Unknown layer 'terrain'. Available: osm, satellite\n" ||
              r.err == "Error: Unknown layer 'terrain'. Available: satellite, osm\n")
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cache/osm/meta.db"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cache/satellite/meta.db"));
}

TEST_F(Wexfill, DryRunPrintsInfoLinesThenThePlan) {
  write_config();
  const auto r = run_wexfill({"-l", "osm", "--dry-run"}, dir_.path());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(9u, lines.size()) << r.out;
  const std::regex info(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO wexmap::cache: Layer '(osm|satellite)': upstream=http://.*)");
  EXPECT_TRUE(std::regex_match(lines[0], info)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], info)) << lines[1];
  const std::string rest = r.out.substr(r.out.find("Layer   : "));
  EXPECT_EQ(plan(upstream_.url_template()) + "Dry run \u2014 nothing downloaded.\n", rest);

  const auto quiet = run_wexfill({"-l", "osm", "--dry-run"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(rest, quiet.out);
  const auto broken = run_wexfill({"-l", "osm", "--dry-run"}, dir_.path(), {{"WEXMAP_LOG", "wexmap=loud"}});
  EXPECT_EQ(r.out.size(), broken.out.size());
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(Wexfill, SeedsARegionThenSkipsItNextTime) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config();
  const auto first = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, first.status) << first.err;
  EXPECT_EQ(plan(upstream_.url_template()) +
                "Workers : 4\nDelay   : 0 ms/worker\n\n"
                "All 9 tasks queued (0 skipped), waiting for completion...\n\n"
                "Seed complete: 9 downloaded, 0 skipped, 0 failed\n",
            first.out);
  EXPECT_EQ("png bytes", testing::read_file(dir_ / "cache/osm/2/2/2.png"));

  const auto second = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, second.status);
  EXPECT_NE(std::string::npos, second.out.find("Seed complete: 0 downloaded, 9 skipped, 0 failed\n"));
  EXPECT_EQ(9u, upstream_.requests().size());

  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ / "cache/osm/meta.db").c_str(), &db));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*), sum(file_size) FROM tiles", -1, &st, nullptr);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_EQ(9, sqlite3_column_int(st, 0));
  EXPECT_EQ(81, sqlite3_column_int(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(Wexfill, AllTilesFailingStillExitsWithZero) {
  upstream_.set_default(Answer::code(503));
  write_config();
  const auto r = run_wexfill({"-l", "osm", "--zoom-max", "0"}, dir_.path());
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Seed complete: 0 downloaded, 0 skipped, 1 failed\n"));
  EXPECT_NE(std::string::npos, r.out.find(" WARN wexmap::seeder: Failed to seed z=0 x=0 y=0: Upstream 503 Service "
                                          "Unavailable for " +
                                          upstream_.base_url() + "/0/0/0.png\n"));
}

TEST_F(Wexfill, ZeroWorkersIsRefusedForARealRun) {
  write_config(0);
  const auto r = run_wexfill({"-l", "osm"}, dir_.path());
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.err.starts_with("Error: `parallelism`")) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Layer   :"));
  EXPECT_EQ(0, run_wexfill({"-l", "osm", "--dry-run"}, dir_.path()).status);
}

}  // namespace
}  // namespace wexmap
