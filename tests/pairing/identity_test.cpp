/*
 * Tests the appliance identity: a 32-byte seed file from which LoadIdentity gets a stable key
 * fingerprint and a certificate. The tests follow the seed from a missing file through creation
 * and reuse, check that a seed of the wrong length is refused and left as it was, and take the
 * certificate apart with OpenSSL. The fingerprint from LoadIdentity has to agree with
 * FingerprintOfSeed and with the certificate's own public key, since that value is what apps pin.
 * The tests that touch files use a TempRoot of their own, so no seed carries over.
 */
#include "pairing/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "support/temp_root.hpp"

namespace vorn::pairing {
namespace {

using testing::TempRoot;

// Counts up from first: seedOf(0) holds the bytes 0 to 31 and seedOf(1) the bytes 1 to 32, so both
// are fixed, distinct and of the right length.
std::string seedOf(unsigned char first) {
  std::string s(32, '\0');
  for (int i = 0; i < 32; ++i) s[std::size_t(i)] = char(first + i);
  return s;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Parsed {
  X509* cert = nullptr;
  explicit Parsed(const std::string& der) {
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local one. On
    // bad DER it returns null, and serialHex needs a cert that is not null.
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    cert = d2i_X509(nullptr, &p, long(der.size()));
  }
  ~Parsed() { X509_free(cert); }
  std::string serialHex() const {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
  }
};

// timegm reads the fields as UTC, so the result does not depend on the time zone of the machine.
std::time_t asTime(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

TEST(Identity, DerivationLabelIsFrozen) {
  // Every paired app pins this value for this seed: it must never change.
  auto fp = FingerprintOfSeed(seedOf(0));
  ASSERT_TRUE(fp.ok()) << fp.error().text();
  EXPECT_EQ(*fp, "2pNyDFQtn_RvUCK81_Ss4Q-5l4hxHyloXRVRaVZwMww");
  auto again = FingerprintOfSeed(seedOf(0));
  EXPECT_EQ(*again, *fp);
  auto other = FingerprintOfSeed(seedOf(1));
  EXPECT_NE(*other, *fp);
  // A SHA-256 digest has 256 bits; at 6 bits a character, unpadded base64url needs 43 characters.
  EXPECT_EQ(other->size(), 43u);
}

TEST(Identity, MissingSeedIsCreatedPrivatelyAndReused) {
  TempRoot root;
  std::string path = (root.dir() / "identity.seed").string();
  auto first = LoadIdentity(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
  // fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(first->fingerprint.size(), 43u);

  auto second = LoadIdentity(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  // The key comes from the stored seed and stays, but the certificate is made anew on each load,
  // with a new serial.
  EXPECT_NE(Parsed(second->certificateDer).serialHex(), Parsed(first->certificateDer).serialHex());
  EXPECT_EQ(*FingerprintOfSeed(readBytes(path)), first->fingerprint);
}

TEST(Identity, SeedOfTheWrongLengthIsRefusedAndKept) {
  // Zero stands for an empty file that exists: it must be refused like the others, not taken for a
  // missing seed and filled.
  for (std::size_t n : {0u, 31u, 33u}) {
    TempRoot root;
    std::string path = (root.dir() / "identity.seed").string();
    std::string bytes(n, 'x');
    writeBytes(path, bytes);
    auto id = LoadIdentity(path);
    ASSERT_FALSE(id.ok()) << n;
    EXPECT_TRUE(id.error().is(InvalidIdentity));
    EXPECT_EQ(id.error().text(), "invalid appliance identity");
    EXPECT_EQ(readBytes(path), bytes);
  }
}

TEST(Identity, UncreatableSeedLeavesNoFile) {
  TempRoot root;
  std::string path = (root.dir() / "missing" / "identity.seed").string();
  auto id = LoadIdentity(path);
  ASSERT_FALSE(id.ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Identity, CertificateFieldByField) {
  TempRoot root;
  std::string path = (root.dir() / "identity.seed").string();
  // 29 February 2028, 12:00 UTC; tm_year counts from 1900 and tm_mon from 0.
  std::tm leap{};
  leap.tm_year = 2028 - 1900;
  leap.tm_mon = 1;
  leap.tm_mday = 29;
  leap.tm_hour = 12;
  std::time_t start = timegm(&leap);
  auto id = LoadIdentity(path, std::chrono::system_clock::from_time_t(start));
  ASSERT_TRUE(id.ok()) << id.error().text();
  Parsed p(id->certificateDer);
  ASSERT_NE(p.cert, nullptr);

  EXPECT_EQ(X509_get_version(p.cert), X509_VERSION_3);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(p.cert);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  EXPECT_FALSE(BN_is_zero(bn));
  EXPECT_LE(BN_num_bits(bn), 128);
  BN_free(bn);

  for (X509_NAME* name : {X509_get_subject_name(p.cert), X509_get_issuer_name(p.cert)}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), std::size_t(ASN1_STRING_length(v))),
              "Korvel Vorn");
  }

  EXPECT_EQ(asTime(X509_get0_notBefore(p.cert)), start - 3600);
  // One calendar year on would be 29 February 2029, which does not exist, so the date rolls over
  // to 1 March. Adding 365 days would give 28 February instead.
  std::tm after{};
  after.tm_year = 2029 - 1900;
  after.tm_mon = 2;
  after.tm_mday = 1;
  after.tm_hour = 12;
  EXPECT_EQ(asTime(X509_get0_notAfter(p.cert)), timegm(&after));

  EXPECT_EQ(X509_get_ext_count(p.cert), 2);
  int crit = 0;
  // Proves that the extension is present: X509_get_key_usage returns all bits set when there is
  // none. The decoded copy belongs to the caller.
  auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(p.cert, NID_key_usage, &crit, nullptr));
  ASSERT_NE(ku, nullptr);
  EXPECT_EQ(X509_get_key_usage(p.cert), std::uint32_t(KU_DIGITAL_SIGNATURE));
  ASN1_BIT_STRING_free(ku);
  EXPECT_EQ(X509_get_extended_key_usage(p.cert), std::uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(p.cert, NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(p.cert, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_signature_nid(p.cert), NID_ecdsa_with_SHA256);

  EVP_PKEY* key = X509_get0_pubkey(p.cert);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_bits(key), 256);
  char group[64] = {};
  std::size_t len = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &len);
  EXPECT_EQ(std::string(group), "prime256v1");
  EXPECT_EQ(X509_verify(p.cert, key), 1);

  // The first call only measures; the second writes and moves out to the end, so the digest is
  // taken from spki and not from out.
  int n = i2d_PUBKEY(key, nullptr);
  std::string spki(std::size_t(n), '\0');
  auto* out = reinterpret_cast<unsigned char*>(spki.data());
  i2d_PUBKEY(key, &out);
  EXPECT_EQ(crypto::Base64RawUrlEncode(crypto::Sha256(spki)), id->fingerprint);
}

}  // namespace
}  // namespace vorn::pairing
