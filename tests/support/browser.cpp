#include "support/browser.hpp"

#include <signal.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace wexmap::testing {

PageCapture capture_page(const std::filesystem::path& capture, const std::string& url, int width, int height,
                         std::chrono::seconds limit) {
  TempDir scratch;
  const auto screenshot = scratch / "screenshot.png";
  ProcessOptions options;
  options.cwd = scratch.path();
  // The browser's helpers are in the group too: a kill reaches them all.
  options.own_process_group = true;
  Process run(capture.string(),
              {url, screenshot.string(), "--size", std::to_string(width) + "x" + std::to_string(height), "--timeout",
               std::to_string(limit.count())},
              options);
  // The program gives up at `limit` itself; this is for a program that hangs.
  if (!eventually([&] { return !run.running(); }, limit + std::chrono::seconds(20))) {
    run.kill(SIGKILL);
    throw std::runtime_error("the page capture did not end in time and was killed; it wrote:\n" + run.wait().err);
  }
  const RunResult result = run.wait();
  if (result.status != 0) {
    throw std::runtime_error("the page capture ended with status " + std::to_string(result.status) + ":\n" +
                             result.out + result.err);
  }
  PageCapture page;
  std::istringstream fields(result.out);
  for (std::string field; fields >> field;) {
    const std::size_t equals = field.find('=');
    if (equals != std::string::npos) page.state[field.substr(0, equals)] = field.substr(equals + 1);
  }
  page.screenshot = read_file(screenshot);
  return page;
}

}  // namespace wexmap::testing
