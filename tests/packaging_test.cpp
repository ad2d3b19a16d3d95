// The example systemd units that the package ships, as systemd reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace wexmap {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kExamples = fs::path(WEXFILL_SOURCE_DIR) / "packaging/examples";

// The service's command line, its continuation lines joined, as words.
std::vector<std::string> exec_start(const std::string& unit) {
  std::string joined = std::regex_replace(unit, std::regex("\\\\\n"), " ");
  std::smatch m;
  if (!std::regex_search(joined, m, std::regex("\nExecStart=([^\n]*)\n"))) return {};
  std::vector<std::string> words;
  const std::string line = m[1];
  const std::regex word("\\S+");
  for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it) words.push_back(it->str());
  return words;
}

// systemd-analyze takes the units without a word, once the service names a
// program that exists (the built one, here).
TEST(Packaging, TheExampleServiceAndTimerPassSystemdAnalyzeVerify) {
  const auto analyze = testing::find_program("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd; scripts/setup.sh)";
  TempDir dir;
  std::string service = testing::read_file(kExamples / "wexfill-seed.service");
  ASSERT_NE(std::string::npos, service.find("ExecStart=/usr/bin/wexfill "));
  service.replace(service.find("/usr/bin/wexfill "), std::string("/usr/bin/wexfill").size(), WEXFILL_BINARY);
  testing::write_file(dir / "wexfill-seed.service", service);
  fs::copy_file(kExamples / "wexfill-seed.timer", dir / "wexfill-seed.timer");

  testing::Process verify(analyze->string(), {"verify", "--man=no", "wexfill-seed.service", "wexfill-seed.timer"},
                          {.cwd = dir.path()});
  const auto r = verify.wait();
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out + r.err) << "systemd found something to say";
}

// The service's options are ones wexfill takes: its command line, pointed at
// a configuration of the test's own, passes as a dry run.
TEST(Packaging, TheExampleServicesCommandLineIsAccepted) {
  std::vector<std::string> words = exec_start(testing::read_file(kExamples / "wexfill-seed.service"));
  ASSERT_GT(words.size(), 2u);
  EXPECT_EQ("/usr/bin/wexfill", words.front());
  TempDir dir;
  testing::TestConfig config{(dir / "cache").string(), {{"osm", "http://127.0.0.1:1/{z}/{x}/{y}.png"}}};
  testing::write_file(dir / "config.toml", config.text());
  std::vector<std::string> args(words.begin() + 1, words.end());
  for (std::string& arg : args) {
    if (arg == "/etc/wexfill/config.toml") arg = (dir / "config.toml").string();
    if (arg.starts_with("/var/lib/wexfill/")) arg = (dir / fs::path(arg).filename()).string();
  }
  args.push_back("--dry-run");
  const auto r = testing::run_wexfill(args, dir.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(fs::exists(dir / "osm-report.json"));
}

}  // namespace
}  // namespace wexmap
