/*
 * Turns a 32-byte seed file into a P-256 key, its fingerprint and a self-signed certificate.
 * LoadIdentity runs the steps in order: loadOrCreateSeed reads or writes the seed, deriveKey
 * computes the key pair and its encoded public key, makeCertificate signs with that key, and pem
 * renders both as text. The seed is all that is kept on disk, so the key and fingerprint repeat at
 * each start while the certificate gets a new serial and dates. FingerprintOfSeed uses the same
 * derivation without touching a file.
 */
#include "pairing/identity.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"

namespace vorn::pairing {

const ErrorKind InvalidIdentity{"invalid appliance identity"};

namespace {

// Part of the key derivation only. Changing a single byte gives every appliance a new key
// and breaks every existing pairing, so it stays as it is for good.
constexpr char DerivationLabel[] = "Korvel Vorn vorn LAN TLS P-256";  // hashed with its NUL
constexpr std::size_t SeedBytes = 32;
constexpr char CommonName[] = "Korvel Vorn";

// The free function is part of the type, so the deleter stores nothing, and each early return
// below releases its OpenSSL objects.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

Error sslError(const char* step) { return Error(step); }

Result<std::string> loadOrCreateSeed(const std::string& path) {
  // The limit is 33, one byte over, so an overlong file shows up as a wrong size here or as
  // TooLarge below; both give InvalidIdentity.
  auto existing = files::ReadFile(path, SeedBytes + 1);
  if (existing) {
    // A seed of the wrong size is refused, not replaced: a new one would change the fingerprint
    // that paired apps have pinned.
    if (existing->size() != SeedBytes) return Error(InvalidIdentity.name, &InvalidIdentity);
    return *existing;
  }
  if (existing.error().is(files::TooLarge)) return Error(InvalidIdentity.name, &InvalidIdentity);
  // Only a missing file leads to a new seed. After a permission or read error the old seed may
  // still be there, so the error is returned.
  if (!existing.error().is(files::NotFound)) return existing.error();

  std::string seed = crypto::RandomBytes(SeedBytes);
  // O_EXCL makes the open fail if another process created the file since the read above, so its
  // seed is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return files::FileError("open " + path, errno);
  // A failed write does not return at once: the descriptor must still be closed, and the messages
  // of all failed steps are joined with newlines.
  std::vector<std::string> failures;
  std::size_t done = 0;
  while (done < seed.size()) {
    ssize_t n = ::write(fd, seed.data() + done, seed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so EIO stands in, and the loop ends instead of spinning.
    if (n <= 0) {
      failures.push_back(SystemError("write " + path, n < 0 ? errno : EIO).text());
      break;
    }
    done += std::size_t(n);
  }
  // The seed is flushed before anyone uses the key, because a seed lost after pairing could not be
  // made again.
  if (::fsync(fd) != 0) failures.push_back(SystemError("sync " + path, errno).text());
  if (::close(fd) != 0) failures.push_back(SystemError("close " + path, errno).text());
  // A partly written file would be rejected as InvalidIdentity on the next start; with it removed,
  // that start can create a fresh seed.
  if (!failures.empty()) {
    ::unlink(path.c_str());
    std::string joined;
    for (const std::string& f : failures) joined += (joined.empty() ? "" : "\n") + f;
    return Error(joined);
  }
  return seed;
}

struct KeyPair {
  PkeyPtr key;
  std::string spkiDer;
};

Result<KeyPair> deriveKey(const std::string& seed) {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return sslError("P-256 unavailable");
  const BIGNUM* order = EC_GROUP_get0_order(group.get());

  std::string input(DerivationLabel, sizeof DerivationLabel);  // the NUL included
  input += seed;
  std::string digest = crypto::Sha256(input);
  BnPtr scalar(BN_new());
  // A P-256 private key must lie between 1 and order - 1. A digest outside that range, roughly one
  // in 2^32, is hashed again. The steps depend on the seed alone, so the same seed ends at the
  // same key; another rule here would change the keys of the seeds it touches.
  for (;;) {
    BN_bin2bn(reinterpret_cast<const unsigned char*>(digest.data()), int(digest.size()), scalar.get());
    if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), order) < 0) break;
    digest = crypto::Sha256(digest);
  }

  PointPtr pub(EC_POINT_new(group.get()));
  // The scalar sits in the generator's position, so this computes scalar times the curve's base
  // point.
  if (!pub || !EC_POINT_mul(group.get(), pub.get(), scalar.get(), nullptr, nullptr, nullptr))
    return sslError("public key derivation failed");
  // An uncompressed point is one format byte plus two 32-byte coordinates: 1 + 32 + 32 = 65.
  unsigned char point[65];
  std::size_t pointLen = EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr);
  if (pointLen != sizeof point) return sslError("public key encoding failed");

  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, pointLen))
    return sslError("private key encoding failed");
  // The builder keeps references to scalar and point and copies their contents here, so both must
  // live until this call.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return sslError("private key encoding failed");
  KeyPair out{PkeyPtr(raw), {}};

  // The first call only measures. The second writes and moves p past the end, so p is a separate
  // pointer and the length is compared again.
  int len = i2d_PUBKEY(out.key.get(), nullptr);
  if (len <= 0) return sslError("public key encoding failed");
  out.spkiDer.resize(std::size_t(len));
  unsigned char* p = reinterpret_cast<unsigned char*>(out.spkiDer.data());
  if (i2d_PUBKEY(out.key.get(), &p) != len) return sslError("public key encoding failed");
  return out;
}

// Only the public key is hashed, so a new certificate for the same key keeps the fingerprint.
std::string fingerprintOf(const std::string& spkiDer) { return crypto::Base64RawUrlEncode(crypto::Sha256(spkiDer)); }

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1);
}

// The same day and time of day a year later; 29 February becomes 1 March.
std::time_t oneYearLater(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // 29 February 2024 becomes 29 February 2025, which does not exist, and timegm carries it on to 1
  // March 2025.
  tm.tm_year += 1;
  return timegm(&tm);
}

Result<X509Ptr> makeCertificate(EVP_PKEY* key, std::time_t now) {
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return sslError("certificate creation failed");
  BnPtr serial(BN_new());
  // A serial number must be positive, so an all-zero draw is repeated; 16 bytes stay within the 20
  // that X.509 allows.
  do {
    std::string bytes = crypto::RandomBytes(16);
    BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), serial.get());
  } while (BN_is_zero(serial.get()));
  // Writes into the certificate's own serial field, so the returned pointer is not ours to free.
  ASN1_INTEGER* asn = BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  if (!asn) return sslError("certificate creation failed");

  // This pointer belongs to the certificate, so adding the entry changes the subject in place; the
  // same name then becomes the issuer.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(CommonName), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name))
    return sslError("certificate creation failed");
  // Starting an hour back lets a client whose clock runs slightly behind accept the certificate.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), oneYearLater(now)))
    return sslError("certificate creation failed");
  if (!X509_set_pubkey(cert.get(), key) || !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth"))
    return sslError("certificate creation failed");
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return sslError("certificate creation failed");
  return cert;
}

template <class Write>
Result<std::string> pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return sslError("certificate encoding failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's memory, so the text is copied before the BIO is freed on return.
  return std::string(data, std::size_t(n));
}

}  // namespace

Result<std::string> FingerprintOfSeed(const std::string& seed) {
  // deriveKey hashes input of any length, so the size has to be checked before calling it.
  if (seed.size() != SeedBytes) return Error(InvalidIdentity.name, &InvalidIdentity);
  auto key = deriveKey(seed);
  if (!key) return key.error();
  return fingerprintOf(key->spkiDer);
}

Result<Identity> LoadIdentity(const std::string& path, std::chrono::system_clock::time_point now) {
  auto seed = loadOrCreateSeed(path);
  if (!seed) return seed.error();
  auto key = deriveKey(*seed);
  if (!key) return key.error();
  auto cert = makeCertificate(key->key.get(), std::chrono::system_clock::to_time_t(now));
  if (!cert) return cert.error();

  Identity id;
  id.fingerprint = fingerprintOf(key->spkiDer);
  int len = i2d_X509(cert->get(), nullptr);
  if (len <= 0) return sslError("certificate encoding failed");
  id.certificateDer.resize(std::size_t(len));
  unsigned char* p = reinterpret_cast<unsigned char*>(id.certificateDer.data());
  i2d_X509(cert->get(), &p);
  X509* c = cert->get();
  EVP_PKEY* k = key->key.get();
  auto certPem = pem([c](BIO* b) { return PEM_write_bio_X509(b, c) == 1; });
  // No cipher is given, so the key is written without a passphrase.
  auto keyPem = pem([k](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  if (!certPem) return certPem.error();
  if (!keyPem) return keyPem.error();
  id.tls.certificatePem = std::move(*certPem);
  id.tls.privateKeyPem = std::move(*keyPem);
  return id;
}

}  // namespace vorn::pairing
