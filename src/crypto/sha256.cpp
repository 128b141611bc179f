/*
 * Hashes bytes through OpenSSL's EVP interface, in one call or piece by piece with Sha256Hasher.
 * Sha256File opens a path and hands the descriptor to Sha256Fd, which feeds a hasher block by
 * block and returns the hex digest with the byte count. A failing digest ends the process, while a
 * failure to open or read comes back as an Error.
 */
#include "crypto/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "crypto/encoding.hpp"

namespace vorn::crypto {

namespace {

[[noreturn]] void digestFailed() {
  // Only an exhausted process or a broken library gets here; no digest can be trusted then.
  std::fputs("crypto: SHA-256 failed\n", stderr);
  std::abort();
}

}  // namespace

// Owns the OpenSSL context. Being defined here, it keeps OpenSSL types out of the header.
struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  State() {
    ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) digestFailed();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view bytes) {
  // Moving from a hasher leaves state_ null, so a new context is made on the next use.
  if (!state_) state_ = std::make_unique<State>();
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) digestFailed();
  size_ += bytes.size();
}

std::string Sha256Hasher::finish() {
  if (!state_) state_ = std::make_unique<State>();
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
    digestFailed();
  // A finalized context takes no more data until it is initialized again.
  if (EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) digestFailed();
  size_ = 0;
  return out;
}

std::string Sha256Hasher::finishHex() { return HexEncode(finish()); }

std::string Sha1(std::string_view bytes) {
  std::string out(20, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha1(), nullptr) != 1)
    digestFailed();
  return out;
}

std::string Md5Hex(std::string_view bytes) {
  std::string out(16, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_md5(), nullptr) != 1)
    digestFailed();
  return HexEncode(out);
}

std::string Sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1)
    digestFailed();
  return out;
}

std::string Sha256Hex(std::string_view bytes) { return HexEncode(Sha256(bytes)); }

// Leaves the descriptor open; closing it is up to the caller.
Result<FileDigest> Sha256Fd(int fd) {
  Sha256Hasher h;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is repeated.
      if (errno == EINTR) continue;
      return SystemError("read file for SHA-256", errno);
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // Taken before finishHex(), which sets the count back to 0.
  const std::uint64_t size = h.size();
  return FileDigest{h.finishHex(), size};
}

Result<FileDigest> Sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + path, errno);
  // The result already holds any read error, so close() cannot change the errno that is reported.
  auto r = Sha256Fd(fd);
  ::close(fd);
  return r;
}

}  // namespace vorn::crypto
