// Fuzz target: the JPEG loader, with any bytes a picture file can hold.
#include <cstddef>
#include <cstdint>

#include "picture_checks.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    fuzz::CheckPicture(plat::DecodeJpeg({data, size}));
  } catch (const plat::JpegError&) {
    // The box the player sees; any other exception is a fault.
  }
  return 0;
}
