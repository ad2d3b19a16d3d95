#pragma once

#include <string>
#include <string_view>

namespace wexmap {

/// A file that appears at its path whole or not at all, for what scripts and
/// schedulers read after a run (its report, its list of failed tiles): it is
/// written to a hidden temporary file beside the path and renamed over it by
/// `commit`. Dropped without a commit, the temporary file is removed and
/// whatever stood at the path stays as it was. Move-only.
class WholeFile {
 public:
  /// Creates the temporary file, so that a path that cannot be written is
  /// found before the run rather than after it. `what` names the file in
  /// errors ("report", "list of failed tiles"). Throws `Error`.
  WholeFile(std::string path, std::string what);
  ~WholeFile();
  WholeFile(WholeFile&& other) noexcept;
  WholeFile& operator=(WholeFile&&) = delete;
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  /// The temporary file, open for writing.
  int fd() const { return fd_; }

  /// Appends `text`. Throws `Error`.
  void write(std::string_view text);

  /// Makes the written content the file at the path: flushed to disk, then
  /// renamed over it. `write_error` is the errno value of a write made
  /// through `fd()` that failed, 0 when none did. Throws `Error`.
  void commit(int write_error = 0);

 private:
  [[noreturn]] void fail(int errno_value) const;

  std::string path_;
  std::string what_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace wexmap
