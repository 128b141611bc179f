/*
 * Turns text into a square grayscale PNG held in a string: libqrencode lays out the modules, they
 * are painted black on a white pixel buffer, and libpng writes that buffer row by row through a
 * callback that appends to the result.
 */
#include "images/qr_png.hpp"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace vorn::images {
namespace {

void appendPng(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

}  // namespace

Result<std::string> EncodeQRPNG(std::string_view text, int size) {
  std::string input(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code) return Error("encode QR code");
  const int modules = code->width;
  const int quiet = 4;
  const int total = modules + 2 * quiet;
  // Past this check scale is at least 1, and zero or negative sizes are gone before the casts to
  // size_t. With 21 modules and size 300: total 29, scale 10, offset (300 - 210) / 2 = 45.
  if (total > size) return Error("QR code does not fit the image");
  // Whole pixels per module keep the code sharp; the rest is extra margin.
  const int scale = size / total;
  const int offset = (size - modules * scale) / 2;

  std::vector<unsigned char> pixels(size_t(size) * size_t(size), 255);
  for (int y = 0; y < modules; ++y)
    for (int x = 0; x < modules; ++x) {
      // The lowest bit of a module's byte marks it black.
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
          pixels[size_t(offset + y * scale + dy) * size_t(size) + size_t(offset + x * scale + dx)] = 0;
    }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Error("encode QR image");
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so a failed info allocation and a later write
  // error share this cleanup. The pixels and out are declared earlier, so the jump skips no
  // destructor.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return Error("encode QR image");
  }
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, png_uint_32(size), png_uint_32(size), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, &pixels[size_t(y) * size_t(size)]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace vorn::images
