// Feeds arbitrary bytes to the configuration loader as the content of the
// configuration file. Any outcome is fine except a crash, a hang, a leak, an
// exception of another kind, or an error message of a shape users never see
// documented.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"

namespace {

// One file per process, rewritten for every input: the loader reads a path.
const std::string& scratch_path() {
  static const std::string path = [] {
    std::string name = "/tmp/wexfill-config-fuzz-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return name;
  }();
  return path;
}

void write_scratch(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(scratch_path().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  if (std::fclose(file) != 0) std::abort();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_scratch(data, size);
  try {
    const wexmap::Config config = wexmap::load_config(scratch_path());
    if (config.layers.empty()) std::abort();
    for (const auto& entry : config.layers) {
      // The derived paths accept any name and always end in the file name.
      const std::string db_path = config.layer_db_path(entry.first);
      if (db_path.size() < 8 || db_path.compare(db_path.size() - 8, 8, "/meta.db") != 0) std::abort();
    }
  } catch (const wexmap::Error& e) {
    const std::string_view message = e.message();
    const bool known = starts_with(message, "Failed to read config ") ||
                       starts_with(message, "Failed to parse config: ") ||
                       message == "Config must define at least one [[layers]] entry" ||
                       starts_with(message, "Failed to read coverage ") || starts_with(message, "Invalid coverage ");
    if (!known || !e.causes().empty()) {
      std::fprintf(stderr, "unexpected error message: %.*s\n", static_cast<int>(message.size()), message.data());
      std::abort();
    }
  }
  return 0;
}
