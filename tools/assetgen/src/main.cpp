// Meldra-Tarvok asset generator: paints every picture and synthesises every
// sound of the game, deterministically, into the repository given as the
// only argument.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "art.hpp"
#include "audio.hpp"
#include "encode.hpp"

namespace fs = std::filesystem;
using namespace ag;

namespace {

constexpr int kJpegQuality = 88;
// The little sprites cost almost nothing at a higher quality, and it keeps
// ringing away from their dark borders.
constexpr int kSpriteQuality = 95;

std::string prepare(const fs::path& root, const std::string& rel) {
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::printf("  %s\n", rel.c_str());
    return p.string();
}

// The ship sprite is keyed on its bottom-left colour, magenta. Antialiased
// rim pixels are settled against the dark outline colour instead, so no pink
// fringe shows in the game.
std::vector<uint8_t> shipBitmap(const std::vector<Col>& px) {
    const Col ink = shipInk();
    std::vector<uint8_t> rgb;
    rgb.reserve(px.size() * 3);
    for (const Col& c : px) {
        if (c.a < 0.3f) {
            rgb.insert(rgb.end(), {255, 0, 255});
            continue;
        }
        const float k = 1.f - c.a;
        uint8_t r = toByte(c.r + ink.r * k), g = toByte(c.g + ink.g * k), b = toByte(c.b + ink.b * k);
        if (r == 255 && g == 0 && b == 255) g = 1;  // never the key colour inside the ship
        rgb.insert(rgb.end(), {r, g, b});
    }
    return rgb;
}

// The opaque enemy sprites must fade into space at their borders.
bool enemyFrameIsDark(const std::string& path) {
    int w = 0, h = 0;
    const std::vector<uint8_t> rgb = readJpeg(path, w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (x >= 2 && x < w - 2 && y >= 2 && y < h - 2) continue;
            for (int k = 0; k < 3; ++k) {
                const int v = rgb[(static_cast<size_t>(y) * w + x) * 3 + k];
                if (v > 24) {
                    std::fprintf(stderr, "assetgen: %s: border pixel %d,%d too bright (%d)\n", path.c_str(), x, y, v);
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s REPOSITORY_ROOT\n", argv[0]);
        return 2;
    }
    try {
        bool ok = true;
        const fs::path root = argv[1];
        std::printf("writing assets into %s\n", root.string().c_str());

        writeJpeg(prepare(root, "images/space.jpg"), kSpaceW, kSpaceH, flattenRgb(drawSpace(), rgb(0, 0, 0)),
                  kJpegQuality);
        for (int i = 0; i < kEnemyCount; ++i) {
            const std::string path = prepare(root, "images/enemy" + std::to_string(i + 1) + ".jpg");
            writeJpeg(path, kEnemyW, kEnemyH, flattenRgb(drawEnemy(i), enemyBackground()), kSpriteQuality);
            ok = enemyFrameIsDark(path) && ok;
        }
        writeBmp24(prepare(root, "images/ship_01.bmp"), kShipW, kShipH, shipBitmap(drawShip(kShipW, kShipH, false)));
        writeJpeg(prepare(root, "shell/shot.jpg"), kShotW, kShotH, flattenRgb(drawShot(), rgb(0, 0, 0)), kSpriteQuality);
        // The desktop's and Windows' sizes, and the web app's 192 and 512.
        for (int size : {16, 32, 48, 192, 256, 512}) {
            const std::string rel =
                "icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/meldra-tarvok.png";
            writePngRgba(prepare(root, rel), size, size, toRgba(drawShip(size, size, true)));
        }

        writeMp3(prepare(root, "media/music.mp3"), makeMusic(), 64);
        writeMp3(prepare(root, "media/fire.mp3"), makeFire(), 64);
        writeMp3(prepare(root, "media/enemy.mp3"), makeExplosion(), 64);
        if (!ok) return 1;
        std::printf("done\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "assetgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
