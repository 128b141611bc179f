/*
 * Decides whether an MP4 file can be played, for how many seconds and up to which byte, even when
 * its end is missing. checkClip walks the top-level boxes by their sizes, so media data is skipped
 * and not read; Reader does the bounded reads and box parsing below it. The video track found in
 * moov is needed to interpret each later moof, so fragments count only after moov has been seen.
 * checkClipFile supplies the reads from a descriptor.
 */
#include "recorder/clip_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::recorder {
namespace {

struct Box {
  uint64_t start = 0;   // offset of the header
  uint64_t body = 0;    // offset of the content
  uint64_t end = 0;     // one past the box
  uint32_t type = 0;
};

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

class Reader {
 public:
  // Keeps a reference to `read`, so the callable must outlive the Reader.
  Reader(uint64_t size, const ReadAt& read) : size_(size), read_(read) {}

  // Fills the whole buffer or fails, joining short reads. The range test subtracts instead of
  // adding, so a huge offset or length cannot wrap around.
  bool exact(void* buf, size_t n, uint64_t at) const {
    if (at > size_ || n > size_ - at) return false;
    size_t done = 0;
    while (done < n) {
      long got = read_(static_cast<uint8_t*>(buf) + done, n - done, at + done);
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  }

  // The box whose header starts at `at`, within `limit`; nullopt when the header does not
  // read, its size is impossible, or the box runs past `limit` (`torn` is then set).
  std::optional<Box> box(uint64_t at, uint64_t limit, bool& torn) const {
    torn = false;
    uint8_t h[16];
    // Callers keep `at` at or below `limit`; otherwise this unsigned subtraction would wrap.
    if (limit - at < 8 || !exact(h, 8, at)) {
      torn = true;
      return std::nullopt;
    }
    Box b;
    b.start = at;
    b.type = be32(h + 4);
    uint64_t size = be32(h);
    b.body = at + 8;
    // Size 1 means the real size follows as 64 bits, which makes the header 16 bytes long.
    if (size == 1) {
      if (limit - at < 16 || !exact(h + 8, 8, at + 8)) {
        torn = true;
        return std::nullopt;
      }
      size = be64(h + 8);
      b.body = at + 16;
      if (size < 16) return std::nullopt;
    } else if (size == 0) {
      // Size 0 means the box reaches to the end of what encloses it.
      size = limit - at;
    } else if (size < 8) {
      return std::nullopt;
    }
    if (size > limit - at) {
      torn = true;
      return std::nullopt;
    }
    b.end = at + size;
    return b;
  }

  // The children of `parent`, as far as they are whole.
  std::vector<Box> children(const Box& parent) const {
    std::vector<Box> out;
    bool torn;
    // Each accepted box is at least 8 bytes long, so the walk always advances; the cap of 256
    // bounds the work on a file full of tiny boxes.
    for (uint64_t at = parent.body; at < parent.end && out.size() < 256;) {
      auto b = box(at, parent.end, torn);
      if (!b) break;
      out.push_back(*b);
      at = b->end;
    }
    return out;
  }

  std::optional<Box> child(const Box& parent, uint32_t type) const {
    for (const auto& b : children(parent))
      if (b.type == type) return b;
    return std::nullopt;
  }

  uint64_t size() const { return size_; }

 private:
  uint64_t size_;
  const ReadAt& read_;
};

// Timescale and duration of a full box of the mvhd/mdhd layout.
std::optional<std::pair<uint32_t, uint64_t>> timeHeader(const Reader& r, const Box& b) {
  uint8_t v[32];
  if (b.end - b.body < 24 || !r.exact(v, 1, b.body)) return std::nullopt;
  // Version 1 has 64-bit creation and modification times, which move the timescale from offset 12
  // to 20 and widen the duration to 64 bits.
  if (v[0] == 1) {
    if (b.end - b.body < 32 || !r.exact(v, 32, b.body)) return std::nullopt;
    return std::make_pair(be32(v + 20), be64(v + 24));
  }
  if (!r.exact(v, 24, b.body)) return std::nullopt;
  return std::make_pair(be32(v + 12), uint64_t(be32(v + 16)));
}

struct VideoTrack {
  uint32_t id = 0;
  uint32_t timescale = 0;
  uint32_t defaultDuration = 0;  // from trex
};

// Returns the first track whose handler is "vide" and whose headers read fully. A zero timescale
// is refused because checkClip divides by it.
std::optional<VideoTrack> videoTrack(const Reader& r, const Box& moov) {
  for (const auto& trak : r.children(moov)) {
    if (trak.type != fourcc("trak")) continue;
    auto mdia = r.child(trak, fourcc("mdia"));
    auto tkhd = r.child(trak, fourcc("tkhd"));
    if (!mdia || !tkhd) continue;
    auto hdlr = r.child(*mdia, fourcc("hdlr"));
    auto mdhd = r.child(*mdia, fourcc("mdhd"));
    uint8_t h[12];
    if (!hdlr || !mdhd || hdlr->end - hdlr->body < 12 || !r.exact(h, 12, hdlr->body)) continue;
    if (be32(h + 8) != fourcc("vide")) continue;
    auto scale = timeHeader(r, *mdhd);
    uint8_t t[24];
    if (!scale || scale->first == 0 || tkhd->end - tkhd->body < 24 || !r.exact(t, 24, tkhd->body)) continue;
    VideoTrack v;
    // The track id follows the two time fields, which take 8 bytes in version 0 and 16 in version
    // 1.
    v.id = t[0] == 1 ? be32(t + 20) : be32(t + 12);
    v.timescale = scale->first;
    if (auto mvex = r.child(moov, fourcc("mvex"))) {
      for (const auto& trex : r.children(*mvex)) {
        uint8_t x[24];
        if (trex.type != fourcc("trex") || trex.end - trex.body < 24 || !r.exact(x, 24, trex.body)) continue;
        if (be32(x + 4) == v.id) v.defaultDuration = be32(x + 12);
      }
    }
    return v;
  }
  return std::nullopt;
}

// The end time (in track units) of the video samples one moof describes; nullopt when it
// describes none.
std::optional<uint64_t> fragmentEnd(const Reader& r, const Box& moof, const VideoTrack& track) {
  std::optional<uint64_t> end;
  for (const auto& traf : r.children(moof)) {
    if (traf.type != fourcc("traf")) continue;
    auto tfhd = r.child(traf, fourcc("tfhd"));
    uint8_t h[32];
    if (!tfhd || tfhd->end - tfhd->body < 8 || !r.exact(h, 8, tfhd->body)) continue;
    const uint32_t flags = be32(h) & 0xffffff;
    if (be32(h + 4) != track.id) continue;
    // Optional tfhd fields follow the track id in a fixed order, each present only if its flag is
    // set. The base data offset (8 bytes) and description index (4) must be stepped over to reach
    // the default duration, which overrides the one from trex.
    uint64_t at = tfhd->body + 8;
    if (flags & 0x01) at += 8;
    if (flags & 0x02) at += 4;
    uint32_t defaultDuration = track.defaultDuration;
    if (flags & 0x08) {
      if (at + 4 > tfhd->end || !r.exact(h, 4, at)) continue;
      defaultDuration = be32(h);
    }
    // Without a readable tfdt the fragment's samples are timed from zero.
    uint64_t time = 0;
    if (auto tfdt = r.child(traf, fourcc("tfdt")); tfdt && tfdt->end - tfdt->body >= 8 && r.exact(h, 8, tfdt->body)) {
      if (h[0] == 1) {
        if (tfdt->end - tfdt->body >= 12 && r.exact(h, 12, tfdt->body)) time = be64(h + 4);
      } else {
        time = be32(h + 4);
      }
    }
    uint64_t samples = 0;
    for (const auto& trun : r.children(traf)) {
      if (trun.type != fourcc("trun") || trun.end - trun.body < 8 || !r.exact(h, 8, trun.body)) continue;
      const uint32_t tf = be32(h) & 0xffffff;
      const uint32_t count = be32(h + 4);
      samples += count;
      uint64_t p = trun.body + 8;
      if (tf & 0x01) p += 4;
      if (tf & 0x04) p += 4;
      // Size of one sample entry, 4 bytes for each flagged field. Flags 0x301 give 8, so the
      // durations, which come first, lie 8 bytes apart.
      const unsigned per = ((tf & 0x100) ? 4 : 0) + ((tf & 0x200) ? 4 : 0) + ((tf & 0x400) ? 4 : 0) + ((tf & 0x800) ? 4 : 0);
      // No durations per sample, so the default applies to all: 30 samples of 3000 units add
      // 90000.
      if (!(tf & 0x100) || per == 0) {
        time += uint64_t(count) * defaultDuration;
        continue;
      }
      // The bound on trun.end stops the loop when `count` promises more entries than the box
      // holds.
      for (uint32_t i = 0; i < count && p + per <= trun.end; i++, p += per) {
        if (!r.exact(h, 4, p)) break;
        time += be32(h);
      }
    }
    if (samples > 0) end = time;
  }
  return end;
}

}  // namespace

ClipCheck checkClip(uint64_t size, const ReadAt& read) {
  ClipCheck out;
  out.size = size;
  if (size == 0) {
    out.reason = "the file is empty";
    return out;
  }
  Reader r(size, read);
  std::optional<Box> moov;
  std::optional<Box> pendingMoof;  // a moof still waiting for its mdat
  std::optional<VideoTrack> track;
  uint64_t fragments = 0, lastFragmentEnd = 0, videoEnd = 0, mdatEnd = 0;
  bool mdat = false, torn = false;
  for (uint64_t at = 0; at < size;) {
    auto b = r.box(at, size, torn);
    if (!b) {
      if (!torn) torn = true;  // a nonsense header ends the usable part as well
      break;
    }
    if (b->type == fourcc("moov") && !moov) {
      moov = b;
      track = videoTrack(r, *b);
      out.fragmented = r.child(*b, fourcc("mvex")).has_value();
    } else if (b->type == fourcc("moof")) {
      pendingMoof = b;
    } else if (b->type == fourcc("mdat")) {
      mdat = true;
      mdatEnd = b->end;
      // box() returns only boxes that fit in the file, so a fragment counts once its mdat is there
      // in full. One cut off in the middle leaves lastFragmentEnd at the fragment before it.
      if (pendingMoof && out.fragmented && track) {
        if (auto e = fragmentEnd(r, *pendingMoof, *track)) {
          fragments++;
          lastFragmentEnd = b->end;
          if (*e > videoEnd) videoEnd = *e;
        }
      }
      // A second mdat must not count the same moof again.
      pendingMoof.reset();
    }
    at = b->end;
  }

  if (!moov) {
    out.reason = "no moov box (the file was not finished)";
    return out;
  }
  if (!track) {
    out.reason = "no video track";
    return out;
  }
  if (!out.fragmented) {
    if (!mdat) {
      out.reason = "no media data";
      return out;
    }
    if (auto mvhd = r.child(*moov, fourcc("mvhd"))) {
      if (auto t = timeHeader(r, *mvhd); t && t->first > 0) out.seconds = double(t->second) / double(t->first);
    }
    out.playable = true;
    // moov may stand before or after the media data, so a torn file is usable up to the later of
    // the two ends.
    out.playableEnd = torn ? std::max(moov->end, mdatEnd) : size;
    return out;
  }
  if (fragments == 0) {
    out.reason = "no complete video fragment";
    return out;
  }
  out.playable = true;
  // An end time of 900000 at a timescale of 90000 gives 10 seconds.
  out.seconds = double(videoEnd) / double(track->timescale);
  out.playableEnd = torn ? lastFragmentEnd : size;
  return out;
}

// Uses pread, so the descriptor's own file position does not move.
ClipCheck checkClipFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ClipCheck out;
    out.reason = "the file cannot be read";
    return out;
  }
  // checkClip sees a failed read only as a torn box; this flag lets the reason name the read error
  // instead. A clip found playable before the error keeps its result.
  bool failed = false;
  ReadAt read = [&](void* buf, size_t n, uint64_t offset) -> long {
    ssize_t got;
    do got = ::pread(fd, buf, n, off_t(offset));
    while (got < 0 && errno == EINTR);
    if (got < 0) failed = true;
    return long(got);
  };
  ClipCheck out = checkClip(uint64_t(st.st_size), read);
  if (failed && !out.playable) out.reason = "the file cannot be read";
  return out;
}

}  // namespace vorn::recorder
