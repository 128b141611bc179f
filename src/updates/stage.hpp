#pragma once
// Staging one signed release: the envelope and the artifact fetched over HTTPS without
// redirects, the artifact streamed through its signed size and SHA-256 into a temporary
// file that only becomes the ".verified" name once it matched.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/sha256.hpp"
#include "errors/error.hpp"
#include "http/client.hpp"
#include "tasks/context.hpp"
#include "updates/release.hpp"

namespace vorn::updates {

struct StageResult {
  Manifest manifest;
  bool fromCache = false;
};

struct Staged {
  std::string path;  // set once the artifact is in place, even when the .manifest write failed
  StageResult result;
};

// The digest check shared by staging and installing: bytes go to `fd` (when >= 0) while
// they are hashed; more than the signed size, or a final size or digest that differs, fails
// with "artifact failed the signed size or SHA-256 verification".
class VerifiedCopy {
 public:
  VerifiedCopy(int fd, const Manifest& m) : fd_(fd), size_(static_cast<std::uint64_t>(m.size)), sha_(m.sha256) {}
  Status feed(std::string_view chunk);
  Status finish();
  // Copies the whole descriptor `from` (reading at most size + 1 bytes) and finishes.
  Status copyFrom(int from);

 private:
  int fd_;
  std::uint64_t size_;
  std::string sha_;
  crypto::Sha256Hasher hash_;
  bool over_ = false;
};

extern const Error ArtifactVerificationFailed;

// Fetches, verifies and stages the release the envelope at `manifestURL` describes into
// `dir`. ErrUpToDate and every other verification error come back as errors.
Status StageRelease(const tasks::Context& ctx, const http::Client& client, const std::string& manifestURL,
                    std::string_view publicKey, std::uint64_t installed, const std::string& component,
                    const std::string& channel, const std::string& dir, Staged& out);
// StageRelease without the result: the staged path.
Result<std::string> Stage(const tasks::Context& ctx, const http::Client& client, const std::string& manifestURL,
                          std::string_view publicKey, std::uint64_t installed, const std::string& component,
                          const std::string& channel, const std::string& dir);

}  // namespace vorn::updates
