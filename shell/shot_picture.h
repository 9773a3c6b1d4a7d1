// The shot picture stored with the window description: a 9 x 19 JPEG,
// built into the program from shell/shot.jpg.
#pragma once

#include <cstdint>
#include <span>

std::span<const std::uint8_t> ShotPictureJpeg();
