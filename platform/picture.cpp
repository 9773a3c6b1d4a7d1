// Picture loading by extension, as the game's picture files expect.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "errors.h"
#include "picture.h"

namespace plat {
namespace {

std::string FullPath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

std::string LowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

Picture DecodePictureFile(const std::string& path) {
  const std::string ext = LowerExtension(path);
  const bool jpeg = ext == "jpg" || ext == "jpeg";
  const bool bmp = ext == "bmp";
  if (!jpeg && !bmp)
    throw InvalidGraphic("Unknown picture file extension (." + ext + ")");
  std::vector<std::uint8_t> bytes = ReadWholeFile(path);
  return jpeg ? DecodeJpeg(bytes) : DecodeBmp(bytes);
}

// The pictures of the one PicturesAhead there is, by path.
struct Ahead {
  std::mutex mutex;
  std::map<std::string, std::future<Picture>> waiting;
  int taken = 0;
  std::thread worker;
  ~Ahead() {
    if (worker.joinable()) worker.join();
  }
};

Ahead& TheAhead() {
  static Ahead ahead;
  return ahead;
}

}  // namespace

PicturesAhead::PicturesAhead(const std::vector<std::string>& paths) {
  Ahead& a = TheAhead();
  if (a.worker.joinable()) a.worker.join();
  std::vector<std::pair<std::string, std::promise<Picture>>> work;
  {
    const std::lock_guard lock(a.mutex);
    a.waiting.clear();
    a.taken = 0;
    for (const std::string& path : paths) {
      // Bitmaps go through SDL's reader, and SDL keeps an error buffer for
      // every thread that calls it, freed only for threads SDL started
      // itself: they are left to LoadPictureFile, on the caller's thread.
      const std::string ext = LowerExtension(path);
      if ((ext != "jpg" && ext != "jpeg") || a.waiting.contains(path)) continue;
      work.emplace_back(path, std::promise<Picture>());
      a.waiting.emplace(path, work.back().second.get_future());
    }
  }
  try {
    a.worker = std::thread([work = std::move(work)]() mutable {
      for (auto& [path, promise] : work) {
        try {
          promise.set_value(DecodePictureFile(path));
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: each file is loaded where it is asked for.
    const std::lock_guard lock(a.mutex);
    a.waiting.clear();
  }
}

PicturesAhead::~PicturesAhead() {
  Ahead& a = TheAhead();
  if (a.worker.joinable()) a.worker.join();
  const std::lock_guard lock(a.mutex);
  a.waiting.clear();
}

int PicturesAhead::Taken() {
  Ahead& a = TheAhead();
  const std::lock_guard lock(a.mutex);
  return a.taken;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  const std::string full = FullPath(path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw FileOpenError("Cannot open file \"" + full + "\". " +
                        std::strerror(EISDIR));
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) {
    int err = errno;
    throw FileOpenError("Cannot open file \"" + full + "\". " +
                        std::strerror(err ? err : ENOENT));
  }
  // Sized to the file where its size is known, so that the bytes are not
  // copied again as the vector grows.
  std::vector<std::uint8_t> bytes;
  std::error_code size_ec;
  const auto size = std::filesystem::file_size(path, size_ec);
  if (!size_ec) bytes.reserve(std::size_t(size));
  std::uint8_t block[16384];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, in)) > 0)
    bytes.insert(bytes.end(), block, block + got);
  const bool failed = std::ferror(in);
  std::fclose(in);
  if (failed)
    throw FileOpenError("Cannot read file \"" + full + "\". " +
                        std::strerror(EIO));
  return bytes;
}

Picture LoadPictureFile(const std::string& path) {
  std::future<Picture> ahead;
  {
    Ahead& a = TheAhead();
    const std::lock_guard lock(a.mutex);
    if (auto it = a.waiting.find(path); it != a.waiting.end()) {
      ahead = std::move(it->second);
      a.waiting.erase(it);
      ++a.taken;
    }
  }
  return ahead.valid() ? ahead.get() : DecodePictureFile(path);
}

}  // namespace plat
