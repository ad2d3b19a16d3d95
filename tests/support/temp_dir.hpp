#pragma once

#include <filesystem>
#include <string>

namespace wexmap::testing {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the object goes (also after a failed assertion).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Writes `content` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);
/// The whole content of `path`; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace wexmap::testing
