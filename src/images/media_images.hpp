#pragma once
// Photo thumbnails and content sniffing for the media library. Every byte comes from a disk
// or a phone, so the decoders bound what they read and what they allocate.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::images {

// Reads up to n bytes into buf; 0 at the end (or on an error).
using ImageRead = std::function<std::size_t(unsigned char* buf, std::size_t n)>;

inline constexpr std::uint64_t ThumbnailMaxPixels = 24'000'000;
inline constexpr std::size_t ThumbnailMaxBytes = 32u << 20;
inline constexpr int ThumbnailSide = 320;

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The width and height from a JPEG's or PNG's header (recognised by content).
std::optional<ImageSize> ReadImageSize(const ImageRead& read);
// Reads from bytes held in memory.
ImageRead MemoryRead(std::string_view bytes);

// Decodes a JPEG row by row in RGB (3 bytes a pixel), top to bottom: `accept` sees the
// header's size first and may refuse it; `row` then gets each row with its number until it
// returns false. False when the data is not a JPEG, is refused, or fails to decode before
// `row` asked to stop (a file that ends early fails).
using JpegRow = std::function<bool(int y, const unsigned char* rgb)>;
bool DecodeJpegRows(const ImageRead& read, const std::function<bool(ImageSize)>& accept, const JpegRow& row);
// Caps on a picture from outside that is decoded whole: each side, and the pixel count.
inline constexpr int DecodeMaxSide = 4096;
inline constexpr std::uint64_t DecodeMaxPixels = 32'000'000;
// The same for a JPEG or a PNG (recognised by content), rows in RGB top to bottom. A PNG's
// transparency is taken as premultiplied over black, its 16-bit samples by their high byte.
// An interlaced PNG is held whole before its rows are handed on.
bool DecodeImageRows(const ImageRead& read, const std::function<bool(ImageSize)>& accept, const JpegRow& row);
// Whether `size` lies within the caps above.
bool WithinDecodeCaps(ImageSize size);

// A rectangle of pixels: columns x0 up to but excluding x1, rows y0 up to but excluding y1.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// The rectangle `pick` chooses from the image's size, cut out of a JPEG and encoded as a
// JPEG at `quality`. The size is checked against the caps above from the header, before
// anything is decoded. Nothing when the data is not a JPEG, is too large, `pick` gives no
// rectangle or one that does not lie inside the image, or it does not decode.
std::optional<std::string> CropJpeg(std::string_view jpeg, const std::function<std::optional<PixelRect>(ImageSize)>& pick,
                                    int quality);

// A JPEG (quality 80) of at most 320 pixels a side, sampled from the image nearest-neighbour;
// nothing when the image is not a JPEG or PNG, is too large or does not decode.
std::optional<std::string> MakeThumbnail(const ImageRead& read);
// A JPEG (at `quality`) of exactly `width` x `height`, sampled nearest-neighbour from a JPEG
// of at most `maxPixels` pixels: destination (x, y) takes source (W * x / width, H * y / height).
// Nothing when the source is not a JPEG, is too large or does not decode.
std::optional<std::string> MakeJpegFrame(const ImageRead& read, int width, int height, int quality,
                                         std::uint64_t maxPixels);

// The content type of `head` (the first bytes of a file) by the browsers' sniffing rules for
// images and video: image/jpeg, image/png, image/gif, image/webp, video/mp4, video/webm; ""
// for anything else.
std::string_view SniffMediaType(std::string_view head);
// Whether the first bytes of an upload are of the type its extension names.
bool UploadFormat(std::string_view type, std::string_view head);

}  // namespace vorn::images
