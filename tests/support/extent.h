#pragma once

#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

// Pixels of one colour in a screenshot: how many, and their bounding box.
struct Extent {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
  long pixels = 0;
};

// The pixels of the PNG at `path` within `tolerance` of `rgb` in every channel.
inline bool read_extent(const std::string &path, uint32_t rgb, int tolerance, Extent *out) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
  int want[3] = {int(rgb >> 16 & 0xff), int(rgb >> 8 & 0xff), int(rgb & 0xff)};
  Extent e;
  for (int y = 0; y < int(image.height); y++)
    for (int x = 0; x < int(image.width); x++) {
      const png_byte *p = &pixels[(size_t(y) * image.width + x) * 3];
      bool near = true;
      for (int c = 0; c < 3; c++) near = near && abs(int(p[c]) - want[c]) <= tolerance;
      if (!near) continue;
      e.pixels++;
      e.x0 = std::min(e.x0, x), e.y0 = std::min(e.y0, y);
      e.x1 = std::max(e.x1, x + 1), e.y1 = std::max(e.y1, y + 1);
    }
  *out = e;
  return true;
}
