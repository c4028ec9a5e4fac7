#pragma once
// Bad input found before anything runs: the one line a person is shown on
// standard error, and exit status 2.

#include <stdexcept>
#include <string>

namespace ghostinghost {

// A NUL in a message (a scene file's key, say) stands as "\x00": what() is
// read as C text, which would end there.
inline std::string WithoutNul(const std::string& message) {
  if (message.find('\0') == std::string::npos) return message;
  std::string kept;
  for (const char c : message) {
    if (c == '\0')
      kept += "\\x00";
    else
      kept += c;
  }
  return kept;
}

class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& message) : std::runtime_error(WithoutNul(message)) {}
};

// The picture cannot be written: one line, exit status 1. Found out before
// the first command when it can be, and then nothing is applied either.
class PictureError : public std::runtime_error {
 public:
  explicit PictureError(const std::string& message) : std::runtime_error(WithoutNul(message)) {}
};

// Exit statuses, documented in docs/ghosting-host.md.
enum class ExitStatus : int {
  Ok = 0,
  Internal = 1,   // the picture could not be written, or ghosting-host itself failed
  BadInput = 2,   // nothing was applied
  Exception = 3,  // an exception escaped the plug-in; later commands were not run
  LeftAlive = 4,  // something of the scene or the plug-in outlived the teardown
};

}  // namespace ghostinghost
