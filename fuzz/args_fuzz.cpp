// Fuzzes command-line parsing: the input split at NUL bytes is the argument
// vector after the program name. The parser may accept the arguments, print
// help (status 0) or report a usage error (status 2); nothing else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "args.hpp"

namespace {

std::FILE* null_stream() {
  static std::FILE* const stream = std::fopen("/dev/null", "w");
  if (stream == nullptr) std::abort();
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"wexfill"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) words.push_back(word);

  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  const auto parsed =
      wexmap::parse_args(static_cast<int>(words.size()), argv.data(), null_stream(), null_stream());
  if (const auto* exit = std::get_if<wexmap::ArgsExit>(&parsed)) {
    if (exit->status != 0 && exit->status != 2) std::abort();
  } else {
    const auto& args = std::get<wexmap::Args>(parsed);
    if (!wexmap::is_valid_utf8(args.layer)) std::abort();
  }
  return 0;
}
