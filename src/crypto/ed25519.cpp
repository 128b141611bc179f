/*
 * Signs and verifies with OpenSSL, which takes the seed and the public key as separate raw values,
 * and converts between those and the joined 64-byte form. Ed25519FromSeed and Ed25519FromPkcs8
 * build that form; Ed25519Sign uses its first half and Ed25519PublicKey returns its second. For a
 * key in PEM text, FirstPemBlock comes first, and the bytes of an unencrypted PKCS#8 block can
 * then go to Ed25519FromPkcs8. The functions share no state.
 */
#include "crypto/ed25519.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/encoding.hpp"

namespace vorn::crypto {

const ErrorKind NotEd25519{"not an Ed25519 key"};

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct InfoFree {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != Ed25519PublicKeySize || signature.size() != Ed25519SignatureSize) return false;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
  Ctx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // No digest is named, because Ed25519 does its own hashing and OpenSSL requires null here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature; 0 and negative error results both become false.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != Ed25519PrivateKeySize) return Error("invalid Ed25519 private key size");
  // OpenSSL derives the public key from these 32 seed bytes, so the second half of privateKey
  // plays no part in the signature.
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey), 32));
  Ctx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Error("Ed25519 signing unavailable");
  std::string sig(Ed25519SignatureSize, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message), message.size()) != 1 ||
      len != Ed25519SignatureSize)
    return Error("Ed25519 signing failed");
  return sig;
}

Result<std::string> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != 32) return Error("invalid Ed25519 seed size");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  std::string out(seed);
  // Keeps the seed in front and adds 32 zero bytes, which the public key then overwrites.
  out.resize(Ed25519PrivateKeySize);
  size_t pubLen = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()) + 32, &pubLen) != 1)
    return Error("Ed25519 key derivation failed");
  return out;
}

std::string Ed25519PublicKey(std::string_view privateKey) {
  // Another length gives an empty string rather than an error, so the caller has to check for it.
  if (privateKey.size() != Ed25519PrivateKeySize) return {};
  return std::string(privateKey.substr(32));
}

Result<std::string> Ed25519FromPkcs8(std::string_view der) {
  const unsigned char* p = bytes(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, InfoFree> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // The parser moves p past what it consumed; stopping short of the end means trailing bytes,
  // which are refused.
  if (!info || p != bytes(der) + der.size()) return Error("malformed PKCS#8 private key");
  Key key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    // A structure whose algorithm OpenSSL does not know is still a key of another kind.
    const ASN1_OBJECT* alg = nullptr;
    if (PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, info.get()) == 1 && alg != nullptr && OBJ_obj2nid(alg) != NID_ED25519)
      return Error("PKCS#8 key of another algorithm", &NotEd25519);
    // Reached when the algorithm is Ed25519 but the key inside could not be loaded.
    return Error("malformed PKCS#8 private key");
  }
  // A key that OpenSSL can load but of another kind, such as RSA, ends up here.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error("PKCS#8 key of another algorithm", &NotEd25519);
  std::string out(Ed25519PrivateKeySize, '\0');
  size_t seedLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()) + 32, &pubLen) != 1 ||
      seedLen != 32 || pubLen != 32)
    return Error("malformed PKCS#8 private key");
  return out;
}

// Tries each BEGIN marker in turn. When a candidate fails a check, the search resumes just after
// its marker, so a damaged block ahead of a good one is skipped, and nothing is returned only once
// no marker is left.
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  constexpr std::string_view Begin = "-----BEGIN ", Dashes = "-----";
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(Begin, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + Begin.size();
    // A block starts a line.
    if (at != 0 && text[at - 1] != '\n') continue;
    const std::size_t typeEnd = text.find(Dashes, from);
    const std::size_t eol = text.find('\n', from);
    // The label's closing dashes must come before the line ends, and that line must end in a
    // newline.
    if (typeEnd == std::string_view::npos || eol == std::string_view::npos || typeEnd > eol) continue;
    // Only blanks may follow the dashes; the carriage return of a CRLF line end counts as one.
    if (text.substr(typeEnd + Dashes.size(), eol - typeEnd - Dashes.size()).find_first_not_of(" \t\r") != std::string_view::npos)
      continue;
    const std::string type(text.substr(from, typeEnd - from));
    // The labels must agree: a "PRIVATE KEY" block is not closed by "-----END CERTIFICATE-----".
    const std::string end = "-----END " + type + "-----";
    const std::size_t endAt = text.find(end, eol);
    if (endAt == std::string_view::npos) continue;
    std::string body;
    for (char c : text.substr(eol + 1, endAt - eol - 1))
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
    // Header lines ("Proc-Type: ...") mark an encrypted or legacy block: not ours to read.
    if (body.find(':') != std::string::npos) continue;
    auto decoded = Base64Decode(body);
    if (!decoded) continue;
    return PemBlock{type, std::move(*decoded)};
  }
}

}  // namespace vorn::crypto
