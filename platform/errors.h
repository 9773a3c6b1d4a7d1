// The exceptions the platform raises. A handler that lets one escape has it
// shown in a message box; the game then goes on.
#pragma once

#include <stdexcept>
#include <string>

namespace plat {

// Base of every error the platform raises; `Kind()` is the class name shown
// in the start-up error box ("Exception EJpegError in module ...").
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, const char* kind = "Exception")
      : std::runtime_error(message), kind_(kind) {}
  const char* Kind() const { return kind_; }
  // The code address where the error was raised, when known.
  const void* Where() const { return where_; }
  void SetWhere(const void* where) { where_ = where; }

 private:
  const char* kind_;
  const void* where_ = nullptr;
};

// A file that cannot be opened or read.
struct FileOpenError : Error {
  explicit FileOpenError(const std::string& m) : Error(m, "EFileOpenError") {}
};
// A JPEG the decoder rejects ("JPEG error #N").
struct JpegError : Error {
  explicit JpegError(const std::string& m) : Error(m, "EJpegError") {}
};
// A bitmap that is not a valid picture, or an extension that names none.
struct InvalidGraphic : Error {
  explicit InvalidGraphic(const std::string& m) : Error(m, "EInvalidPicture") {}
};
// A sound channel that cannot open its file.
struct SoundError : Error {
  explicit SoundError(const std::string& m) : Error(m, "ESoundError") {}
};

}  // namespace plat
