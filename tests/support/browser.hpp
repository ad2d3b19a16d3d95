#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace wexmap::testing {

/// What headless Chromium showed of a page.
struct PageCapture {
  /// The page's report: the data-* attributes of its body, by name without
  /// "data-" ("state", "tiles-loaded", ...).
  std::map<std::string, std::string> state;
  std::string screenshot;  // PNG
};

/// Shows `url` in headless Chromium with a `width` x `height` viewport until
/// the page reports data-state="ready", through the `capture` program
/// (wexfill-page-capture), and returns the page's report and a screenshot.
/// The program and the browser are killed if they have not ended after
/// `limit`. Throws std::runtime_error, with what they wrote, when the page
/// does not settle or anything fails.
PageCapture capture_page(const std::filesystem::path& capture, const std::string& url, int width, int height,
                         std::chrono::seconds limit);

}  // namespace wexmap::testing
