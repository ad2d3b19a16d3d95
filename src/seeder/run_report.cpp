#include "seeder/run_report.hpp"

#include <ctime>

#include <fmt/format.h>

#include "text.hpp"

namespace wexmap::seeder {
namespace {

// A JSON string; bytes that are not UTF-8 (a path may hold any) become
// U+FFFD, so that the report stays valid JSON.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      if (i + length <= text.size() && is_valid_utf8(std::string_view(text).substr(i, length))) {
        out.append(text, i, length);
        i += length;
        continue;
      }
      out += "\uFFFD";
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string report_json(const RunReport& r) {
  std::string out = "{\n";
  const auto add = [&out](const char* key, const std::string& value) {
    if (out.size() > 2) out += ",\n";
    out += fmt::format("  \"{}\": {}", key, value);
  };
  add("layer", json_string(r.layer));
  add("config", json_string(r.config));
  add("started", json_string(utc_time_text(r.started)));
  add("finished", json_string(utc_time_text(r.finished)));
  add("seconds", fmt::format("{:.3f}", r.seconds));
  add("dry_run", r.dry_run ? "true" : "false");
  add("list", r.list ? "true" : "false");
  add("tiles", std::to_string(r.tiles));
  add("downloaded", std::to_string(r.downloaded));
  add("unchanged", std::to_string(r.unchanged));
  add("absent", std::to_string(r.absent));
  add("skipped", std::to_string(r.skipped));
  add("failed", std::to_string(r.failed));
  add("left", std::to_string(r.left));
  add("bytes", std::to_string(r.bytes));
  add("requests", std::to_string(r.requests));
  add("refused", std::to_string(r.refused));
  add("stopped", r.stopped ? json_string(*r.stopped) : "null");
  add("exit_status", std::to_string(r.exit_status));
  out += "\n}\n";
  return out;
}

}  // namespace wexmap::seeder
