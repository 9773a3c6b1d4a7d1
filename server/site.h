// The browser game's files served from a folder (--site DIR): what a
// request's path names inside that folder, and as what type it goes out.
// Nothing outside the folder is ever named: no "..", no hidden files, no
// symbolic link leading out; a folder is never listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace scores {

class Site {
 public:
  // Throws std::runtime_error when `dir` is not a folder.
  explicit Site(const std::filesystem::path& dir);

  // The file that `path` (a request's path, without its query, still
  // %-escaped) names, or nothing: "/" and a path ending in '/' name that
  // folder's index.html.
  std::optional<std::filesystem::path> Resolve(std::string_view path) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;  // canonical
};

// The Content-Type for a file of this name ("application/wasm" for .wasm;
// "application/octet-stream" for an extension not known).
std::string ContentTypeOf(const std::filesystem::path& file);

}  // namespace scores
