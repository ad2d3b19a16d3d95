#include "files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "error.hpp"

namespace wexmap {

void create_dir_all(const std::string& dir) {
  if (dir.empty()) return;
  if (::mkdir(dir.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash != 0) {
      create_dir_all(dir.substr(0, slash));
      if (::mkdir(dir.c_str(), 0777) == 0) return;
      err = errno;
    }
  }
  struct stat st {};
  // Some file systems answer EROFS or EACCES before EEXIST for a directory
  // that is there.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw os_error(err);
}

}  // namespace wexmap
