// The browser game's files served from a folder (--site DIR): what a
// request's path names inside that folder, and as what type it goes out.
// Nothing outside the folder is ever named: no "..", no hidden files, no
// symbolic link leading out; a folder is never listed. The files are read
// once, when the service starts (a request reads nothing from the disk),
// so a changed site is served after a restart.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace scores {

class Site {
 public:
  // Reads the folder's files, its hidden ones and those over kMaxSiteFile
  // left out. Throws std::runtime_error when `dir` is not a folder or its
  // files come to more than kMaxSiteBytes.
  explicit Site(const std::filesystem::path& dir);

  struct File {
    std::shared_ptr<const std::string> body;
    std::string type;  // its Content-Type
  };

  // The file that `path` (a request's path, without its query, still
  // %-escaped) names, as it was at the start, or nullptr: "/" and a path
  // ending in '/' name that folder's index.html.
  const File* Find(std::string_view path) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  // The real file inside the folder that `path` names.
  std::optional<std::filesystem::path> Resolve(std::string_view path) const;

  std::filesystem::path root_;  // canonical
  std::map<std::filesystem::path, File> files_;  // by their canonical paths
};

// The Content-Type for a file of this name ("application/wasm" for .wasm;
// "application/octet-stream" for an extension not known).
std::string ContentTypeOf(const std::filesystem::path& file);

}  // namespace scores
