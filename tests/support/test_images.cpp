/*
 * Encodes RGB pixels with libjpeg and libpng straight into memory and returns the file's bytes.
 * MakeJpeg draws a full gradient and hands it to MakeJpegFromPixels, while MakePng builds one row
 * at a time and collects the output through a write callback.
 */
#include "support/test_images.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace vorn::testing {

// `rgb` has to hold at least width * height * 3 bytes, since rows are read from it by offset.
std::string MakeJpegFromPixels(int width, int height, std::string_view rgb, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; they also set a quality,
  // so the caller's comes after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // At width 4 a row takes 12 bytes, so row 2 starts at byte 24. The cast only satisfies
    // libjpeg's non-const row type.
    auto* row = reinterpret_cast<unsigned char*>(const_cast<char*>(rgb.data())) + std::size_t(c.next_scanline) * width * 3;
    JSAMPROW r[1] = {row};
    jpeg_write_scanlines(&c, r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  // libjpeg allocated this buffer because it was handed a null one, and destroying the compressor
  // leaves it to the caller.
  std::free(buf);
  return out;
}

std::string MakeJpeg(int width, int height, int quality) {
  std::string rgb(std::size_t(width) * height * 3, '\0');
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      char* p = &rgb[(std::size_t(y) * width + x) * 3];
      p[0] = char(200);
      // At width 4 the values are 0, 63, 127 and 191, so 255 is never reached.
      p[1] = char(x * 255 / width);
      p[2] = char(y * 255 / height);
    }
  return MakeJpegFromPixels(width, height, rgb, quality);
}

namespace {
void append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
// Passing null instead would make libpng fall back to its own flush, which treats the io pointer
// as a FILE.
void noFlush(png_structp) {}
}  // namespace

std::string MakePng(int width, int height, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append, noFlush);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Adam7 takes seven passes, otherwise there is one. libpng expects every full row in each pass
  // and picks out the pixels itself, so the whole image is generated again each time.
  int passes = png_set_interlace_handling(png);
  std::vector<unsigned char> row(std::size_t(width) * 3);
  for (int p = 0; p < passes; ++p)
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        row[x * 3] = (unsigned char)(x * 255 / width);
        row[x * 3 + 1] = (unsigned char)(y * 255 / height);
        row[x * 3 + 2] = 40;
      }
      png_write_row(png, row.data());
    }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace vorn::testing
