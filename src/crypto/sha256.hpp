#pragma once
// SHA-256 of bytes (raw 32 bytes or 64 lower-case hex digits), a streaming hasher, and the
// digest of a whole file read once.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::crypto {

std::string Sha256(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);
// Raw 20 bytes of SHA-1, only where a protocol fixes it (the WebSocket accept key,
// WS-Security password digests); never for anything that must resist forgery.
std::string Sha1(std::string_view bytes);
// 32 lower-case hex digits of MD5, only for HTTP Digest answers to devices that ask for it.
std::string Md5Hex(std::string_view bytes);

// Feeds bytes in pieces; finish() ends it (further use starts over).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(std::string_view bytes);
  // Bytes fed so far.
  std::uint64_t size() const { return size_; }
  // The raw digest; resets the hasher.
  std::string finish();
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t size_ = 0;
};

struct FileDigest {
  std::string hex;     // 64 lower-case hex digits
  std::uint64_t size;  // bytes read
};

// Reads the descriptor from its current offset to the end.
Result<FileDigest> Sha256Fd(int fd);
// Opens the file read-only and reads it once.
Result<FileDigest> Sha256File(const std::string& path);

}  // namespace vorn::crypto
