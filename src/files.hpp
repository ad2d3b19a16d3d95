#pragma once

#include <string>

namespace wexmap {

/// Creates `dir` and every missing ancestor with mode 0777 less the umask, as
/// `mkdir -p` does. A directory that exists already, also one that another
/// thread or process has just made, is no error. Throws `Error` with what the
/// failing `mkdir` said: a regular file in the way is "File exists".
void create_dir_all(const std::string& dir);

/// The whole content of the file at `path`. Throws `Error` with the OS error
/// (a directory fails with "Is a directory").
std::string read_whole_file(const std::string& path);

}  // namespace wexmap
