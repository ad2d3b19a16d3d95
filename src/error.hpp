#pragma once

#include <exception>
#include <string>
#include <vector>

namespace wexmap {

/// The error value that travels up to the entry: a message plus the chain of
/// underlying causes, outermost first. Lower layers throw it unchanged.
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {}, int system_errno = 0);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  /// The errno value behind the error when the operating system reported
  /// one, else 0. Not part of the report; callers use it to tell causes apart.
  int system_errno() const noexcept { return system_errno_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int system_errno_;
};

/// The operating system's error for an errno value, for example
/// "No such file or directory (os error 2)".
Error os_error(int errno_value);

/// The text of an errno value in the same form as `os_error`.
std::string os_error_text(int errno_value);

/// The report the entry prints after "Error: ": the message, then, when there
/// are causes, an empty line, "Caused by:" and the causes (indented by four
/// spaces when there is one, numbered when there are several).
std::string error_report(const Error& error);

}  // namespace wexmap
