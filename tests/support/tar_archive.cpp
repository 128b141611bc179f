/*
 * Builds the whole archive in memory with libarchive, repeating the pass with a larger buffer
 * until one goes through; the file variant writes those same bytes out.
 */
#include "support/tar_archive.hpp"

#include <archive.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <fstream>

namespace vorn::testing {

std::string TarGz(const std::vector<TarEntry>& entries) {
  std::string out(1 << 20, '\0');
  for (;;) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // With 1 the last block is not padded, so the output ends where the gzip stream does.
    archive_write_set_bytes_in_last_block(a, 1);
    std::size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
    bool fits = true;
    for (const TarEntry& e : entries) {
      struct archive_entry* en = archive_entry_new();
      archive_entry_set_pathname(en, e.name.c_str());
      archive_entry_set_filetype(en, e.type);
      archive_entry_set_perm(en, e.perm);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
      if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
      if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(en, e.link.c_str());
      // Only a regular file without a link target declares its content length; links and devices
      // carry no data and get 0.
      archive_entry_set_size(en, e.type == AE_IFREG && e.link.empty() ? la_int64_t(e.content.size()) : 0);
      if (archive_write_header(a, en) != ARCHIVE_OK) fits = false;
      if (fits && e.type == AE_IFREG && !e.content.empty() &&
          archive_write_data(a, e.content.data(), e.content.size()) != la_ssize_t(e.content.size()))
        fits = false;
      archive_entry_free(en);
    }
    // Closing writes the end of the archive and of the gzip stream, so it can run out of room too,
    // and `used` is final only after it.
    if (archive_write_close(a) != ARCHIVE_OK) fits = false;
    archive_write_free(a);
    if (fits) {
      out.resize(used);
      return out;
    }
    // 1 MiB grows to 4 MiB, then 16 MiB, and each pass writes all entries anew.
    out.assign(out.size() * 4, '\0');  // a larger buffer for a larger archive
  }
}

void WriteTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  std::ofstream(path, std::ios::binary) << TarGz(entries);
}

}  // namespace vorn::testing
