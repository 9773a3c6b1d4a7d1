#include "server/site.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "server/limits.h"

namespace scores {

namespace fs = std::filesystem;

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path's %-escapes decoded ('+' stays a '+' in a path). False for a bad
// escape.
bool DecodePath(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || Hex(in[i + 1]) < 0 || Hex(in[i + 2]) < 0) return false;
    out += static_cast<char>(Hex(in[i + 1]) * 16 + Hex(in[i + 2]));
    i += 2;
  }
  return true;
}

bool Inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

}  // namespace

Site::Site(const fs::path& dir) {
  std::error_code ec;
  root_ = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(root_))
    throw std::runtime_error("the site's folder " + dir.string() + " is not a folder");
  // The regular files inside the folder, by their real paths (a symbolic
  // link is served as the file it names inside the folder); their sizes
  // are added up before any is read.
  std::map<fs::path, std::uintmax_t> found;
  std::uintmax_t total = 0;
  const auto options = fs::directory_options::skip_permission_denied;
  for (auto it = fs::recursive_directory_iterator(root_, options, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();  // never served
      continue;
    }
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    const fs::path real = fs::canonical(it->path(), e);
    const std::uintmax_t size = e ? 0 : fs::file_size(real, e);
    if (e || !Inside(root_, real) || size > kMaxSiteFile || found.count(real)) continue;
    found[real] = size;
    total += size;
  }
  if (ec)
    throw std::runtime_error("the site's folder " + dir.string() + " cannot be read: " + ec.message());
  if (total > kMaxSiteBytes)
    throw std::runtime_error("the site's folder " + dir.string() + " holds " +
                             std::to_string(total >> 20) + " MiB of files, more than the " +
                             std::to_string(kMaxSiteBytes >> 20) + " MiB the service keeps in memory");
  for (const auto& [real, size] : found) {
    std::ifstream in(real, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    if (!in && !in.eof()) continue;  // not readable: not served
    files_[real] = File{std::make_shared<const std::string>(std::move(body)), ContentTypeOf(real)};
  }
}

const Site::File* Site::Find(std::string_view path) const {
  const std::optional<fs::path> real = Resolve(path);
  if (!real) return nullptr;
  const auto it = files_.find(*real);
  return it == files_.end() ? nullptr : &it->second;
}

std::optional<fs::path> Site::Resolve(std::string_view path) const {
  std::string decoded;
  if (path.empty() || path.front() != '/' || !DecodePath(path, decoded)) return std::nullopt;
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos)
    return std::nullopt;
  fs::path file = root_;
  std::size_t start = 1;
  while (start <= decoded.size()) {
    std::size_t slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    const std::string part = decoded.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) {
      if (slash != decoded.size()) return std::nullopt;  // "//"
      continue;
    }
    if (part.front() == '.') return std::nullopt;  // "..", ".git", ".htaccess"
    file /= part;
  }
  if (decoded.back() == '/') file /= "index.html";
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec || !Inside(root_, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string ContentTypeOf(const fs::path& file) {
  static const std::vector<std::pair<std::string, std::string>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".css", "text/css; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/vnd.microsoft.icon"},
      {".svg", "image/svg+xml"},
      {".mp3", "audio/mpeg"},
      {".ttf", "font/ttf"},
      {".data", "application/octet-stream"},
      {".zip", "application/zip"},
  };
  std::string ext = file.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace scores
