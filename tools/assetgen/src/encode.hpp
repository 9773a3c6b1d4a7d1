// Writers for the file formats the game loads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ag {

// Baseline JPEG, no chroma subsampling (the sprites are tiny), no metadata.
void writeJpeg(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb, int quality);
// Windows bitmap, 24-bit BI_RGB, bottom-up rows padded to four bytes.
void writeBmp24(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb);
// 8-bit RGBA PNG without timestamps.
void writePngRgba(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba);
// Mono 44.1 kHz CBR MP3 without ID3 tags; samples in -1..1.
void writeMp3(const std::string& path, const std::vector<float>& samples, int kbps);

}  // namespace ag

namespace ag {
// Decodes a JPEG file to RGB (used to check what the game will really see).
std::vector<uint8_t> readJpeg(const std::string& path, int& w, int& h);
}  // namespace ag
