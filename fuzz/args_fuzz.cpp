// Fuzzes command-line parsing: the input split at NUL bytes is the argument
// vector after the program name. The parser may accept the arguments, or
// return the help (status 0) or a usage error (status 2); nothing else.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "args.hpp"
#include "text.hpp"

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

  const auto parsed = wexmap::parse_args(static_cast<int>(words.size()), argv.data());
  if (const auto* message = std::get_if<wexmap::ArgsMessage>(&parsed)) {
    if (message->status != 0 && message->status != 2) std::abort();
  } else {
    const auto& args = std::get<wexmap::Args>(parsed);
    if (!wexmap::is_valid_utf8(args.layer)) std::abort();
    if (args.part && args.part->index >= args.part->count) std::abort();
    if (args.list && args.dry_run) std::abort();
  }
  return 0;
}
