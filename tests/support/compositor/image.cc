// Saving and sampling composed images.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_compositor.h"

namespace testcomp {

// Writes an image to a PNG file and counts pixels close to a given colour. save_png rejects an
// empty image, then lets libpng's simplified API write the rows. Both failures go to stderr and
// return false.
bool Image::save_png(const std::string& path) const {
  if (empty()) {
    std::fprintf(stderr, "save_png %s: empty image\n", path.c_str());
    return false;
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = png_uint_32(width);
  png.height = png_uint_32(height);
  png.format = PNG_FORMAT_BGRA;  // 0xAARRGGBB in little-endian memory
  if (!png_image_write_to_file(&png, path.c_str(), 0, pixels.data(), width * 4, nullptr)) {
    std::fprintf(stderr, "save_png %s: %s\n", path.c_str(), png.message);
    return false;
  }
  return true;
}

// Alpha is ignored, and every colour byte must be within the tolerance, ends included: with 2,
// 0x122030 matches 0x102030 but 0x132030 does not.
size_t Image::count(uint32_t rgb, int tolerance) const {
  size_t n = 0;
  for (uint32_t p : pixels) {
    bool close = true;
    for (int shift = 0; shift < 24; shift += 8)
      close = close && std::abs(int((p >> shift) & 0xff) - int((rgb >> shift) & 0xff)) <= tolerance;
    n += close;
  }
  return n;
}

}  // namespace testcomp
