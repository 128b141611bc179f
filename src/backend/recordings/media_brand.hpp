#pragma once
// Branded copies of clips and photos: the product's mark and name burnt into a 16:9 picture,
// made by ffmpeg into a temporary file of the state directory. One branded file exists at a
// time in the process; a second request is refused at once.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "http/file_server.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"
#include "tasks/slots.hpp"

namespace vorn::backend {

// Loads "assets/vorn-mark.png" of the dashboard files, once per process.
void configureMediaBrand(const http::FileSystem& ui);

// Removes ".brand-*" files an interrupted export left in the state directory.
void removeBrandLeftovers(const std::string& stateDirectory);

// An open branded file; destroying it closes and deletes the file and frees the slot.
class BrandedMedia {
 public:
  BrandedMedia() = default;
  BrandedMedia(files::UniqueFd fd, std::string path, tasks::Slots::Lease lease)
      : fd_(std::move(fd)), path_(std::move(path)), lease_(std::move(lease)) {}
  BrandedMedia(BrandedMedia&& o) noexcept
      : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})), lease_(std::move(o.lease_)) {}
  BrandedMedia& operator=(BrandedMedia&& o) noexcept;
  ~BrandedMedia() { release(); }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void release();

 private:
  files::UniqueFd fd_;
  std::string path_;
  tasks::Slots::Lease lease_;
};

// Where the encoder runs and what it reads; production uses the real programs and font.
struct BrandWork {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;  // STATE_DIRECTORY as given
};

// The encoder's arguments after "/usr/bin/nice -n 10 <ffmpeg>".
std::vector<std::string> brandArguments(const platform::System& sys, bool photo, double offset, bool movSource,
                                        const std::string& output);

// Turns the open `source` (named `sourceName`) into a branded MP4 (photo false: the whole
// clip, or from `offset` when positive) or JPEG (photo true: the frame at `offset`).
// On failure nothing is left behind and the slot is free.
Result<BrandedMedia> brandMedia(const tasks::Context& ctx, const BrandWork& work, int source,
                                std::string_view sourceName, bool photo, double offset);

}  // namespace vorn::backend
