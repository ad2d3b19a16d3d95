// Takes a screenshot of a page once it reports that it has settled: loads a
// URL in headless Chromium with a viewport of a fixed size, waits until the
// page's body says data-state="ready" (or "error"), prints the body's data-*
// attributes as one line ("state=ready tiles-loaded=6 ...") and writes the
// screenshot as PNG. The map page (wexfill-map) reports its state this way;
// scripts/screenshot.sh and the browser tests use this to look at it.

#include <signal.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chromium.hpp"
#include "json_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using wexmap::demo::json_quote;
using wexmap::demo::json_string_field;

// The body's data-* attributes, as "name=value" separated by spaces.
constexpr const char* kStateExpression =
    "(() => { const b = document.body; return b ? Array.from(b.attributes)"
    ".filter(a => a.name.startsWith('data-')).map(a => a.name.slice(5) + '=' + a.value).join(' ') : ''; })()";

// Resolves after two frames: whatever the page changed has been painted.
constexpr const char* kTwoFrames =
    "new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))";

struct Options {
  std::string url;
  std::string output;
  std::string size = "1024x768";
  int timeout = 60;
  std::string chromium = "/usr/bin/chromium";
};

// A scratch directory for the browser's profile, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wexfill-capture-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') break;
    else throw std::runtime_error("the screenshot is not valid base64");
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

std::string field_of(std::string_view state, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (std::size_t at = 0; at < state.size();) {
    std::size_t end = state.find(' ', at);
    if (end == std::string_view::npos) end = state.size();
    const std::string_view part = state.substr(at, end - at);
    if (part.starts_with(key)) return std::string(part.substr(key.size()));
    at = end + 1;
  }
  return "";
}

std::string chromium_log_tail(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line, lines;
  std::vector<std::string> kept;
  while (std::getline(in, line)) {
    if (line.find("dbus") != std::string::npos) continue;  // no session bus here, said at every start
    kept.push_back(line);
  }
  for (std::size_t i = kept.size() > 20 ? kept.size() - 20 : 0; i < kept.size(); ++i) lines += kept[i] + "\n";
  return lines;
}

int capture(const Options& options, int width, int height) {
  const auto deadline = Clock::now() + std::chrono::seconds(options.timeout);
  std::error_code ignored;
  if (!std::filesystem::exists(options.chromium, ignored)) {
    throw std::runtime_error(options.chromium + " is not there: install Debian's chromium package (scripts/setup.sh does)");
  }
  const Scratch scratch;
  wexmap::demo::Chromium browser(options.chromium, scratch.path(), deadline);
  std::string state;
  try {
    const std::string target = json_string_field(browser.call("Target.createTarget", R"({"url":"about:blank"})"),
                                                 "targetId").value_or("");
    const std::string session =
        json_string_field(browser.call("Target.attachToTarget",
                                       "{\"targetId\":" + json_quote(target) + ",\"flatten\":true}"),
                          "sessionId").value_or("");
    if (session.empty()) throw std::runtime_error("Chromium gave no page to attach to");
    browser.call("Emulation.setDeviceMetricsOverride",
                 "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                     ",\"deviceScaleFactor\":1,\"mobile\":false}",
                 session);
    const std::string navigated = browser.call("Page.navigate", "{\"url\":" + json_quote(options.url) + "}", session);
    if (const auto error = json_string_field(navigated, "errorText")) {
      throw std::runtime_error("cannot load " + options.url + ": " + *error);
    }
    const auto read_state = [&] {
      return json_string_field(
                 browser.call("Runtime.evaluate",
                              "{\"expression\":" + json_quote(kStateExpression) + ",\"returnByValue\":true}", session),
                 "value")
          .value_or("");
    };
    while (true) {
      state = read_state();
      const std::string settled = field_of(state, "state");
      if (settled == "ready") {
        // Settled, painted, and still settled after the paint.
        browser.call("Runtime.evaluate",
                     "{\"expression\":" + json_quote(kTwoFrames) + ",\"awaitPromise\":true,\"returnByValue\":true}",
                     session);
        state = read_state();
        if (field_of(state, "state") == "ready") break;
      } else if (settled == "error") {
        break;
      }
      if (Clock::now() + std::chrono::milliseconds(100) > deadline) {
        throw std::runtime_error("the page did not report data-state=\"ready\" within " +
                                 std::to_string(options.timeout) + " s; it reported: " + state);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string shot = browser.call("Page.captureScreenshot", R"({"format":"png"})", session);
    const std::string png = base64_decode(json_string_field(shot, "data").value_or(""));
    if (png.empty()) throw std::runtime_error("Chromium sent no screenshot");
    std::ofstream out(options.output, std::ios::binary);
    out << png;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + options.output);
  } catch (const std::exception& error) {
    browser.close();
    throw std::runtime_error(std::string(error.what()) + "\nChromium's messages:\n" +
                             chromium_log_tail(scratch.path() / "chromium.log"));
  }
  browser.close();
  std::printf("%s\n", state.c_str());
  if (field_of(state, "state") == "error") {
    std::fprintf(stderr, "wexfill-page-capture: the page reports an error\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Loads a page in headless Chromium, waits until its body reports data-state=\"ready\", prints the "
               "body's data-* attributes and writes a screenshot",
               "wexfill-page-capture"};
  app.add_option("URL", options.url, "The page")->required();
  app.add_option("OUTPUT", options.output, "Where the screenshot (PNG) goes")->required();
  app.add_option("--size", options.size, "The viewport, WIDTHxHEIGHT")->capture_default_str();
  app.add_option("--timeout", options.timeout, "Give up after this many seconds")
      ->capture_default_str()->check(CLI::Range(1, 3600));
  app.add_option("--chromium", options.chromium, "The browser")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  int width = 0, height = 0;
  char rest = 0;
  if (std::sscanf(options.size.c_str(), "%dx%d%c", &width, &height, &rest) != 2 || width < 16 || height < 16 ||
      width > 8192 || height > 8192) {
    std::fprintf(stderr, "wexfill-page-capture: --size wants WIDTHxHEIGHT, 16 to 8192 each, as in 1024x768\n");
    return 2;
  }
  // A browser that ends early closes the pipe: writing to it must fail, not
  // end this program.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return capture(options, width, height);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "wexfill-page-capture: %s\n", error.what());
    return 1;
  }
}
