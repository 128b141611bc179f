/*
 * Produces the signed envelope that the update side later verifies, or prints the public key
 * belonging to a private one. The command checks its flags first, then loads the private key, and
 * then either prints or signs. Signing hashes the artifact through an open descriptor, builds the
 * manifest from what was measured, signs its exact JSON bytes and runs the finished envelope
 * through the same verification an appliance uses. The output file is created only after all of
 * that has succeeded.
 */
#include "updates/sign.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "files/atomic_file.hpp"
#include "files/unique_fd.hpp"
#include "flags/flag_set.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"
#include "log/log.hpp"
#include "updates/release.hpp"

namespace vorn::updates {
namespace {

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status signUpdate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool& help) {
  flags::FlagSet fs("update-sign");
  fs.setOutput(err);
  // These references are bound to the flag set's own storage, so they hold their defaults until
  // parse() below fills them, and they must not outlive `fs`.
  std::string& keyPath = fs.string("private-key", "", "Path to a private Ed25519 PKCS#8 PEM file");
  std::string& artifact = fs.string("artifact", "", "Release artifact file");
  std::string& component = fs.string("component", "", "Release component");
  std::string& channel = fs.string("channel", "stable", "Release channel");
  std::uint64_t& sequence = fs.unsignedInteger("sequence", 0, "Positive release sequence");
  std::string& outPath = fs.string("out", "", "New signed manifest file");
  bool& publicOnly = fs.boolean("public-key", false, "Print the corresponding provisioning key only");
  const flags::Parsed parsed = fs.parse(args);
  if (parsed == flags::Parsed::Help) {
    help = true;
    return {};
  }
  if (parsed == flags::Parsed::Failed) return Error("invalid update-sign flags");
  // Left-over positional arguments share this error, so a stray word on the command line stops the
  // run before the key is opened.
  if (keyPath.empty() || !fs.args().empty()) return Error("provide an Ed25519 private key file");
  if (publicOnly) {
    if (!artifact.empty() || !component.empty() || !outPath.empty() || sequence != 0)
      return Error("public-key mode accepts only the private key path");
  } else if (artifact.empty() || component.empty() || outPath.empty() || sequence == 0) {
    return Error("provide artifact, component, sequence and out");
  }
  auto key = readReleaseSigner(keyPath);
  if (!key) return key.error();
  if (publicOnly) {
    out << crypto::Base64Encode(crypto::Ed25519PublicKey(*key)) << "\n";
    out.flush();
    return {};
  }
  auto envelope = SignArtifact(artifact, component, channel, sequence, *key);
  if (!envelope) return envelope.error();
  // A hard link never replaces what is there: an existing output file stays as it was.
  files::WriteOptions o;
  o.mode = 0600;
  o.tempPrefix = ".release-manifest-";
  o.syncFile = false;
  return files::PublishNew(outPath, *envelope, o);
}

}  // namespace

Result<std::string> readReleaseSigner(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular-file
  // test below then refuses it.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return SystemError("open " + path, errno);
  struct stat st {};
  // The open descriptor is examined, not the path, so the file judged is the file read. The mask
  // 0077 covers all group and other bits: 0600 passes, while 0640 leaves 0040 and is refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0)
    return Error("private signing key must be a regular file accessible only to its owner");
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("unable to read private signing key");
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after each piece, so exactly 8192 bytes are accepted and the buffer never grows
    // beyond 8192 + 4096 = 12288 bytes.
    if (text.size() > MaxSigningKeyBytes) return Error("unable to read private signing key");
  }
  auto block = crypto::FirstPemBlock(text);
  // The plain "PRIVATE KEY" label is required; an "ENCRYPTED PRIVATE KEY" block, for example, is
  // refused before any key parsing.
  if (!block || block->type != "PRIVATE KEY") return Error("expected a PKCS#8 PEM private signing key");
  auto key = crypto::Ed25519FromPkcs8(block->bytes);
  if (!key) {
    if (key.error().is(crypto::NotEd25519)) return Error("private signing key must use Ed25519");
    return Error("unable to parse private signing key");
  }
  return key;
}

Result<std::string> SignArtifact(const std::string& path, const std::string& component, const std::string& channel,
                                 std::uint64_t sequence, const std::string& privateKey) {
  if (privateKey.size() != crypto::Ed25519PrivateKeySize) return Error("invalid signing key");
  const Error badArtifact("artifact must be a regular file between 1 byte and 4 GiB");
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return badArtifact;
  struct stat st {};
  // Both ends are inclusive: 1 byte and exactly 4 GiB pass. CheckManifest applies the same limits
  // to the size written below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > MaxArtifact) return badArtifact;
  // Reads to the end: a file that grew past the size seen above is caught here.
  auto digest = crypto::Sha256Fd(fd.get());
  if (!digest) return digest.error();
  if (digest->size != static_cast<std::uint64_t>(st.st_size)) return Error("artifact size changed while hashing");

  Manifest m;
  m.schema = 1;
  m.component = component;
  m.channel = channel;
  m.sequence = sequence;
  // Only the last path part is signed: "/build/os.img" becomes "os.img". A directory in the name
  // would fail the artifact name check.
  m.artifact = baseName(path);
  m.size = st.st_size;
  m.sha256 = digest->hex;
  // This one string is both signed and put into the envelope. Encoding the manifest a second time
  // for the envelope would risk bytes the signature does not cover.
  const std::string manifest = json::Encode(m.toJson().value());
  auto signature = crypto::Ed25519Sign(privateKey, manifest);
  if (!signature) return signature.error();
  const std::string envelope = json::Encode(json::Object()
                                                .always("manifest", crypto::Base64Encode(manifest))
                                                .always("signature", crypto::Base64Encode(*signature))
                                                .value());
  // Catches what the flag checks let through, such as an unknown component or channel or an
  // artifact name with a "%". Passing 0 as the installed sequence lets every positive sequence
  // count as newer.
  if (auto ok = verify(envelope, crypto::Ed25519PublicKey(privateKey), component, 0, channel); !ok) return ok.error();
  return envelope + "\n";
}

// Errors go to the log and become exit status 1; a help request returns success from signUpdate
// and so exits with 0.
int RunSignUpdate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool help = false;
  auto st = signUpdate(args, out, err, help);
  if (!st) {
    log::Line(st.error().text());
    return 1;
  }
  return 0;
}

}  // namespace vorn::updates
