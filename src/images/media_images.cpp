/*
 * Decodes JPEG and PNG from a pull-style reader with libjpeg and libpng, row by row where the
 * format allows, to measure, crop, shrink or resize images and encode the result as JPEG; it also
 * tells media types by their first bytes. Peeked reads the first bytes to choose the decoder, then
 * replays them. The header's size passes a check before pixel memory is taken, and rows then go to
 * a Sampler or to the caller's function. Both libraries report fatal errors by a long jump, so
 * buffers and decoder objects belong to a calling function, outside the one that calls setjmp.
 */
#include "images/media_images.hpp"

#include <algorithm>
#include <functional>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace vorn::images {
namespace {

constexpr unsigned char PngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Progressive JPEGs may hold any number of scans; a real photo has about ten.
constexpr int MaxJpegScans = 256;
// 256 MiB, handed to libjpeg's memory manager before the header is read.
constexpr long JpegMemoryLimit = 256L << 20;

enum class Format { Unknown, Jpeg, Png };

// The first bytes read ahead to recognise the format, then the rest from the reader.
struct Peeked {
  // Only a reference, so the reader must outlive this object and whatever decodes from it.
  const ImageRead& read;
  unsigned char head[8];
  std::size_t headSize = 0, headUsed = 0;

  // The reader may return fewer bytes than asked, hence the loop; zero means the end, and a short
  // file simply leaves headSize below 8.
  explicit Peeked(const ImageRead& r) : read(r) {
    while (headSize < sizeof head) {
      std::size_t n = read(head + headSize, sizeof head - headSize);
      if (n == 0) break;
      headSize += n;
    }
  }
  // May return less than n even in mid-file: the first call for 16384 bytes yields just the 8
  // peeked ones. Callers that need an exact count must loop, and only zero means the end.
  std::size_t get(unsigned char* buf, std::size_t n) {
    if (headUsed < headSize) {
      std::size_t k = std::min(n, headSize - headUsed);
      std::memcpy(buf, head + headUsed, k);
      headUsed += k;
      return k;
    }
    return read(buf, n);
  }
  // Looks without consuming, so the decoder chosen still gets the file from its first byte.
  Format format() const {
    if (headSize >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return Format::Jpeg;
    if (headSize == 8 && std::memcmp(head, PngSignature, 8) == 0) return Format::Png;
    return Format::Unknown;
  }
};

// Callers pass 32-bit sizes widened to 64 bits, so the product cannot overflow.
bool withinCaps(std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w * h <= ThumbnailMaxPixels; }

// Where nearest-neighbour sampling puts the source rows and columns.
struct Sampling {
  int width, height, tw, th;
  Sampling(int w, int h) : width(w), height(h) {
    // Including ThumbnailSide in the maximum keeps small images at their own size: with both sides
    // below it, w * ThumbnailSide / m is w again. A larger image has its longer side brought down
    // to ThumbnailSide.
    int m = std::max({ThumbnailSide, w, h});
    // Very long, thin images would round to zero on the short side, so at least one pixel is kept.
    tw = std::max(1, int(std::int64_t(w) * ThumbnailSide / m));
    th = std::max(1, int(std::int64_t(h) * ThumbnailSide / m));
  }
  // Takes the output size as given, so this form can enlarge or change the proportions.
  Sampling(int w, int h, int toWidth, int toHeight) : width(w), height(h), tw(toWidth), th(toHeight) {}
  // Rounds down, so for y below th the result stays below height and never goes backwards as y
  // grows. Ten source rows for three output rows gives rows 0, 3 and 6.
  int sourceRow(int y) const { return int(std::int64_t(y) * height / th); }
  int sourceColumn(int x) const { return int(std::int64_t(x) * width / tw); }
};

// Gathers the thumbnail's rows while the source rows (RGB) go past one by one.
struct Sampler {
  // Must stay declared before out, whose size is computed from it.
  Sampling s;
  std::vector<unsigned char> out;
  int nextOut = 0;
  explicit Sampler(Sampling sampling) : s(sampling), out(std::size_t(s.tw) * s.th * 3) {}
  // Source rows must come in ascending order with none left out: a wanted row that is missed
  // leaves nextOut stuck, and complete() never turns true.
  void row(int y, const unsigned char* rgb) {
    // A loop, since one source row can fill several output rows when enlarging: two rows to four
    // uses source rows 0, 0, 1, 1.
    while (nextOut < s.th && s.sourceRow(nextOut) == y) {
      unsigned char* dst = &out[std::size_t(nextOut) * s.tw * 3];
      for (int x = 0; x < s.tw; ++x) std::memcpy(dst + x * 3, rgb + std::size_t(s.sourceColumn(x)) * 3, 3);
      ++nextOut;
    }
  }
  // Can be true before the last source row, which lets the decoders stop early.
  bool complete() const { return nextOut == s.th; }
};

// libjpeg reports fatal errors through error_exit, which must not return.
struct JpegError {
  // Has to be the first member: jpegFail gets a pointer to this part and casts it to the whole
  // JpegError.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
// Lands in the setjmp made last on this decoder, whose function must still be running. That is why
// each function that calls into libjpeg makes its own.
void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpegQuiet(j_common_ptr) {}
void jpegQuietLevel(j_common_ptr, int) {}

JpegError* quietErrors(JpegError& e) {
  // Fills in the whole table of handlers, so the replacements below must come after it. The
  // default error_exit would end the process.
  jpeg_std_error(&e.pub);
  e.pub.error_exit = jpegFail;
  e.pub.output_message = jpegQuiet;
  e.pub.emit_message = jpegQuietLevel;
  return &e;
}

struct JpegSource {
  // First member for the same reason as in JpegError: the source callbacks cast c->src back to
  // JpegSource.
  jpeg_source_mgr pub;
  Peeked* in;
  unsigned char buf[16384];
};

// Nothing to prepare: the zeroed bytes_in_buffer makes libjpeg ask for a fill at its first read.
void sourceInit(j_decompress_ptr) {}
void sourceTerm(j_decompress_ptr) {}
// Passes on whatever one get() returned, however short; libjpeg calls again when that is used up.
boolean sourceFill(j_decompress_ptr c) {
  auto* src = reinterpret_cast<JpegSource*>(c->src);
  std::size_t n = src->in->get(src->buf, sizeof src->buf);
  // A file that ends early is refused, not filled up with a made-up end marker.
  if (n == 0) jpegFail(reinterpret_cast<j_common_ptr>(c));
  src->pub.next_input_byte = src->buf;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}
void sourceSkip(j_decompress_ptr c, long n) {
  if (n <= 0) return;
  auto* src = reinterpret_cast<JpegSource*>(c->src);
  // Skips may reach past the buffer. With 8 bytes buffered and n = 20000, 19992 remain after the
  // first fill; a full 16384-byte buffer leaves 3608, which the next one covers. If the input ends
  // first, sourceFill jumps out and the image is refused.
  while (std::size_t(n) > src->pub.bytes_in_buffer) {
    n -= long(src->pub.bytes_in_buffer);
    sourceFill(c);
  }
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= std::size_t(n);
}

// libjpeg calls this repeatedly while decoding, so a file with too many scans is stopped during
// the work, not after it.
void jpegProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > MaxJpegScans) jpegFail(c);
}

// cinfo and src point into this same object and at the Peeked, so it must not be copied or moved,
// and the Peeked must outlive it.
struct JpegDecoder {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  JpegSource src{};
  jpeg_progress_mgr progress{};
  // Tells the destructor whether jpeg_create_decompress finished; it is set right after that call.
  bool created = false;
  explicit JpegDecoder(Peeked& in) {
    cinfo.err = &quietErrors(err)->pub;
    src.in = &in;
    src.pub.init_source = sourceInit;
    src.pub.fill_input_buffer = sourceFill;
    src.pub.skip_input_data = sourceSkip;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = sourceTerm;
    progress.progress_monitor = jpegProgress;
  }
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Only trivially destructible locals live between setjmp and the calls that may jump.
bool jpegHeader(JpegDecoder& d) {
  if (setjmp(d.err.jump)) return false;
  // Creation clears the struct except for the error handler, so the source, progress monitor and
  // memory limit are attached after it, and the error handler before it.
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.cinfo.src = &d.src.pub;
  d.cinfo.progress = &d.progress;
  d.cinfo.mem->max_memory_to_use = JpegMemoryLimit;
  return jpeg_read_header(&d.cinfo, TRUE) == JPEG_HEADER_OK;
}

// Needs jpegHeader to have succeeded on the same decoder. The row buffer comes from the caller, so
// a jump out of libjpeg skips no destructor here.
bool jpegRows(JpegDecoder& d, Sampler& sampler, std::vector<unsigned char>& row) {
  if (setjmp(d.err.jump)) return false;
  // Reading the header picks a default output colour space, so RGB is asked for after that and
  // before decompression starts.
  d.cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.cinfo);
  // The sampler reads three bytes per pixel at the columns it worked out from the header, so the
  // real output must match both.
  if (d.cinfo.output_components != 3 || int(d.cinfo.output_width) != sampler.s.width ||
      int(d.cinfo.output_height) != sampler.s.height)
    return false;
  row.resize(std::size_t(d.cinfo.output_width) * 3);
  while (d.cinfo.output_scanline < d.cinfo.output_height && !sampler.complete()) {
    int y = int(d.cinfo.output_scanline);
    JSAMPROW rows[1] = {row.data()};
    if (jpeg_read_scanlines(&d.cinfo, rows, 1) != 1) return false;
    sampler.row(y, row.data());
  }
  // Aborts rather than finishes, because finishing with scanlines still unread is an error in
  // libjpeg and the sampler often has enough before the last one.
  jpeg_abort_decompress(&d.cinfo);
  return sampler.complete();
}

// Row by row to `row`, several scanlines a call (libjpeg's own batch) to keep the decode fast.
bool jpegEachRow(JpegDecoder& d, const JpegRow& row, std::vector<unsigned char>& rows) {
  // False can still come after rows were handed over, so the caller must not take received rows as
  // proof of a good file.
  if (setjmp(d.err.jump)) return false;
  d.cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.cinfo);
  if (d.cinfo.output_components != 3) return false;
  const std::size_t stride = std::size_t(d.cinfo.output_width) * 3;
  const int batch = std::max(1, d.cinfo.rec_outbuf_height);
  rows.resize(stride * std::size_t(batch));
  JSAMPROW pointers[16];
  for (int i = 0; i < batch && i < 16; ++i) pointers[i] = rows.data() + stride * std::size_t(i);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const int y = int(d.cinfo.output_scanline);
    // May return fewer rows than asked; only the first got pointers hold new data.
    const JDIMENSION got = jpeg_read_scanlines(&d.cinfo, pointers, JDIMENSION(std::min(batch, 16)));
    if (got == 0) return false;
    for (JDIMENSION i = 0; i < got; ++i)
      if (!row(y + int(i), pointers[i])) {
        // The callback asking to stop counts as success, so true does not mean that every row was
        // delivered.
        jpeg_abort_decompress(&d.cinfo);
        return true;
      }
  }
  // Reads on to the end marker, so a file cut off after its last row still gives false here.
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

// The output size of a source of w x h; nothing when the source is too large.
using SizeRule = std::function<std::optional<Sampling>(std::uint64_t w, std::uint64_t h)>;

std::optional<Sampling> thumbnailSize(std::uint64_t w, std::uint64_t h) {
  // Checked on the 64-bit values before they are narrowed to int.
  if (!withinCaps(w, h)) return std::nullopt;
  return Sampling(int(w), int(h));
}

// The size rule sees the header's size before any pixel buffer exists and may refuse it. On
// success the pixels are moved out, but sampler->s stays valid and gives the caller the output
// size.
std::optional<std::vector<unsigned char>> decodeJpeg(Peeked& in, std::optional<Sampler>& sampler,
                                                     const SizeRule& size = thumbnailSize) {
  JpegDecoder d(in);
  if (!jpegHeader(d)) return std::nullopt;
  auto sampling = size(d.cinfo.image_width, d.cinfo.image_height);
  if (!sampling) return std::nullopt;
  sampler.emplace(*sampling);
  std::vector<unsigned char> row;
  if (!jpegRows(d, *sampler, row)) return std::nullopt;
  return std::move(sampler->out);
}

// libpng expects exactly n bytes or an error, while get() may return fewer, so this loops.
// png_error does not return; it jumps to the setjmp in the row function.
void pngRead(png_structp png, png_bytep buf, png_size_t n) {
  auto* in = static_cast<Peeked*>(png_get_io_ptr(png));
  while (n > 0) {
    std::size_t got = in->get(buf, n);
    if (got == 0) png_error(png, "truncated");
    buf += got;
    n -= got;
  }
}
// Silences warnings only. No error handler is passed at creation, so errors take libpng's default
// way, the jump to png_jmpbuf.
void pngQuiet(png_structp, png_const_charp) {}

struct PngDecoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngDecoder() {
    // Also covers the case where the read struct was made but the info struct was not.
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// Row by row, except interlaced images, which libpng fills in several passes over the whole.
bool pngRows(PngDecoder& d, Peeked& in, std::optional<Sampler>& sampler, std::vector<unsigned char>& image) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &in, pngRead);
  // Limits must be in place before png_read_info: at most 16777216 pixels a side, and 8 MiB for
  // one chunk.
  png_set_user_limits(d.png, 1u << 24, 1u << 24);
  png_set_chunk_malloc_max(d.png, 8u << 20);
  png_read_info(d.png, d.info);
  png_uint_32 w = png_get_image_width(d.png, d.info), h = png_get_image_height(d.png, d.info);
  if (!withinCaps(w, h)) return false;
  // Together these turn each PNG kind into 8-bit RGB: 16-bit samples are cut to 8, packed pixels
  // and palettes are expanded, grey is tripled. Alpha is dropped without blending, so a
  // transparent pixel shows its stored colour.
  png_set_strip_16(d.png);
  png_set_packing(d.png);
  png_set_expand(d.png);
  png_set_strip_alpha(d.png);
  png_set_gray_to_rgb(d.png);
  int passes = png_set_interlace_handling(d.png);
  // Applies the conversions requested above, so they must all come before it; the row size checked
  // next already reflects them.
  png_read_update_info(d.png, d.info);
  if (png_get_rowbytes(d.png, d.info) != std::size_t(w) * 3) return false;
  sampler.emplace(Sampling(int(w), int(h)));
  // Each pass fills only some pixels and relies on the earlier ones, so the same full buffer is
  // used throughout. At 1000 x 800 that is 2400000 bytes, against 3000 for the single row of the
  // other branch.
  if (passes > 1) {
    image.resize(std::size_t(w) * h * 3);
    for (int p = 0; p < passes; ++p)
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(d.png, &image[std::size_t(y) * w * 3], nullptr);
    for (png_uint_32 y = 0; y < h; ++y) sampler->row(int(y), &image[std::size_t(y) * w * 3]);
  } else {
    image.resize(std::size_t(w) * 3);
    for (png_uint_32 y = 0; y < h && !sampler->complete(); ++y) {
      png_read_row(d.png, image.data(), nullptr);
      sampler->row(int(y), image.data());
    }
  }
  return sampler->complete();
}

// The decoder and the buffer live here, so after a jump back into pngRows both are still released
// normally.
std::optional<std::vector<unsigned char>> decodePng(Peeked& in, std::optional<Sampler>& sampler) {
  PngDecoder d;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, pngQuiet);
  if (!d.png) return std::nullopt;
  d.info = png_create_info_struct(d.png);
  if (!d.info) return std::nullopt;
  std::vector<unsigned char> image;
  if (!pngRows(d, in, sampler, image)) return std::nullopt;
  return std::move(sampler->out);
}

// Row by row to `row` in RGB, alpha premultiplied, after `accept` has seen the header's size.
bool pngEachRow(PngDecoder& d, Peeked& in, const std::function<bool(ImageSize)>& accept, const JpegRow& row,
                std::vector<unsigned char>& image, std::vector<unsigned char>& rgb) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &in, pngRead);
  png_set_user_limits(d.png, 1u << 24, 1u << 24);
  png_set_chunk_malloc_max(d.png, 8u << 20);
  png_read_info(d.png, d.info);
  const png_uint_32 w = png_get_image_width(d.png, d.info), h = png_get_image_height(d.png, d.info);
  // The caller sees the size before any pixel memory is taken; for an interlaced image its answer
  // is the only check on the total pixel count.
  if (w > 1u << 30 || h > 1u << 30 || !accept(ImageSize{int(w), int(h)})) return false;
  png_set_strip_16(d.png);
  png_set_packing(d.png);
  png_set_expand(d.png);
  png_set_gray_to_rgb(d.png);
  // Opaque images get an alpha of 255 and others keep their own, so rows are four bytes per pixel
  // in either case.
  png_set_add_alpha(d.png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  const std::size_t stride = std::size_t(w) * 4;
  if (png_get_rowbytes(d.png, d.info) != stride) return false;
  rgb.resize(std::size_t(w) * 3);
  const auto hand = [&](png_uint_32 y, const unsigned char* rgba) {
    for (png_uint_32 x = 0; x < w; ++x) {
      // A colour of 200 at alpha 128 gives 200 * 257 * 128 / 255 = 25800, whose high byte is 100.
      // Alpha 255 leaves the colour unchanged and alpha 0 gives black, unlike pngRows, which
      // ignores alpha.
      const unsigned a = rgba[x * 4 + 3];
      // 16-bit premultiplied (c * 0x101 * a / 0xff), then its high byte.
      for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = (unsigned char)((rgba[x * 4 + c] * 0x101u * a / 0xffu) >> 8);
    }
    return row(int(y), rgb.data());
  };
  if (passes > 1) {
    // The whole image at four bytes per pixel; rows are handed over only after the last pass.
    image.resize(stride * h);
    for (int p = 0; p < passes; ++p)
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(d.png, &image[stride * y], nullptr);
    for (png_uint_32 y = 0; y < h; ++y)
      if (!hand(y, &image[stride * y])) return true;
    return true;
  }
  image.resize(stride);
  for (png_uint_32 y = 0; y < h; ++y) {
    png_read_row(d.png, image.data(), nullptr);
    if (!hand(y, image.data())) return true;
  }
  return true;
}

// Expects width * height * 3 bytes of RGB, rows packed without padding. `out` is written only on
// success.
bool encodeJpeg(int width, int height, const std::vector<unsigned char>& rgb, int quality, std::string& out) {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  cinfo.err = &quietErrors(err)->pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Derives its settings from the input colour space, so that is set first; it also resets the
  // quality, which therefore follows.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row[1] = {const_cast<unsigned char*>(&rgb[std::size_t(cinfo.next_scanline) * std::size_t(width) * 3])};
    jpeg_write_scanlines(&cinfo, row, 1);
  }
  // Flushes the rest and sets the final buf and size, so they are read only after this call. The
  // library allocated the buffer with malloc, hence the copy and the free.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  out.assign(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return true;
}

bool encodeJpeg(const Sampling& s, const std::vector<unsigned char>& rgb, std::string& out, int quality = 80) {
  return encodeJpeg(s.tw, s.th, rgb, quality, out);
}

std::uint32_t bigEndian32(const unsigned char* p) {
  // Widened before the shift: a top byte of 128 or more would not fit a signed int once shifted by
  // 24. Bytes 0, 0, 0, 13 give 13.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The first four bytes give the length of the opening box, which must lie wholly inside b. Bytes 8
// to 10 are compared first, then every fourth position from 16; a box of 24 bytes is checked at 16
// and 20. Comparing three letters accepts "mp41" and "mp42" alike.
bool isMp4(std::string_view b) {
  if (b.size() < 12) return false;
  std::uint32_t box = bigEndian32(reinterpret_cast<const unsigned char*>(b.data()));
  if (b.size() < box || box % 4 != 0) return false;
  if (b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at + 3 <= box; at += 4)
    if (b.substr(at, 3) == "mp4") return true;
  return false;
}

// The length of the EBML variable-size integer at the start of `b`.
std::size_t vintSize(std::string_view b) {
  // The position of the first set bit gives the length: 0x80 is one byte, 0x40 two, 0x20 three. It
  // is capped at eight and at the bytes available.
  unsigned mask = 128;
  std::size_t size = 1;
  while (size < 8 && size < b.size()) {
    if ((static_cast<unsigned char>(b[0]) & mask) != 0) break;
    mask >>= 1;
    ++size;
  }
  return size;
}

bool isWebm(std::string_view b) {
  if (b.size() < 4 || b.substr(0, 4) != "\x1a\x45\xdf\xa3") return false;
  // Only a mark that starts before offset 38 is considered, and the first one found settles the
  // answer.
  for (std::size_t at = 4; at < b.size() && at < 38; ++at) {
    if (b.substr(at, 2) != "\x42\x82") continue;
    at += 2;
    if (at >= b.size()) return false;
    // Steps over the length field, whose own size varies, to reach the text; zero bytes before the
    // text are skipped too.
    at += vintSize(b.substr(at));
    if (at + 4 >= b.size()) return false;
    std::size_t s = at;
    while (s < b.size() && b[s] == '\0') ++s;
    return b.substr(s, 4) == "webm";
  }
  return false;
}

}  // namespace

// Reports the size only and applies no pixel limit, so callers about to decode still need a check
// such as WithinDecodeCaps.
std::optional<ImageSize> ReadImageSize(const ImageRead& read) {
  Peeked in(read);
  switch (in.format()) {
    case Format::Jpeg: {
      JpegDecoder d(in);
      if (!jpegHeader(d)) return std::nullopt;
      // Clamped to 1 << 30 so that the conversion to int cannot go negative.
      return ImageSize{int(std::min<JDIMENSION>(d.cinfo.image_width, 1u << 30)),
                       int(std::min<JDIMENSION>(d.cinfo.image_height, 1u << 30))};
    }
    case Format::Png: {
      // After the signature the reader already peeked, the header chunk comes first:
      // length 13, "IHDR", width, height.
      unsigned char start[24];
      std::size_t got = 0;
      while (got < sizeof start) {
        std::size_t n = in.get(start + got, sizeof start - got);
        if (n == 0) return std::nullopt;
        got += n;
      }
      const unsigned char* ihdr = start + 8;
      if (bigEndian32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return std::nullopt;
      std::uint32_t w = bigEndian32(ihdr + 8), h = bigEndian32(ihdr + 12);
      if (w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
      return ImageSize{int(w), int(h)};
    }
    case Format::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

// Holds a view, not a copy, so the bytes must outlive the reader. The position is kept inside the
// lambda, and at the end it returns 0, as Peeked expects.
ImageRead MemoryRead(std::string_view bytes) {
  return [bytes](unsigned char* buf, std::size_t n) mutable {
    const std::size_t k = std::min(n, bytes.size());
    std::memcpy(buf, bytes.data(), k);
    bytes.remove_prefix(k);
    return k;
  };
}

bool DecodeJpegRows(const ImageRead& read, const std::function<bool(ImageSize)>& accept, const JpegRow& row) {
  Peeked in(read);
  if (in.format() != Format::Jpeg) return false;
  // Peeking has already taken bytes from the reader, so the next function gets in.get, which
  // replays them; passing `read` itself would lose the start of the file.
  return DecodeImageRows([&](unsigned char* buf, std::size_t n) { return in.get(buf, n); }, accept, row);
}

// The signs are checked before widening, since a negative side would turn into a huge unsigned
// number.
bool WithinDecodeCaps(ImageSize size) {
  return size.width > 0 && size.height > 0 && size.width <= DecodeMaxSide && size.height <= DecodeMaxSide &&
         std::uint64_t(size.width) * std::uint64_t(size.height) <= DecodeMaxPixels;
}

// True means all rows were delivered or `row` asked to stop; false means an unknown format, a
// refusal by `accept` or a decoding error, possibly after some rows.
bool DecodeImageRows(const ImageRead& read, const std::function<bool(ImageSize)>& accept, const JpegRow& row) {
  Peeked in(read);
  switch (in.format()) {
    case Format::Jpeg: {
      JpegDecoder d(in);
      if (!jpegHeader(d)) return false;
      if (!accept(ImageSize{int(std::min<JDIMENSION>(d.cinfo.image_width, 1u << 30)),
                            int(std::min<JDIMENSION>(d.cinfo.image_height, 1u << 30))}))
        return false;
      std::vector<unsigned char> rows;
      return jpegEachRow(d, row, rows);
    }
    case Format::Png: {
      PngDecoder d;
      d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, pngQuiet);
      if (!d.png) return false;
      d.info = png_create_info_struct(d.png);
      if (!d.info) return false;
      std::vector<unsigned char> image, rgb;
      return pngEachRow(d, in, accept, row, image, rgb);
    }
    case Format::Unknown: return false;
  }
  return false;
}

std::optional<std::string> CropJpeg(std::string_view jpeg, const std::function<std::optional<PixelRect>(ImageSize)>& pick,
                                    int quality) {
  std::optional<PixelRect> cut;
  // Runs before the first row, so the row function can rely on cut being set and inside the image.
  // x1 and y1 are exclusive.
  const auto accept = [&](ImageSize size) {
    if (!WithinDecodeCaps(size)) return false;
    cut = pick(size);
    return cut && cut->x0 >= 0 && cut->y0 >= 0 && cut->x0 < cut->x1 && cut->y0 < cut->y1 && cut->x1 <= size.width &&
           cut->y1 <= size.height;
  };
  std::vector<unsigned char> out;
  std::size_t stride = 0;
  // For x 10 to 30 and y 5 to 8, rows 0 to 4 are passed over, rows 5 to 7 add 60 bytes each, and
  // row 7 ends the decode because 8 is not below y1.
  const auto row = [&](int y, const unsigned char* rgb) {
    if (y < cut->y0) return true;
    if (out.empty()) {
      stride = std::size_t(cut->x1 - cut->x0) * 3;
      out.reserve(stride * std::size_t(cut->y1 - cut->y0));
    }
    out.insert(out.end(), rgb + std::size_t(cut->x0) * 3, rgb + std::size_t(cut->x1) * 3);
    return y + 1 < cut->y1;
  };
  if (!DecodeJpegRows(MemoryRead(jpeg), accept, row)) return std::nullopt;
  // A file that ends cleanly before the last row asked for has no such rows.
  if (out.size() != stride * std::size_t(cut->y1 - cut->y0) || out.empty()) return std::nullopt;
  std::string encoded;
  if (!encodeJpeg(cut->x1 - cut->x0, cut->y1 - cut->y0, out, quality, encoded)) return std::nullopt;
  return encoded;
}

std::optional<std::string> MakeThumbnail(const ImageRead& read) {
  Peeked in(read);
  std::optional<Sampler> sampler;
  std::optional<std::vector<unsigned char>> rgb;
  switch (in.format()) {
    case Format::Jpeg: rgb = decodeJpeg(in, sampler); break;
    case Format::Png: rgb = decodePng(in, sampler); break;
    case Format::Unknown: return std::nullopt;
  }
  if (!rgb) return std::nullopt;
  std::string out;
  // The pixels were moved out of the sampler, but its Sampling still holds the thumbnail's size.
  if (!encodeJpeg(sampler->s, *rgb, out)) return std::nullopt;
  return out;
}

// Scales to exactly width x height, without keeping the proportions, and can enlarge. maxPixels
// takes the place of the thumbnail's own cap on the source.
std::optional<std::string> MakeJpegFrame(const ImageRead& read, int width, int height, int quality,
                                         std::uint64_t maxPixels) {
  Peeked in(read);
  if (in.format() != Format::Jpeg || width <= 0 || height <= 0) return std::nullopt;
  std::optional<Sampler> sampler;
  auto rgb = decodeJpeg(in, sampler, [&](std::uint64_t w, std::uint64_t h) -> std::optional<Sampling> {
    if (w == 0 || h == 0 || w * h > maxPixels) return std::nullopt;
    return Sampling(int(w), int(h), width, height);
  });
  if (!rgb) return std::nullopt;
  std::string out;
  if (!encodeJpeg(sampler->s, *rgb, out, quality)) return std::nullopt;
  return out;
}

// The result is empty when nothing matches. For RIFF files bytes 4 to 7 hold a length and are not
// compared, so 14 bytes are needed.
std::string_view SniffMediaType(std::string_view b) {
  if (startsWith(b, "GIF87a") || startsWith(b, "GIF89a")) return "image/gif";
  if (b.size() >= 14 && startsWith(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (startsWith(b, std::string_view(reinterpret_cast<const char*>(PngSignature), 8))) return "image/png";
  if (startsWith(b, "\xff\xd8\xff")) return "image/jpeg";
  if (isWebm(b)) return "video/webm";
  if (isMp4(b)) return "video/mp4";
  return {};
}

bool UploadFormat(std::string_view type, std::string_view head) {
  // An empty type is refused first, as it would otherwise equal the result for unrecognised data.
  // Only 512 bytes are examined, so an MP4 whose first box is longer is not recognised.
  return !type.empty() && SniffMediaType(head.substr(0, 512)) == type;
}

}  // namespace vorn::images
