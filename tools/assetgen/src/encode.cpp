/*
 * Turns packed pixels and audio samples into JPEG, BMP, PNG and MP3 files, and decodes a JPEG back
 * to RGB. JPEG, BMP and MP3 data is built whole in memory and handed to writeAll as the last step,
 * so an exception thrown while encoding leaves an existing file untouched; PNG rows go straight to
 * the open file. Picture buffers run top row first with no padding, and the caller must supply w *
 * h pixels of three bytes, or four for PNG. The functions share no state, so they can be called in
 * any order.
 */
#include "encode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <jpeglib.h>
#include <lame.h>
#include <png.h>

namespace ag {

namespace {

// Replaces the whole file. Binary mode matters on Windows, where text mode would expand every byte
// of value 10 into two.
void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot open " + path + " for writing");
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// Appends the low 16 bits, low byte first, whatever the host's byte order: 0x1234 becomes 34 12.
// Higher bits are dropped by the casts.
void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// The low half goes first to keep the little-endian order, so 40 becomes 28 00 00 00 in hex.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFFu);
    put16(b, v >> 16);
}

}  // namespace

void writeJpeg(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb, int quality) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    // libjpeg allocates and grows this buffer itself and reports it through mem and memSize, so
    // both must stay in scope until compression has finished.
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; every setting below overrides a
    // default and has to follow this call.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Builds Huffman tables fitted to this picture, which costs an extra pass but makes the file
    // smaller without changing a pixel.
    cinfo.optimize_coding = TRUE;
    cinfo.dct_method = JDCT_ISLOW;
    // The defaults would store colour at half resolution in both directions; factors of 1 for all
    // three components keep it at full resolution.
    for (int i = 0; i < 3; ++i) {
        cinfo.comp_info[i].h_samp_factor = 1;
        cinfo.comp_info[i].v_samp_factor = 1;
    }
    cinfo.write_JFIF_header = TRUE;
    // Unit 0 means the two densities only give the pixel aspect ratio, here 1:1, and not a
    // physical size.
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    jpeg_start_compress(&cinfo, TRUE);
    // next_scanline is advanced by jpeg_write_scanlines, so it serves as both loop counter and row
    // index. The const_cast is there because the library's row type is not const; compression only
    // reads the row.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<size_t>(cinfo.next_scanline) * w * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The final size is known only after jpeg_finish_compress. The bytes are copied out because
    // the buffer belongs to the caller and is released with free, not by jpeg_destroy_compress.
    std::vector<uint8_t> bytes(mem, mem + memSize);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    writeAll(path, bytes);
}

void writeBmp24(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
    // Rounds the row length up to a multiple of four: a width of 5 needs 15 bytes, (15 + 3) & ~3
    // gives 16, so each row gets one byte of padding.
    const uint32_t stride = (static_cast<uint32_t>(w) * 3u + 3u) & ~3u;
    const uint32_t imageSize = stride * static_cast<uint32_t>(h);
    std::vector<uint8_t> b;
    // 54 is the 14-byte file header plus the 40-byte info header; the pixels follow directly, as
    // there is no palette.
    b.reserve(54 + imageSize);
    b.push_back('B');
    b.push_back('M');
    put32(b, 54 + imageSize);  // file size
    put32(b, 0);               // reserved
    put32(b, 54);              // offset of the pixels
    put32(b, 40);              // BITMAPINFOHEADER
    put32(b, static_cast<uint32_t>(w));
    put32(b, static_cast<uint32_t>(h));  // positive: bottom-up
    put16(b, 1);                         // planes
    put16(b, 24);                        // bits per pixel
    put32(b, 0);                         // BI_RGB
    put32(b, imageSize);
    put32(b, 2835);  // 72 dpi
    put32(b, 2835);
    // Palette colours used and important, both zero at 24 bits per pixel.
    put32(b, 0);
    put32(b, 0);
    // The positive height in the header promises the bottom row first, so the rows are walked
    // backwards. Pixels are stored blue, green, red.
    for (int y = h - 1; y >= 0; --y) {
        const uint8_t* row = &rgb[static_cast<size_t>(y) * w * 3];
        for (int x = 0; x < w; ++x) {
            b.push_back(row[x * 3 + 2]);
            b.push_back(row[x * 3 + 1]);
            b.push_back(row[x * 3 + 0]);
        }
        for (uint32_t p = static_cast<uint32_t>(w) * 3u; p < stride; ++p) b.push_back(0);
    }
    writeAll(path, b);
}

void writePngRgba(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) throw std::runtime_error("cannot open " + path + " for writing");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        std::fclose(fp);
        throw std::runtime_error("libpng could not start");
    }
    // libpng reports errors by jumping back here, so this must be set before the first call that
    // can fail. Both the library's structures and the file are released before throwing.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(fp);
        throw std::runtime_error("libpng failed on " + path);
    }
    png_init_io(png, fp);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y) {
        png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<size_t>(y) * w * 4]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only on closing, so a full disk can first show up here.
    if (std::fclose(fp) != 0) throw std::runtime_error("cannot write " + path);
}

void writeMp3(const std::string& path, const std::vector<float>& samples, int kbps) {
    std::vector<short> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // Clamping comes before scaling because a sample beyond full scale would not fit a short.
        // 1 maps to 32767, -1 to -32767 and 0.5 to 16384.
        const float v = std::clamp(samples[i], -1.f, 1.f);
        pcm[i] = static_cast<short>(std::lround(v * 32767.f));
    }
    lame_global_flags* gf = lame_init();
    if (!gf) throw std::runtime_error("lame_init failed");
    lame_set_in_samplerate(gf, 44100);
    lame_set_out_samplerate(gf, 44100);
    lame_set_num_channels(gf, 1);
    lame_set_mode(gf, MONO);
    lame_set_VBR(gf, vbr_off);
    lame_set_brate(gf, kbps);
    lame_set_quality(gf, 2);
    // Without an automatic ID3 tag the stream begins with the Info frame, which the copy to the
    // start of the output below relies on.
    lame_set_write_id3tag_automatic(gf, 0);
    lame_set_bWriteVbrTag(gf, 1);  // the Info frame tells decoders the delay, so the loop stays tight
    if (lame_init_params(gf) < 0) {
        lame_close(gf);
        throw std::runtime_error("lame_init_params failed");
    }
    // LAME's worst case is 1.25 bytes per sample plus 7200; the other 16384 leave room for the
    // flush. One second, 44100 samples, reserves 78709 bytes.
    std::vector<uint8_t> out(pcm.size() * 5 / 4 + 7200 + 16384);
    int n = lame_encode_buffer(gf, pcm.data(), pcm.data(), static_cast<int>(pcm.size()), out.data(),
                               static_cast<int>(out.size()));
    if (n < 0) {
        lame_close(gf);
        throw std::runtime_error("lame_encode_buffer failed");
    }
    size_t used = static_cast<size_t>(n);
    // The encoder still holds samples back for its last frames; flushing appends them after the
    // bytes already used.
    const int m = lame_encode_flush(gf, out.data() + used, static_cast<int>(out.size() - used));
    if (m < 0) {
        lame_close(gf);
        throw std::runtime_error("lame_encode_flush failed");
    }
    used += static_cast<size_t>(m);
    out.resize(used);
    // The first frame was written as a placeholder; fill in the real Info tag.
    std::vector<uint8_t> tag(4096);
    // The tag describes the finished stream, so it is fetched after the flush and before
    // lame_close. A size of zero means there is no tag, and the output then stays as encoded.
    const size_t tagSize = lame_get_lametag_frame(gf, tag.data(), tag.size());
    if (tagSize > 0 && tagSize <= out.size()) std::copy(tag.begin(), tag.begin() + tagSize, out.begin());
    lame_close(gf);
    writeAll(path, out);
}

}  // namespace ag

namespace ag {

std::vector<uint8_t> readJpeg(const std::string& path, int& w, int& h) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) throw std::runtime_error("cannot open " + path);
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, fp);
    jpeg_read_header(&cinfo, TRUE);
    // Has to come after jpeg_read_header, which picks a default from the file, and before
    // decompression starts. The output sizes read below are valid once it has started.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    w = static_cast<int>(cinfo.output_width);
    h = static_cast<int>(cinfo.output_height);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    // jpeg_read_scanlines advances output_scanline, which also selects the destination row.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &rgb[static_cast<size_t>(cinfo.output_scanline) * w * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(fp);
    return rgb;
}

}  // namespace ag
