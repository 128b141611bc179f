/*
 * Encrypts a byte string in one pass through OpenSSL's EVP interface: key and nonce, additional
 * data, plaintext, then the tag, in the order GCM needs. A failing step returns an error and no
 * partial output. Nothing is remembered between calls, so the caller must never repeat a nonce
 * under the same key, which would break both secrecy and authentication.
 */
#include "crypto/aes_gcm.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace vorn::crypto {
namespace {

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> SealAes256Gcm(std::string_view key, std::string_view nonce, std::string_view aad,
                                  std::string_view plaintext) {
  if (key.size() != AesGcmKeyBytes) return Error("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != AesGcmNonceBytes) return Error("AES-256-GCM nonce must be 12 bytes");
  // EVP takes lengths as int, so a larger size would not survive the casts below.
  if (plaintext.size() > INT_MAX || aad.size() > INT_MAX) return Error("AES-256-GCM input too large");
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1)
    return Error("AES-256-GCM set-up failed");
  std::string out(plaintext.size() + AesGcmTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  // A null output buffer marks the input as additional data, which is authenticated but not
  // written out.
  if (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1)
    return Error("AES-256-GCM additional data failed");
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.get(), o, &n, bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
      return Error("AES-256-GCM encryption failed");
    written = n;
  }
  if (EVP_EncryptFinal_ex(c.get(), o + written, &n) != 1) return Error("AES-256-GCM encryption failed");
  written += n;
  // GCM adds no padding: 5 bytes of plaintext give 5 of ciphertext, and the tag lands at offset 5,
  // 21 bytes in all. The tag can be fetched only after the final step.
  if (static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(AesGcmTagBytes), o + written) != 1)
    return Error("AES-256-GCM tag failed");
  return out;
}

}  // namespace vorn::crypto
