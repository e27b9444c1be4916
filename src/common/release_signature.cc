/*
 * Creates Ed25519 key pairs as PEM text, signs data with the private half and checks signatures
 * with the public half, all through OpenSSL's EVP calls. Signing, verifying and the public key
 * test load their key through ReadKey, so they accept the same key type. OpenSSL failures come
 * back as nullopt, an empty string or false.
 */
#include "common/release_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace portlyn::common {
namespace {

// One overload per OpenSSL type lets a single deleter serve every Owned pointer, so early returns
// release what was made.
struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> ReadKey(std::string_view pem, bool is_private) {
  // The BIO reads pem in place, so those bytes must stay valid until the key is parsed.
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Owned<EVP_PKEY> key(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                 : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // PEM can carry other kinds of key, such as RSA, which parse without error and are turned away
  // here.
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // data points into memory the BIO owns, hence the copy into a string.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::optional<ReleaseKeyPair> MakeReleaseKeyPair() {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return std::nullopt;
  }
  Owned<EVP_PKEY> key(raw);
  Owned<BIO> priv(BIO_new(BIO_s_mem()));
  Owned<BIO> pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    return std::nullopt;
  }
  return ReleaseKeyPair{BioText(priv.get()), BioText(pub.get())};
}

std::string SignRelease(std::string_view private_pem, std::string_view data) {
  Owned<EVP_PKEY> key = ReadKey(private_pem, true);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The digest stays null because Ed25519 does its own hashing; OpenSSL rejects an explicit one.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return {};
  }
  std::string signature(kReleaseSignatureSize, '\0');
  // Goes in as the room available and comes back as the bytes written.
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      length != kReleaseSignatureSize) {
    return {};
  }
  return signature;
}

bool VerifyRelease(std::string_view public_pem, std::string_view data, std::string_view signature) {
  if (signature.size() != kReleaseSignatureSize) return false;
  Owned<EVP_PKEY> key = ReadKey(public_pem, false);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a match; 0 is a mismatch and a negative value an error, so testing for nonzero
  // would accept errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

bool IsReleasePublicKey(std::string_view public_pem) {
  return ReadKey(public_pem, false) != nullptr;
}

}  // namespace portlyn::common
